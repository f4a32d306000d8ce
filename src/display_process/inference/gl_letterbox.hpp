#pragma once
// The network input letterbox on the GPU: a compute shader reads the frame
// texture and writes every region's three float planes, which are read back
// into the session's input buffer. It computes exactly what
// `letterbox_reference` computes: the scale and border come from the same
// `letterbox_geometry` on the CPU, the texels are read as raw bytes (an
// integer view of the RGBA8 texture, exact where a normalised read is not),
// and the bilinear weights, the mix and the step to 0..1 are the same float
// operations in the same order, so no GPU conversion or rounding can differ.
//
// Thread: the display thread. Its GL context must be current for every call,
// destruction included. GL objects are made at the first letterbox, never
// with a session, because sessions are rebuilt on pool threads.

#include <cstdint>
#include <span>

#include "display_process/inference/detection.hpp"
#include "display_process/inference/providers.hpp"
#include "util/error.hpp"

namespace quenvara::inference {

class GlLetterbox {
 public:
  GlLetterbox() = default;  // makes no GL call
  ~GlLetterbox();
  GlLetterbox(const GlLetterbox&) = delete;
  GlLetterbox& operator=(const GlLetterbox&) = delete;

  // Letterboxes region i of `texture` (GL_RGBA8, `width` x `height`, row 0 the
  // top row) into batch slot i of `input` (batch * 3 * side * side floats),
  // its colours in the order `planes`.
  // Refuses more regions than the batch and a texture of another size or
  // format. Leaves the program, image unit 0 and shader storage bindings 0 and
  // 1 as it found them.
  Result<void> run(std::uint32_t texture, std::uint32_t width, std::uint32_t height,
                   std::span<const SectionRect> regions, std::uint32_t side, std::uint64_t batch,
                   InputPlanes planes, std::span<float> input);

 private:
  Result<void> create_objects();

  std::uint32_t program_ = 0;
  std::uint32_t regions_buffer_ = 0;
  std::uint32_t output_buffer_ = 0;
  std::size_t output_bytes_ = 0;
  std::int32_t side_location_ = -1;
  std::int32_t planes_location_ = -1;
  std::int32_t unorm_step_location_ = -1;
};

// The frame texture as a provider's input, letterboxed by `letterbox`.
class GlTextureFrame final : public InputFrame {
 public:
  GlTextureFrame(GlLetterbox& letterbox, std::uint32_t texture, std::uint32_t width, std::uint32_t height)
      : letterbox_(letterbox), texture_(texture), width_(width), height_(height) {}
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  Result<void> letterbox(InferenceSession& session, std::span<const SectionRect> regions) override;

 private:
  GlLetterbox& letterbox_;
  std::uint32_t texture_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace quenvara::inference
