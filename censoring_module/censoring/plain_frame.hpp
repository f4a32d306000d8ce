#pragma once
// What the painters of the plain presets (box, sticker, splatter) share: the
// caption layer over their rectangles and the bounds of those rectangles.

#include <cstdint>
#include <optional>
#include <span>

#include "censoring_module/censoring/caption.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/types.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// The caption painting params when the caption part is enabled and the
// preset asks for captions (whatever its shape); nothing otherwise. Made
// before the effect draws anything. Fails with "No caption preset found" or
// "While creating caption painting params" over its cause.
Result<std::optional<CaptionPaintingParams>> plain_caption_params(const CensoringGlobal& state, bool caption,
                                                                  std::int32_t caption_preset_index,
                                                                  const gfx::ImagePtr& source);

// The entry's caption, when there are params; "While painting caption" over
// a failure.
Result<void> paint_plain_caption(const std::optional<CaptionPaintingParams>& params,
                                 const CensoringParamsEntry& entry, gfx::Canvas& canvas);

// The smallest left and top and the largest right and bottom of the
// rectangles (NaN skipped), cut to (0, 0, width, height).
gfx::Rect plain_rects_bounds(std::span<const gfx::Rect> rects, float width, float height);

// The source image's width and height as floats (0 without an image).
float image_width(const gfx::ImagePtr& image);
float image_height(const gfx::ImagePtr& image);

}  // namespace quenvara::censoring
