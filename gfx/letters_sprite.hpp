#pragma once
// Letters over their outer shadow kept as pixels by what they were drawn
// from but not where: text that moves by whole pixels (a caption on a
// tracked region) is drawn once into a transparent working surface, as
// Canvas::draw_letters_with_shadow draws it, and from then on that surface's
// pixels are put source-over at the new place, without the outlines, their
// rasterising, blur or composing. Used on the thread whose context is
// current.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "gfx/canvas.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "gfx/types.hpp"

namespace gfx {

// Whether draw_kept_letters_with_shadow can keep these letters on this
// canvas as it now is (their outline aside).
bool letters_with_shadow_keepable(const Canvas& canvas, const Paint& letters_paint, const Paint& shadow_paint);

// Draws `letters_paint` letters over their `shadow_paint` shadow with the
// letters' top-left reference at the whole canvas pixel `at`. `key` names
// everything the letters' outline comes from but `at` (the paints are added
// to it here); `hold` keeps alive what the key names by address. `letters`
// gives the outline relative to `at`; it is called only when the pixels are
// not kept. The pixels are kept the second time a key comes (the first time
// the letters are drawn the usual way). Kept pixels are composed onto the
// target's in memory and written back where the canvas allows that
// (Canvas::put_pixels), else drawn. False, with nothing drawn, when the
// draw is not one that can be kept (paints other than plain source-over
// colours, a shadow that is not an outer blur, a canvas transform beyond
// whole-pixel moves, a clip shape, or no outline), or when the working
// surface cannot be had: the caller then draws the letters itself.
bool draw_kept_letters_with_shadow(Canvas& canvas, std::span<const uint8_t> key,
                                   const std::shared_ptr<const void>& hold, IPoint at,
                                   const std::function<std::optional<Path>()>& letters, const Paint& letters_paint,
                                   const Paint& shadow_paint);

// Premultiplied RGBA `over` composed source-over onto `under`, n pixels:
// each channel becomes min(255, s + d × (255 − a) / 255), the product
// rounded as an 8-bit target's blending gives it (target_mul_255), so the
// bytes are those a draw of `over` as an image onto `under` leaves.
void compose_premul_over(uint8_t* under, const uint8_t* over, int32_t n);

}  // namespace gfx
