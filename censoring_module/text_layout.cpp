#include "censoring_module/text_layout.hpp"

#include <algorithm>
#include <cmath>

namespace quenvara::censoring {

FontStyle preset_font_style(FontWeight weight, FontSlant slant) {
  FontStyle style;
  switch (weight) {
    case FontWeight::Light: style.weight = 300; break;
    case FontWeight::Normal: style.weight = 400; break;
    case FontWeight::Bold: style.weight = 700; break;
  }
  style.width = 5;
  style.slant = slant == FontSlant::Italic ? TypefaceSlant::Italic : TypefaceSlant::Upright;
  return style;
}

FontStyle font_style_from_parts(std::int32_t weight, std::int32_t width, std::int32_t slant) {
  TypefaceSlant s = TypefaceSlant::Upright;
  if (slant == 1) s = TypefaceSlant::Italic;
  if (slant == 2) s = TypefaceSlant::Oblique;
  return FontStyle{weight, width, s};
}

std::int64_t style_score(const FontStyle& requested, const FontStyle& candidate) {
  // 64-bit: styles that arrive in updates are unchecked and may be far outside
  // their usual ranges.
  const std::int64_t pw = requested.width, cw = candidate.width;
  std::int64_t width_score;
  if (pw <= 5) {
    width_score = cw <= pw ? 10 - pw + cw : 10 - cw;
  } else {
    width_score = cw > pw ? 10 + pw - cw : cw;
  }

  static constexpr std::int64_t kSlantScores[3][3] = {{3, 1, 2}, {1, 3, 2}, {1, 2, 3}};
  const auto slant_index = [](TypefaceSlant s) {
    const auto i = static_cast<std::int32_t>(s);
    return i >= 0 && i <= 2 ? static_cast<std::size_t>(i) : std::size_t{0};
  };
  const std::int64_t slant_score = kSlantScores[slant_index(requested.slant)][slant_index(candidate.slant)];

  const std::int64_t p = requested.weight, c = candidate.weight;
  std::int64_t weight_score;
  if (p == c) {
    weight_score = 1000;
  } else if (p < 400) {
    weight_score = c <= p ? 1000 - p + c : 1000 - c;
  } else if (p <= 500) {
    if (c >= p && c <= 500) {
      weight_score = 1000 + p - c;
    } else if (c <= p) {
      weight_score = 500 + c;
    } else {
      weight_score = 1000 - c;
    }
  } else {
    weight_score = c > p ? 1000 + p - c : c;
  }

  return width_score * 65536 + slant_score * 256 + weight_score;
}

std::size_t best_style_index(std::span<const FontStyle> candidates, const FontStyle& requested) {
  std::size_t best = 0;
  std::int64_t best_score = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::int64_t score = style_score(requested, candidates[i]);
    if (i == 0 || score > best_score) {  // strictly better: the first of equals stays
      best = i;
      best_score = score;
    }
  }
  return best;
}

namespace {

std::string join_words(std::span<const std::string> words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) line += ' ';
    line += words[i];
  }
  return line;
}

}  // namespace

LineLayout layout_lines(float total_width, std::span<const std::string> words,
                        std::span<const float> word_widths, float space_width, std::size_t line_count) {
  const std::size_t m = std::min(words.size(), word_widths.size());
  const std::size_t n = std::max<std::size_t>(1, std::min(line_count, std::max<std::size_t>(m, 1)));

  LineLayout layout;
  layout.lines.assign(n, std::string());
  layout.line_widths.assign(n, 0.0f);
  if (m == 0) return layout;

  // With no negative (or NaN) width a line only widens as it takes earlier
  // words, so once it reaches its target no earlier start can come closer.
  const bool widening = space_width >= 0 && std::all_of(word_widths.begin(), word_widths.begin() + std::ptrdiff_t(m),
                                                         [](float d) { return d >= 0; });

  std::size_t remaining = m;
  // The text's width without the spaces that become line breaks.
  float h = total_width - static_cast<float>(n - 1) * space_width;
  for (std::size_t i = n - 1; i >= 1; --i) {
    const float target = h / static_cast<float>(i + 1);
    // Candidate starts from remaining - 1 down to i. Each candidate's width,
    // d[k] + sum(d[j] + s), grows from the previous one's sum (kept in double,
    // so it stays the float nearest the exact sum): one pass over the line's
    // words instead of one per candidate.
    double tail = 0;  // sum of (d[j] + s) for j = k + 1 .. remaining - 1
    std::size_t best_k = remaining - 1;
    float best_width = 0;
    float best_distance = 0;
    for (std::size_t k = remaining - 1;; --k) {
      const float width = static_cast<float>(static_cast<double>(word_widths[k]) + tail);
      const float distance = std::fabs(width - target);
      if (k == remaining - 1 || distance < best_distance) {
        best_k = k;
        best_width = width;
        best_distance = distance;
      }
      if (k == i || (widening && width >= target)) break;
      tail += static_cast<double>(word_widths[k] + space_width);
    }
    layout.lines[i] = join_words(words.subspan(best_k, remaining - best_k));
    layout.line_widths[i] = best_width;
    h -= best_width;
    remaining = best_k;
  }

  layout.lines[0] = join_words(words.first(remaining));
  double first = word_widths[0];
  for (std::size_t j = 1; j < remaining; ++j) first += static_cast<double>(word_widths[j] + space_width);
  layout.line_widths[0] = static_cast<float>(first);
  return layout;
}

FittedFontSize fit_font_size_with(const std::function<float(float size)>& width_at, float max_width,
                                  float min_size, float max_size) {
  const float at_max = width_at(max_size);
  if (at_max <= max_width) return {max_size, at_max};
  if (max_size < min_size) return {min_size, 0.0f};

  float result = min_size;
  float lo = min_size;
  float hi = max_size;
  float last_width = 0;
  // Every size tried is whole. Sizes come from pushed presets: past 2^24 (or
  // at infinity) a step of 1 no longer moves a bound, so a bound that stops
  // moving ends the search instead of looping forever.
  while (hi >= lo) {
    const float mid = std::floor((hi + lo) * 0.5f);
    last_width = width_at(mid);
    if (last_width > max_width) {
      const float next = mid - 1;
      if (!(next < hi)) break;
      hi = next;
    } else {
      result = mid;
      const float next = mid + 1;
      if (!(next > lo)) break;
      lo = next;
    }
  }
  return {result, last_width};
}

}  // namespace quenvara::censoring
