/*
 * Checks the censoring module's text-layout helpers through their results alone. It covers how
 * font styles are built from presets or raw parts, which candidate style a request picks and its
 * score, how words break into a given number of balanced lines, and how a font size is searched to
 * fit a width. The line breaker is checked against hand-traced tables and against a slow reference
 * search on repeatable pseudo-random texts. The size search takes a measuring callback, so its
 * calls can be counted.
 */
#include "censoring_module/text_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quenvara::censoring {
namespace {

using Slant = TypefaceSlant;

// The presets all keep width 5 and differ only in weight (300, 400, 700) and slant;
// font_style_from_parts takes weight, width and a slant code, where 1 is italic, 2 oblique and any
// other code, 5 or −1 here, upright.
TEST(FontStyles, PresetStylesAndUpdateStyles) {
  EXPECT_EQ(preset_font_style(FontWeight::Light, FontSlant::Upright), (FontStyle{300, 5, Slant::Upright}));
  EXPECT_EQ(preset_font_style(FontWeight::Normal, FontSlant::Italic), (FontStyle{400, 5, Slant::Italic}));
  EXPECT_EQ(preset_font_style(FontWeight::Bold, FontSlant::Upright), (FontStyle{700, 5, Slant::Upright}));

  EXPECT_EQ(font_style_from_parts(700, 3, 1), (FontStyle{700, 3, Slant::Italic}));
  EXPECT_EQ(font_style_from_parts(100, 9, 2), (FontStyle{100, 9, Slant::Oblique}));
  EXPECT_EQ(font_style_from_parts(-5, 0, 5), (FontStyle{-5, 0, Slant::Upright}));  // unchecked
  EXPECT_EQ(font_style_from_parts(400, 5, -1), (FontStyle{400, 5, Slant::Upright}));
}

// Which of the candidates a request picks: width first, then slant, then
// weight, by the CSS font-matching rules; the first of equal scores wins.
TEST(StyleMatching, PicksTheBestCandidateByTheCssRules) {
  // Each row names the requested style, the candidates in order, and the index that
  // best_style_index must return into them.
  const struct {
    const char* name;
    FontStyle requested;
    std::vector<FontStyle> candidates;
    std::size_t expected;
  } table[] = {
      {"bold request: 700 beats 400", {700, 5, Slant::Upright}, {{400, 5, Slant::Upright}, {700, 5, Slant::Upright}}, 1},
      {"light request between 400 and 700: 400", {300, 5, Slant::Upright}, {{700, 5, Slant::Upright}, {400, 5, Slant::Upright}}, 1},
      {"light request: lighter 200 beats heavier 400", {300, 5, Slant::Upright}, {{400, 5, Slant::Upright}, {200, 5, Slant::Upright}}, 1},
      {"400 request: 500 before lighter", {400, 5, Slant::Upright}, {{300, 5, Slant::Upright}, {500, 5, Slant::Upright}}, 1},
      {"400 request: lighter before heavier than 500", {400, 5, Slant::Upright}, {{600, 5, Slant::Upright}, {300, 5, Slant::Upright}}, 1},
      {"500 request: 400 before 600", {500, 5, Slant::Upright}, {{600, 5, Slant::Upright}, {400, 5, Slant::Upright}}, 1},
      {"600 request: heavier 800 before lighter 500", {600, 5, Slant::Upright}, {{500, 5, Slant::Upright}, {800, 5, Slant::Upright}}, 1},
      {"600 request: nearer heavier wins", {600, 5, Slant::Upright}, {{900, 5, Slant::Upright}, {700, 5, Slant::Upright}}, 1},
      {"normal width: narrower before wider", {400, 5, Slant::Upright}, {{400, 7, Slant::Upright}, {400, 3, Slant::Upright}}, 1},
      {"expanded request: wider before narrower", {400, 7, Slant::Upright}, {{400, 6, Slant::Upright}, {400, 9, Slant::Upright}}, 1},
      {"italic request: oblique before upright", {400, 5, Slant::Italic}, {{400, 5, Slant::Upright}, {400, 5, Slant::Oblique}}, 1},
      {"oblique request: italic before upright", {400, 5, Slant::Oblique}, {{400, 5, Slant::Upright}, {400, 5, Slant::Italic}}, 1},
      {"upright request: oblique before italic", {400, 5, Slant::Upright}, {{400, 5, Slant::Italic}, {400, 5, Slant::Oblique}}, 1},
      {"width outranks slant", {400, 5, Slant::Italic}, {{400, 4, Slant::Italic}, {400, 5, Slant::Upright}}, 1},
      {"slant outranks a near weight", {400, 5, Slant::Italic}, {{400, 5, Slant::Upright}, {500, 5, Slant::Italic}}, 1},
      // slant steps are worth 256, weight scores span up to 1000: they add up
      {"a far weight outweighs slant", {700, 5, Slant::Italic}, {{700, 5, Slant::Upright}, {400, 5, Slant::Italic}}, 0},
      {"equal scores: the first wins", {700, 5, Slant::Upright}, {{400, 5, Slant::Upright}, {400, 5, Slant::Upright}}, 0},
      {"exact match among others", {400, 5, Slant::Italic}, {{400, 5, Slant::Upright}, {400, 5, Slant::Italic}, {700, 5, Slant::Italic}}, 1},
      {"single candidate", {900, 1, Slant::Oblique}, {{400, 5, Slant::Upright}}, 0},
  };
  for (const auto& row : table) {
    EXPECT_EQ(best_style_index(row.candidates, row.requested), row.expected) << row.name;
  }
}

// Pins the score to width·65536 + slant·256 + weight, the order in which the table above ranks.
TEST(StyleMatching, ScoresAsWidthSlantAndWeightDigits) {
  // Exact: width 10, slant 3, weight 1000.
  EXPECT_EQ(style_score({400, 5, Slant::Upright}, {400, 5, Slant::Upright}), 10 * 65536 + 3 * 256 + 1000);
  // Narrower by 2 (10 - 5 + 3), italic for upright (1), lighter than 400 (500 + 300).
  EXPECT_EQ(style_score({400, 5, Slant::Upright}, {300, 3, Slant::Italic}), 8 * 65536 + 1 * 256 + 800);
}

// Tracing the first row: h = 85 − 5 = 80, so the target for the last of two lines is 40; the lone
// "d" is 40 wide, distance 0, leaving 10+5+10+5+10 = 40 for line one. In the tie row the target is
// 15, "c" (10) and "b c" (20) are both 5 away, and the first looked at, the shorter, stays.
TEST(LayoutLines, BreaksIntoBalancedLinesFromTheLast) {
  const std::vector<std::string> abcd{"a", "b", "c", "d"};
  // total is an input of its own, not recomputed from the words: the empty-word row gives 25 where
  // words and spaces sum to 30, and its targets follow from 25.
  const struct {
    const char* name;
    float total;
    std::vector<std::string> words;
    std::vector<float> widths;
    float space;
    std::size_t lines;
    LineLayout expected;
  } table[] = {
      {"the wide last word stands alone", 85, abcd, {10, 10, 10, 40}, 5, 2, {{"a b c", "d"}, {40, 40}}},
      {"one line takes every word", 85, abcd, {10, 10, 10, 40}, 5, 1, {{"a b c d"}, {85}}},
      {"a tie keeps the later line shorter", 30, {"a", "b", "c"}, {10, 10, 10}, 0, 2, {{"a b", "c"}, {20, 10}}},
      {"as many lines as words", 70, {"ab", "cd", "ef"}, {20, 20, 20}, 5, 3, {{"ab", "cd", "ef"}, {20, 20, 20}}},
      {"each earlier line keeps a word", 70, {"x", "y", "longword"}, {1, 1, 58}, 5, 3, {{"x", "y", "longword"}, {1, 1, 58}}},
      {"the wide first word", 85, abcd, {40, 10, 10, 10}, 5, 2, {{"a", "b c d"}, {40, 40}}},
      {"three lines of six", 65, {"1", "2", "3", "4", "5", "6"}, {10, 10, 10, 10, 10, 10}, 1, 3,
       {{"1 2", "3 4", "5 6"}, {21, 21, 21}}},
      {"an empty word is placed like any other", 25, {"a", "", "b"}, {10, 0, 10}, 5, 2, {{"a ", "b"}, {15, 10}}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(layout_lines(row.total, row.words, row.widths, row.space, row.lines), row.expected) << row.name;
  }
}

// The balanced break as first written: every candidate's width summed anew,
// every candidate of every line looked at.
LineLayout layout_by_full_search(float total_width, const std::vector<std::string>& words,
                                 const std::vector<float>& d, float s, std::size_t n) {
  // Lines are filled from the last down to the second, so out is sized for n up front.
  LineLayout out{std::vector<std::string>(n), std::vector<float>(n, 0)};
  const auto join = [&](std::size_t from, std::size_t to) {
    std::string line;
    // A space goes before every word but the first, empty words included, which is how "a "
    // arises.
    for (std::size_t j = from; j < to; ++j) line += (j == from ? "" : " ") + words[j];
    return line;
  };
  std::size_t remaining = words.size();
  // Line widths leave out the gap between lines, so the n − 1 gaps are taken off the width being
  // shared out.
  float h = total_width - float(n - 1) * s;
  for (std::size_t i = n - 1; i >= 1; --i) {
    // The target splits what is left evenly over the i + 1 lines still to fill.
    const float target = h / float(i + 1);
    std::size_t best_k = remaining - 1;
    float best_width = 0, best_distance = 0;
    // Candidates start with the last word alone and grow leftwards; stopping at k == i leaves at
    // least one word for each of the i earlier lines, since with n no larger than the word count
    // remaining always exceeds i.
    for (std::size_t k = remaining - 1;; --k) {
      float width = d[k];
      for (std::size_t j = k + 1; j < remaining; ++j) width += d[j] + s;
      // The first candidate seeds the best and only a strictly nearer one replaces it, so on a tie
      // the shorter line wins.
      if (k == remaining - 1 || std::fabs(width - target) < best_distance) {
        best_k = k;
        best_width = width;
        best_distance = std::fabs(width - target);
      }
      if (k == i) break;
    }
    out.lines[i] = join(best_k, remaining);
    out.line_widths[i] = best_width;
    // Taking the chosen width off h makes the next target the even share of what remains.
    h -= best_width;
    remaining = best_k;
  }
  // The first line takes every word not yet placed, with no target of its own.
  out.lines[0] = join(0, remaining);
  float first = d[0];
  for (std::size_t j = 1; j < remaining; ++j) first += d[j] + s;
  out.line_widths[0] = first;
  return out;
}

// Widths in quarters keep every sum exact, so both ways must agree to the bit,
// ties included; negative widths take the path that looks at every candidate.
TEST(LayoutLines, AgreesWithTheFullSearchOnRandomTexts) {
  // A fixed seed and linear congruential steps make every run see the same texts; the shift drops
  // the low bits before the modulus.
  std::uint32_t state = 12345;
  const auto next = [&](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  for (int round = 0; round < 400; ++round) {
    const std::size_t m = 1 + next(40);
    // Every fourth round shifts widths down by 10, so some are negative.
    const bool negatives = round % 4 == 3;
    std::vector<std::string> words;
    std::vector<float> widths;
    float total = 0;
    const float space = float(next(12)) * 0.25f;
    for (std::size_t j = 0; j < m; ++j) {
      words.push_back("w" + std::to_string(j));
      widths.push_back(float(next(160)) * 0.25f - (negatives ? 10.0f : 0.0f));
      // Here total is the one-line width of the text, words and spaces.
      total += widths.back() + (j == 0 ? 0 : space);
    }
    // At most six lines, and never more lines than words.
    for (std::size_t n = 1; n <= std::min<std::size_t>(m, 6); ++n) {
      EXPECT_EQ(layout_lines(total, words, widths, space, n), layout_by_full_search(total, words, widths, space, n))
          << "round " << round << ", " << n << " lines";
    }
  }
}

// More lines than words yields one line per word, zero lines a single line, and no words one empty
// line of width 0.
TEST(LayoutLines, LineCountsOutsideTheWordsStayInBounds) {
  const std::vector<std::string> words{"a", "b"};
  const std::vector<float> widths{10, 10};
  EXPECT_EQ(layout_lines(25, words, widths, 5, 9).lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(layout_lines(25, words, widths, 5, 0).lines, (std::vector<std::string>{"a b"}));
  EXPECT_EQ(layout_lines(0, {}, {}, 5, 2), (LineLayout{{""}, {0}}));
}

// Each row expects the chosen size and the last width measured: in the bisection row that is 210,
// from size 21 tried last, not from the result 20. In the fractional row 20.5 would give 205, but
// only whole sizes are tried.
TEST(FitFontSize, BisectsWholeSizes) {
  int calls = 0;
  const auto linear = [&](float size) {
    ++calls;
    return size * 10.0f;  // the text is 10 wide per unit of size
  };
  const struct {
    const char* name;
    float max_width, min_size, max_size;
    FittedFontSize expected;
  } table[] = {
      {"fits at max_size", 200, 5, 15, {15, 150}},
      {"max_size below min_size", 200, 30, 25, {30, 0}},
      {"fits at no size: min_size and the last width", 200, 25, 40, {25, 250}},
      {"bisection ends on the largest fitting size", 200, 5, 100, {20, 210}},
      {"exact fit at a bound", 200, 20, 100, {20, 200}},
      {"fractional bounds try whole mids", 205, 5.5f, 60.5f, {20, 200}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(fit_font_size_with(linear, row.max_width, row.min_size, row.max_size), row.expected)
        << row.name;
  }

  // Sizes from pushed presets: no size so large or strange that the search never ends.
  const float inf = INFINITY;
  // The call count checks that a huge or infinite max_size still ends within a bounded number of
  // measurements; an infinite one returns min_size, and a NaN min_size comes back as NaN.
  calls = 0;
  EXPECT_EQ(fit_font_size_with(linear, 200, 5, 1e30f).size, 20);
  EXPECT_LT(calls, 300);
  calls = 0;
  EXPECT_EQ(fit_font_size_with(linear, 200, 5, inf).size, 5);
  EXPECT_LT(calls, 300);
  EXPECT_TRUE(std::isnan(fit_font_size_with(linear, 200, NAN, 500).size));
}

}  // namespace
}  // namespace quenvara::censoring
