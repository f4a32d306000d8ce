#include "censoring_module/censoring/word_wall.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>  // SSE2, which every x86-64 processor has
#endif
#if defined(__x86_64__)
#include <immintrin.h>  // AVX2, used where the processor has it
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <limits>
#include <utility>
#include <cmath>
#include <numbers>
#include <vector>

#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/font_store.hpp"
#include "censoring_module/text_layout.hpp"
#include "gfx/coverage.hpp"
#include "gfx/instanced.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/surface.hpp"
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

// Where a wall's letters can show: the region the wall covers, in the
// region's own space (grown by a margin), and the map from wall space there.
struct WallReach {
  gfx::Matrix to_region;
  gfx::Rect region;
  std::array<gfx::Point, 4> corners;  // the region's corners in wall space, in order round it
};

// Regions are rounded up to whole steps, so a region that jitters from frame
// to frame keeps its rows; the margin holds every region of the step, whose
// centre in wall space moves by at most a step.
constexpr float kReachStep = 16;

std::optional<WallReach> wall_reach(float angle, float w, float h) {
  const float qw = std::ceil(w / kReachStep) * kReachStep;
  const float qh = std::ceil(h / kReachStep) * kReachStep;
  const float a = angle * std::numbers::pi_v<float> / 180.0f;
  const float c = std::fabs(std::cos(a));
  const float s = std::fabs(std::sin(a));
  const float bw = qw * c + qh * s;
  const float bh = qw * s + qh * c;
  WallReach reach;
  reach.to_region = gfx::Matrix::rotate_deg(angle, qw / 2, qh / 2);
  reach.to_region.pre_concat(gfx::Matrix::translate(-(bw - qw) / 2, -(bh - qh) / 2));
  const float m = kReachStep + 1;
  reach.region = gfx::Rect::from_ltrb(-m, -m, qw + m, qh + m);
  const std::optional<gfx::Matrix> back = reach.to_region.invert();
  if (!back) return std::nullopt;
  const gfx::Rect& r = reach.region;
  reach.corners = {back->map_point({r.left, r.top}), back->map_point({r.right, r.top}),
                   back->map_point({r.right, r.bottom}), back->map_point({r.left, r.bottom})};
  for (const gfx::Point& p : reach.corners) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  }
  return reach;
}

