/*
 * Tests the random preset generators, the clamped normal draw, and the per-index picking of random
 * presets. Most generator tests drive a generator through ScriptedRandom, using a script that
 * lay_out builds from a list of draw kinds. Single draws and colours carry chosen values, while
 * normals take as many draws as standard_normal consumes. That ties each discrete field to the
 * draw at its position and lets the total draw count be checked exactly. Distribution tests
 * instead sample a seeded DefaultRandom and compare mean, spread and clamped fractions with
 * closed-form values. Pick tests fill a RandomPickMap keyed by the preset index as text.
 */
#include "censoring_module/random_preset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

namespace quenvara::censoring {
namespace {

// Serves scripted 32-bit draws; once the script runs out it repeats the filler.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint32_t> draws, std::uint32_t filler = 0x9E3779B9)
      : draws_(std::move(draws)), filler_(filler) {}
  std::uint32_t next_u32() override {
    // Draws past the end of the script still advance used_. A generator taking one draw too many
    // therefore shows as used() greater than the script size, instead of quietly reading filler.
    const std::uint32_t value = used_ < draws_.size() ? draws_[used_] : filler_;
    ++used_;
    return value;
  }
  std::size_t used() const { return used_; }

 private:
  std::vector<std::uint32_t> draws_;
  std::uint32_t filler_;
  std::size_t used_ = 0;
};

// How many 32-bit draws one standard normal draw of the foundation takes: the
// scripts below are laid out with it, so they follow whatever algorithm it uses.
std::size_t draws_per_normal() {
  // An empty script, so every draw the normal takes is filler.
  ScriptedRandom probe({});
  (void)probe.standard_normal();
  // The count comes from the normal actually drawn, so layouts stay right if the normal's
  // algorithm changes.
  return probe.used();
}

// One step of a generator's draw order.
enum class Draw { Normal, Single, Color };

// Lays out a script in the given order: normals get filler draws, single
// draws and colours the given values, and answers where each step starts.
struct Script {
  // The flat sequence of 32-bit values served in order.
  std::vector<std::uint32_t> draws;
  // Index into draws where each step of the order begins.
  std::vector<std::size_t> starts;
};

Script lay_out(const std::vector<std::pair<Draw, std::uint32_t>>& order) {
  Script script;
  // Measured once per layout and reused for every normal step.
  const std::size_t normal = draws_per_normal();
  for (const auto& [draw, value] : order) {
    script.starts.push_back(script.draws.size());
    switch (draw) {
      case Draw::Normal:
        // Fixed values rather than filler. Two layouts with the same leading steps therefore give
        // identical normals, which the splatter test relies on.
        for (std::size_t i = 0; i < normal; ++i) script.draws.push_back(0x12345678u + i);
        break;
      case Draw::Single:
        script.draws.push_back(value);
        break;
      case Draw::Color:  // three draws whose low bytes are value's RGB
        // High bytes are nonzero, so a colour appears only if the generator keeps just the low
        // byte. For example, value 0x0A0B0C gives 0xAB00000A, 0xCD00000B and 0xEF00000C.
        script.draws.push_back(0xAB000000u | ((value >> 16) & 0xFF));
        script.draws.push_back(0xCD000000u | ((value >> 8) & 0xFF));
        script.draws.push_back(0xEF000000u | (value & 0xFF));
        break;
    }
  }
  return script;
}

// Unit draws: 0 gives chance() true for any p > 0, 0xFFFFFFFF gives false for p < 1.
constexpr std::uint32_t kYes = 0x00000000;
constexpr std::uint32_t kNo = 0xFFFFFFFF;
// range_u32(0, n) takes the high word of draw * n: 0xC0000000 gives 1 of 2 and 3 of 4.
constexpr std::uint32_t kHigh = 0xC0000000;

TEST(RandomDraws, ColorShapeAndFontStyleUseTheLowBitsOfSingleDraws) {
  ScriptedRandom rng({0xFFFFFF11, 0x00000022, 0x12345633});
  // Each channel is the low byte of one draw: 0xFFFFFF11 gives 0x11 and 0x12345633 gives 0x33.
  EXPECT_EQ(random_color(rng), Color::argb(255, 0x11, 0x22, 0x33));
  EXPECT_EQ(rng.used(), 3u);

  // Shape rows follow the low byte mod 5: 0 and 3 give a Rectangle, 1 a Circle, 2 an Ellipse, 4 a
  // Line.
  const struct {
    std::uint32_t draw;
    Shape shape;
  } shapes[] = {{0, Shape::Rectangle},     {1, Shape::Circle},        {2, Shape::Ellipse},
                {3, Shape::Rectangle},     {4, Shape::Line},          {5, Shape::Rectangle},
                {0xFFFFFF00 | 254, Shape::Line},  // 254 % 5 = 4: only the low byte counts
                {0x00000100, Shape::Rectangle}};
  for (const auto& row : shapes) {
    // A fresh source per row, so each row's single draw is checked in isolation.
    ScriptedRandom one({row.draw});
    EXPECT_EQ(random_shape(one), row.shape) << row.draw;
    // Exactly one draw per shape, so generators can count on it when laying out their order.
    EXPECT_EQ(one.used(), 1u);
  }

  const struct {
    std::uint32_t draw;
    FontWeight weight;
    FontSlant slant;
  } fonts[] = {{0, FontWeight::Light, FontSlant::Upright},
               {1, FontWeight::Normal, FontSlant::Italic},
               {2, FontWeight::Bold, FontSlant::Upright},
               {0x1FF, FontWeight::Light, FontSlant::Italic}};  // 255 % 3 = 0
  for (const auto& row : fonts) {
    // Separate but identical sources, so weight and slant each read the same single draw.
    ScriptedRandom a({row.draw}), b({row.draw});
    EXPECT_EQ(random_font_weight(a), row.weight) << row.draw;
    EXPECT_EQ(random_font_slant(b), row.slant) << row.draw;
  }
}

TEST(RandomDraws, ShapeNeverDrawsAHeartAndFavoursRectangles) {
  std::map<Shape, int> counts;
  // Every possible low byte once, which makes the counts exact rather than statistical.
  for (std::uint32_t low = 0; low < 256; ++low) {
    ScriptedRandom rng({low});
    ++counts[random_shape(rng)];
  }
  EXPECT_EQ(counts.count(Shape::Heart), 0u);
  // 0 to 255 holds 52 values with residue 0 and 51 with residue 3, giving 103. Every other residue
  // holds 51.
  EXPECT_EQ(counts[Shape::Rectangle], 103);  // residues 0 and 3
  EXPECT_EQ(counts[Shape::Circle], 51);
  EXPECT_EQ(counts[Shape::Line], 51);
}

// Each generator's draw order: the discrete fields must come from the draws
// at their own positions, the normal fields stay in range, and the generator
// takes exactly as many draws as its order lists.
TEST(Generators, TakeTheirDrawsInOrder) {
  const auto N = Draw::Normal;
  const auto S = Draw::Single;
  const auto C = Draw::Color;

  {  // pixel
    // Pixel: 4 picks Line, the first colour becomes border_color, and kHigh picks Halftone. The
    // next three colours fill grid, fill and background in that order. The closing kYes and kHigh
    // give grayscale and Simple colour mode.
    const Script s = lay_out({{N, 0}, {S, 4}, {N, 0}, {N, 0}, {C, 0x0A0B0C}, {S, kHigh},
                              {N, 0}, {C, 0x111111}, {N, 0}, {C, 0x222222}, {C, 0x333333},
                              {S, kYes}, {S, kHigh}});
    ScriptedRandom rng(s.draws);
    const PixelPresetConfig p = generate_pixel_preset(rng);
    // Equality proves the generator took neither fewer nor more draws than its order lists.
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.shape, Shape::Line);
    EXPECT_EQ(p.border_color, Color::argb(255, 0x0A, 0x0B, 0x0C));
    EXPECT_EQ(p.ty, PixelType::Halftone);
    EXPECT_EQ(p.grid_color, Color{0xFF111111});
    EXPECT_EQ(p.color, Color{0xFF222222});
    EXPECT_EQ(p.bg_color, Color{0xFF333333});
    EXPECT_TRUE(p.grayscale);
    EXPECT_EQ(p.color_mode, PixelColorMode::Simple);
    // Constant fields are checked as values; the normals only have to stay in range.
    EXPECT_EQ(p.border_width, 0);
    EXPECT_EQ(p.grid_width, 0);
    EXPECT_EQ(p.channel_colors, 256);
    EXPECT_TRUE(p.scale_with_detection && p.accurate_sampling);
    EXPECT_TRUE(p.cluster && p.caption && p.word_wall);
    EXPECT_GE(p.strength, 10);
    EXPECT_LE(p.strength, 40);
    EXPECT_GE(p.density, 1);
    EXPECT_LE(p.density, 2.5);
  }
  {  // blur
    // Blur: 1 picks Circle, kHigh picks Diffusion, and the closing kNo leaves grayscale off.
    const Script s = lay_out(
        {{N, 0}, {S, 1}, {N, 0}, {N, 0}, {C, 0x445566}, {S, kHigh}, {N, 0}, {S, kNo}});
    ScriptedRandom rng(s.draws);
    const BlurPresetConfig p = generate_blur_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.shape, Shape::Circle);
    EXPECT_EQ(p.border_color, Color{0xFF445566});
    EXPECT_EQ(p.ty, BlurType::Diffusion);
    EXPECT_FALSE(p.grayscale);
    EXPECT_TRUE(p.cluster && p.caption && p.word_wall);
  }
  {  // bar
    // Bar: 2 picks Ellipse. The second colour, 0xFEDCBA, is the bar colour, and the last normal
    // gives an opacity within 0.9 to 1.
    const Script s =
        lay_out({{N, 0}, {S, 2}, {N, 0}, {N, 0}, {C, 0x010203}, {S, kHigh}, {C, 0xFEDCBA}, {N, 0}});
    ScriptedRandom rng(s.draws);
    const BarPresetConfig p = generate_bar_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.shape, Shape::Ellipse);
    EXPECT_EQ(p.border_color, Color{0xFF010203});
    EXPECT_EQ(p.ty, BarType::Erase);
    EXPECT_EQ(p.color, Color{0xFFFEDCBA});
    EXPECT_GE(p.opacity, 0.9f);
    EXPECT_LE(p.opacity, 1.0f);
  }
  {  // triangle
    // Triangle: the three colours carry 1, 2 and 3 in their blue byte, which shows they land in
    // border, fill and stroke colour in that order.
    const Script s = lay_out({{N, 0}, {S, 0}, {N, 0}, {N, 0}, {C, 0x000001}, {N, 0}, {N, 0},
                              {N, 0}, {N, 0}, {S, 0xFFFFFFFF}, {S, kHigh}, {C, 0x000002},
                              {S, 0}, {C, 0x000003}, {N, 0}});
    ScriptedRandom rng(s.draws);
    const TrianglePresetConfig p = generate_triangle_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.border_color, Color{0xFF000001});
    EXPECT_EQ(p.line_join, LineJoin::Bevel);
    EXPECT_EQ(p.fill_color_mode, ColorMode::Custom);
    EXPECT_EQ(p.fill_color, Color{0xFF000002});
    EXPECT_EQ(p.stroke_color_mode, ColorMode::Auto);
    EXPECT_EQ(p.stroke_color, Color{0xFF000003});
    EXPECT_FALSE(p.transparent_color || p.gradients);
    // Only wholeness is checked; the stroke width's value comes from a normal.
    EXPECT_EQ(p.stroke_width, std::round(p.stroke_width));
  }
  {  // box: no rounding or border draws
    // Box: 1 picks Circle. After kHigh, the single draws 2 and 1 give Bold weight and Italic
    // slant. The three colours then go to font, fill and border in that order.
    const Script s = lay_out({{N, 0}, {S, 1}, {N, 0}, {S, kHigh}, {S, 2}, {S, 1}, {C, 0x0000AA},
                              {C, 0x0000BB}, {C, 0x0000CC}});
    ScriptedRandom rng(s.draws);
    const BoxPresetConfig p = generate_box_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.shape, Shape::Circle);
    EXPECT_EQ(p.display, BoxDisplay::Nothing);
    EXPECT_EQ(p.font, "Noto Sans Symbols");
    EXPECT_EQ(p.font_weight, FontWeight::Bold);
    EXPECT_EQ(p.font_slant, FontSlant::Italic);
    EXPECT_EQ(p.font_size, 2.0f);
    EXPECT_EQ(p.font_color, Color{0xFF0000AA});
    EXPECT_EQ(p.fill_color, Color{0xFF0000BB});
    EXPECT_EQ(p.border_color, Color{0xFF0000CC});
  }
  {  // glitch
    // Glitch: 4 picks Line. The kNo and kYes draws turn the vertical shift off and the horizontal
    // one on.
    const Script s = lay_out({{N, 0}, {S, 4}, {N, 0}, {N, 0}, {N, 0}, {S, kNo}, {S, kYes}});
    ScriptedRandom rng(s.draws);
    const GlitchPresetConfig p = generate_glitch_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.shape, Shape::Line);
    EXPECT_EQ(p.ty, GlitchType::ChromaticAberration);
    EXPECT_FALSE(p.chromatic_aberration_vertical_shift);
    EXPECT_TRUE(p.chromatic_aberration_horizontal_shift);
    EXPECT_EQ(p.multiple_panels_amount, 0);
    EXPECT_TRUE(p.multiple_panels_gradient.empty());
  }
  {  // sticker
    // Sticker: kHigh picks PerDetection and kYes sets sample_single_source. The source list is
    // fixed and takes no draw.
    const Script s = lay_out({{N, 0}, {S, 3}, {N, 0}, {S, kHigh}, {S, kYes}});
    ScriptedRandom rng(s.draws);
    const StickerPresetConfig p = generate_sticker_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.draw_mode, StickerDrawMode::PerDetection);
    EXPECT_TRUE(p.sample_single_source);
    EXPECT_EQ(p.enabled_sources,
              (std::vector<std::string>{"emoji smilies", "emoji hearts", "emoji hands",
                                        "emoji other", "emoji signs", "fruits"}));
  }
  {  // sobel
    // Sobel: 0x7F000000 is 127/256 of the range, about 0.496.
    const Script s = lay_out({{N, 0}, {S, 0}, {N, 0}, {N, 0}, {C, 0x00FF00}, {S, 0x7F000000}});
    ScriptedRandom rng(s.draws);
    const SobelPresetConfig p = generate_sobel_preset(rng);
    EXPECT_EQ(rng.used(), s.draws.size());
    EXPECT_EQ(p.border_color, Color{0xFF00FF00});
    EXPECT_TRUE(p.inverted_color);  // 0.5 > 0.496...
  }
}

