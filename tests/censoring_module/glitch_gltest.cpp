// The glitch censor: its draws (injected generator), bands and panels, the
// two blenders against a CPU reference, and what reaches the canvas.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "censoring_module/censoring/glitch.hpp"
#include "censoring_module/params.hpp"
#include "engine_fixtures.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

using testing::detection;
using testing::plain_params;
using testing::Px;
using testing::ScriptedRandom;
using testing::str;

const Label kBreast{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false};
const Label kErotic{"BREASTCOVERED", "Covered breast", "Covered breasts", 2, 1, false, true};

// A draw whose top 23 bits give u.
std::uint32_t u23(double u) { return static_cast<std::uint32_t>(u * 8388608.0) << 9; }

GlitchPresetConfig panels_preset(std::int32_t amount, float split_chance) {
  GlitchPresetConfig p;
  p.scale = 1;
  p.ty = GlitchType::MultiplePanels;
  p.multiple_panels_amount = amount;
  p.multiple_panels_min_size = 1;
  p.multiple_panels_max_size = 1;
  p.multiple_panels_scatter = 0;
  p.multiple_panels_split_chance = split_chance;
  p.multiple_panels_gradient = {{Color::argb(255, 255, 0, 255), 0}};
  return p;
}

CensoringParamsEntry entry_of(const SimpleEntry& d) { return CensoringParamsEntry(d.rect, {d}); }

TEST(GlitchDraws, UniformRangeAndItsDefinedResultForBadBounds) {
  ScriptedRandom rng({u23(0.5), u23(0.25), u23(0.5), u23(0.5), u23(0.5), u23(0.5), u23(0.5)});
  EXPECT_EQ(glitch_uniform(rng, 2, 4), 3);
  EXPECT_EQ(glitch_uniform(rng, -1, 3), 0);
  // Not increasing, not finite: the lower bound, and the draw is still made.
  EXPECT_EQ(glitch_uniform(rng, 4, 2), 4);
  EXPECT_EQ(glitch_uniform(rng, 1, std::numeric_limits<float>::infinity()), 1);
  EXPECT_TRUE(std::isnan(glitch_uniform(rng, std::numeric_limits<float>::quiet_NaN(), 1)));
  EXPECT_EQ(glitch_uniform(rng, -3e38f, 3e38f), -3e38f);  // the span overflows
  EXPECT_EQ(rng.draws, 6);
}

TEST(GlitchDraws, BandsTileTheExtentAndKeepTheirShiftsInRange) {
  DefaultRandom rng(17);
  const auto bands = glitch_band_offsets(200, 10, 20, 3, 12, rng);
  float covered = 0;
  for (const auto& b : bands) {
    EXPECT_GE(b.size, 10);
    EXPECT_LT(b.size, 20);
    EXPECT_LE(std::fabs(b.shift), 12 + 12);  // a step back from the edge stays near it
    covered += b.size;
  }
  EXPECT_GE(covered, 200);
  EXPECT_LT(covered - bands.back().size, 200);
  // Size, step and sign are drawn in that order.
  ScriptedRandom scripted({u23(0.5), u23(0.5), 0xFFFFFFFF, u23(0.5), u23(0.0), 0});
  const auto two = glitch_band_offsets(20, 10, 12, 2, 6, scripted);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (GlitchBand{4, 11}));  // step 2 + 0.5 * 4 = 4; a high sign draw keeps it positive
  EXPECT_EQ(two[1], (GlitchBand{2, 11}));  // step 2, a zero sign draw flips it: 4 - 2
  // Beyond the largest shift the step goes back the other way.
  ScriptedRandom edge({u23(0.5), u23(0.99), 0xFFFFFFFF});
  EXPECT_EQ(glitch_band_offsets(5, 10, 12, 5, 5.5f, edge)[0].shift, -5.99f);
}

TEST(GlitchDraws, ABandListHasABound) {
  ScriptedRandom zero({0});  // every size draw at the bottom of [0, 1): bands of size 0
  EXPECT_EQ(glitch_band_offsets(10, 0, 0, 0, 0, zero).size(), kMaxGlitchBands);
}

