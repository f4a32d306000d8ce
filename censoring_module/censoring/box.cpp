/*
 * Draws the box censor for one frame: each detection's rectangle, grown by half the outline width
 * and rounded to whole pixels, is filled and outlined, with an optional word wall over them and
 * labels naming the body parts and showing the mean score. paint_box covers the boxes and leaves
 * the rest of the frame alone. paint_box_reverse first copies the whole source, then fills
 * everything outside the boxes, so only the detections stay visible. Both share box_line_width,
 * box_rects and box_path, and they reset the shared paint before each stage because each stage
 * sets its own style, colour, shader and blend mode.
 */
#include "censoring_module/censoring/box.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "censoring_module/censoring/painter.hpp"
#include "censoring_module/censoring/plain_frame.hpp"
#include "censoring_module/censoring/word_wall.hpp"
#include "censoring_module/font_store.hpp"
#include "gfx/text.hpp"

namespace quenvara::censoring {
namespace {

// Upper limit of the label font size, in percent of the mean picture side.
constexpr float kMaxLabelFontPercent = 100;

// Grows the rectangle by half the line width on each side and rounds each edge: with line width 4,
// a left edge of 10.3 becomes 8.3 and then 8.
gfx::Rect box_rect(const Rect& r, float line_width) {
  const float half = line_width / 2;
  return gfx::Rect{std::round(r.left - half), std::round(r.top - half), std::round(r.right + half),
                   std::round(r.bottom + half)};
}

std::vector<gfx::Rect> box_rects(std::span<const CensoringParamsEntry> entries, float line_width) {
  std::vector<gfx::Rect> rects;
  rects.reserve(entries.size());
  for (const auto& entry : entries) rects.push_back(box_rect(entry.rect, line_width));
  return rects;
}

// Puts every box into one path so that a single draw fills or clips all of them.
gfx::Path box_path(std::span<const gfx::Rect> rects) {
  gfx::Path path;
  for (const gfx::Rect& r : rects) path.add_rect(r, gfx::PathDirection::CW);
  return path;
}

gfx::Font label_font(const gfx::TypefacePtr& typeface, float size) {
  // Sizes under 5 are raised to 5, and so is NaN, because fmax returns the other argument.
  gfx::Font font(typeface, std::fmax(size, 5.0f));
  font.set_scale_x(1);
  font.set_skew_x(0);
  font.set_subpixel(true);
  font.set_baseline_snap(false);
  font.set_linear_metrics(true);
  return font;
}

float text_height(const gfx::Font& font, const char* text) {
  gfx::Rect bounds;
  // Callers measure "N" here and use its height as the cap height for placing text.
  font.measure_text(text, &bounds);
  return bounds.height();
}

// Preset, key and painting params of the box's word wall over `bounds`.
Result<void> paint_box_word_wall(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, const BoxPresetConfig& preset,
                                 const gfx::Rect& bounds) {
  std::string key;
  const WordWallPresetConfig* wall =
      preset_at_or_first(state.config.word_wall_configuration.presets, preset.word_wall_preset_index, key);
  // preset_at_or_first also fills `key`, which then selects the word wall's painting params.
  if (!wall) return Error("No word wall preset found");
  QV_TRY_ASSIGN_CTX(auto params, create_word_wall_painting_params(*wall, key, context, source, bounds, 0),
                    "While creating word wall painting params");
  // Drawn without a clip: the text covers the bounds, not only the boxes.
  if (params) draw_word_wall(*params, canvas);
  return ok();
}

bool word_wall_on(const CensoringGlobal& state, const BoxPresetConfig& preset) {
  return state.config.word_wall_configuration.enabled && preset.word_wall;
}

}  // namespace

float box_line_width(float width, float height) {
  // s is the mean side in units of 1024 pixels. For 100 x 100, s is about 0.098, 2s rounds to 0
  // and k is 0, so the floor of 2 applies.
  const float s = (width + height) / 2 / 1024;
  const float k = std::ceil(std::round(2 * s) / 2);
  return std::fmax(2 * k, 2.0f);
}

std::string box_name_label_text(std::span<const SimpleEntry> detections) {
  std::vector<const Label*> labels;
  labels.reserve(detections.size());
  for (const auto& d : detections) labels.push_back(&d.label);
  // A stable sort orders labels by body part and puts non-nude before nude within a part, keeping
  // detection order among equal labels.
  std::stable_sort(labels.begin(), labels.end(), [](const Label* a, const Label* b) {
    if (a->body_part_index != b->body_part_index) return a->body_part_index < b->body_part_index;
    return !a->nude && b->nude;
  });
  std::string text;
  std::vector<std::int32_t> seen;
  for (const Label* label : labels) {
    // Keeps only the first label with each index in sorted order. The count still runs over all
    // detections, so two detections sharing a label get its plural name.
    if (std::find(seen.begin(), seen.end(), label->index) != seen.end()) continue;
    seen.push_back(label->index);
    const auto count = std::count_if(detections.begin(), detections.end(),
                                     [&](const SimpleEntry& d) { return d.label.index == label->index; });
    if (!text.empty()) text += " & ";
    text += count > 1 ? label->plural_name : label->name;
  }
  return text;
}

std::string box_score_text(std::span<const SimpleEntry> detections) {
  float sum = 0;
  for (const auto& d : detections) sum += d.score;
  const float mean = sum / static_cast<float>(detections.size());
  return fmt::format("{:.2f}", mean);
}

float box_label_font_height(float font_size, float width, float height) {
  // For font_size 3 on a 1920 x 1080 picture, the mean side is 1500 and the result is ceil(1500 /
  // 100 × 3) = 45.
  const float percent = std::fmin(std::fmax(font_size, 0.0f), kMaxLabelFontPercent);
  return std::ceil((width + height) / 2 / 100 * percent);
}

void paint_label_box(gfx::Canvas& canvas, gfx::Paint& paint, float line_width, float width, float height,
                     const CensoringParamsEntry& entry, const BoxPresetConfig& preset) {
  const float L = line_width;
  const Rect& r = entry.rect;
  const gfx::TypefacePtr typeface = with_font_store(
      [&](FontStore& store) { return match_typeface(store, preset.font, preset_font_style(preset)); });
  const float m = (width + height) / 2;
  const float h = box_label_font_height(preset.font_size, width, height);
  // g scales with the picture: 1500 × 5 / 1024 rounds up to 8 at 1920 x 1080, which makes the
  // smallest score font size max(8 + 2, 5) = 10.
  const float g = std::ceil(m * 5 / 1024);

  // The outline follows the detection itself, not the filled box around it.
  paint.set_anti_alias(true);
  // The stroke is centred on the detection's edge, half of L inside it and half outside. Style
  // goes back to Fill afterwards for the label backgrounds.
  paint.set_style(gfx::Paint::Style::Stroke);
  paint.set_color(preset.border_color.inner);
  paint.set_stroke_width(L);
  canvas.draw_rect(gfx::Rect{r.left, r.top, r.right, r.bottom}, paint);
  paint.set_style(gfx::Paint::Style::Fill);

  const bool name = preset.display == BoxDisplay::NameAndScore || preset.display == BoxDisplay::Name;
  const bool score = preset.display == BoxDisplay::NameAndScore || preset.display == BoxDisplay::Score;

  if (name) {
    const std::string text = box_name_label_text(entry.orig_entries());
    const gfx::Font font = label_font(typeface, h);
    const float nh = text_height(font, "N");
    gfx::Rect bounds;
    font.measure_text(text, &bounds);
    const float tw = bounds.right - bounds.left;
    // Centres the name label horizontally on the detection. Its background ends 1.5 L above the
    // detection's top, clear of the outline's outer half.
    const float left = (r.left + r.right) / 2 - (tw + 4 * L) / 2;
    const float top = r.top - 5.5f * L - nh;
    paint.set_color(preset.border_color.inner);
    canvas.draw_rect(gfx::Rect{left, top, left + tw + 5 * L, r.top - 1.5f * L}, paint);
    paint.set_color(preset.font_color.inner);
    // The baseline sits 2 L below the background's top plus one cap height.
    canvas.draw_string(text, left + 2 * L, top + nh + 2 * L, font, paint);
  }

  if (score) {
    const std::string text = box_score_text(entry.orig_entries());
    const float available = (r.right - r.left) - 6 * L;
    const FittedFontSize fitted = fit_font_size(typeface, text, available, std::fmax(g + 2, 5.0f), h);
    // The score label is left out when the text, fitted between the smallest and the label size,
    // is still wider than the box minus 6 L.
    if (!(fitted.width > available)) {
      const gfx::Font font = label_font(typeface, fitted.size);
      const float nh = text_height(font, "N");
      const float left = r.left + L / 2;
      const float bottom = r.bottom - L / 2;
      const float top = bottom - nh - 4 * L;
      paint.set_color(preset.border_color.inner);
      canvas.draw_rect(gfx::Rect{left, top, left + fitted.width + 5 * L, bottom}, paint);
      paint.set_color(preset.font_color.inner);
      canvas.draw_string(text, left + 2 * L, top + nh + 2 * L, font, paint);
    }
  }
}

Result<void> paint_box(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                       const gfx::ImagePtr& source, gfx::Paint& paint, const CensoringParams<BoxPresetConfig>& params,
                       std::uint8_t /*forward_flag*/) {
  const BoxPresetConfig& preset = *params.preset_config;
  const float width = image_width(source);
  const float height = image_height(source);
  const float L = box_line_width(width, height);
  const std::vector<gfx::Rect> rects = box_rects(params.entries, L);
  const gfx::Path path = box_path(rects);
  const gfx::Rect bounds = plain_rects_bounds(rects, width, height);

  // Captions are prepared before anything is drawn, so a caption failure returns without touching
  // the canvas.
  QV_TRY_ASSIGN(auto captions, plain_caption_params(state, preset.caption, preset.caption_preset_index, source));

  const std::uint8_t alpha = preset.fill_color.alpha();
  // Alpha 0 only restores the source; alpha 255 skips the restore because the opaque fill hides it
  // anyway.
  if (alpha < 255) {
    // The boxes get their source pixels back first, so a see-through fill
    // tints the source rather than what earlier layers left there.
    paint.reset();
    paint.set_blend_mode(gfx::BlendMode::Src);
    gfx::ShaderPtr shader =
        source ? source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                     gfx::SamplingOptions(gfx::FilterMode::Linear))
               : nullptr;
    if (!shader) return Error("Failed to create image shader");
    paint.set_shader(std::move(shader));
    canvas.draw_path(path, paint);
  }
  if (alpha > 0) {
    paint.reset();
    paint.set_color(preset.fill_color.inner);
    canvas.draw_path(path, paint);
  }

