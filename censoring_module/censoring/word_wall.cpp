#include "censoring_module/censoring/word_wall.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/font_store.hpp"
#include "censoring_module/text_layout.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

// floor(u * count) for a unit draw u, kept below count even where the float
// product rounds up to it.
std::size_t index_of_draw(float u, std::size_t count) {
  const std::size_t i = saturating_cast<std::size_t>(std::floor(u * static_cast<float>(count)));
  return i < count ? i : count - 1;
}

// Appends the word and the separator unless that would pass the text limit.
bool append_word(std::string& text, const std::string& word, const std::string& separator) {
  if (text.size() + word.size() + separator.size() > kMaxWordWallTextBytes) return false;
  text += word;
  text += separator;
  return true;
}

std::string choose_words(const WordWallPresetConfig& preset, const std::string& separator, RandomSource& rng) {
  const std::size_t n = std::min(preset.word_pool.size(), kMaxWordWallWords);
  std::string text;
  switch (preset.draw_mode) {
    case WordWallDrawMode::SingleWord:
      append_word(text, preset.word_pool[index_of_draw(rng.unit(), n)], separator);
      break;
    case WordWallDrawMode::RandomWords: {
      const std::size_t k = index_of_draw(rng.unit(), n) + 1;  // floor(n * u + 1)
      std::vector<std::size_t> remaining(n);
      for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
      for (std::size_t taken = 0; taken < k; ++taken) {
        const std::size_t at = index_of_draw(rng.unit(), remaining.size());
        if (!append_word(text, preset.word_pool[remaining[at]], separator)) break;
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(at));
      }
      break;
    }
    default:
      for (std::size_t i = 0; i < n; ++i) {
        if (!append_word(text, preset.word_pool[i], separator)) break;
      }
      break;
  }
  return text;
}

}  // namespace

Result<WordWallLayout> create_word_wall_layout(WordWallState& state, const WordWallPresetConfig& preset,
                                               float average_side) {
  return create_word_wall_layout(state, preset, average_side, thread_rng());
}

Result<WordWallLayout> create_word_wall_layout(WordWallState& state, const WordWallPresetConfig& preset,
                                               float average_side, RandomSource& rng) {
  if (!state.angle) {
    float a = rng.unit() < 0.5f ? -preset.angle : preset.angle;
    if (a < 0) a += 360;
    state.angle = a;
  }

  float font_size = std::ceil(average_side / 100 * preset.size);
  // No wall needs letters taller than the frame; a NaN size stays NaN here
  // and gives the smallest font and no rows.
  const float max_font_size = std::ceil(2 * average_side);
  if (font_size > max_font_size) font_size = max_font_size;

  const std::uint32_t spaces = std::min(saturating_cast<std::uint32_t>(preset.horizontal_spacing), kMaxWordWallSpaces);
  const std::string separator(spaces, ' ');
  const float vertical_advance = std::ceil(font_size * preset.vertical_spacing);

  if (!state.text) state.text = preset.word_pool.empty() ? std::string() : choose_words(preset, separator, rng);

  return with_font_store([&](const FontStore& store) -> Result<WordWallLayout> {
    gfx::TypefacePtr typeface = match_typeface(store, preset.font, preset_font_style(preset));
    WordWallLayout layout;
    layout.text = *state.text;
    layout.font = unhinted_font(std::move(typeface), std::fmax(font_size, 5.0f));
    layout.angle = *state.angle;
    layout.color = preset.color_mode == ColorMode::Custom ? preset.color : Color::argb(255, 0, 0, 0);
    layout.horizontal_advance = std::ceil(layout.font.measure_text(layout.text));
    layout.vertical_advance = vertical_advance;
    layout.line_shift = layout.font.measure_text(" ") * preset.offset;
    return layout;
  });
}