// The splatter pool's length is itself a draw, so the script is replayed
// with the length the generator reports.
TEST(Generators, SplatterDrawsItsPoolEntryByEntry) {
  // First run with a throwaway script to learn the pool size this normal gives.
  const Script head = lay_out({{Draw::Normal, 0}, {Draw::Single, 2}, {Draw::Normal, 0},
                               {Draw::Single, kHigh}, {Draw::Normal, 0}, {Draw::Normal, 0}});
  // Draws past the head come from filler, so this run serves only to read the pool length.
  ScriptedRandom probe(head.draws);
  const SplatterPresetConfig first = generate_splatter_preset(probe);
  // Both scripts start with the same six steps and normals always get the same fixed values, so
  // the replay yields this same length.
  const std::size_t n = first.color_pool.size();
  ASSERT_GE(n, 1u);
  ASSERT_LE(n, 5u);

  std::vector<std::pair<Draw, std::uint32_t>> order = {{Draw::Normal, 0}, {Draw::Single, 2},
                                                       {Draw::Normal, 0}, {Draw::Single, kHigh},
                                                       {Draw::Normal, 0}, {Draw::Normal, 0}};
  for (std::size_t i = 0; i < n; ++i) {
    // Each colour sets only the red byte, so entry i has red 0x10 * (i + 1): 0x100000 gives red
    // 0x10, and 0x200000 gives red 0x20.
    order.push_back({Draw::Color, static_cast<std::uint32_t>(0x100000 * (i + 1))});
    // Each pool entry is a colour followed by a normal, which gives its weight.
    order.push_back({Draw::Normal, 0});
  }
  // The normals for the remaining range-checked fields that follow the pool.
  for (int i = 0; i < 6; ++i) order.push_back({Draw::Normal, 0});
  const Script s = lay_out(order);
  ScriptedRandom rng(s.draws);
  const SplatterPresetConfig p = generate_splatter_preset(rng);
  // Any mismatch in the assumed pool layout would show up here as a different draw count.
  EXPECT_EQ(rng.used(), s.draws.size());
  EXPECT_EQ(p.shape, Shape::Ellipse);
  EXPECT_EQ(p.color_mode, ColorMode::Custom);
  ASSERT_EQ(p.color_pool.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(p.color_pool[i].color, Color::argb(255, static_cast<std::uint8_t>(0x10 * (i + 1)), 0, 0));
    EXPECT_GE(p.color_pool[i].weight, 1);
    EXPECT_LE(p.color_pool[i].weight, 5);
  }
  EXPECT_GE(p.centering, 1);
  EXPECT_LE(p.centering, 12);
  EXPECT_GE(p.amount, 2);
  EXPECT_LE(p.amount, 10);
  EXPECT_GE(p.recursions, 0);
  EXPECT_LE(p.recursions, 4);
}

