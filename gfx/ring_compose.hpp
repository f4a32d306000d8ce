#pragma once
// Renderer internals: the pixels that the soft edge of a shape given back
// (an image drawn Src through a blurred coverage and a clip) and its border
// (a colour drawn source-over through a mask) leave, worked out on the CPU
// from what the draws read, in the software rasteriser's own arithmetic:
// the shader's float operations, its conversion to eight bits and its
// eight-bit blend. Where the destination is known without reading it back
// (a flat colour), the pixels can be written rather than drawn.

#include <cstddef>
#include <cstdint>

#include "gfx/coverage_blur.hpp"
#include "gfx/types.hpp"

namespace gfx::detail {

// A float stored in an eight-bit channel as the software rasteriser stores
// it: clamped to [0, 1] (NaN to 0), then the nearest step, ties to even,
// after scaling by 255/256 in floats.
uint8_t stored_unorm8(float v);

// An eight-bit channel read as a float, as a texel fetch gives it.
float fetched_unorm8(uint8_t v);

// One channel of a dual-source blend in eight bits: the source term
// (stored) plus the destination scaled by one less the removed share
// (stored), x * y / 255 rounded to the nearest, saturated.
inline uint8_t mul_norm8(unsigned a, unsigned b) {
  const unsigned ab = a * b;
  return uint8_t((ab + (ab >> 8) + 128u) >> 8);
}
inline uint8_t blend_removed(uint8_t source, uint8_t dst, uint8_t removed) {
  const unsigned sum = unsigned(source) + mul_norm8(dst, 255u - removed);
  return uint8_t(sum > 255u ? 255u : sum);
}

// The blurred coverage a draw reads at device pixel origin + (x, y): the
// blur at its working size, read bilinearly (edges clamped) as
// CoverageDesc::blur describes, or texel by texel at scale 1.
struct BlurRead {
  const CoverageBlur* blur = nullptr;
  IPoint origin;
};

// A clip's coverage (one byte a pixel, rows `stride` apart) over the device
// pixels `area`; `outside` beyond them.
struct ClipRead {
  const uint8_t* bytes = nullptr;
  size_t stride = 0;
  IRect area;
  float outside = 0;
};

// The device pixels `rect` after a Src draw of an image by its texels
// (unmoved: texel (x, y) onto pixel (x, y); `image` holds the texels of
// `rect`, premultiplied RGBA, rows `image_stride` apart) through the blur
// times the clip (none when `clip` is null), over pixels that all held
// `under` (premultiplied RGBA): written to `out`, rows `out_stride` apart.
// False (nothing written) for a blur without texels, a scale below 1 or
// sizes that do not fit.
bool image_through_blur(const uint8_t* image, size_t image_stride, const IRect& rect, const BlurRead& blur,
                        const ClipRead* clip, const uint8_t under[4], uint8_t* out, size_t out_stride);

// A source-over draw of the premultiplied colour through the mask (one
// byte a pixel, rows `mask_stride` apart) over the w × h pixels `rgba`
// (rows `rgba_stride` apart), in place. False (nothing changed) for a
// colour that is not finite.
bool colour_over_through_mask(const uint8_t* mask, size_t mask_stride, int w, int h, const Color4f& colour,
                              uint8_t* rgba, size_t rgba_stride);

}  // namespace gfx::detail
