#include "censoring_module/censoring/word_wall.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/font_store.hpp"
#include "censoring_module/text_layout.hpp"
#include "gfx/coverage.hpp"
#include "gfx/mask_filter.hpp"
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

namespace {

// The glyph outlines of rows 0 .. lines - 1 in wall space, each row the text
// repeated from fmod(line shift * i, advance) - advance on, leaving out
// glyphs that cannot touch the pixels (0, 0, width, height).
gfx::Path wall_rows_path(const WordWallLayout& layout, std::int32_t lines, int width, int height) {
  gfx::Path path;
  const gfx::TypefacePtr& typeface = layout.font.typeface();
  if (!typeface) return path;
  const float s = layout.font.size() / static_cast<float>(typeface->units_per_em());
  const std::vector<std::uint16_t> glyphs = layout.font.text_to_glyphs(layout.text);
  const std::vector<float> advances = layout.font.glyph_advances(glyphs);
  struct Ink {
    bool has = false;
    float left = 0, right = 0, top = 0, bottom = 0;  // pixels, y down
  };
  std::vector<Ink> inks(glyphs.size());
  float text_width = 0;
  for (std::size_t j = 0; j < glyphs.size(); ++j) {
    gfx::Rect units;
    if (typeface->ink_bounds_units(glyphs[j], units)) {
      inks[j] = Ink{true, units.left * s, units.right * s, -units.bottom * s, -units.top * s};
    }
    text_width += advances[j];
  }
  const float right_edge = static_cast<float>(width) + 1;
  const float bottom_edge = static_cast<float>(height) + 1;
  const float advance = layout.horizontal_advance;
  std::size_t budget = kMaxWordWallGlyphs;
  for (std::int32_t i = 0; i < lines && budget > 0; ++i) {
    const float fi = static_cast<float>(i);
    const float baseline = (fi + 0.5f) * layout.vertical_advance;
    const float phase = std::fmod(layout.line_shift * fi, advance) - advance;
    if (!std::isfinite(phase) || !std::isfinite(baseline)) continue;
    // Passes follow each other at the text's own width, as one long line of
    // repeated text would; only the row's start moves by whole advances.
    if (!(text_width > 0)) break;
    for (float start = phase; start < right_edge && budget > 0; start += text_width) {
      if (start + text_width < -1) continue;
      float pen = start;
      for (std::size_t j = 0; j < glyphs.size() && budget > 0; ++j) {
        const Ink& ink = inks[j];
        const float x = pen;
        pen += advances[j];
        if (!ink.has || x + ink.right < -1 || x + ink.left > right_edge || baseline + ink.bottom < -1 ||
            baseline + ink.top > bottom_edge) {
          continue;
        }
        gfx::Matrix m;
        m.sx = s;
        m.sy = -s;
        m.tx = x;
        m.ty = baseline;
        path.add_path(typeface->outline_units(glyphs[j]), &m);
        --budget;
      }
    }
  }
  return path;
}

bool same_rows(const WordWallRows& rows, const WordWallLayout& layout, std::int32_t lines, int width, int height) {
  return rows.text == layout.text && rows.typeface == layout.font.typeface() &&
         rows.font_size == layout.font.size() && rows.horizontal_advance == layout.horizontal_advance &&
         rows.vertical_advance == layout.vertical_advance && rows.line_shift == layout.line_shift &&
         rows.lines == lines && rows.width == width && rows.height == height;
}

// The state's rows when they still fit the layout, else rasterised anew.
Result<std::shared_ptr<const WordWallRows>> wall_rows(WordWallState& state, const WordWallLayout& layout,
                                                      std::int32_t lines, int width, int height) {
  if (state.rows && same_rows(*state.rows, layout, lines, width, height)) return state.rows;
  auto rows = std::make_shared<WordWallRows>();
  rows->text = layout.text;
  rows->typeface = layout.font.typeface();
  rows->font_size = layout.font.size();
  rows->horizontal_advance = layout.horizontal_advance;
  rows->vertical_advance = layout.vertical_advance;
  rows->line_shift = layout.line_shift;
  rows->lines = lines;
  rows->width = width;
  rows->height = height;
  QV_TRY_ASSIGN(rows->coverage, gfx::rasterize_coverage(wall_rows_path(layout, lines, width, height), width, height));
  state.rows = rows;
  return state.rows;
}

// Whole pixels covering a float extent, with a pixel to spare on each side.
int pixel_extent(float extent) {
  return saturating_cast<int>(std::ceil(std::fmin(std::fmax(extent, 0.0f), 1e8f))) + 2;
}

}  // namespace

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
  // The rows are rasterised as wide as the wall can get in this frame, so
  // a rectangle that moves or grows within it reuses them.
  const float frame_bw = width * c + height * s;
  const float frame_bh = width * s + height * c;
  const std::int32_t lines = std::min(saturating_cast<std::int32_t>(std::ceil(bh / layout.vertical_advance)),
                                      saturating_cast<std::int32_t>(std::ceil(frame_bh / layout.vertical_advance)));
  if (lines <= 0 || !std::isfinite(bw)) return std::optional<WordWallPaintingParams>();

  const int rows_width = pixel_extent(std::fmax(frame_bw, bw));
  const int rows_height = pixel_extent(std::fmin(std::fmax(frame_bh, bh), static_cast<float>(lines) * layout.vertical_advance));
  WordWallState& state = context.word_wall_states[key];
  QV_TRY_ASSIGN(std::shared_ptr<const WordWallRows> rows, wall_rows(state, layout, lines, rows_width, rows_height));

  gfx::Matrix place = gfx::Matrix::translate(rect.left, rect.top);
  place.pre_concat(gfx::Matrix::rotate_deg(layout.angle, w / 2, h / 2));
  place.pre_concat(gfx::Matrix::translate(-(bw - w) / 2, -(bh - h) / 2));
  const std::optional<gfx::Matrix> canvas_to_wall = place.invert();
  if (!canvas_to_wall) return std::optional<WordWallPaintingParams>();

  const gfx::Rect box = gfx::Rect::from_wh(std::fmin(bw, static_cast<float>(rows->width)),
                                           std::fmin(bh, static_cast<float>(rows->height)));
  WordWallPaintingParams params{std::move(rows), place, box, gfx::Paint(), feathering};
  params.paint.set_anti_alias(true);
  if (preset.color_mode == ColorMode::Custom) {
    params.paint.set_color(layout.color.inner);
  } else {
    params.paint.set_blend_mode(gfx::BlendMode::Src);
    // The rows are drawn in wall space; the source stays in canvas space,
    // where pixel centres meet texel centres: nearest sampling reads what
    // linear sampling would, at a quarter of the texel reads.
    gfx::ShaderPtr shader =
        source ? source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                     gfx::SamplingOptions(gfx::FilterMode::Nearest), &*canvas_to_wall)
               : nullptr;
    if (!shader) return Error("Failed to create image shader");
    params.paint.set_shader(std::move(shader));
  }
  return std::optional<WordWallPaintingParams>(std::move(params));
}