// Every censor type with a generator gives its own record; the fields every
// generated record shares stay in their ranges.
TEST(Generators, EachTypeGivesItsRecordWithinRange) {
  // Indexed directly by censor type, so slot 0 is never read. Type 3 expects alternative 0 rather
  // than 3.
  const std::size_t expected_variant[] = {0, 1, 2, 0, 4, 5, 6, 7, 8, 9};  // by censor type 1..9
  // A fixed seed, so the 2700 generated records are the same on every run.
  DefaultRandom rng(99);
  for (std::int32_t type = 1; type <= 9; ++type) {
    for (int i = 0; i < 300; ++i) {
      const std::optional<CensorPresetConfig> preset = generate_random_preset(type, rng);
      ASSERT_TRUE(preset.has_value()) << type;
      // The variant index shows which record type the generator produced for the type.
      ASSERT_EQ(preset->value.index(), expected_variant[type]) << type;
      std::visit(
          [&](const auto& p) {
            EXPECT_GE(p.scale, 1.0f);
            EXPECT_LE(p.scale, 1.75f);
            EXPECT_GE(p.feathering, 0.0f);
            EXPECT_LE(p.feathering, 25.0f);
            EXPECT_NE(p.shape, Shape::Heart);
            EXPECT_TRUE(p.cluster && p.caption && p.word_wall) << type;
            EXPECT_EQ(p.cluster_preset_index + p.caption_preset_index + p.word_wall_preset_index, 0);
            // Only records with a rounding field are checked for rounding, border width and an
            // opaque border colour.
            if constexpr (requires { p.rounding; }) {
              EXPECT_GE(p.rounding, 0.0f);
              EXPECT_LE(p.rounding, 25.0f);
              EXPECT_EQ(p.border_width, 0.0f);
              EXPECT_EQ(p.border_color.alpha(), 255);
            }
          },
          preset->value);
    }
  }
  // Types outside 1 to 9 give no preset, and the used() check shows they draw nothing.
  for (std::int32_t type : {0, 10, 11, 12, -1, 13}) {
    ScriptedRandom none({});
    EXPECT_FALSE(generate_random_preset(type, none).has_value()) << type;
    EXPECT_EQ(none.used(), 0u);
  }
}

