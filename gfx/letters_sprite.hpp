#pragma once
// Letters over their outer shadow kept as pixels by what they were drawn
// from but not where: text that moves by whole pixels (a caption on a
// tracked region) is drawn once into a transparent working surface, as
// Canvas::draw_letters_with_shadow draws it, and from then on that surface's
// pixels are drawn source-over at the new place, one read a pixel, without
// the outlines, their rasterising, blur or composing. Used on the thread
// whose context is current.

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

// Draws `letters_paint` letters over their `shadow_paint` shadow with the
// letters' top-left reference at the whole canvas pixel `at`. `key` names
// everything the letters' outline comes from but `at` (the paints are added
// to it here); `hold` keeps alive what the key names by address. `letters`
// gives the outline relative to `at`; it is called only when the pixels are
// not kept. The pixels are kept the second time a key comes (the first time
// the letters are drawn the usual way). False, with nothing drawn, when the
// draw is not one that can be kept (paints other than plain source-over
// colours, a shadow that is not an outer blur, a canvas transform beyond
// whole-pixel moves, a clip shape, or no outline), or when the working
// surface cannot be had: the caller then draws the letters itself.
// Whether draw_kept_letters_with_shadow can keep these letters on this
// canvas as it now is (their outline aside).
bool letters_with_shadow_keepable(const Canvas& canvas, const Paint& letters_paint, const Paint& shadow_paint);

bool draw_kept_letters_with_shadow(Canvas& canvas, std::span<const uint8_t> key,
                                   const std::shared_ptr<const void>& hold, IPoint at,
                                   const std::function<std::optional<Path>()>& letters, const Paint& letters_paint,
                                   const Paint& shadow_paint);

}  // namespace gfx