// The x extent of the convex polygon `corners` between the heights y0 and y1.
std::optional<std::pair<float, float>> band_extent(const std::array<gfx::Point, 4>& corners, float y0, float y1) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  const auto take = [&](float x) {
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  };
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const gfx::Point p = corners[i];
    const gfx::Point q = corners[(i + 1) % corners.size()];
    if (p.y >= y0 && p.y <= y1) take(p.x);
    for (const float y : {y0, y1}) {
      if ((p.y < y && q.y > y) || (p.y > y && q.y < y)) take(p.x + (q.x - p.x) * (y - p.y) / (q.y - p.y));
    }
  }
  if (!(lo <= hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

// The glyph outlines of rows 0 .. lines - 1 in wall space, each row the text
// repeated from fmod(line shift * i, advance) - advance on, keeping only the
// glyphs that can reach the region and the pixels (0, 0, width, height).
// Should those number more than kMaxWordWallGlyphs, whole rows are left out
// evenly over the wall (never the last ones together, which would leave a
// bare band).
gfx::Path wall_rows_path(const WordWallLayout& layout, std::int32_t lines, int width, int height,
                         const WallReach& reach, std::vector<std::pair<float, float>>& inked_rows) {
  gfx::Path path;
  const gfx::TypefacePtr& typeface = layout.font.typeface();
  if (!typeface) return path;
  const float s = layout.font.size() / static_cast<float>(typeface->units_per_em());
  const std::vector<std::uint16_t> glyphs = layout.font.text_to_glyphs(layout.text);
  const std::vector<float> advances = layout.font.glyph_advances(glyphs);
  // The glyphs with ink, by their pen offset in one pass of the text (pens
  // never move back, so the offsets are sorted).
  struct Ink {
    float pen = 0;
    std::uint16_t glyph = 0;
    float left = 0, right = 0, top = 0, bottom = 0;  // pixels from the pen, y down
  };
  std::vector<Ink> inks;
  std::vector<float> pens;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  float min_left = kInf, max_right = -kInf, min_top = kInf, max_bottom = -kInf;
  float text_width = 0;
  for (std::size_t j = 0; j < glyphs.size(); ++j) {
    gfx::Rect units;
    if (typeface->ink_bounds_units(glyphs[j], units)) {
      const Ink ink{text_width, glyphs[j], units.left * s, units.right * s, -units.bottom * s, -units.top * s};
      inks.push_back(ink);
      pens.push_back(ink.pen);
      min_left = std::fmin(min_left, ink.left);
      max_right = std::fmax(max_right, ink.right);
      min_top = std::fmin(min_top, ink.top);
      max_bottom = std::fmax(max_bottom, ink.bottom);
    }
    text_width += std::fmax(advances[j], 0.0f);
  }
  // Passes follow each other at the text's own width, as one long line of
  // repeated text would; only the row's start moves by whole advances.
  if (inks.empty() || !(text_width > 0) || !std::isfinite(text_width)) return path;
  const float right_edge = static_cast<float>(width) + 1;
  const float bottom_edge = static_cast<float>(height) + 1;
  const float advance = layout.horizontal_advance;

  // Row i's glyphs that can reach: pens within [first_pen, last_pen] of the
  // passes first .. last (pass k starts at phase + k * text width).
  struct Row {
    float baseline = 0, phase = 0, x0 = 0, x1 = 0, first_pen = 0, last_pen = 0;
    double first = 0, last = -1;
    double count = 0;  // glyphs with a pen in range; at least those drawn
  };
  const auto in_pass = [&](const Row& row, double k) {
    const float start = row.phase + static_cast<float>(k) * text_width;
    const auto from = std::lower_bound(pens.begin(), pens.end(), row.first_pen - start);
    const auto to = std::upper_bound(pens.begin(), pens.end(), row.last_pen - start);
    return std::make_pair(from - pens.begin(), std::max(to, from) - pens.begin());
  };
  std::vector<Row> rows(static_cast<std::size_t>(std::max(lines, 0)));
  double total = 0;
  for (std::int32_t i = 0; i < lines; ++i) {
    Row& row = rows[static_cast<std::size_t>(i)];
    const float fi = static_cast<float>(i);
    row.baseline = (fi + 0.5f) * layout.vertical_advance;
    row.phase = std::fmod(layout.line_shift * fi, advance) - advance;
    if (!std::isfinite(row.phase) || !std::isfinite(row.baseline)) continue;
    const float y0 = std::fmax(row.baseline + min_top, -1.0f);
    const float y1 = std::fmin(row.baseline + max_bottom, bottom_edge);
    if (!(y0 <= y1)) continue;
    const auto extent = band_extent(reach.corners, y0, y1);
    if (!extent) continue;
    row.x0 = std::fmax(extent->first, -1.0f);
    row.x1 = std::fmin(extent->second, right_edge);
    if (!(row.x0 <= row.x1)) continue;
    row.first_pen = row.x0 - max_right;
    row.last_pen = row.x1 - min_left;
    row.first = std::fmax(std::ceil((double(row.first_pen) - row.phase - pens.back()) / text_width), 0.0);
    row.last = std::floor((double(row.last_pen) - row.phase - pens.front()) / text_width);
    if (!(row.first <= row.last)) continue;
    const auto [a0, a1] = in_pass(row, row.first);
    row.count = double(a1 - a0);
    if (row.last > row.first) {
      const auto [b0, b1] = in_pass(row, row.last);
      row.count += double(b1 - b0) + (row.last - row.first - 1) * double(inks.size());
    }
    total += row.count;
  }

  // Rows kept: all when they fit the limit; otherwise each row adds its share
  // of the limit to an allowance and is drawn when the allowance holds it.
  const double limit = double(kMaxWordWallGlyphs);
  double allowance = 0;
  std::size_t budget = kMaxWordWallGlyphs;
  for (Row& row : rows) {
    if (!(row.count > 0) || budget == 0) continue;
    if (total > limit) {
      allowance += row.count * limit / total;
      if (row.count > allowance) continue;
      allowance -= row.count;
    }
    float ink_top = kInf, ink_bottom = -kInf;
    for (double k = row.first; k <= row.last && budget > 0; ++k) {
      const float start = row.phase + static_cast<float>(k) * text_width;
      const auto [from, to] = in_pass(row, k);
      for (auto j = from; j < to && budget > 0; ++j) {
        const Ink& ink = inks[static_cast<std::size_t>(j)];
        const float x = start + ink.pen;
        const gfx::Rect box = gfx::Rect::from_ltrb(x + ink.left, row.baseline + ink.top, x + ink.right,
                                                   row.baseline + ink.bottom);
        if (box.right < row.x0 || box.left > row.x1 || box.bottom < -1 || box.top > bottom_edge) continue;
        const gfx::Rect in_region = reach.to_region.map_rect(box);
        if (in_region.right < reach.region.left || in_region.left > reach.region.right ||
            in_region.bottom < reach.region.top || in_region.top > reach.region.bottom) {
          continue;
        }
        gfx::Matrix m;
        m.sx = s;
        m.sy = -s;
        m.tx = x;
        m.ty = row.baseline;
        path.add_path(typeface->outline_units(ink.glyph), &m);
        ink_top = std::fmin(ink_top, box.top);
        ink_bottom = std::fmax(ink_bottom, box.bottom);
        --budget;
      }
    }
    if (ink_top <= ink_bottom) inked_rows.emplace_back(ink_top, ink_bottom);
  }
  return path;
}

bool same_rows(const WordWallRows& rows, const WordWallLayout& layout, std::int32_t lines, int width, int height,
               const gfx::Rect& reach) {
  return rows.text == layout.text && rows.typeface == layout.font.typeface() &&
         rows.font_size == layout.font.size() && rows.horizontal_advance == layout.horizontal_advance &&
         rows.vertical_advance == layout.vertical_advance && rows.line_shift == layout.line_shift &&
         rows.lines == lines && rows.width == width && rows.height == height && rows.angle == layout.angle &&
         rows.reach == reach;
}

// The state's rows when they still fit the layout, else rasterised anew.
Result<std::shared_ptr<const WordWallRows>> wall_rows(WordWallState& state, const WordWallLayout& layout,
                                                      std::int32_t lines, int width, int height,
                                                      const WallReach& reach) {
  if (state.rows && same_rows(*state.rows, layout, lines, width, height, reach.region)) return state.rows;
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
  rows->angle = layout.angle;
  rows->reach = reach.region;
  QV_TRY_ASSIGN(rows->coverage, gfx::rasterize_coverage(
                                    wall_rows_path(layout, lines, width, height, reach, rows->inked_rows), width,
                                    height));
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
  const std::optional<WallReach> reach = wall_reach(layout.angle, std::fmax(w, 0.0f), std::fmax(h, 0.0f));
  if (!reach) return std::optional<WordWallPaintingParams>();

  const int rows_width = pixel_extent(std::fmax(frame_bw, bw));
  const int rows_height = pixel_extent(std::fmin(std::fmax(frame_bh, bh), static_cast<float>(lines) * layout.vertical_advance));
  WordWallState& state = context.word_wall_states[key];
  QV_TRY_ASSIGN(std::shared_ptr<const WordWallRows> rows, wall_rows(state, layout, lines, rows_width, rows_height, *reach));

  gfx::Matrix place = gfx::Matrix::translate(rect.left, rect.top);
  place.pre_concat(gfx::Matrix::rotate_deg(layout.angle, w / 2, h / 2));
  place.pre_concat(gfx::Matrix::translate(-(bw - w) / 2, -(bh - h) / 2));
  const std::optional<gfx::Matrix> canvas_to_wall = place.invert();
  if (!canvas_to_wall) return std::optional<WordWallPaintingParams>();

  const gfx::Rect box = gfx::Rect::from_wh(std::fmin(bw, static_cast<float>(rows->width)),
                                           std::fmin(bh, static_cast<float>(rows->height)));
  WordWallPaintingParams params{std::move(rows), place, box, gfx::Paint(), nullptr, feathering};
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
    params.source = source;
  }
  return std::optional<WordWallPaintingParams>(std::move(params));
}

namespace {

// The rows drawn with `paint` through the params' placement.
void draw_rows(const WordWallPaintingParams& params, gfx::Canvas& canvas, const gfx::Paint& paint) {
  const gfx::Matrix& m = params.wall_to_canvas;
  // Turned or moved by part of a pixel, the rows are resampled; moved by
  // whole pixels, each pixel reads its own coverage.
  const bool whole_pixels = m.is_translate() && std::floor(m.tx) == m.tx && std::floor(m.ty) == m.ty;
  const gfx::SamplingOptions sampling(whole_pixels ? gfx::FilterMode::Nearest : gfx::FilterMode::Linear);
  // The bands of the box holding letters: a sample reads the coverage at
  // most a texel and a half from its point, so a band reaching three
  // pixels past its row's ink holds every pixel the letters touch. Bands
  // closer than that are joined; too many (small letters) are not worth a
  // draw each.
  constexpr float kBandMargin = 3;
  constexpr std::size_t kMaxBands = 128;
  std::vector<gfx::Rect> bands;
  const gfx::Rect& box = params.box;
  if (params.rows->inked_rows.size() <= kMaxBands) {
    for (const auto& [top, bottom] : params.rows->inked_rows) {
      const float t = std::fmax(top - kBandMargin, box.top), b = std::fmin(bottom + kBandMargin, box.bottom);
      if (!(t < b)) continue;
      if (!bands.empty() && t <= bands.back().bottom + kBandMargin) {
        bands.back().bottom = std::fmax(bands.back().bottom, b);
      } else {
        bands.push_back(gfx::Rect::from_ltrb(box.left, t, box.right, b));
      }
    }
  }
  canvas.save();
  canvas.concat(m);
  if (!bands.empty()) {
    canvas.draw_coverage_image_within(params.rows->coverage, box, box, sampling, paint, bands);
  } else {
    canvas.draw_image_rect(params.rows->coverage, box, box, sampling, &paint);
  }
  canvas.restore();
}

// a × b / 255 rounded to the nearest, as a float product of two bytes over
// 255 comes out when the shader's result is stored in 8 bits (never a half).
inline std::uint32_t mul_255_rounded(std::uint32_t a, std::uint32_t b) { return (a * b + 127) / 255; }

// One pixel of the wall over the pixel under it `d` (blended in place):
// where the coverage k is above 0, each channel becomes min(255, s × k / 255
// + d × (255 − k) / 255) with the letters' colour s, the first product
// rounded as the shader's output is and the second as the 8-bit target's
// blending works it out: the bytes a draw with the Src blend mode (or
// source-over of an opaque colour) gives through that coverage.
inline void blend_pixel(std::uint8_t* d, const std::uint8_t* s, std::uint32_t k) {
  if (k == 0) return;
  if (k == 255) {
    std::memcpy(d, s, 4);
    return;
  }
  for (int c = 0; c < 4; ++c) {
    d[c] = std::uint8_t(std::min<std::uint32_t>(255, mul_255_rounded(s[c], k) + gfx::target_mul_255(d[c], 255 - k)));
  }
}

#if defined(__SSE2__)
// blend_pixel of two pixels, each channel in a 16-bit lane: s × k rounded
// as (x + 1 + x / 256) / 256 with x = s × k + 127 (exact below 65535), d ×
// (255 − k) as the target does, the sum cut at 255 when packed.
inline __m128i blend_two(__m128i s, __m128i d, __m128i k) {
  const __m128i x = _mm_add_epi16(_mm_mullo_epi16(s, k), _mm_set1_epi16(127));
  const __m128i from_source =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
  const __m128i p = _mm_mullo_epi16(d, _mm_sub_epi16(_mm_set1_epi16(255), k));
  const __m128i from_under =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p, _mm_srli_epi16(p, 8)), _mm_set1_epi16(128)), 8);
  return _mm_add_epi16(from_source, from_under);
}
#endif

