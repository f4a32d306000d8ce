#pragma once
// The box: each region filled and outlined, with a label above it naming the
// body parts and a label in its bottom-left corner showing the score.

#include <cstdint>
#include <span>
#include <string>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// Outline width for a width x height picture: an even whole number, 2 at
// 1280 x 720, 4 at 1920 x 1080, 6 at 3840 x 2160.
float box_line_width(float width, float height);

// Each label among the detections once, by its plural name when it occurs
// more than once, joined with " & " (ordered by body part, not nude first).
std::string box_name_label_text(std::span<const SimpleEntry> detections);

// The mean score with exactly two decimals ("0.60").
std::string box_score_text(std::span<const SimpleEntry> detections);

// Label font height in pixels: font_size percent of the mean picture side,
// the percentage cut to [0, 100] (NaN counts as 0) so no pushed value can
// ask for text larger than the picture.
float box_label_font_height(float font_size, float width, float height);

// One entry's outline and labels; `line_width` is box_line_width's.
void paint_label_box(gfx::Canvas& canvas, gfx::Paint& paint, float line_width, float width, float height,
                     const CensoringParamsEntry& entry, const BoxPresetConfig& preset);

Result<void> paint_box(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                       const gfx::ImagePtr& source, gfx::Paint& paint, const CensoringParams<BoxPresetConfig>& params,
                       std::uint8_t forward_flag);

Result<void> paint_box_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                               const gfx::ImagePtr& source, gfx::Paint& paint,
                               const CensoringParams<BoxPresetConfig>& params, std::uint8_t forward_flag);

}  // namespace quenvara::censoring
