/*
 * Paints the frame around a censor effect. paint_forward_frame resets the paint and lets the
 * effect fill one path built from all entries. It then draws the word wall inside that path, the
 * captions and the border, in that order, so each lies over the last. paint_reverse_frame lets the
 * effect paint the whole canvas and gives the shapes back through paint_shape_border. It then lays
 * the word wall over the whole canvas with reverse_wall_under, which marks where only the effect's
 * flat colour lies.
 */
#include "censoring_module/censoring/painter.hpp"

#include <cmath>
#include <limits>

#include "censoring_module/censoring/caption.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/word_wall.hpp"
#include "gfx/mask_filter.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

// A null source counts as a 0 × 0 canvas.
float source_width(const gfx::ImagePtr& source) { return source ? static_cast<float>(source->width()) : 0.0f; }
float source_height(const gfx::ImagePtr& source) { return source ? static_cast<float>(source->height()) : 0.0f; }

// Both the global switch and the frame's own flag must be on.
bool word_wall_on(const CensoringGlobal& state, const ShapedFrame& frame) {
  return state.config.word_wall_configuration.enabled && frame.word_wall;
}

// What lies under a reverse frame's wall when its effect filled the frame
// with an opaque colour: that colour over the fill's whole pixels, except
// near the shapes given back (their soft edges and borders reach a few
// pixels past their outlines). Nothing when a shape's bounds are not finite.
std::optional<WordWallUnder> reverse_wall_under(const ShapedFrame& frame) {
  // Only a fully opaque fill hides everything under it.
  if (!frame.reverse_fill || frame.reverse_fill->colour.alpha() != 255) return std::nullopt;
  const gfx::Rect& fill = frame.reverse_fill->rect;
  // Clamping to ±1e9 before rounding keeps huge values within the int32 range; a NaN clamps to
  // -1e9, but the finiteness check below rejects such a fill.
  const auto inner = [](float v, bool up) {
    return saturating_cast<std::int32_t>(up ? std::ceil(std::fmin(std::fmax(v, -1e9f), 1e9f))
                                            : std::floor(std::fmin(std::fmax(v, -1e9f), 1e9f)));
  };
  if (!fill.is_finite()) return std::nullopt;
  WordWallUnder under;
  under.colour = frame.reverse_fill->colour.inner;
  // Left and top round up and right and bottom round down, so only whole pixels inside the fill
  // count: a fill from 10.3 to 20.7 gives 11 to 20.
  under.filled = {inner(fill.left, true), inner(fill.top, true), inner(fill.right, false), inner(fill.bottom, false)};
  if (under.filled.is_empty()) return std::nullopt;
  // A feathering no blur is made for (too small, too large or not finite)
  // gives no reach to go by: everything is read.
  int reach = 0;
  // The negated test lets NaN through along with positive values, so a NaN feathering also asks
  // for a blur; a null blur ends with no answer.
  if (!(frame.feathering <= 0)) {
    const gfx::MaskFilterPtr blur = gfx::mask_filters::blur(frame.feathering);
    if (!blur) return std::nullopt;
    reach = blur->reach();
  }
  // The margin is the border, the blur reach and two more pixels: a border of 3 with a reach of 6
  // grows each shape's bounds by 11.
  const float margin = std::fmax(frame.border_w, 0.0f) + float(reach) + 2;
  // Past kMaxWordWallUnderRects entries, the per-entry paths are not built at all.
  if (!std::isfinite(margin) || frame.entries.size() > kMaxWordWallUnderRects) return std::nullopt;
  for (std::size_t i = 0; i < frame.entries.size(); ++i) {
    // Each entry's own path bounds, grown by the margin and rounded out to whole pixels, mark
    // where the wall cannot rely on the flat colour.
    const gfx::Rect b = censor_path(frame.entries.subspan(i, 1), frame.shape, frame.rounding).bounds();
    const gfx::Rect grown = gfx::Rect::from_ltrb(b.left - margin, b.top - margin, b.right + margin, b.bottom + margin);
    if (!grown.is_finite()) return std::nullopt;
    under.elsewhere.push_back(grown.round_out());
  }
  return under;
}

}  // namespace