#if defined(__x86_64__)
// blend_two over four pixels, each channel in a 16-bit lane.
__attribute__((target("avx2"))) inline __m256i blend_four(__m256i s, __m256i d, __m256i k) {
  const __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(s, k), _mm256_set1_epi16(127));
  const __m256i from_source =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
  const __m256i p = _mm256_mullo_epi16(d, _mm256_sub_epi16(_mm256_set1_epi16(255), k));
  const __m256i from_under =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(p, _mm256_srli_epi16(p, 8)), _mm256_set1_epi16(128)), 8);
  return _mm256_add_epi16(from_source, from_under);
}

// blend_row_impl's work eight pixels at a time, for processors with AVX2:
// the pixels it did (a multiple of eight), the rest left.
template <bool kOverFill>
__attribute__((target("avx2"))) std::int32_t blend_row_wide(std::uint8_t* out, const std::uint8_t* source,
                                                            std::uint32_t packed_colour, const std::uint8_t* coverage,
                                                            std::int32_t w, std::uint32_t packed_fill,
                                                            const std::uint8_t* under) {
  const __m256i fills = _mm256_set1_epi32(int(packed_fill));
  const __m256i colours = _mm256_set1_epi32(int(packed_colour));
  std::int32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    std::uint64_t ks;
    std::memcpy(&ks, coverage + x, 8);
    std::uint8_t* d = out + std::size_t(x) * 4;
    const __m256i below =
        kOverFill ? fills : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(under + std::size_t(x) * 4));
    if (ks == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), below);
      continue;
    }
    const std::uint8_t* const s_at = source ? source + std::size_t(x) * 4 : nullptr;
    const __m256i s = s_at ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s_at)) : colours;
    if (ks == ~std::uint64_t{0}) {
      if (s_at != d) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), s);
      continue;
    }
    // Each pixel's coverage in its four channels' lanes: pixels 0 to 3,
    // then 4 to 7.
    const __m128i k8 = _mm_cvtsi64_si128(static_cast<long long>(ks));
    const __m128i k16 = _mm_unpacklo_epi8(k8, k8);
    const __m256i k_low = _mm256_cvtepu8_epi16(_mm_unpacklo_epi16(k16, k16));
    const __m256i k_high = _mm256_cvtepu8_epi16(_mm_unpackhi_epi16(k16, k16));
    const __m256i low = blend_four(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(s)),
                                   _mm256_cvtepu8_epi16(_mm256_castsi256_si128(below)), k_low);
    const __m256i high = blend_four(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(s, 1)),
                                    _mm256_cvtepu8_epi16(_mm256_extracti128_si256(below, 1)), k_high);
    // Packing works within each half: pixels 0-1, 4-5, 2-3, 6-7, put back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8));
  }
  return x;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