TEST(GlitchDraws, EachFlagSwitchesOneBandList) {
  GlitchPresetConfig p;
  p.chromatic_aberration_shift_intensity = 1;
  const CensoringParamsEntry entry = entry_of(detection(0, 0, 100, 60, kBreast));
  DefaultRandom rng(3);
  EXPECT_TRUE(glitch_aberration_bands(entry, p, rng).rows.empty());
  EXPECT_TRUE(glitch_aberration_bands(entry, p, rng).columns.empty());
  p.chromatic_aberration_horizontal_shift = true;  // rows, moved sideways
  auto bands = glitch_aberration_bands(entry, p, rng);
  EXPECT_FALSE(bands.rows.empty());
  EXPECT_TRUE(bands.columns.empty());
  p.chromatic_aberration_horizontal_shift = false;
  p.chromatic_aberration_vertical_shift = true;  // columns, moved up and down
  bands = glitch_aberration_bands(entry, p, rng);
  EXPECT_TRUE(bands.rows.empty());
  EXPECT_FALSE(bands.columns.empty());
  EXPECT_FALSE(bands.erotic);
  EXPECT_TRUE(glitch_aberration_bands(entry_of(detection(0, 0, 100, 60, kErotic)), p, rng).erotic);
  // A shift intensity that is not a number counts as 0: steps below one pixel.
  p.chromatic_aberration_shift_intensity = std::numeric_limits<float>::quiet_NaN();
  const auto small = glitch_aberration_bands(entry, p, rng).columns;
  ASSERT_FALSE(small.empty());
  for (std::size_t i = 1; i < small.size(); ++i) EXPECT_LT(std::fabs(small[i].shift - small[i - 1].shift), 1);
  // Huge ones are cut to 4: column shifts within c / 2 = ceil(80 * 0.3 * 4) / 2 = 48, plus one step back.
  p.chromatic_aberration_shift_intensity = std::numeric_limits<float>::infinity();
  for (const auto& b : glitch_aberration_bands(entry, p, rng).columns) EXPECT_LE(std::fabs(b.shift), 96);
}

TEST(GlitchDraws, IntensitiesAreFiveTimesForEroticRegionsAndFinite) {
  GlitchPresetConfig p;
  p.chromatic_aberration_color_intensity = 0.4f;
  EXPECT_EQ(glitch_intensities(p).regular, 0.4f);
  EXPECT_EQ(glitch_intensities(p).harsher, 2.0f);
  p.chromatic_aberration_color_intensity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(glitch_intensities(p).regular, 0);
  p.chromatic_aberration_color_intensity = 1e38f;  // five times it is not finite
  EXPECT_EQ(glitch_intensities(p).regular, 1e38f);
  EXPECT_EQ(glitch_intensities(p).harsher, 0);
}

TEST(GlitchPanels, StepsSplitsAndSizes) {
  const CensoringParamsEntry plain = entry_of(detection(10, 20, 110, 80, kBreast));
  const CensoringParamsEntry erotic = entry_of(detection(10, 20, 110, 80, kErotic));
  DefaultRandom rng(99);
  const auto count_halves = [](const std::vector<GlitchPanel>& panels) {
    return std::count_if(panels.begin(), panels.end(), [](const GlitchPanel& p) { return p.half; });
  };
  // Amount 0 (or less) draws no panel; an erotic region gets one more step.
  EXPECT_TRUE(glitch_panels(plain, panels_preset(0, 0), rng).empty());
  EXPECT_TRUE(glitch_panels(plain, panels_preset(-3, 0), rng).empty());
  EXPECT_EQ(glitch_panels(erotic, panels_preset(0, 0), rng).size(), 1u);
  EXPECT_EQ(glitch_panels(plain, panels_preset(4, 0), rng).size(), 4u);
  EXPECT_EQ(glitch_panels(erotic, panels_preset(4, 0), rng).size(), 5u);
  // Split chance 0 never splits, 1 always; out-of-range chances are cut to 0..1.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(count_halves(glitch_panels(plain, panels_preset(5, 0), rng)), 0);
    EXPECT_EQ(count_halves(glitch_panels(plain, panels_preset(5, std::numeric_limits<float>::quiet_NaN()), rng)), 0);
    EXPECT_EQ(count_halves(glitch_panels(plain, panels_preset(5, -2), rng)), 0);
    const auto split = glitch_panels(plain, panels_preset(5, 1), rng);
    EXPECT_EQ(split.size(), 10u);
    EXPECT_EQ(count_halves(split), 10);
    EXPECT_EQ(count_halves(glitch_panels(plain, panels_preset(5, 7), rng)), 10);
  }
  // The amount is capped.
  EXPECT_EQ(glitch_panels(plain, panels_preset(std::numeric_limits<std::int32_t>::max(), 0), rng).size(),
            std::size_t(kMaxGlitchPanelSteps));
}