// Combines the entries' fill rects through union_within with the canvas size.
gfx::Rect entries_fill_bounds(std::span<const ShapedCensoringParamsEntry> entries, float width, float height) {
  return union_within(entries, [](const ShapedCensoringParamsEntry& e) -> const Rect& { return e.fill_rect(); }, width,
                      height);
}

Result<void> paint_forward_frame(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint, const ShapedFrame& frame,
                                 const ForwardEffect& effect) {
  // With no entries nothing is painted at all, word wall and captions included.
  if (frame.entries.empty()) return ok();
  const float width = source_width(source);
  const float height = source_height(source);
  const bool word_wall = word_wall_on(state, frame);
  // Line bands never get captions.
  const bool caption = state.config.caption_configuration.enabled && frame.caption && frame.shape != Shape::Line;

  // One path for every entry, so overlapping shapes are drawn once.
  const gfx::Path path = censor_path(frame.entries, frame.shape, frame.rounding);
  const gfx::Rect bounds = entries_fill_bounds(frame.entries, width, height);

  // The paint is reset with the frame's feathering before the effect sets its own state on it.
  reset_effect_paint(paint, frame.feathering);
  QV_TRY(effect(paint, path));

  if (word_wall) {
    std::string key;
    const WordWallPresetConfig* preset =
        preset_at_or_first(state.config.word_wall_configuration.presets, frame.word_wall_preset_index, key);
    if (!preset) return Error("No word wall preset found");
    QV_TRY_ASSIGN_CTX(auto params,
                      create_word_wall_painting_params(*preset, key, context, source, bounds, frame.feathering),
                      "While creating Word Wall painting params");
    if (params) paint_word_wall(*params, path, canvas);
  }

  if (caption) {
    std::string key;
    const CaptionPresetConfig* preset =
        preset_at_or_first(state.config.caption_configuration.presets, frame.caption_preset_index, key);
    if (!preset) return Error("No caption preset found");
    // Captions scale with the mean canvas side over 1024: a 2048 × 2048 canvas gives 2.
    const float scale = (width + height) / 2 / 1024;
    QV_TRY_ASSIGN_CTX(CaptionPaintingParams params,
                      create_caption_painting_params(state.config_derives, key, *preset, source, scale),
                      "While creating caption painting params");
    QV_TRY_CTX(paint_captions(params, frame.entries, canvas), "While painting caption");
  }

  // The border goes last so it lies over the effect, the wall and the captions; a NaN width is
  // skipped.
  if (frame.border_w > 0) QV_TRY(paint_border(canvas, paint, path, frame.border_w, frame.border_color));
  return ok();
}

// Unlike the forward frame, the effect runs even with no entries, so an empty reverse frame leaves
// the whole canvas under the effect.
Result<void> paint_reverse_frame(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint, const ShapedFrame& frame,
                                 const ReverseEffect& effect) {
  const float width = source_width(source);
  const float height = source_height(source);
  const bool word_wall = word_wall_on(state, frame);

  // The paint is fully reset, without feathering, before the effect runs.
  paint.reset();
  QV_TRY(effect(paint));

  if (!frame.entries.empty()) {
    // An opaque fill the effect left is what lies under the shapes.
    const std::optional<FlatUnder> under =
        frame.reverse_fill ? std::optional<FlatUnder>(FlatUnder{frame.reverse_fill->colour, frame.reverse_fill->rect})
                           : std::nullopt;
    QV_TRY_CTX(paint_shape_border(canvas, source, paint, frame.entries, frame.shape, frame.rounding,
                                  frame.feathering, frame.border_w, frame.border_color, under ? &*under : nullptr),
               "While painting clip areas");
  }

  if (word_wall) {
    std::string key;
    const WordWallPresetConfig* preset =
        preset_at_or_first(state.config.word_wall_configuration.presets, frame.word_wall_preset_index, key);
    if (!preset) return Error("No word wall preset found");
    // Here the wall spans the whole canvas with no feathering.
    QV_TRY_ASSIGN_CTX(auto params,
                      create_word_wall_painting_params(*preset, key, context, source,
                                                       gfx::Rect{0, 0, width, height}, 0),
                      "While creating word wall painting params");
    if (params) {
      const std::optional<WordWallUnder> under = reverse_wall_under(frame);
      draw_word_wall(*params, canvas, under ? &*under : nullptr);
    }
  }
  return ok();
}

}  // namespace quenvara::censoring