void draw_word_wall(const WordWallPaintingParams& params, gfx::Canvas& canvas) {
  if (!params.rows || !params.rows->coverage) return;
  const gfx::Matrix& m = params.wall_to_canvas;
  // Turned or moved by part of a pixel, the rows are resampled; moved by
  // whole pixels, each pixel reads its own coverage.
  const bool whole_pixels = m.is_translate() && std::floor(m.tx) == m.tx && std::floor(m.ty) == m.ty;
  canvas.save();
  canvas.concat(m);
  canvas.draw_image_rect(params.rows->coverage, params.box, params.box,
                         gfx::SamplingOptions(whole_pixels ? gfx::FilterMode::Nearest : gfx::FilterMode::Linear),
                         &params.paint);
  canvas.restore();
}

void paint_word_wall(const WordWallPaintingParams& params, const gfx::Path& censor_path, gfx::Canvas& canvas) {
  if (!(params.feathering > 0)) {
    canvas.save();
    canvas.clip_path(censor_path, gfx::ClipOp::Intersect, true);
    draw_word_wall(params, canvas);
    canvas.restore();
    return;
  }
  // Feathered: the letters go into a layer, which then keeps them only as
  // far as the softened shapes reach (cleared by the shapes' inverse).
  const float reach = 3 * params.feathering + 2;
  gfx::Rect bounds = censor_path.bounds();
  bounds = gfx::Rect::from_ltrb(bounds.left - reach, bounds.top - reach, bounds.right + reach, bounds.bottom + reach);
  canvas.save_layer(&bounds);
  draw_word_wall(params, canvas);
  gfx::Path outside = censor_path;
  outside.toggle_inverse_fill_type();
  gfx::Paint clear;
  clear.set_anti_alias(true);
  clear.set_blend_mode(gfx::BlendMode::Clear);
  clear.set_mask_filter(gfx::mask_filters::blur(params.feathering));
  canvas.draw_path(outside, clear);
  canvas.restore();
}

}  // namespace quenvara::censoring