struct Stats {
  double mean = 0, deviation = 0, min = INFINITY, max = -INFINITY;
  // Only values exactly equal to a bound add to these, so they measure how often the clamp fired.
  double at_min = 0, at_max = 0;  // fractions clamped to the bounds
};

Stats sample(const std::function<float(RandomSource&)>& draw, float lo, float hi, int count = 40000) {
  // A fixed seed makes every statistic deterministic across runs.
  DefaultRandom rng(12345);
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(draw(rng));
  Stats s;
  for (double v : values) {
    s.mean += v;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    s.at_min += v == lo;
    s.at_max += v == hi;
  }
  s.mean /= count;
  for (double v : values) s.deviation += (v - s.mean) * (v - s.mean);
  // Population deviation, dividing by count, to match the closed-form values in the table.
  s.deviation = std::sqrt(s.deviation / count);
  s.at_min /= count;
  s.at_max /= count;
  return s;
}

// A normal around the mean with deviation (max - min) / 6, clamped: a mean in
// the middle clamps almost nothing, a mean at a bound clamps half the draws.
TEST(ClampedNormal, HasTheStatedDistribution) {
  // Deviation is (hi - lo) / 6. For scale that is 0.75 / 6 = 0.125, with the lower bound 0.25, or
  // 2 deviations, below the mean.
  const struct {
    float lo, hi, mean;
    double expected_mean, expected_deviation, expected_at_min, expected_at_max;
  } table[] = {
      // scale: mean 1.25, deviation 0.125; the lower bound 2 deviations away
      // clamps 2.3% of the draws, which lifts the mean and narrows the spread a little
      {1.0f, 1.75f, 1.25f, 1.2511, 0.1225, 0.0228, 0.0},
      // feathering: mean at the lower bound, half the draws clamp to 0; over all
      // draws the mean is deviation / sqrt(2 pi), the spread deviation * 0.5838
      {0.0f, 25.0f, 0.0f, 25.0 / 6 * 0.3989, 25.0 / 6 * 0.5838, 0.5, 0.0},
      // Bar opacity: mean at the upper bound
      {0.9f, 1.0f, 1.0f, 1.0 - 0.1 / 6 * 0.3989, 0.1 / 6 * 0.5838, 0.0, 0.5},
  };
  for (const auto& row : table) {
    const Stats s = sample([&](RandomSource& r) { return clamped_normal(r, row.lo, row.hi, row.mean); },
                           row.lo, row.hi);
    // Tolerances scale with the range: 0.00375 for scale, and 0.125 for feathering.
    const double spread = row.hi - row.lo;
    EXPECT_GE(s.min, row.lo);
    EXPECT_LE(s.max, row.hi);
    EXPECT_NEAR(s.mean, row.expected_mean, spread * 0.005) << row.lo << ".." << row.hi;
    EXPECT_NEAR(s.deviation, row.expected_deviation, spread * 0.005) << row.lo << ".." << row.hi;
    EXPECT_NEAR(s.at_min, row.expected_at_min, 0.01) << row.lo << ".." << row.hi;
    EXPECT_NEAR(s.at_max, row.expected_at_max, 0.01) << row.lo << ".." << row.hi;
  }
}

