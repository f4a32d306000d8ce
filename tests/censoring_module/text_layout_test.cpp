#include "censoring_module/text_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quenvara::censoring {
namespace {

using Slant = TypefaceSlant;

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

TEST(StyleMatching, ScoresAsWidthSlantAndWeightDigits) {
  // Exact: width 10, slant 3, weight 1000.
  EXPECT_EQ(style_score({400, 5, Slant::Upright}, {400, 5, Slant::Upright}), 10 * 65536 + 3 * 256 + 1000);
  // Narrower by 2 (10 - 5 + 3), italic for upright (1), lighter than 400 (500 + 300).
  EXPECT_EQ(style_score({400, 5, Slant::Upright}, {300, 3, Slant::Italic}), 8 * 65536 + 1 * 256 + 800);
}

TEST(LayoutLines, BreaksIntoBalancedLinesFromTheLast) {
  const std::vector<std::string> abcd{"a", "b", "c", "d"};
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

TEST(LayoutLines, LineCountsOutsideTheWordsStayInBounds) {
  const std::vector<std::string> words{"a", "b"};
  const std::vector<float> widths{10, 10};
  EXPECT_EQ(layout_lines(25, words, widths, 5, 9).lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(layout_lines(25, words, widths, 5, 0).lines, (std::vector<std::string>{"a b"}));
  EXPECT_EQ(layout_lines(0, {}, {}, 5, 2), (LineLayout{{""}, {0}}));
}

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