TEST(GlitchPanels, SizeOneNeverShrinksAndScatterZeroStaysWithinAPixel) {
  const CensoringParamsEntry entry = entry_of(detection(10, 20, 110, 80, kBreast));
  DefaultRandom rng(5);
  const auto panels = glitch_panels(entry, panels_preset(30, 0), rng);
  ASSERT_EQ(panels.size(), 30u);
  // The first step draws exactly the region.
  EXPECT_EQ(panels[0].rect, (gfx::Rect{10, 20, 110, 80}));
  for (const auto& p : panels) {
    // Sizes from [1, 2): never smaller than the region, offsets from [0, 1).
    EXPECT_GE(p.rect.width(), 100 - 1e-3f);
    EXPECT_GE(p.rect.height(), 60 - 1e-3f);
    EXPECT_LT(p.rect.width(), 201);
    const float cx = (p.rect.left + p.rect.right) / 2, cy = (p.rect.top + p.rect.bottom) / 2;
    EXPECT_GE(cx, 60 - 0.5f);
    EXPECT_LT(cx, 61 + 0.5f);
    EXPECT_GE(cy, 50 - 0.5f);
    EXPECT_LT(cy, 51 + 0.5f);
  }
  // Split halves are the top and bottom (or left and right) halves of the region.
  ScriptedRandom scripted({0, 0});  // split, then the horizontal cut; every later draw 0
  auto halves = glitch_panels(entry, panels_preset(1, 1), scripted);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].rect, (gfx::Rect{10, 20, 110, 50}));
  EXPECT_EQ(halves[1].rect, (gfx::Rect{10, 50, 110, 80}));
}

TEST(GlitchPanels, NonFiniteSizesLeaveOnlyTheRegionItself) {
  const CensoringParamsEntry entry = entry_of(detection(10, 20, 110, 80, kBreast));
  DefaultRandom rng(5);
  GlitchPresetConfig p = panels_preset(4, 0);
  p.multiple_panels_min_size = std::numeric_limits<float>::infinity();
  const auto panels = glitch_panels(entry, p, rng);
  ASSERT_EQ(panels.size(), 4u);
  EXPECT_EQ(panels[0].rect, (gfx::Rect{10, 20, 110, 80}));
  for (std::size_t i = 1; i < panels.size(); ++i) EXPECT_FALSE(panels[i].rect.is_finite());
}

class GlitchPaint : public testing::PlainEffectTest {
 protected:
  Result<void> paint(const GlitchPresetConfig& preset, std::vector<SimpleEntry> detections, RandomSource& rng) {
    const auto params = plain_params(preset, std::move(detections));
    auto result = paint_glitch_with_rng(canvas(), source_, paint_, params, rng);
    read_back();
    return result;
  }
};

// Premultiplied 8-bit channels in, the blender formula on [0, 1] floats, stored clamped.
int reference_channel(float v) { return int(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255)); }

TEST_F(GlitchPaint, BlendersMatchTheirCpuReference) {
  const Px dst{40, 200, 120, 255};
  const Px src{250, 30, 90, 255};
  for (float intensity : {0.0f, 0.3f, 1.0f, 1.5f}) {
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(std::to_string(intensity) + (which ? " red" : " green"));
      canvas().clear(gfx::color_set_argb(dst[3], dst[0], dst[1], dst[2]));
      gfx::RuntimeEffectBuilder builder(which ? glitch_blender_effect_2().get() : glitch_blender_effect().get());
      builder.set_uniform("intensity", intensity);
      gfx::Paint p;
      p.set_color(gfx::color_set_argb(src[3], src[0], src[1], src[2]));
      p.set_blender(builder.make_blender());
      canvas().draw_rect(gfx::Rect{0, 0, 10, 10}, p);
      read_back();
      const auto mix = [&](int s, int d) { return reference_channel((s * intensity + d * (1 - intensity)) / 255.0f); };
      const Px expected = which ? Px{mix(src[0], dst[0]), dst[1], dst[2], src[3]}
                                : Px{dst[0], mix(src[1], dst[1]), dst[2], src[3]};
      EXPECT_TRUE(testing::near(px(5, 5), expected, 1)) << str(px(5, 5)) << " vs " << str(expected);
      EXPECT_TRUE(testing::near(px(20, 20), dst, 0));
    }
  }
}

TEST_F(GlitchPaint, PresetsThatWouldChangeNothingFailInsteadOfLeavingTheRegionBare) {
  set_source_pattern();
  GlitchPresetConfig flags_off;
  flags_off.chromatic_aberration_shift_intensity = 1;
  flags_off.chromatic_aberration_color_intensity = 1;
  GlitchPresetConfig no_colour = flags_off;
  no_colour.chromatic_aberration_horizontal_shift = true;
  no_colour.chromatic_aberration_color_intensity = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    GlitchPresetConfig preset;
  } cases[] = {{"both shift flags off", flags_off},
               {"colour intensity not a number", no_colour},
               {"no panel step", panels_preset(0, 0)}};
  for (const auto& c : cases) {
    canvas().draw_image(source_, 0, 0);
    DefaultRandom rng(1);
    auto result = paint(c.preset, {detection(10, 10, 60, 50, kBreast)}, rng);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_THAT(result.error().to_string(), ::testing::EndsWith("Glitch preset draws nothing over a region"))
        << c.name;
    EXPECT_EQ(pixels_, source_pixels_) << c.name;  // nothing drawn, the display covers the regions
  }
  // An erotic region still gets its extra panel step with an amount of 0.
  DefaultRandom rng(1);
  EXPECT_TRUE(paint(panels_preset(0, 0), {detection(10, 10, 60, 50, kErotic)}, rng).ok());
}