// blend_pixel over a row of w pixels (`source` null: the colour everywhere),
// four at a time where the processor allows, into `out`, over `fill` in
// every pixel (kOverFill) or over the row `under`. `source` may be `out`
// itself: the row is then blended in place.
template <bool kOverFill>
void blend_row_impl(std::uint8_t* out, const std::uint8_t* source, const std::uint8_t (&colour)[4],
                    const std::uint8_t* coverage, std::int32_t w, const std::uint8_t (&fill)[4],
                    const std::uint8_t* under) {
  std::int32_t x = 0;
  std::uint32_t packed_colour, packed_fill;
  std::memcpy(&packed_colour, colour, 4);
  std::memcpy(&packed_fill, fill, 4);
#if defined(__x86_64__)
  if (has_avx2()) x = blend_row_wide<kOverFill>(out, source, packed_colour, coverage, w, packed_fill, under);
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i fills = _mm_set1_epi32(int(packed_fill));
  for (; x + 4 <= w; x += 4) {
    std::uint32_t ks;
    std::memcpy(&ks, coverage + x, 4);
    std::uint8_t* d = out + std::size_t(x) * 4;
    const __m128i below =
        kOverFill ? fills : _mm_loadu_si128(reinterpret_cast<const __m128i*>(under + std::size_t(x) * 4));
    if (ks == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), below);
      continue;
    }
    const std::uint8_t* const s_at = source ? source + std::size_t(x) * 4 : nullptr;
    if (ks == 0xFFFFFFFFu) {
      // In place, the source is already there.
      if (s_at != d) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), s_at ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_at))
                                                                : _mm_set1_epi32(int(packed_colour)));
      }
      continue;
    }
    const __m128i s = s_at ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_at)) : _mm_set1_epi32(int(packed_colour));
    // Each pixel's coverage in its four channels' lanes.
    __m128i k = _mm_cvtsi32_si128(int(ks));
    k = _mm_unpacklo_epi8(k, k);
    k = _mm_unpacklo_epi16(k, k);
    const __m128i low = blend_two(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(below, zero),
                                  _mm_unpacklo_epi8(k, zero));
    const __m128i high = blend_two(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(below, zero),
                                   _mm_unpackhi_epi8(k, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(low, high));
  }
