// The word wall's layout: words, separator, angle kept per state, font size
// and advances, colour, and the caps on what a pushed preset can ask for.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "censoring_module/censoring/word_wall.hpp"
#include "censoring_module/font_store.hpp"
#include "engine_fixtures.hpp"

namespace quenvara::censoring {
namespace {

using testing::ScriptedRandom;

// Draws are 32-bit, so 0xFFFFFFFF in the tables below is the largest draw, the last step below 1.
constexpr std::uint32_t kHalf = 0x80000000;  // a unit draw of exactly 0.5

// Builds a preset with size 5, vertical spacing 1.2 and angle 30 fixed, so a table varies only the
// pool, the mode and the horizontal spacing; tests change other fields on the returned copy.
WordWallPresetConfig wall(std::vector<std::string> words, WordWallDrawMode mode = WordWallDrawMode::AllWords,
                          float spacing = 1) {
  WordWallPresetConfig p;
  p.word_pool = std::move(words);
  p.draw_mode = mode;
  p.size = 5;
  p.horizontal_spacing = spacing;
  p.vertical_spacing = 1.2f;
  p.angle = 30;
  return p;
}

// Each call starts from an empty WordWallState, so it lays out a first frame that takes its angle
// and words from draws in order; the default {0} covers only the angle draw, and side defaults to
// 1500.
WordWallLayout layout_of(const WordWallPresetConfig& preset, std::vector<std::uint32_t> draws = {0},
                         float side = 1500) {
  WordWallState state;
  ScriptedRandom rng(std::move(draws));
  auto made = create_word_wall_layout(state, preset, side, rng);
  EXPECT_TRUE(made.ok());
  return *made;
}

// Measures with the store's default typeface through unhinted_font, the measure the expected
// advances and line shift are compared against.
float advance(const std::string& text, float size) {
  const gfx::TypefacePtr face = with_font_store([](const FontStore& s) { return s.default_typeface; });
  return unhinted_font(face, size).measure_text(text);
}

// Splits on white space, so the trailing separator and runs of spaces drop out and only the chosen
// words are counted.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(WordWallLayout, TextForEachDrawMode) {
  const std::vector<std::string> pool = {"alpha", "beta", "gamma", "delta"};
  const struct {
    const char* name;
    std::vector<std::string> pool;
    WordWallDrawMode mode;
    std::vector<std::uint32_t> draws;  // the angle's draw first
    std::string text;
  } table[] = {
      {"single word of one", {"only"}, WordWallDrawMode::SingleWord, {0, 0xFFFFFFFF}, "only "},
      {"single word by draw", pool, WordWallDrawMode::SingleWord, {0, kHalf}, "gamma "},
      {"single word, last draw", pool, WordWallDrawMode::SingleWord, {0, 0xFFFFFFFF}, "delta "},
      // k = floor(4 * 0.5 + 1) = 3; then from the remaining: 0 -> alpha, 0.5 of 3 -> gamma, last of 2 -> delta.
      {"random words", pool, WordWallDrawMode::RandomWords, {0, kHalf, 0, kHalf, 0xFFFFFFFF}, "alpha gamma delta "},
      {"random words, one", pool, WordWallDrawMode::RandomWords, {0, 0, 0xFFFFFFFF}, "delta "},
      {"all words", pool, WordWallDrawMode::AllWords, {0}, "alpha beta gamma delta "},
  };
  // A draw picks index floor(count × fraction): with four words kHalf gives floor(4 × 0.5) = 2,
  // gamma, and 0xFFFFFFFF gives the last, delta; spacing 1 puts one space after each word, the
  // last included.
  for (const auto& row : table) {
    EXPECT_EQ(layout_of(wall(row.pool, row.mode), row.draws).text, row.text) << row.name;
  }
}

TEST(WordWallLayout, RandomWordsAreNeverEmptyAndNeverRepeat) {
  const std::vector<std::string> pool = {"a1", "b2", "c3", "d4", "e5", "f6", "g7"};
  std::uint32_t seed = 12345;
  // Two hundred layouts from a linear congruential sequence; ten draws per run cover the angle,
  // the count and up to seven picks, nine in all.
  for (int run = 0; run < 200; ++run) {
    std::vector<std::uint32_t> draws;
    // Unsigned arithmetic wraps modulo 2^32, so the sequence, and any failure it finds, repeats on
    // every run.
    for (int i = 0; i < 10; ++i) draws.push_back(seed = seed * 1664525u + 1013904223u);
    const auto words = words_of(layout_of(wall(pool, WordWallDrawMode::RandomWords), draws).text);
    ASSERT_FALSE(words.empty());
    // A set of the same size as the list means no word came twice.
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), words.size());
  }
}

TEST(WordWallLayout, SeparatorSpaces) {
  const struct {
    float spacing;
    std::string text;
  } table[] = {
      {0, "ab"},         {2.7f, "a  b  "}, {1, "a b "},     {-3, "ab"},
      {NAN, "ab"},       {0.9f, "ab"},
  };
  // The spacing is rounded down to a count of spaces: 2.7 gives two, 1 gives one, 0.9 gives none;
  // zero, negative and NaN spacings also give none, so the words run together.
  for (const auto& row : table) {
    EXPECT_EQ(layout_of(wall({"a", "b"}, WordWallDrawMode::AllWords, row.spacing)).text, row.text) << row.spacing;
  }
  // A pushed spacing no wall needs is capped.
  for (float huge : {1e9f, std::numeric_limits<float>::infinity()}) {
    // One word keeps the expected text short: that word followed by exactly kMaxWordWallSpaces
    // spaces, for a finite huge value and for infinity alike.
    EXPECT_EQ(layout_of(wall({"a"}, WordWallDrawMode::AllWords, huge)).text,
              "a" + std::string(kMaxWordWallSpaces, ' '));
  }
}