Result<std::optional<WordWallLayout>> get_word_wall_layout(CensoringContext& context,
                                                           const WordWallPresetConfig& preset,
                                                           const std::string& key, float width, float height) {
  if (preset.word_pool.empty()) return std::optional<WordWallLayout>();
  WordWallState& state = context.word_wall_states[key];
  QV_TRY_ASSIGN(WordWallLayout layout, create_word_wall_layout(state, preset, (width + height) / 2));
  return std::optional<WordWallLayout>(std::move(layout));
}

Result<std::optional<WordWallPaintingParams>> create_word_wall_painting_params(
    const WordWallPresetConfig& preset, const std::string& key, CensoringContext& context,
    const gfx::ImagePtr& source, const gfx::Rect& rect, float feathering) {
  const float width = source ? static_cast<float>(source->width()) : 0.0f;
  const float height = source ? static_cast<float>(source->height()) : 0.0f;
  QV_TRY_ASSIGN_CTX(std::optional<WordWallLayout> found, get_word_wall_layout(context, preset, key, width, height),
                    "While creating painting params");
  if (!found) return std::optional<WordWallPaintingParams>();
  const WordWallLayout& layout = *found;
  // Rows that do not advance would repeat without end and never cover the
  // rectangle: such a layout draws no wall.
  if (!(layout.horizontal_advance > 0) || !(layout.vertical_advance > 0) ||
      !std::isfinite(layout.horizontal_advance) || !std::isfinite(layout.vertical_advance)) {
    return std::optional<WordWallPaintingParams>();
  }

  const float a = layout.angle * std::numbers::pi_v<float> / 180.0f;
  const float c = std::fabs(std::cos(a));
  const float s = std::fabs(std::sin(a));
  const float w = rect.width();
  const float h = rect.height();
  const float bw = w * c + h * s;
  const float bh = w * s + h * c;

  const float passes = std::fmax(std::ceil(bw / layout.horizontal_advance), 1.0f) + 2;
  const std::size_t repeat = saturating_cast<std::uint32_t>(passes);
  std::string line;
  line.reserve(layout.text.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) line += layout.text;
  const std::int32_t lines = saturating_cast<std::int32_t>(std::ceil(bh / layout.vertical_advance));

  const gfx::Path line_path = layout.font.text_path(line, 0, 0);
  gfx::Path text_path;
  for (std::int32_t i = 0; i < lines; ++i) {
    const float fi = static_cast<float>(i);
    const float dx = std::fmod(layout.line_shift * fi, layout.horizontal_advance) - layout.horizontal_advance -
                     (bw - w) / 2;
    const float dy = (fi + 0.5f) * layout.vertical_advance - (bh - h) / 2;
    const gfx::Matrix shift = gfx::Matrix::translate(dx, dy);
    text_path.add_path(line_path, &shift);
  }
  gfx::Matrix place = gfx::Matrix::translate(rect.left, rect.top);
  place.pre_concat(gfx::Matrix::rotate_deg(layout.angle, w / 2, h / 2));
  text_path.transform(place);

  WordWallPaintingParams params{std::move(text_path), gfx::Paint()};
  if (preset.color_mode == ColorMode::Custom) {
    reset_effect_paint(params.paint, feathering);
    params.paint.set_color(layout.color.inner);
  } else {
    reset_effect_paint(params.paint, feathering);
    params.paint.set_blend_mode(gfx::BlendMode::Src);
    gfx::ShaderPtr shader =
        source ? source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                     gfx::SamplingOptions(gfx::FilterMode::Linear))
               : nullptr;
    if (!shader) return Error("Failed to create image shader");
    params.paint.set_shader(std::move(shader));
  }
  return std::optional<WordWallPaintingParams>(std::move(params));
}

void paint_word_wall(const WordWallPaintingParams& params, const gfx::Path& censor_path, gfx::Canvas& canvas) {
  canvas.save();
  canvas.clip_path(params.path, gfx::ClipOp::Intersect, true);
  canvas.draw_path(censor_path, params.paint);
  canvas.restore();
}

}  // namespace quenvara::censoring