#endif
  for (; x < w; ++x) {
    std::uint8_t* d = out + std::size_t(x) * 4;
    // Copied first: `source` may be `out` itself.
    std::uint8_t s[4];
    std::memcpy(s, source ? source + std::size_t(x) * 4 : colour, 4);
    std::memcpy(d, kOverFill ? fill : under + std::size_t(x) * 4, 4);
    blend_pixel(d, s, coverage[x]);
  }
}

// Over the pixels of the row `under`.
void blend_row_over(std::uint8_t* out, const std::uint8_t* source, const std::uint8_t (&colour)[4],
                    const std::uint8_t* coverage, std::int32_t w, const std::uint8_t* under) {
  blend_row_impl<false>(out, source, colour, coverage, w, colour, under);
}

// Over `fill` in every pixel.
void blend_row_over_fill(std::uint8_t* out, const std::uint8_t* source, const std::uint8_t (&colour)[4],
                         const std::uint8_t* coverage, std::int32_t w, const std::uint8_t (&fill)[4]) {
  blend_row_impl<true>(out, source, colour, coverage, w, fill, nullptr);
}

// The rows' coverage over `area` of a canvas that is not transformed, as
// draw_rows leaves it: the rows drawn in white onto a transparent surface
// reaching from the origin past `area` (so the draw is placed as on the
// canvas), whose alpha is then read back. Null when that fails.
std::shared_ptr<const WordWallPlacedCoverage> place_coverage(const WordWallPaintingParams& params,
                                                             gfx::Canvas& canvas, const gfx::IRect& area) {
  Result<gfx::SurfacePtr> surface = gfx::create_render_surface(canvas, area.right, area.bottom,
                                                               gfx::ColorType::RGBA_8888);
  if (!surface.ok()) return nullptr;
  gfx::Paint white;
  white.set_anti_alias(true);
  white.set_color(0xFFFFFFFF);
  draw_rows(params, (*surface)->canvas(), white);
  const std::int32_t w = std::int32_t(area.width()), h = std::int32_t(area.height());
  std::vector<std::uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4);
  if (!(*surface)->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), rgba.data(), std::size_t(w) * 4, area.left,
                               area.top)) {
    return nullptr;
  }
  auto placed = std::make_shared<WordWallPlacedCoverage>();
  placed->wall_to_device = params.wall_to_canvas;
  placed->area = area;
  placed->coverage.resize(std::size_t(w) * std::size_t(h));
  for (std::size_t i = 0; i < placed->coverage.size(); ++i) placed->coverage[i] = rgba[i * 4 + 3];
  return placed;
}

