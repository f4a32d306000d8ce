#pragma once
// Font styles and how a requested style is matched against the faces of a
// family (the CSS font-matching rule), and the two text-layout routines of the
// engine: balanced line breaking for captions and font-size fitting for label
// boxes. Nothing here touches the renderer: widths come from the caller.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "censoring_module/config.hpp"
#include "gfx/text.hpp"

namespace quenvara::censoring {

// The renderer's font style: weight on the 100 to 1000 scale, width 1 to 9
// (5 normal), slant. Values that arrive in updates are taken as they come,
// without a range check.
using FontStyle = gfx::FontStyle;
using TypefaceSlant = gfx::FontStyle::Slant;

// The style a caption, word-wall or box preset asks for: weight 300, 400 or
// 700 by its font_weight, normal width, upright or italic by its font_slant.
FontStyle preset_font_style(FontWeight weight, FontSlant slant);

template <class T>
FontStyle preset_font_style(const T& preset) {
  return preset_font_style(preset.font_weight, preset.font_slant);
}

// The style an update names: slant 1 italic, 2 oblique, any other upright.
FontStyle font_style_from_parts(std::int32_t weight, std::int32_t width, std::int32_t slant);

// How well `candidate` serves `requested`: width first, then slant, then
// weight (width * 65536 + slant * 256 + weight). Higher is better.
std::int64_t style_score(const FontStyle& requested, const FontStyle& candidate);

// The index of the best-scoring candidate, the first of equal best scores;
// candidates must not be empty.
std::size_t best_style_index(std::span<const FontStyle> candidates, const FontStyle& requested);

struct LineLayout {
  std::vector<std::string> lines;  // line_count lines, top first
  std::vector<float> line_widths;  // each line's words and inner spaces
  friend bool operator==(const LineLayout&, const LineLayout&) = default;
};

// Breaks words into line_count lines of balanced width, filling from the last
// line backwards so every earlier line keeps at least one word; total_width
// is the one-line width, spaces included. Callers pass 1 <= line_count <=
// words.size() and a width per word; a line_count outside that range is
// clamped to it (an empty word list gives line_count empty lines). Time is
// linear in the number of words when no width is negative.
LineLayout layout_lines(float total_width, std::span<const std::string> words,
                        std::span<const float> word_widths, float space_width, std::size_t line_count);

struct FittedFontSize {
  float size = 0;
  float width = 0;  // the advance width measured last (0 when nothing was measured)
  friend bool operator==(const FittedFontSize&, const FittedFontSize&) = default;
};

// The largest whole font size in [min_size, max_size] at which the text's
// width stays within max_width, by bisection; max_size when it fits there,
// min_size when max_size < min_size or nothing fits. `width_at` measures the
// text at a size (the caller makes fonts no smaller than 5).
FittedFontSize fit_font_size_with(const std::function<float(float size)>& width_at, float max_width,
                                  float min_size, float max_size);

}  // namespace quenvara::censoring
