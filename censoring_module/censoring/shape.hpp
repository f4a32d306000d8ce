#pragma once
// Censor shapes: the outline of each shape over an entry's mask, the censor
// path of a whole call, and the clip-area fill with its border.

#include <optional>
#include <span>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/geometry.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// The heart filling a 24 by 24 box, lobes at the top, tip at the bottom
// centre; parsed once per process.
const gfx::Path& heart_outline();

// Adds the outline of `shape` over the mask to `path` as one closed
// clockwise contour (the heart in its own direction); what the path held
// before stays where it was. A Line over a plain Rect adds nothing.
void shape_path(gfx::Path& path, const MaskRect& mask, Shape shape, float rounding);

// One path holding every entry's shape in entry order; the default non-zero
// rule makes overlapping shapes cover their union once.
gfx::Path censor_path(std::span<const ShapedCensoringParamsEntry> entries, Shape shape, float rounding);

// Starts an effect paint: reset, anti-aliased, and a blur of the coverage
// with sigma = feathering (device pixels) when feathering > 0.
void reset_effect_paint(gfx::Paint& paint, float feathering);

// The border inside the shapes of `path`: border_w wide (the inner half of a
// stroke twice as wide, kept by a clip to the shapes), never feathered.
// Fails with "Failed to simplify path for painting border".
Result<void> paint_border(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Path& path, float border_w,
                          Color border_color);

// The same border for a path of one shape, which needs no simplifying.
void paint_border_unsimplified(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Path& path, float border_w,
                               Color border_color);

// The part of an entry's mask that a reverse censor gives back: the mask
// less the border band and the feather margin it was grown by, the shape as
// detected. Null when nothing is left (or the mask is not a number).
std::optional<MaskRect> spared_mask(const MaskRect& mask, float border_w, float feathering);
// How far every mask was grown past the spared shape: border_w, plus 1.2 x
// feathering when feathered. A rounded rectangle's spared corners are rounded
// by this much less.
float spared_margin(float border_w, float feathering);
// Rectangles paint_shape_border fills whole with the image, before its
// feathering: one inside each spared shape that has one worth knowing.
std::vector<gfx::Rect> spared_insides(std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                      float rounding, float feathering, float border_w);

// Where the shapes given back (paint_shape_border) change pixels, in whole
// device pixels under an identity transform within `visible`:
// - inside: pixels the image replaces whole (the blurred coverage of the
//   shapes, and the spared shapes' when clipped to them, is exactly one),
// - ring: every other pixel the image's draw can change,
// - border: every pixel the border colour's fill can change (with a border).
// Each list's rectangles are apart from each other. Null when the shapes
// are not all upright rectangles, circles or ellipses with finite numbers
// (or more than kMaxGivenBackEntries). `blur_reach`: how far the feather's
// blur reads around a pixel (0 unfeathered).
struct GivenBackPixels {
  std::vector<gfx::IRect> inside, ring, border;
};
inline constexpr size_t kMaxGivenBackEntries = 256;
std::optional<GivenBackPixels> given_back_pixels(std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                                 float rounding, float border_w, float feathering, int blur_reach,
                                                 const gfx::IRect& visible);

// What a caller knows lies under the shapes it gives back: one opaque
// colour over a rectangle of device pixels.
struct FlatUnder {
  Color colour;
  gfx::Rect rect;
};

// Fills the shapes with `image` (replacing what lies there, soft-edged when
// feathered). With a border, the image shows only inside the spared masks
// and the border colour fills the whole margin the shapes were grown by
// (border band and feather margin) outside them, so neither the gap between
// nearby shapes nor the feather margin shows the image; the border is never
// feathered. Nothing for no entries. Fails with "Failed to create image
// shader". `under`: what the canvas holds under the shapes when the caller
// knows it; with it the shapes' soft edges and border may be worked out on
// the CPU and written (the same pixels).
Result<void> paint_shape_border(gfx::Canvas& canvas, const gfx::ImagePtr& image, gfx::Paint& paint,
                                std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                float rounding, float feathering, float border_w, Color border_color,
                                const FlatUnder* under = nullptr);

template <class T>
Result<void> paint_shape_border(gfx::Canvas& canvas, const gfx::ImagePtr& image, gfx::Paint& paint,
                                const ShapedCensoringParams<T>& params) {
  return paint_shape_border(canvas, image, paint, params.entries, params.preset_config->shape, params.rounding,
                            params.feathering, params.border_w, params.preset_config->border_color);
}

}  // namespace quenvara::censoring