// The pixels of `area` within `rects`, relative to area's corner, as
// rectangles that do not overlap: slabs of rows, each holding the merged
// spans of the rectangles across it (a slab like the one above it extends
// that one's rectangles). False when the rectangles are too many to look at.
bool disjoint_within(const std::vector<gfx::IRect>& rects, const gfx::IRect& area, std::vector<gfx::IRect>& out) {
  out.clear();
  if (rects.size() > kMaxWordWallUnderRects) return false;
  std::vector<gfx::IRect> cut;
  std::vector<std::int32_t> edges;
  for (gfx::IRect r : rects) {
    if (r.is_empty() || !r.intersect(area)) continue;
    cut.push_back({r.left - area.left, r.top - area.top, r.right - area.left, r.bottom - area.top});
    edges.push_back(cut.back().top);
    edges.push_back(cut.back().bottom);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<std::int32_t, std::int32_t>> spans, above;
  std::size_t above_first = 0;  // where the slab above's rectangles start in `out`
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const std::int32_t y0 = edges[i], y1 = edges[i + 1];
    spans.clear();
    for (const gfx::IRect& r : cut) {
      if (r.top <= y0 && r.bottom >= y1) spans.emplace_back(r.left, r.right);
    }
    std::sort(spans.begin(), spans.end());
    std::size_t merged = 0;
    for (const auto& span : spans) {
      if (merged > 0 && span.first <= spans[merged - 1].second) {
        spans[merged - 1].second = std::max(spans[merged - 1].second, span.second);
      } else {
        spans[merged++] = span;
      }
    }
    spans.resize(merged);
    if (!spans.empty() && spans == above && out.back().bottom == y0) {
      for (std::size_t k = above_first; k < out.size(); ++k) out[k].bottom = y1;
      continue;
    }
    above_first = out.size();
    for (const auto& [x0, x1] : spans) out.push_back({x0, y0, x1, y1});
    above = spans;
  }
  return true;
}

// Whether the painter's word of what lies under the wall serves over
// `area`: an opaque colour filling all of it but the rectangles `unknown`
// (relative to area's corner, not overlapping), and its bytes in `fill`.
bool known_under(const WordWallUnder& under, const gfx::IRect& area, std::vector<gfx::IRect>& unknown,
                 std::uint8_t (&fill)[4]) {
  if (gfx::color_get_a(under.colour) != 255) return false;
  gfx::IRect inside = area;
  if (!inside.intersect(under.filled) || inside != area) return false;
  if (!disjoint_within(under.elsewhere, area, unknown)) return false;
  fill[0] = std::uint8_t(gfx::color_get_r(under.colour));
  fill[1] = std::uint8_t(gfx::color_get_g(under.colour));
  fill[2] = std::uint8_t(gfx::color_get_b(under.colour));
  fill[3] = 255;
  return true;
}