TEST(ClampedNormal, RoundedDrawsAreWholeNumbersInRange) {
  // Here the deviation is 5 / 6, about 0.833.
  DefaultRandom rng(7);
  std::map<float, int> counts;
  // A mean of 0 at the lower bound, so about half the draws clamp to 0 before rounding.
  for (int i = 0; i < 20000; ++i) ++counts[clamped_normal_rounded(rng, 0.0f, 5.0f, 0.0f)];
  // Triangle stroke width: 0 for every draw below 0.5, that is N < 0.6.
  for (const auto& [value, count] : counts) {
    EXPECT_EQ(value, std::round(value));
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 5);
  }
  // Zero collects the clamped half and the draws that round down. P(N < 0.6) is 0.7257, because
  // 0.5 / 0.833 is 0.6.
  EXPECT_NEAR(counts[0.0f] / 20000.0, 0.7257, 0.015);
}

// ------------------------------------------------------------------ picks

ModuleConfig config_with(std::vector<RandomPresetConfig> presets) {
  ModuleConfig config;
  // Every preset gets the identifier "r"; the tests key picks by index, not by this name.
  for (auto& preset : presets) config.random_configuration.presets.push_back({std::move(preset), "r"});
  return config;
}

RandomPresetConfig weights(RandomMode mode, std::unordered_map<std::int32_t, float> w) {
  return RandomPresetConfig{mode, std::move(w)};
}

