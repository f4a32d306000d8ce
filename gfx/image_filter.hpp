#pragma once
// Image filters: a paint with one renders its draw into an offscreen layer
// over the draw's bounds (unclipped, source-over, the paint's alpha), filters
// that layer, and composites the result with the paint's blend mode or
// blender through the clip. Filters chain through `input` (null: the draw).

#include <array>
#include <memory>
#include <span>

#include "gfx/paint.hpp"
#include "gfx/shader.hpp"
#include "gfx/types.hpp"

namespace gfx {

namespace detail {
class Texture;
struct ContextCore;
// A filter stage's picture: `texture` holds the device pixels of `bounds`
// from its texel `at` on (a part of a larger texture, such as an image read
// in place), or (scale above 1, after a large blur, `at` zero) a smaller
// picture that gives device pixel bounds.left + x by bilinear sampling at
// (x + shift + ½) / scale.
struct FilterImage {
  std::shared_ptr<Texture> texture;
  IRect bounds;
  int scale_x = 1, scale_y = 1;
  int shift_x = 0, shift_y = 0;
  IPoint at{0, 0};
  bool full_size() const { return scale_x == 1 && scale_y == 1; }
  // The texels holding a full-size picture's bounds.
  IRect texels() const { return IRect::from_xywh(at.x, at.y, int(bounds.width()), int(bounds.height())); }
};
}  // namespace detail

class ImageFilter {
 public:
  virtual ~ImageFilter() = default;
  // --- renderer hooks ---
  // Device pixels of the draw the filter reads to produce `output`.
  virtual IRect needed_input(const IRect& output) const = 0;
  // Filters the draw's pixels; a null texture means nothing to draw.
  virtual detail::FilterImage apply(detail::ContextCore& core, detail::FilterImage source) const = 0;
  // apply() for a caller that reads the result only within `reads` (device
  // pixels, sampled at their centres; empty: anywhere): a blur may work its
  // picture only where those reads reach and leave it transparent elsewhere.
  virtual detail::FilterImage apply_read_within(detail::ContextCore& core, detail::FilterImage source,
                                                std::span<const IRect> reads) const {
    (void)reads;
    return apply(core, std::move(source));
  }
};

namespace image_filters {

// Gaussian blur with these sigmas (device pixels). Clamp repeats the edge
// pixels of the input's bounds and keeps the output within them; Decal treats
// the outside as transparent and lets the output spread about 3σ. Null for a
// negative or non-finite sigma or a tile mode other than those two; 0 passes
// that axis through.
ImageFilterPtr blur(float sigma_x, float sigma_y, TileMode tile = TileMode::Decal, ImageFilterPtr input = nullptr);

// A 4×5 row-major matrix on unpremultiplied colour in [0, 1] (the fifth
// column adds), clamped to [0, 1] and premultiplied again. It acts within
// the input's bounds.
ImageFilterPtr color_matrix(const std::array<float, 20>& row_major, ImageFilterPtr input = nullptr);

// The input's shadow only: its alpha blurred (decal), coloured with `color`
// (unpremultiplied in) and moved by (dx, dy) rounded to whole pixels. Null for
// a negative or non-finite sigma or a non-finite offset.
ImageFilterPtr drop_shadow_only(float dx, float dy, float sigma_x, float sigma_y, Color color,
                                ImageFilterPtr input = nullptr);

}  // namespace image_filters

}  // namespace gfx