// Rows painted on the helper threads are written as soon as they and those
// above them are done; a write that fails leaves the rows from there on to
// the renderer. `blend_rows` paints rows [y0, y1) of `out` (the area's
// pixels, `row_bytes` apart).
std::optional<gfx::IRect> blend_and_write(gfx::Canvas& canvas, const gfx::IRect& area, std::uint8_t* out,
                                          std::size_t row_bytes,
                                          const std::function<void(std::int32_t, std::int32_t)>& blend_rows) {
  const std::int32_t w = std::int32_t(area.width()), h = std::int32_t(area.height());
  std::int32_t unwritten = h;
  const auto write_rows = [&](std::int32_t y0, std::int32_t y1) {
    if (unwritten != h) return;
    if (!canvas.put_pixels(out + std::size_t(y0) * row_bytes, w, y1 - y0, row_bytes, float(area.left),
                           float(area.top + y0))) {
      unwritten = y0;
    }
  };
  const std::int32_t helpers = std::max<std::int32_t>(gfx::row_band_helpers(), 1);
  const std::int32_t strip_count = (16 + helpers - 1) / helpers * helpers;
  const std::int32_t strip = std::max<std::int32_t>(16, (h + strip_count - 1) / strip_count);
  gfx::for_row_bands_in_order(h, strip, blend_rows, write_rows);
  if (unwritten == h) return gfx::IRect{};
  return gfx::IRect{area.left, area.top + unwritten, area.right, area.bottom};
}

}  // namespace