TEST(WordWallLayout, AngleIsEitherSignAndKeptByTheState) {
  const auto preset = wall({"w"});
  const struct {
    float angle;
    std::uint32_t draw;
    float expected;
  } table[] = {{30, 0, 330}, {30, kHalf - 256, 330}, {30, kHalf, 30}, {30, 0xFFFFFFFF, 30}, {-20, 0, 20},
               {-20, kHalf, 340}, {0, 0, 0}};
  // A first draw below kHalf negates the preset angle and wraps it into 0 to 360 (30 gives 330,
  // -20 gives 20), kHalf - 256 still counts as below, and a draw at or above kHalf keeps the
  // angle's sign (-20 gives 340).
  for (const auto& row : table) {
    auto p = preset;
    p.angle = row.angle;
    WordWallState state;
    ScriptedRandom first({row.draw, 0});
    ASSERT_TRUE(create_word_wall_layout(state, p, 1500, first).ok());
    EXPECT_FLOAT_EQ(*state.angle, row.expected) << row.angle << " " << row.draw;
    // Later frames keep the angle and the text whatever they draw.
    ScriptedRandom later({~row.draw, 5, 7});
    // The second call reuses the state that now holds the angle; the draw counter staying at 0
    // shows such a state never asks the random source.
    auto again = create_word_wall_layout(state, p, 1500, later);
    ASSERT_TRUE(again.ok());
    EXPECT_FLOAT_EQ(again->angle, row.expected);
    EXPECT_EQ(later.draws, 0);
  }
}

TEST(WordWallLayout, FontSizeAndAdvancesFollowTheImageSize) {
  const struct {
    const char* name;
    float side;
    float size;
    float vertical_spacing;
    float font_size;
    float vertical_advance;
  } table[] = {
      {"1920 by 1080, size 5", 1500, 5, 1.2f, 75, 90},
      {"below 5: font at 5, advance from F", 1500, 0.2f, 1.2f, 5, 4},  // F = ceil(3) = 3
      {"capped at twice the mean side", 1500, 1000, 1, 3000, 3000},
      {"NaN size", 1500, NAN, 1.2f, 5, NAN},
  };
  // With side 1500 the font size is size × 15, so 5 gives 75, and the vertical advance is that
  // times the vertical spacing, 90; size 0.2 gives 3, below the floor of 5, so the font is 5 while
  // the advance comes from ceil(3) × 1.2 = 3.6, expected as 4; size 1000 gives 15000, capped at
  // 3000.
  for (const auto& row : table) {
    auto p = wall({"word"});
    p.size = row.size;
    p.vertical_spacing = row.vertical_spacing;
    // The offset counts space widths: the line shift is expected as 2.5 times the advance of one
    // space at the font size used.
    p.offset = 2.5f;
    const WordWallLayout l = layout_of(p, {0}, row.side);
    EXPECT_FLOAT_EQ(l.font.size(), row.font_size) << row.name;
    if (std::isnan(row.vertical_advance)) {
      EXPECT_TRUE(std::isnan(l.vertical_advance)) << row.name;
    } else {
      EXPECT_FLOAT_EQ(l.vertical_advance, row.vertical_advance) << row.name;
    }
    // Both checks measure at the expected font size, so the clamp to 5 must reach the advances
    // too, not only the font.
    EXPECT_FLOAT_EQ(l.horizontal_advance, std::ceil(advance("word ", row.font_size))) << row.name;
    EXPECT_FLOAT_EQ(l.line_shift, advance(" ", row.font_size) * 2.5f) << row.name;
  }
}

TEST(WordWallLayout, ColourIsTheCustomOneOrOpaqueBlack) {
  auto p = wall({"w"});
  p.color = Color{0x80FF0000};
  p.color_mode = ColorMode::Custom;
  EXPECT_EQ(layout_of(p).color.inner, 0x80FF0000u);
  // Auto ignores the stored colour and gives 0xFF000000 whatever it holds.
  p.color_mode = ColorMode::Auto;
  EXPECT_EQ(layout_of(p).color.inner, 0xFF000000u);
}

TEST(WordWallLayout, APushedPoolCannotMakeAnUnboundedText) {
  // Many long words: the pass stops growing at the text limit, whole words only.
  std::vector<std::string> pool(100000, std::string(100, 'x'));
  for (auto mode : {WordWallDrawMode::AllWords, WordWallDrawMode::RandomWords}) {
    // Spacing 300 is capped to kMaxWordWallSpaces, and the draws give the angle and then the
    // largest word count for RandomWords, so either mode asks for a text of at least ten megabytes
    // before the cap.
    const std::string text = layout_of(wall(pool, mode, 300), {0, 0xFFFFFFFF}).text;
    EXPECT_LE(text.size(), kMaxWordWallTextBytes);
    EXPECT_FALSE(text.empty());
    // Each word with its capped separator is 100 + kMaxWordWallSpaces bytes, so a length that
    // divides evenly shows the text stopped between whole words.
    EXPECT_EQ(text.size() % (100 + kMaxWordWallSpaces), 0u);
  }
}

}  // namespace
}  // namespace quenvara::censoring
