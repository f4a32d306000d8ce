#pragma once
// Renderer internals: the coverage blur of blur_scaled (a GL_R8 result)
// worked out on the CPU from a mask already in memory. A mask rasterised on
// the CPU is blurred where it lies and only the small result is uploaded:
// on a software GL each of blur_scaled's passes waits for the one before it
// and for the upload, which costs more than the few pixels it blurs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "gfx/blur.hpp"
#include "gfx/gpu.hpp"

namespace gfx::detail {

// A blur at its working size, in memory: what blur_scaled's texture holds
// (one byte a pixel, rows `width` apart), with the same scale and shift.
struct CoverageBlur {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  int scale = 1;
  int shift = 0;
};

// The blur of the w × h coverage at `pixels` (rows `stride` bytes apart),
// edges clamped, by the same steps as blur_scaled(…, sigma, sigma, GL_R8):
// the halvings (2 × 2 means, the edge repeated out to the blur's reach
// first), the direct kernel across then down, each step rounded to eight
// bits as its texture stores it, in the same float operations as the
// passes: on the software rasteriser the very same bytes (another GL may
// round a step differently here and there). Nothing for an empty mask, a sigma
// that blurs nothing (blur_scaled then copies), sizes past a texture's or
// no memory. `parallel`: each step on the band threads when it is large
// enough (off for a caller already on one of them).
std::optional<CoverageBlur> blur_coverage(const uint8_t* pixels, int w, int h, size_t stride, float sigma,
                                          bool parallel = true);

// Blurred fills blur their pieces' coverage here (blur_coverage) and upload
// the small results, rather than uploading the masks for the GPU's passes.
// On by default; tests turn it off on their thread to compare with the
// passes.
void set_fill_blurs_on_cpu(bool enabled);
bool fill_blurs_on_cpu();

// Letters over their outer shadow, each pixel as the one-pass draw's shader
// computes it from the letters' coverage c (the w × h mask at `mask`, rows
// `stride` apart) and the shadow's blur s of that mask (read bilinearly at
// its working size): S·s·(1 − c) + (1 − S.a·s·(1 − c))·L·c, S and L the
// premultiplied shadow and letters colours, stored in eight bits a channel.
// `rgba` receives w × h pixels, rows `rgba_stride` bytes apart. False
// (nothing written) for colours that are not finite or a blur without
// texels. `parallel` as for blur_coverage.
bool compose_letters_over_shadow(const uint8_t* mask, int w, int h, size_t stride, const CoverageBlur& blur,
                                 const float shadow[4], const float letters[4], uint8_t* rgba, size_t rgba_stride,
                                 bool parallel = true);

}  // namespace gfx::detail