TEST_F(GlitchPaint, RowBandsDisturbOnlyTheRegionsRows) {
  // Green varies along x, so a sideways shift into the green channel shows.
  std::vector<std::uint8_t> pattern(std::size_t(w_) * h_ * 4);
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      std::uint8_t* q = &pattern[(std::size_t(y) * w_ + x) * 4];
      q[0] = std::uint8_t(y * 3);
      q[1] = std::uint8_t(x * 2);
      q[2] = 90;
      q[3] = 255;
    }
  }
  set_source(pattern);
  canvas().draw_image(source_, 0, 0);
  GlitchPresetConfig p;
  p.chromatic_aberration_shift_intensity = 1;
  p.chromatic_aberration_color_intensity = 1;
  p.chromatic_aberration_horizontal_shift = true;
  DefaultRandom rng(1);
  ASSERT_TRUE(paint(p, {detection(30, 10, 60, 50, kBreast)}, rng).ok());
  int changed = 0;
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      if (px(x, y) == src(x, y)) continue;
      ++changed;
      // Rows of the region; the last band may reach past it by less than one band (at most 4 rows here).
      EXPECT_TRUE(y >= 10 && y < 54) << x << "," << y;
    }
  }
  EXPECT_GT(changed, 100);
}

TEST_F(GlitchPaint, OneStopGradientFillsEachPanelWithItsColour) {
  canvas().clear(0xFF000000);
  DefaultRandom rng(2);
  ASSERT_TRUE(paint(panels_preset(1, 0), {detection(20, 10, 70, 50, kBreast)}, rng).ok());
  EXPECT_EQ(count(20, 10, 70, 50, {255, 0, 255, 255}, 0), 50 * 40);
  EXPECT_EQ(count(0, 0, w_, h_, {255, 0, 255, 255}, 0), 50 * 40);
}

TEST_F(GlitchPaint, PanelBordersHighlightTheTopAndLeftEdges) {
  canvas().clear(0xFF000000);
  GlitchPresetConfig p = panels_preset(1, 0);
  p.multiple_panels_gradient = {{Color::argb(255, 0, 0, 0), 0}};
  p.multiple_panels_border = true;
  DefaultRandom rng(2);
  ASSERT_TRUE(paint(p, {detection(0, 10, 96, 50, kBreast)}, rng).ok());
  // The highlight fades out from 0.9 to 0.98 of the line: bright near the start.
  EXPECT_GT(px(20, 11)[0], 150) << str(px(20, 11));
  EXPECT_GT(px(1, 30)[0], 150) << str(px(1, 30));
  EXPECT_EQ(px(95, 11)[0], 0) << str(px(95, 11));
  EXPECT_EQ(px(50, 30)[0], 0);
}

TEST_F(GlitchPaint, PanelFailuresCarryTheirContexts) {
  DefaultRandom rng(2);
  GlitchPresetConfig p = panels_preset(1, 0);
  p.multiple_panels_gradient.clear();
  auto single = paint(p, {detection(20, 10, 70, 50, kBreast)}, rng);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().to_string(), "While drawing multiple panels: While creating fill gradient");
  p.multiple_panels_split_chance = 1;
  auto split = paint(p, {detection(20, 10, 70, 50, kBreast)}, rng);
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error().to_string(),
            "While drawing multiple panels: While drawing split panels: While drawing panel: While creating fill "
            "gradient");
}

TEST_F(GlitchPaint, ReverseShowsOnlyTheSourceImage) {
  set_source_pattern();
  canvas().clear(0xFF00FF00);
  GlitchPresetConfig p = panels_preset(3, 0.5f);
  p.ty = GlitchType::MultiplePanels;
  const PresetParams params = plain_params(p, {detection(20, 10, 70, 50, kBreast)});
  ASSERT_TRUE(paint_reverse_censor_with_params(params, state_, context_, direct(), canvas(), source_, 1, paint_).ok());
  read_back();
  EXPECT_EQ(pixels_, source_pixels_);
}

}  // namespace
}  // namespace quenvara::censoring

