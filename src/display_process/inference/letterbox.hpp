#pragma once
// The network input letterbox: a region of the frame scaled into an S x S
// square with its aspect ratio kept, centred, the border zero, written as three
// float planes in the order blue, green, red with values 0 to 1.
//
// The GPU shader and this CPU reference share `letterbox_geometry`, so both
// compute the same integer border.

#include <cstdint>
#include <span>

#include "display_process/inference/detection.hpp"
#include "util/error.hpp"

namespace quenvara::inference {

// The eight values the shader reads, in its order.
struct LetterboxParams {
  std::int32_t src_width = 0;
  std::int32_t src_height = 0;
  std::int32_t dst_width = 0;
  std::int32_t dst_height = 0;
  std::int32_t region_x = 0;
  std::int32_t region_y = 0;
  std::int32_t region_width = 0;
  std::int32_t region_height = 0;
};

LetterboxParams letterbox_params(std::uint32_t frame_width, std::uint32_t frame_height,
                                 const SectionRect& region, std::uint32_t side);

// Scale from output to region pixels, the scaled image's size and its offset.
struct LetterboxGeometry {
  float scale = 0.0f;
  std::int32_t scaled_width = 0;
  std::int32_t scaled_height = 0;
  std::int32_t pad_x = 0;
  std::int32_t pad_y = 0;
};

// An empty region gives an empty scaled image, so the output is all border.
LetterboxGeometry letterbox_geometry(const LetterboxParams& params);

// A frame in memory: RGBA, 8 bits per channel, rows top to bottom.
struct CpuFrame {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row
};

// Writes one region's 3 * side * side floats into `out`, which must hold exactly
// that many (otherwise it is only zeroed); the frame's pixels must fit its size.
void letterbox_reference(const CpuFrame& frame, const SectionRect& region, std::uint32_t side,
                         std::span<float> out);

// Letterboxes region i into batch slot i of `input` (batch * 3 * side * side
// floats). Refuses more regions than the batch holds and frames whose pixels
// do not fit their size.
Result<void> letterbox_regions(const CpuFrame& frame, std::span<const SectionRect> regions,
                               std::uint32_t side, std::uint64_t batch, std::span<float> input);

}  // namespace quenvara::inference