// A preset is generated only for Randomized mode with a type in 1 to 9. TypeOnly and types without
// a generator store just the type number, including unknown numbers such as 77.
TEST(PickRandomPreset, ChoosesByWeightAndGeneratesForRandomizedTypes) {
  const struct {
    const char* name;
    RandomPresetConfig preset;
    bool exclude_mixed;
    std::int32_t type;
    bool generated;
  } table[] = {
      {"single blur, randomized", weights(RandomMode::Randomized, {{2, 1.0f}}), false, 2, true},
      {"single blur, type only", weights(RandomMode::TypeOnly, {{2, 1.0f}}), false, 2, false},
      {"mixed excluded, zero weight left", weights(RandomMode::Randomized, {{10, 1.0f}, {3, 0.0f}}),
       true, 3, true},
      {"mixed allowed", weights(RandomMode::Randomized, {{10, 1.0f}}), false, 10, false},
      {"noise has no generator", weights(RandomMode::Randomized, {{12, 1.0f}}), false, 12, false},
      {"normal has no generator", weights(RandomMode::Randomized, {{0, 1.0f}}), false, 0, false},
      {"unknown number kept", weights(RandomMode::Randomized, {{77, 1.0f}}), false, 77, false},
  };
  for (const auto& row : table) {
    RandomPickMap map;
    DefaultRandom rng(1);
    // Index 0 is filed in the map under the key "0".
    ASSERT_TRUE(pick_random_preset(0, config_with({row.preset}), map, row.exclude_mixed, rng).ok())
        << row.name;
    ASSERT_EQ(map.size(), 1u) << row.name;
    const RandomPick& pick = map.at("0");
    EXPECT_EQ(pick.censor_type, row.type) << row.name;
    EXPECT_EQ(pick.preset.has_value(), row.generated) << row.name;
  }
}

