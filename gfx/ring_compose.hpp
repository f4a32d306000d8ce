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
#include <memory>
#include <span>
#include <vector>

#include "gfx/coverage_blur.hpp"
#include "gfx/image.hpp"
#include "gfx/path.hpp"
#include "gfx/raster.hpp"
#include "gfx/types.hpp"

namespace gfx {
class Canvas;
}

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

// image_through_blur works two soft pixels a vector where the processor has
// AVX2 (the same steps lane by lane, so the same bytes); off on the calling
// thread, one at a time, for tests that compare both.
void set_ring_pixels_avx2(bool enabled);

// A source-over draw of the premultiplied colour through the mask (one
// byte a pixel, rows `mask_stride` apart) over the w × h pixels `rgba`
// (rows `rgba_stride` apart), in place. False (nothing changed) for a
// colour that is not finite.
bool colour_over_through_mask(const uint8_t* mask, size_t mask_stride, int w, int h, const Color4f& colour,
                              uint8_t* rgba, size_t rgba_stride);

// The groups a blurred fill of `device_path` (non-zero, anti-aliased,
// untransformed) with a blur of `sigma` (usable, capped) is rasterised and
// blurred in, over the visible device pixels: each with the area its mask
// spans, as draw_path_blurred makes them, so a blur of a group's mask is
// the one its draw reads. Empty for an inverse or empty path, bounds not
// finite or nothing near the visible pixels.
std::vector<PathPiece> blurred_fill_pieces(const Path& device_path, const IRect& visible, float sigma);

// The blur of a blurred fill's mask (blur_coverage, on the band threads
// when `parallel`), kept by the mask's bytes and the sigma with the blurs
// the fill's draws keep: a shape drawn again, or moved by whole pixels, is
// not blurred again. Null when it cannot be blurred. Any thread.
std::shared_ptr<const CoverageBlur> kept_or_new_coverage_blur(const Mask& mask, float sigma, bool parallel);

// Shapes given back over a flat colour, as paint_shape_border draws them:
// the image (by its texels) replacing what lies there through the shapes'
// coverage blurred by the feather (and, with a border, clipped to the
// spared shapes), then the border colour source-over through the shapes'
// coverage less the spared shapes'. Pixels the caller knows (`pixels`):
// where the image replaces whole (inside), where the soft edge may change
// pixels (ring) and where the border may (border); without them every
// pixel of the shapes' groups is worked out.
struct GivenBack {
  const Path* path = nullptr;    // the shapes, device coordinates
  const Path* spared = nullptr;  // null: no border, no clip
  float sigma = 0;               // the feather's blur, as the paint's mask filter has it
  uint8_t under[4] = {};         // what every pixel holds before (premultiplied RGBA)
  Color4f border;                // premultiplied
  bool pixels_known = false;
  std::span<const IRect> inside, ring, border_pixels;
};

// Works the pixels of GivenBack out on the band threads and writes them
// (Canvas::put_pixels), each group of shapes as one rectangle: the same
// bytes the draws leave on the software rasteriser, with no shading, no
// blend and nothing waited for but the image's texels read back. False
// when that cannot be done (a transform or clip shape, a feather that does
// not blur, the image not covering the groups, a read or write failing,
// no memory); groups already written then hold what the draws will write
// over them again, so the caller draws the shapes as usual.
bool give_back_on_cpu(Canvas& canvas, const ImagePtr& image, const GivenBack& given);

// On by default; tests turn it off on their thread to compare with the
// draws (give_back_on_cpu then returns false).
void set_given_back_on_cpu(bool enabled);
bool given_back_on_cpu();

// On by default: with the caller's pixels, only those the draws change are
// read back and written, and the largest rectangle of the inside is copied
// on the GPU. Off (on the calling thread), each group's whole box is read,
// worked out and written: the same pixels, for tests and benchmarks that
// compare both.
void set_given_back_changed_only(bool enabled);

}  // namespace gfx::detail