  // The word wall goes over the fills and under the outlines and labels drawn next.
  if (word_wall_on(state, preset)) QV_TRY(paint_box_word_wall(state, context, canvas, source, preset, bounds));

  for (const auto& entry : params.entries) {
    // Reset for each entry because paint_label_box leaves stroke width, colour and anti-aliasing
    // set.
    paint.reset();
    paint_label_box(canvas, paint, L, width, height, entry, preset);
    QV_TRY(paint_plain_caption(captions, entry, canvas));
  }
  return ok();
}

Result<void> paint_box_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                               const gfx::ImagePtr& source, gfx::Paint& paint,
                               const CensoringParams<BoxPresetConfig>& params, std::uint8_t /*forward_flag*/) {
  const BoxPresetConfig& preset = *params.preset_config;
  const float width = image_width(source);
  const float height = image_height(source);
  const float L = box_line_width(width, height);
  const gfx::Rect frame{0, 0, width, height};

  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::Src);
  // Src with nearest sampling copies the source pixels unchanged, replacing what earlier layers
  // drew.
  canvas.draw_image(source, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);

  paint.reset();
  paint.set_color(preset.fill_color.inner);
  if (!params.entries.empty()) {
    const gfx::Path path = box_path(box_rects(params.entries, L));
    canvas.save();
    // The difference clip keeps the fill outside the boxes. With no entries the branch below fills
    // the whole frame instead.
    canvas.clip_path(path, gfx::ClipOp::Difference, true);
    canvas.draw_rect(frame, paint);
    canvas.restore();
  } else {
    canvas.draw_rect(frame, paint);
  }

  // Here the word wall covers the whole frame, not only the bounds of the boxes.
  if (word_wall_on(state, preset)) QV_TRY(paint_box_word_wall(state, context, canvas, source, preset, frame));

  // Only outlines and labels are drawn here; this path draws no captions.
  for (const auto& entry : params.entries) {
    paint.reset();
    paint_label_box(canvas, paint, L, width, height, entry, preset);
  }
  return ok();
}

}  // namespace quenvara::censoring