TEST(PickRandomPreset, GeneratedBlurIsFoundUnderItsIdentifier) {
  RandomPickMap map;
  DefaultRandom rng(3);
  const ModuleConfig config = config_with({weights(RandomMode::Randomized, {{2, 1.0f}})});
  ASSERT_TRUE(pick_random_preset(0, config, map, false, rng).ok());

  const FoundRandomPick found = find_random_pick(0, map);
  // A Randomized pick for a type with a generator comes back as RandomPickGenerated.
  const auto* generated = std::get_if<RandomPickGenerated>(&found);
  ASSERT_NE(generated, nullptr);
  // The identifier is built from "randomized_" and the index.
  EXPECT_EQ(generated->preset_ident, "randomized_0");
  EXPECT_EQ(generated->censor_type, 2);
  const auto* blur = std::get_if<const BlurPresetConfig*>(&generated->preset);
  ASSERT_NE(blur, nullptr);
  // The reference is to the record in the map, not a copy.
  EXPECT_EQ(*blur, &std::get<BlurPresetConfig>(map.at("0").preset->value));

  // An index never picked gives monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(find_random_pick(1, map)));
  // A type-only pick filed by hand, with no stored preset, reads back as RandomPickTypeOnly.
  map["5"] = RandomPick{12, std::nullopt};
  const FoundRandomPick type_only = find_random_pick(5, map);
  ASSERT_TRUE(std::holds_alternative<RandomPickTypeOnly>(type_only));
  EXPECT_EQ(std::get<RandomPickTypeOnly>(type_only).censor_type, 12);
}