std::optional<gfx::IRect> draw_word_wall_on_cpu(const WordWallPaintingParams& params, gfx::Canvas& canvas,
                                                const WordWallUnder* known) {
  // Under a clip shape put_pixels writes nothing: told before anything is read.
  if (!params.rows || !params.rows->coverage || !canvas.total_matrix().is_identity() || canvas.clips_to_shape()) {
    return std::nullopt;
  }
  const gfx::Paint& paint = params.paint;
  if (paint.blender() || paint.mask_filter() || paint.image_filter() || paint.alpha_f() != 1) return std::nullopt;
  std::uint8_t colour[4] = {0, 0, 0, 0};
  if (params.source) {
    if (paint.blend_mode() != gfx::BlendMode::Src || !paint.shader()) return std::nullopt;
  } else {
    if (paint.blend_mode() != gfx::BlendMode::SrcOver || paint.shader()) return std::nullopt;
    const gfx::Color c = paint.color();
    colour[0] = std::uint8_t(gfx::color_get_r(c));
    colour[1] = std::uint8_t(gfx::color_get_g(c));
    colour[2] = std::uint8_t(gfx::color_get_b(c));
    colour[3] = std::uint8_t(gfx::color_get_a(c));
  }
  // Turned, the renderer keeps the rows' coverage resampled in 8-bit steps
  // once it covers this much; unturned, only whole-pixel moves read each
  // texel as it is. Elsewhere its coverage is not the one kept here.
  const gfx::Matrix& m = params.wall_to_canvas;
  if (m.is_scale_translate() && !(m.is_translate() && std::floor(m.tx) == m.tx && std::floor(m.ty) == m.ty)) {
    return std::nullopt;
  }
  const gfx::Rect turned = m.map_rect(params.box);
  if (!turned.is_finite()) return std::nullopt;
  gfx::IRect area = canvas.device_clip_bounds();
  const gfx::ImageInfo& target = canvas.image_info();
  if (!area.intersect(gfx::IRect::from_wh(target.width, target.height)) || !area.intersect(turned.round_out()) ||
      area.width() * area.height() < kMinWordWallOnCpuPixels) {
    return std::nullopt;
  }
  if (params.source) {
    const gfx::IRect bounds = params.source->bounds();
    gfx::IRect inside = area;
    if (!inside.intersect(bounds) || inside != area) return std::nullopt;
  }
  const WordWallRows& rows = *params.rows;
  const bool kept = rows.placed && rows.placed->wall_to_device == m && rows.placed->area == area;
  if (!kept) {
    // A placement seen once may never come again: the renderer draws it.
    const std::pair<gfx::Matrix, gfx::IRect> placement{m, area};
    if (rows.last_placement != placement) {
      rows.last_placement = placement;
      return std::nullopt;
    }
  }

  const std::int32_t w = std::int32_t(area.width()), h = std::int32_t(area.height());
  const std::size_t row_bytes = std::size_t(w) * 4;
  // Where the painter tells what lies under the wall, only the rectangles
  // it does not know are read, and the rest is blended over its colour;
  // told nothing, the whole area is unknown.
  std::vector<gfx::IRect> unknown;
  std::uint8_t fill[4] = {0, 0, 0, 0};
  if (!known || !known_under(*known, area, unknown, fill)) unknown.assign(1, gfx::IRect{0, 0, w, h});
  // The canvas's pixels in each unknown rectangle, read into rows of their
  // own (rectangle after rectangle).
  std::vector<std::size_t> under_at(unknown.size() + 1, 0);
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    under_at[i + 1] = under_at[i] + std::size_t(unknown[i].width()) * std::size_t(unknown[i].height()) * 4;
  }
  // Kept between paints on the painting thread, as the read-backs are: the
  // area's pixels (the source's as read, then the wall's as blended) and
  // the canvas's under the unknown rectangles.
  thread_local std::vector<std::uint8_t> pixels, canvas_under;
  try {
    pixels.resize(row_bytes * std::size_t(h));
    canvas_under.resize(under_at.back());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!kept) {
    rows.placed = place_coverage(params, canvas, area);
    if (!rows.placed) return std::nullopt;
  }

  // Pointers, not the thread's own buffers, are what the helper threads use.
  std::uint8_t* const out = pixels.data();
  std::uint8_t* const below = canvas_under.data();
  const std::uint8_t* const coverage = rows.placed->coverage.data();
  const bool from_source = bool(params.source);
  const auto coverage_at = [&](std::int32_t y, std::int32_t x) {
    return coverage + std::size_t(y) * std::size_t(w) + std::size_t(x);
  };
  const auto pixel_at = [&](std::int32_t y, std::int32_t x) {
    return out + std::size_t(y) * row_bytes + std::size_t(x) * 4;
  };
  const auto under_row = [&](std::size_t i, std::int32_t y) {
    const gfx::IRect& r = unknown[i];
    return below + under_at[i] + std::size_t(y - r.top) * std::size_t(r.width()) * 4;
  };
  // The unknown rectangles come in slabs of rows, each slab's from left to
  // right: for each row, the slab crossing it (first and end index).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> crossing(std::size_t(h), {0, 0});
  for (std::size_t i = 0, end = 0; i < unknown.size(); i = end) {
    end = i + 1;
    while (end < unknown.size() && unknown[end].top == unknown[i].top && unknown[end].bottom == unknown[i].bottom &&
           unknown[end].left >= unknown[end - 1].right) {
      ++end;
    }
    for (std::int32_t y = unknown[i].top; y < unknown[i].bottom; ++y) {
      // Slabs that overlap are not what known_under gives: the renderer draws.
      if (crossing[std::size_t(y)].second != 0) return std::nullopt;
      crossing[std::size_t(y)] = {std::uint32_t(i), std::uint32_t(end)};
    }
  }
  // The draws queued before the wall run on the renderer's threads while
  // the source is read here; the unknown pixels wait for them.
  canvas.surface().flush();
  if (from_source && !params.source->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), out, row_bytes, area.left,
                                                  area.top)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    const gfx::IRect& r = unknown[i];
    if (!canvas.get_pixels(under_row(i, r.top), std::int32_t(r.width()), std::int32_t(r.height()),
                           std::size_t(r.width()) * 4, float(area.left + r.left), float(area.top + r.top))) {
      return std::nullopt;
    }
  }
  // Each row blended in place over the source read there: over the known
  // colour, and over what was read in the unknown rectangles.
  const auto blend_rows = [&](std::int32_t y0, std::int32_t y1) {
    for (std::int32_t y = y0; y < y1; ++y) {
      std::int32_t x = 0;
      const auto over_fill = [&](std::int32_t x1) {
        if (x1 > x) blend_row_over_fill(pixel_at(y, x), from_source ? pixel_at(y, x) : nullptr, colour,
                                        coverage_at(y, x), x1 - x, fill);
      };
      for (std::uint32_t i = crossing[std::size_t(y)].first; i < crossing[std::size_t(y)].second; ++i) {
        const gfx::IRect& r = unknown[i];
        over_fill(r.left);
        blend_row_over(pixel_at(y, r.left), from_source ? pixel_at(y, r.left) : nullptr, colour,
                       coverage_at(y, r.left), std::int32_t(r.width()), under_row(i, y));
        x = r.right;
      }
      over_fill(w);
    }
  };
  return blend_and_write(canvas, area, out, row_bytes, blend_rows);
}

void draw_word_wall_on_gpu(const WordWallPaintingParams& params, gfx::Canvas& canvas) {
  if (!params.rows || !params.rows->coverage) return;
  draw_rows(params, canvas, params.paint);
}

void draw_word_wall(const WordWallPaintingParams& params, gfx::Canvas& canvas, const WordWallUnder* under) {
  if (!params.rows || !params.rows->coverage) return;
  const std::optional<gfx::IRect> left = draw_word_wall_on_cpu(params, canvas, under);
  if (!left) {
    draw_rows(params, canvas, params.paint);
    return;
  }
  if (left->is_empty()) return;
  canvas.save();
  canvas.clip_rect(gfx::Rect::from_irect(*left));
  draw_rows(params, canvas, params.paint);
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