TEST(PickRandomPreset, KeepsTheFirstPickAndFilesEachIndexApart) {
  const ModuleConfig config = config_with({weights(RandomMode::TypeOnly, {{1, 1.0f}, {2, 1.0f}}),
                                           weights(RandomMode::TypeOnly, {{9, 1.0f}})});
  RandomPickMap map;
  // 0 selects the first type in the weights' iteration order, which depends on the unordered map.
  ScriptedRandom low({0x00000000});  // the first weight in iteration order
  ASSERT_TRUE(pick_random_preset(0, config, map, false, low).ok());
  const RandomPick first = map.at("0");

  // A draw that would select differently if it were used.
  ScriptedRandom high({0xFFFFFFFF});
  ASSERT_TRUE(pick_random_preset(0, config, map, false, high).ok());
  EXPECT_EQ(high.used(), 0u);  // a stored pick draws nothing
  EXPECT_EQ(map.at("0"), first);

  DefaultRandom rng(9);
  // Index 1 uses the second preset, whose only type is 9.
  ASSERT_TRUE(pick_random_preset(1, config, map, false, rng).ok());
  EXPECT_EQ(map.at("1").censor_type, 9);
  // Beyond the list: the first preset's weights, filed under the index given.
  ASSERT_TRUE(pick_random_preset(7, config, map, false, rng).ok());
  const std::int32_t beyond = map.at("7").censor_type;
  EXPECT_TRUE(beyond == 1 || beyond == 2);
  // One entry for each of keys "0", "1" and "7"; the repeated index 0 added nothing.
  EXPECT_EQ(map.size(), 3u);
}

TEST(PickRandomPreset, FailsWhenNothingCanBeChosen) {
  const struct {
    const char* name;
    ModuleConfig config;
    bool exclude_mixed;
  } table[] = {
      {"no random presets", config_with({}), false},
      {"empty weights", config_with({weights(RandomMode::Randomized, {})}), false},
      {"only mixed, excluded", config_with({weights(RandomMode::TypeOnly, {{10, 2.0f}})}), true},
  };
  for (const auto& row : table) {
    RandomPickMap map;
    // An empty script, so any draw would serve filler and show up in used().
    ScriptedRandom rng({});
    const Result<void> result = pick_random_preset(0, row.config, map, row.exclude_mixed, rng);
    ASSERT_FALSE(result.ok()) << row.name;
    // The whole error text is compared, not a substring.
    EXPECT_EQ(result.error().to_string(), "No Random preset could be aquired") << row.name;
    // A failed pick leaves the map untouched.
    EXPECT_TRUE(map.empty()) << row.name;
    EXPECT_EQ(rng.used(), 0u) << row.name;
  }
}

TEST(PickRandomPreset, ChoosesInProportionToTheWeights) {
  const ModuleConfig config =
      config_with({weights(RandomMode::TypeOnly, {{1, 1.0f}, {2, 3.0f}, {3, 0.0f}})});
  // A fixed seed keeps the 8000 picks repeatable.
  DefaultRandom rng(2024);
  std::map<std::int32_t, int> counts;
  for (int i = 0; i < 8000; ++i) {
    RandomPickMap map;
    ASSERT_TRUE(pick_random_preset(0, config, map, false, rng).ok());
    ++counts[map.at("0").censor_type];
  }
  // Weights 1 and 3 out of a total of 4 give 0.25 and 0.75. The 0.02 margin is about four standard
  // errors over 8000 picks.
  EXPECT_NEAR(counts[1] / 8000.0, 0.25, 0.02);
  EXPECT_NEAR(counts[2] / 8000.0, 0.75, 0.02);
  EXPECT_LE(counts[3], 2);  // only a draw of exactly 0 can land on a zero weight
}

}  // namespace
}  // namespace quenvara::censoring
