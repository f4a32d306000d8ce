// The glitch censor: its draws (injected generator), bands and panels, the
// two blenders against a CPU reference, and what reaches the canvas.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../app/log_capture.hpp"
#include "censoring_module/censoring/glitch.hpp"
#include "gfx/path.hpp"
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
  // The least positive one still moves every band by a pixel (c = 1).
  p.chromatic_aberration_horizontal_shift = true;
  p.chromatic_aberration_shift_intensity = 1e-30f;
  for (int i = 0; i < 20; ++i) {
    const auto tiny = glitch_aberration_bands(entry, p, rng);
    for (const auto& b : tiny.rows) EXPECT_EQ(std::fabs(b.shift), 1) << b.shift;
    for (const auto& b : tiny.columns) EXPECT_EQ(std::fabs(b.shift), 1) << b.shift;
  }
  // Huge ones are cut to 4: column shifts within c / 2 = ceil(80 * 0.3 * 4) / 2 = 48, plus one step back.
  p.chromatic_aberration_shift_intensity = std::numeric_limits<float>::infinity();
  for (const auto& b : glitch_aberration_bands(entry, p, rng).columns) EXPECT_LE(std::fabs(b.shift), 96);
}

TEST(GlitchDraws, IntensitiesAreFiveTimesForEroticRegionsAndBounded) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float pushed, regular;
  } cases[] = {
      {1, 1},      {0.4f, 1},      {1e-30f, 1},     {-0.2f, -1},    {-1.5f, -1.5f},  // faint ones raised to 1
      {0, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},                     // nothing: the paint fails
      {1e38f, 255}, {inf, 255},    {-inf, -255},                                     // any difference saturates
  };
  for (const auto& c : cases) {
    GlitchPresetConfig p;
    p.chromatic_aberration_color_intensity = c.pushed;
    EXPECT_EQ(glitch_intensities(p).regular, c.regular) << c.pushed;
    EXPECT_EQ(glitch_intensities(p).harsher, 5 * c.regular) << c.pushed;
  }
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

// Each panel's fill pieces hold exactly its pixels on the frame that no
// later panel fills, each once; a see-through stop, a panel that is not
// finite, or too many pieces fill the panel whole instead.
TEST(GlitchPanels, FillPiecesAreThePixelsNoLaterPanelFills) {
  const gfx::IRect frame = gfx::IRect::from_wh(160, 120);
  const std::vector<CensoringParamsEntry> entries = {entry_of(detection(20, 10, 70, 50, kBreast)),
                                                     entry_of(detection(90, 60, 150, 118, kErotic)),
                                                     entry_of(detection(-20, 80, 30, 140, kBreast))};
  GlitchPresetConfig p = panels_preset(6, 0.3f);
  p.multiple_panels_min_size = 0.7f;
  p.multiple_panels_max_size = 1.8f;
  p.multiple_panels_scatter = 0.2f;
  const auto pixels_of = [](const gfx::Rect& r) {
    const auto edge = [](float v) { return std::int32_t(std::ceil(double(v) - 0.5)); };
    return gfx::IRect{edge(r.left), edge(r.top), edge(r.right), edge(r.bottom)};
  };
  std::int64_t whole_area = 0, piece_area = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    DefaultRandom rng(seed);
    auto planned = plan_glitch_panels(entries, p, gfx::Rect::from_irect(frame), rng);
    ASSERT_TRUE(planned.ok());
    std::vector<GlitchPanel> panels = *planned;
    panels.push_back({gfx::Rect{std::numeric_limits<float>::quiet_NaN(), 0, 10, 10}, false});
    const auto pieces = glitch_panel_pieces(panels, p, frame);
    ASSERT_EQ(pieces.size(), panels.size());
    EXPECT_FALSE(pieces.back().has_value());
    for (std::size_t i = 0; i + 1 < panels.size(); ++i) {
      SCOPED_TRACE(i);
      if (!pieces[i]) continue;  // too many pieces: filled whole
      EXPECT_LE(pieces[i]->size(), kMaxGlitchPanelPieces);
      gfx::IRect own = pixels_of(panels[i].rect);
      if (own.intersect(frame)) whole_area += own.width() * own.height();
      for (std::int32_t y = frame.top; y < frame.bottom; ++y) {
        for (std::int32_t x = frame.left; x < frame.right; ++x) {
          const auto holds = [&](const gfx::IRect& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; };
          bool shows = holds(pixels_of(panels[i].rect));
          for (std::size_t j = i + 1; j + 1 < panels.size() && shows; ++j) shows = !holds(pixels_of(panels[j].rect));
          const auto times = std::count_if(pieces[i]->begin(), pieces[i]->end(), holds);
          ASSERT_EQ(times, shows ? 1 : 0) << "pixel " << x << ", " << y;
          piece_area += times;
        }
      }
    }
  }
  // Stacked panels hide most of those under them.
  EXPECT_LT(piece_area * 2, whole_area);
  GlitchPresetConfig see_through = p;
  see_through.multiple_panels_gradient = {{Color::argb(255, 255, 0, 255), 0}, {Color::argb(254, 0, 0, 255), 1}};
  const std::vector<GlitchPanel> two = {{gfx::Rect{0, 0, 50, 50}}, {gfx::Rect{10, 10, 40, 40}}};
  EXPECT_EQ(glitch_panel_pieces(two, see_through, frame),
            (std::vector<std::optional<std::vector<gfx::IRect>>>(2)));
  // A ring of later panels around a hole cuts more pieces than are drawn apart.
  std::vector<GlitchPanel> ring = {{gfx::Rect{0, 0, 100, 100}}};
  for (int k = 0; k < 12; ++k) ring.push_back({gfx::Rect{float(8 * k), float(8 * k), float(8 * k + 4), float(8 * k + 4)}});
  EXPECT_FALSE(glitch_panel_pieces(ring, p, frame)[0].has_value());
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
  int count_unchanged_in(int l, int t, int r, int b) const {
    int n = 0;
    for (int y = std::max(t, 0); y < std::min(b, h_); ++y) {
      for (int x = std::max(l, 0); x < std::min(r, w_); ++x) n += px(x, y) == src(x, y) ? 1 : 0;
    }
    return n;
  }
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

// Regions are worked out on the CPU with glitch_shifted_channel: every pair
// of 8-bit channels through each blender must give its steps exactly, halfway
// values (fractional intensities) and overshoots (above 1, below 0) included.
TEST_F(GlitchPaint, ShiftedChannelIsTheBlendersStepForEveryPairOfChannels) {
  make_surface(256, 256);
  // The canvas's channel is x, the drawn one y, in both the red and the green.
  std::vector<std::uint8_t> own(256 * 256 * 4), moved(256 * 256 * 4);
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t x = 0; x < 256; ++x) {
      std::uint8_t* o = &own[(y * 256 + x) * 4];
      std::uint8_t* m = &moved[(y * 256 + x) * 4];
      o[0] = o[1] = std::uint8_t(x);
      m[0] = m[1] = std::uint8_t(y);
      o[2] = 40;
      m[2] = 90;
      o[3] = m[3] = 255;
    }
  }
  set_source(own);
  const gfx::ImagePtr drawn =
      *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(256, 256), moved.data(), 256 * 4);
  for (const float intensity : {1.0f, 3.0f, 15.0f, 1.5f, 1.7f, 2.5f, -1.3f, 255.0f, -255.0f}) {
    for (const bool red : {false, true}) {
      SCOPED_TRACE(std::to_string(intensity) + (red ? " red" : " green"));
      canvas().draw_image(source_, 0, 0);
      gfx::RuntimeEffectBuilder builder(red ? glitch_blender_effect_2().get() : glitch_blender_effect().get());
      builder.set_uniform("intensity", intensity);
      gfx::Paint p;
      p.set_blender(builder.make_blender());
      p.set_shader(drawn->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                      gfx::SamplingOptions(gfx::FilterMode::Nearest)));
      canvas().draw_rect(gfx::Rect{0, 0, 256, 256}, p);
      read_back();
      int wrong = 0;
      for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
          const int expected = glitch_shifted_channel(std::uint8_t(y), std::uint8_t(x), intensity);
          const int got = px(x, y)[red ? 0 : 1];
          if (got == expected || ++wrong > 3) continue;
          ADD_FAILURE() << "moved " << y << " over " << x << ": the blender stores " << got << ", the CPU "
                        << expected;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// The CPU works regions out four pixels at a time: every pair of channels,
// through either channel, must give glitch_shifted_channel's step, keep the
// pixel's other colour channels and take the moved pixel's alpha, over runs
// that end between groups of four and written over their own input; and
// answer the and of the pixels they went over.
TEST(GlitchShiftRun, EveryPairOfChannelsGivesTheBlendersStep) {
  std::vector<std::uint32_t> under, moved;
  for (std::uint32_t m = 0; m < 256; ++m) {
    for (std::uint32_t o = 0; o < 256; ++o) {
      // The channel shifted is m over o; the others differ so a mix-up shows.
      under.push_back(o | o << 8 | (255 - o) << 16 | (o * 7 & 0xFF) << 24);
      moved.push_back(m | m << 8 | (m ^ 0x5A) << 16 | (255 - m) << 24);
    }
  }
  for (const float intensity : {1.0f, 5.0f, 1.5f, 1.7f, 2.5f, -1.3f, 255.0f, -255.0f, 0.0f}) {
    for (const bool red : {false, true}) {
      for (const std::size_t n : {under.size(), std::size_t(7), std::size_t(1)}) {
        SCOPED_TRACE(std::to_string(intensity) + (red ? " red, " : " green, ") + std::to_string(n) + " pixels");
        std::vector<std::uint32_t> out(under.begin(), under.begin() + std::ptrdiff_t(n));
        std::uint32_t all_under = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) all_under &= under[i];
        EXPECT_EQ(glitch_shift_run(out.data(), moved.data(), out.data(), n, intensity, red), all_under);
        int wrong = 0;
        for (std::size_t i = 0; i < n && wrong < 3; ++i) {
          const int at = red ? 0 : 8;
          const std::uint32_t channel =
              glitch_shifted_channel(std::uint8_t(moved[i] >> at), std::uint8_t(under[i] >> at), intensity);
          const std::uint32_t expected = (under[i] & (red ? 0x00FFFF00u : 0x00FF00FFu)) | channel << at |
                                         (moved[i] & 0xFF000000u);
          if (out[i] == expected) continue;
          ++wrong;
          ADD_FAILURE() << "moved " << (i / 256) << " over " << (i % 256) << ": " << std::hex << out[i]
                        << " instead of " << expected;
        }
      }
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

// Panels painted over entirely by a later one are left undrawn: the paint
// equals every planned panel drawn in order, whether or not they have
// borders (which reach past a panel under two pixels across); with a
// see-through stop none is left out.
TEST_F(GlitchPaint, PanelsUnderLaterOnesAreLeftOutWithoutChangingAPixel) {
  const std::vector<SimpleEntry> detections = {detection(20, 10, 70, 50, kBreast), detection(100, 60, 101.5f, 61, kBreast),
                                               detection(80, 20, 120, 70, kErotic)};
  const gfx::Rect frame{0, 0, float(w_), float(h_)};
  for (const bool border : {false, true}) {
    for (const float max_size : {1.3f, 2.5f}) {
      GlitchPresetConfig p = panels_preset(6, 0.3f);
      p.multiple_panels_min_size = 0.7f;
      p.multiple_panels_max_size = max_size;
      p.multiple_panels_scatter = 0.2f;
      p.multiple_panels_border = border;
      p.multiple_panels_gradient = {{Color::argb(255, 255, 0, 128), 0},
                                    {Color::argb(255, 0, 200, 255), 0.5f},
                                    {Color::argb(255, 20, 20, 60), 1}};
      const auto params = plain_params(p, detections);
      int left_out = 0;
      for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const std::string name = std::string(border ? "borders" : "no borders") + ", max size " +
                                 std::to_string(max_size) + ", seed " + std::to_string(seed);
        DefaultRandom plan_rng(seed);
        const auto panels = plan_glitch_panels(params.entries, p, frame, plan_rng);
        ASSERT_TRUE(panels.ok()) << name;
        const std::vector<bool> hidden = glitch_hidden_panels(*panels, p, gfx::IRect::from_wh(w_, h_));
        left_out += int(std::count(hidden.begin(), hidden.end(), true));
        GlitchPresetConfig see_through = p;
        see_through.multiple_panels_gradient[1].color = Color::argb(254, 0, 200, 255);
        EXPECT_EQ(glitch_hidden_panels(*panels, see_through, gfx::IRect::from_wh(w_, h_)),
                  std::vector<bool>(panels->size(), false))
            << name;

        canvas().draw_image(source_, 0, 0);
        gfx::Paint each;
        for (const GlitchPanel& panel : *panels) ASSERT_TRUE(paint_glitch_panel(canvas(), each, panel.rect, p).ok());
        read_back();
        const std::vector<std::uint8_t> every_panel = pixels_;
        canvas().draw_image(source_, 0, 0);
        DefaultRandom rng(seed);
        ASSERT_TRUE(paint(p, detections, rng).ok()) << name;
        EXPECT_TRUE(pixels_ == every_panel) << name;
      }
      EXPECT_GT(left_out, 0);
    }
  }
  // A panel 0.6 pixels tall: a later one over its own pixel row leaves its
  // top border's second row (row 11) showing.
  GlitchPresetConfig p = panels_preset(1, 0);
  const std::vector<GlitchPanel> thin = {{gfx::Rect{10, 10, 11, 10.6f}}, {gfx::Rect{0, 0, 30, 11.2f}}};
  for (const bool border : {false, true}) {
    p.multiple_panels_border = border;
    EXPECT_EQ(glitch_hidden_panels(thin, p, gfx::IRect::from_wh(w_, h_)), (std::vector<bool>{!border, false}));
  }
}

// The CPU works panels out only where the processor has AVX2.
const bool kAvx2 = __builtin_cpu_supports("avx2");

// Panels worked out on the CPU (glitch_panel_pixels) must be the pixels the
// renderer draws panel by panel: gradients of every shape it shades without
// indexing (offsets off the ends, unsorted and repeated, one stop, eight),
// with and without borders, over panels at fractions of a pixel, stacked and
// partly off the frame. What it leaves to the renderer gives nothing.
TEST_F(GlitchPaint, PanelsWorkedOutOnTheCpuAreThePixelsOfTheirDraws) {
  make_surface(300, 200);
  set_source_pattern();
  const auto stop = [](std::uint32_t argb, float offset) { return GlitchGradientStep{Color{argb}, offset}; };
  std::vector<GlitchGradientStep> eight, nine;
  for (int i = 0; i < 8; ++i) eight.push_back(stop(0xFF000000u | std::uint32_t(i * 0x1F3D5B), float(i) / 7));
  nine = eight;
  nine.push_back(stop(0xFF102030u, 1));
  struct Case {
    const char* name;
    std::vector<GlitchGradientStep> gradient;
    bool border;
    bool on_cpu;
  };
  const std::vector<Case> cases = {
      {"three stops", {stop(0xFFFF0080u, 0), stop(0xFF00C8FFu, 0.5f), stop(0xFF14143Cu, 1)}, true, true},
      {"none at the ends", {stop(0xFF0DFA07u, 0.1f), stop(0xFFF00363u, 0.37f), stop(0xFF010203u, 0.83f)}, true, true},
      {"unsorted and repeated",
       {stop(0xFF808080u, 0.6f), stop(0xFFFF0000u, 0.2f), stop(0xFF00FF00u, 0.2f), stop(0xFF0000FFu, 0.9f)},
       false,
       true},
      {"two stops", {stop(0xFFFFFFFFu, 0), stop(0xFF000000u, 1)}, false, true},
      {"one stop", {stop(0xFF3366CCu, 0.4f)}, true, true},
      {"eight stops", eight, true, true},
      {"nine stops", nine, false, false},
      {"a see-through stop", {stop(0xFFFF0080u, 0), stop(0xFE00C8FFu, 1)}, false, false},
  };
  const std::vector<GlitchPanel> panels = {{gfx::Rect{-30.4f, -20.2f, 120.6f, 90.9f}},
                                           {gfx::Rect{10.3f, 7.7f, 250.3f, 180.7f}},
                                           {gfx::Rect{200.25f, 100.5f, 330.75f, 230.25f}, true},
                                           {gfx::Rect{60.5f, 40.5f, 140.5f, 120.5f}, true},
                                           {gfx::Rect{0.55f, 3.21f, 97.55f, 41.21f}},
                                           {gfx::Rect{20, 30, 24.4f, 33.6f}}};
  const gfx::IRect frame = gfx::IRect::from_wh(w_, h_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlitchPresetConfig p = panels_preset(1, 0);
    p.multiple_panels_gradient = c.gradient;
    p.multiple_panels_border = c.border;
    canvas().draw_image(source_, 0, 0);
    gfx::Paint each;
    for (const GlitchPanel& panel : panels) ASSERT_TRUE(paint_glitch_panel(canvas(), each, panel.rect, p).ok());
    read_back();
    const std::optional<GlitchPanelPixels> shaded = glitch_panel_pixels(panels, p, frame);
    ASSERT_EQ(shaded.has_value(), c.on_cpu && kAvx2);
    if (!shaded) continue;
    // The source with the boxes' pixels copied in is the frame drawn.
    std::vector<std::uint8_t> composed = source_pixels_;
    const auto aw = std::size_t(shaded->area.width());
    for (const gfx::IRect& box : shaded->boxes) {
      ASSERT_TRUE(box.left >= shaded->area.left && box.top >= shaded->area.top &&
                  box.right <= shaded->area.right && box.bottom <= shaded->area.bottom);
      for (std::int32_t y = box.top; y < box.bottom; ++y) {
        const std::size_t from = std::size_t(y - shaded->area.top) * aw + std::size_t(box.left - shaded->area.left);
        std::memcpy(&composed[(std::size_t(y) * w_ + box.left) * 4], shaded->pixels.data() + from * 4,
                    std::size_t(box.width()) * 4);
      }
    }
    int differing = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const std::size_t i = (std::size_t(y) * w_ + x) * 4;
        if (std::memcmp(&composed[i], &pixels_[i], 4) == 0) continue;
        if (++differing <= 3) ADD_FAILURE() << "at " << x << ", " << y << ": " << str(px(x, y));
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

// Panels the CPU leaves to the renderer: a highlight line past its panel (one
// under two pixels across), a panel of no width, and a radius the renderer
// takes for a point.
TEST(GlitchPanelPixels, PanelsDrawnSomeOtherWayAreLeftToTheRenderer) {
  GlitchPresetConfig p = panels_preset(1, 0);
  p.multiple_panels_gradient = {{Color::argb(255, 255, 0, 128), 0}, {Color::argb(255, 0, 200, 255), 1}};
  const gfx::IRect frame = gfx::IRect::from_wh(96, 64);
  const gfx::Rect wide{10, 10, 50, 40};
  struct Case {
    const char* name;
    gfx::Rect panel;
    bool border;
    bool on_cpu;
  };
  const std::vector<Case> cases = {
      {"a wide panel", wide, true, true},
      {"a panel two pixels across with borders", gfx::Rect{10, 10, 12, 40}, true, true},
      {"a panel a pixel and a half across", gfx::Rect{10, 10, 11.5f, 40}, false, true},
      {"a panel a pixel and a half across with borders", gfx::Rect{10, 10, 11.5f, 40}, true, false},
      {"a panel of no width", gfx::Rect{10, 10, 10, 40}, false, false},
      {"a panel far smaller than a pixel", gfx::Rect{10.5f, 10.5f, 10.50001f, 10.50001f}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.multiple_panels_border = c.border;
    EXPECT_EQ(glitch_panel_pixels({{c.panel}}, p, frame).has_value(), c.on_cpu && kAvx2);
    EXPECT_EQ(glitch_panel_pixels({{wide}, {c.panel}}, p, frame).has_value(), c.on_cpu && kAvx2);
  }
}

// Where the canvas is transformed, or clipped to a shape, a paint still gives
// the pixels of its panels drawn one by one through the same transform and
// clip.
TEST_F(GlitchPaint, PanelsKeepTheCanvasTransformAndClip) {
  make_surface(160, 120);
  set_source_pattern();
  GlitchPresetConfig p = panels_preset(4, 0.4f);
  p.multiple_panels_min_size = 0.7f;
  p.multiple_panels_max_size = 1.8f;
  p.multiple_panels_scatter = 0.2f;
  p.multiple_panels_border = true;
  p.multiple_panels_gradient = {{Color::argb(255, 255, 0, 128), 0}, {Color::argb(255, 0, 200, 255), 0.6f}};
  const std::vector<SimpleEntry> detections = {detection(20, 15, 70, 55, kBreast),
                                               detection(90, 60, 140, 110, kErotic)};
  gfx::Path circle;
  circle.add_circle(80, 60, 80);  // round the detections, through the panels
  const gfx::Rect frame{0, 0, float(w_), float(h_)};
  for (int setting = 0; setting < 4; ++setting) {
    SCOPED_TRACE(setting);
    const auto set_up = [&] {
      canvas().save();
      if (setting == 1) canvas().translate(3, -2);
      if (setting == 2) canvas().scale(1.25f, 0.9f);
      if (setting == 3) canvas().clip_path(circle);
    };
    DefaultRandom plan_rng(7);
    const auto panels = plan_glitch_panels(plain_params(p, detections).entries, p, frame, plan_rng);
    ASSERT_TRUE(panels.ok());
    canvas().draw_image(source_, 0, 0);
    set_up();
    gfx::Paint each;
    for (const GlitchPanel& panel : *panels) ASSERT_TRUE(paint_glitch_panel(canvas(), each, panel.rect, p).ok());
    canvas().restore();
    read_back();
    const std::vector<std::uint8_t> one_by_one = pixels_;
    canvas().draw_image(source_, 0, 0);
    set_up();
    DefaultRandom rng(7);
    const auto params = plain_params(p, detections);
    const Result<void> painted = paint_glitch_with_rng(canvas(), source_, paint_, params, rng);
    canvas().restore();
    read_back();
    EXPECT_TRUE(painted.ok()) << painted.error().to_string();
    EXPECT_TRUE(pixels_ == one_by_one);
  }
}

TEST_F(GlitchPaint, APanelFarLargerThanTheFrameStillFills) {
  // Its gradient's radius, the diagonal, overflows as a sum of squares.
  canvas().clear(0xFF000000);
  gfx::Paint p;
  ASSERT_TRUE(paint_glitch_panel(canvas(), p, gfx::Rect{-1e30f, -1e30f, 1e30f, 1e30f}, panels_preset(1, 0)).ok());
  read_back();
  EXPECT_EQ(count(0, 0, w_, h_, {255, 0, 255, 255}, 0), w_ * h_);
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

TEST_F(GlitchPaint, ReverseCoversAllButTheRegionsBlackAndSaysSoOncePerContext) {
  set_source_pattern();
  GlitchPresetConfig p = panels_preset(3, 0.5f);
  const Px black{0, 0, 0, 255};
  const auto paint_reverse = [&](std::vector<SimpleEntry> detections) {
    canvas().clear(0xFF00FF00);
    const PresetParams params = plain_params(p, std::move(detections));
    auto result = paint_reverse_censor_with_params(params, state_, context_, direct(), canvas(), source_, 1, paint_);
    read_back();
    return result;
  };
  quenvara::testing::LogCapture log;
  ASSERT_TRUE(paint_reverse({detection(20, 10, 70, 50, kBreast), detection(60, 40, 90, 60, kBreast)}).ok());
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      const bool spared = (x >= 20 && x < 70 && y >= 10 && y < 50) || (x >= 60 && x < 90 && y >= 40 && y < 60);
      ASSERT_EQ(px(x, y), spared ? src(x, y) : black) << x << "," << y;
    }
  }
  // No regions: all of the frame is black.
  ASSERT_TRUE(paint_reverse({}).ok());
  EXPECT_EQ(count(0, 0, w_, h_, black, 0), w_ * h_);
  const auto notes = [&] {
    int n = 0;
    for (const auto& line : log.lines()) {
      n += line.target == "quenvara::censoring_module" && line.message.find("Glitch") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(notes(), 1);
  context_ = CensoringContext{};  // what a configuration update leaves
  ASSERT_TRUE(paint_reverse({}).ok());
  EXPECT_EQ(notes(), 2);
}

// Every channel changes along both axes, so a move by a pixel either way
// changes the green and the red channel alike.
std::vector<std::uint8_t> moving_pattern(int w, int h) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* q = &p[(std::size_t(y) * w + x) * 4];
      q[0] = std::uint8_t(x * 7 + y * 3 + x * x * 5);
      q[1] = std::uint8_t(x * 5 + y * 11 + y * y * 3);
      q[2] = std::uint8_t(x * 13 + y * 2 + 91 + x * y * 7);
      q[3] = 255;
    }
  }
  return p;
}

// Where a band of region `r` starting at `at` (its first row, or column for
// a column band) is drawn: its rows (columns) moved by its shift.
gfx::Rect band_area(const Rect& r, bool columns, float at, const GlitchBand& b) {
  return columns ? gfx::Rect{at, std::fmin(r.top, r.top + b.shift), at + b.size, std::fmax(r.bottom, r.bottom + b.shift)}
                 : gfx::Rect{std::fmin(r.left, r.left + b.shift), at, std::fmax(r.right, r.right + b.shift), at + b.size};
}

// `count` bands of about `size` (a negative size: bands stepping back over
// the one before) with shifts spread around `first_shift`.
std::vector<GlitchBand> band_list(int count, float size, float first_shift) {
  std::vector<GlitchBand> out;
  for (int i = 0; i < count; ++i) {
    const float s = size > 0 ? size + float(i % 3) * 0.75f : i % 2 == 0 ? 5.5f : size;
    out.push_back({first_shift + float((i * 7) % 11) - 5, s});
  }
  return out;
}

// The blender of a row band's green shift, or a column band's red one.
gfx::BlenderPtr band_blender(bool columns, float intensity) {
  gfx::RuntimeEffectBuilder builder(columns ? glitch_blender_effect_2().get() : glitch_blender_effect().get());
  builder.set_uniform("intensity", intensity);
  return builder.make_blender();
}

class GlitchCoverage : public GlitchPaint {
 protected:
  // Fails on the first few channels where `pixels` (`what`) differ from
  // those read back, drawn band by band.
  void expect_band_by_band(const std::vector<std::uint8_t>& pixels, const char* what) const {
    for (std::size_t k = 0, shown = 0; k < pixels_.size() && shown < 3; ++k) {
      if (pixels[k] == pixels_[k]) continue;
      ADD_FAILURE() << "pixel " << k / 4 % std::size_t(w_) << "," << k / 4 / std::size_t(w_) << " channel " << k % 4
                    << ": " << int(pixels[k]) << " " << what << ", " << int(pixels_[k]) << " band by band";
      ++shown;
    }
  }
  void SetUp() override {
    GlitchPaint::SetUp();
    if (HasFatalFailure()) return;
    make_surface(160, 120);
    set_source(moving_pattern(w_, h_));
  }
  // The share of the box less a one-pixel rim (cut to the frame) that shows the source.
  double unchanged_share(const Rect& d) const {
    int same = 0, all = 0;
    for (int y = std::max(int(d.top) + 1, 0); y < std::min(int(d.bottom) - 1, h_); ++y) {
      for (int x = std::max(int(d.left) + 1, 0); x < std::min(int(d.right) - 1, w_); ++x) {
        ++all;
        same += px(x, y) == src(x, y) ? 1 : 0;
      }
    }
    return all == 0 ? 0.0 : double(same) / all;
  }
  // Paints over the source; answers the result, and checks each detection.
  Result<void> paint_and_check(const GlitchPresetConfig& preset, const std::vector<SimpleEntry>& detections,
                               RandomSource& rng, const std::string& name) {
    canvas().draw_image(source_, 0, 0);
    auto result = paint(preset, detections, rng);
    if (!result.ok()) return result;
    for (const SimpleEntry& d : detections) {
      EXPECT_LE(unchanged_share(d.rect), 0.1) << name << ", detection at " << d.rect.left << "," << d.rect.top;
    }
    return result;
  }
};

GlitchPresetConfig aberration(bool rows, bool columns, float shift, float colour) {
  GlitchPresetConfig p;
  p.scale = 1;
  p.chromatic_aberration_horizontal_shift = rows;
  p.chromatic_aberration_vertical_shift = columns;
  p.chromatic_aberration_shift_intensity = shift;
  p.chromatic_aberration_color_intensity = colour;
  return p;
}

// Regions under 15 pixels across the bands got bands under a pixel, which
// were not counted as moving rows: the paint failed, and at 16 to 20 pixels
// it failed now and then, so black boxes flickered in. Every seed succeeds
// now, and every row (column) of the region changes.
TEST_F(GlitchCoverage, BandListsDrawnAtOnceGiveThePixelsOfBandAfterBand) {
  // Each band through its blender on its own, in order, is the reference:
  // rows of every entry, then columns. In the first layout the entries
  // overlap, bands reach past the frame's edges and have fractional edges;
  // the first two regions lie apart, with the same blender, so their lists
  // are laid out together. In the second the regions' bands lie apart, so
  // each region takes both shifts in one draw; their shifts have fractions.
  // Intensities above 1 extrapolate, so a band that read another's pixels
  // (or a pixel of both lists stored between them other than as a pass
  // would) shows; the last case has bands of negative size (sharing pixels),
  // drawn one by one. Fractional intensities land on halfway steps, which
  // lists laid out together may round the other way: they are compared
  // where regions are drawn at once (over this opaque source, their pixels
  // worked out on the CPU).
  const struct {
    const char* name;
    std::vector<SimpleEntry> detections;
    float row_shift[3], column_shift[3];
    int bands;
  } layouts[] = {
      {"overlapping",
       {detection(-10.5f, 8.25f, 70.75f, 64.5f), detection(112.4f, 0.5f, 155.5f, 19.75f),
        detection(40.3f, 30.6f, 150.2f, 128.9f, kErotic)},
       {12, 0, -20},
       {-9, 0, 30},
       24},
      {"apart",
       {detection(4.5f, 6.25f, 40.75f, 50.5f), detection(95.4f, 60.5f, 140.5f, 100.75f, kErotic),
        detection(60.2f, 2.5f, 80.6f, 30.4f)},
       {3.3f, -2.7f, 0.45f},
       {-2.2f, 1.6f, 0.55f},
       8},
  };
  const struct {
    const char* name;
    float intensity;
    float size;
    bool halfway_steps;
  } cases[] = {{"intensity 1", 1, 4.5f, false},          {"intensity 3", 3, 3.25f, false},
               {"overlapping bands", 2, -3.25f, false},  {"intensity 1.5", 1.5f, 4.5f, true},
               {"intensity -1.3", -1.3f, 3.25f, true}};
  for (const auto& layout : layouts) {
    const auto entries = plain_params(GlitchPresetConfig{}, layout.detections).entries;
    for (const auto& c : cases) {
      if (c.halfway_steps && std::string(layout.name) != "apart") continue;
      SCOPED_TRACE(std::string(layout.name) + ", " + c.name);
      std::vector<GlitchAberrationBands> bands(3);
      for (std::size_t i = 0; i < 3; ++i) {
        bands[i].rows = band_list(layout.bands, c.size, layout.row_shift[i]);
        bands[i].columns = band_list(layout.bands, c.size, layout.column_shift[i]);
      }
      bands[2].erotic = true;
      GlitchPresetConfig preset;
      preset.chromatic_aberration_color_intensity = c.intensity;

      // Which way each region is drawn: at once exactly where its bands lie
      // apart from each other's and from every other region's.
      const std::vector<bool> at_once = glitch_shifts_at_once(gfx::IRect::from_wh(w_, h_), entries, bands);
      const bool apart = std::string(layout.name) == "apart" && c.size > 0;
      EXPECT_EQ(at_once, std::vector<bool>(3, apart));

      // Drawn at once, a region may also take the source under its bands in
      // the same draw: over another picture, that shows.
      for (const bool fill : {false, true}) {
        if (fill && !apart) continue;
        SCOPED_TRACE(fill ? "filled first" : "over the source");
        const auto start = [&] {
          if (fill) {
            canvas().clear(gfx::color_set_argb(255, 30, 200, 90));
          } else {
            canvas().draw_image(source_, 0, 0);
          }
        };
        start();
        ASSERT_TRUE(paint_glitch_channel_shifts(canvas(), paint_, source_, entries, bands, preset,
                                                std::vector<bool>(3, fill))
                        .ok());
        read_back();
        const std::vector<std::uint8_t> at_once_pixels = pixels_;

        start();
        for (const int pass : {0, 1, 2}) {
          if (pass == 0 && !fill) continue;
          for (std::size_t i = 0; i < entries.size(); ++i) {
            const Rect& r = entries[i].rect;
            for (const bool columns : {false, true}) {
              if (pass != 0 && columns != (pass == 2)) continue;
              float at = columns ? r.left : r.top;
              for (const GlitchBand& b : columns ? bands[i].columns : bands[i].rows) {
                const gfx::Rect area = band_area(r, columns, at, b);
                at += b.size;
                gfx::Paint p;
                if (pass == 0) {
                  p.set_shader(source_->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                    gfx::SamplingOptions(gfx::FilterMode::Nearest)));
                } else {
                  const gfx::Matrix move = gfx::Matrix::translate(columns ? 0 : b.shift, columns ? b.shift : 0);
                  p.set_blender(band_blender(columns, c.intensity * (bands[i].erotic ? 5 : 1)));
                  p.set_shader(source_->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                    gfx::SamplingOptions(gfx::FilterMode::Nearest), &move));
                }
                canvas().draw_rect(area, p);
              }
            }
          }
        }
        read_back();
        expect_band_by_band(at_once_pixels, "drawn at once");
        EXPECT_NE(pixels_, source_pixels_);
      }
    }
  }
}

// Shifts a hair off a half pixel were left to their bands' own draws, band
// after band through the blenders: a glitch with one of them (one region in
// twenty) took several times as long. They are drawn at once now, each band
// reading the texel exact arithmetic gives at pixel centres.
TEST_F(GlitchCoverage, ShiftsAHairOffAHalfPixelAreDrawnAtOnceWithTheirExactMove) {
  constexpr float kHair = 1.0f / 4096;
  const struct {
    float shift;
    int move;  // how far right of a pixel its band's moved texel lies
  } bands[] = {{2.5f - kHair, -2}, {2.5f + kHair, -3}, {2.5f, -2},
               {-3.5f + 2 * kHair, 3}, {-3.5f - 2 * kHair, 4}, {1 - kHair, -1}};
  const Rect r{40, 20, 100, 80};
  const auto entries = plain_params(GlitchPresetConfig{}, {detection(r.left, r.top, r.right, r.bottom)}).entries;
  std::vector<GlitchAberrationBands> lists(1);
  for (const auto& b : bands) lists[0].rows.push_back({b.shift, 10});
  ASSERT_EQ(glitch_shifts_at_once(gfx::IRect::from_wh(w_, h_), entries, lists), std::vector<bool>{true});
  GlitchPresetConfig preset;
  preset.chromatic_aberration_color_intensity = 1;
  canvas().clear(gfx::color_set_argb(255, 30, 200, 90));
  ASSERT_TRUE(paint_glitch_channel_shifts(canvas(), paint_, source_, entries, lists, preset, {true}).ok());
  read_back();
  for (std::size_t i = 0; i < std::size(bands); ++i) {
    SCOPED_TRACE("shift " + std::to_string(bands[i].shift));
    // At intensity 1 the green is the moved texel's own, the rest the pixel's.
    for (int y = int(r.top) + int(i) * 10; y < int(r.top) + int(i + 1) * 10; ++y) {
      for (int x = int(r.left); x < int(r.right); ++x) {
        const Px own = src(x, y), moved = src(x + bands[i].move, y);
        ASSERT_EQ(px(x, y), (Px{own[0], moved[1], own[2], 255})) << x << "," << y;
      }
    }
  }
}

// Regions worked out on the CPU are written straight into the canvas; under
// a clip that is not a rectangle they are drawn instead, so the clip holds.
TEST_F(GlitchCoverage, RegionsWorkedOutOnTheCpuKeepTheCanvasClip) {
  const auto entries = plain_params(GlitchPresetConfig{}, {detection(30.5f, 20.25f, 110.75f, 90.5f)}).entries;
  std::vector<GlitchAberrationBands> bands(1);
  for (int i = 0; i < 9; ++i) {
    bands[0].rows.push_back({float(i % 4) * 1.5f - 3.25f, 8.25f});
    bands[0].columns.push_back({-float(i % 3) * 2 + 2.5f, 9.5f});
  }
  GlitchPresetConfig preset;
  preset.chromatic_aberration_color_intensity = 1.5f;
  const gfx::Color under = gfx::color_set_argb(255, 30, 200, 90);
  const gfx::IRect hole{50, 40, 90, 70};
  const auto draw = [&](bool clipped) {
    canvas().clear(under);
    canvas().save();
    if (clipped) canvas().clip_rect(gfx::Rect::from_irect(hole), gfx::ClipOp::Difference, false);
    EXPECT_TRUE(paint_glitch_channel_shifts(canvas(), paint_, source_, entries, bands, preset, {true}).ok());
    canvas().restore();
    read_back();
    return pixels_;
  };
  const std::vector<std::uint8_t> whole = draw(false);
  const std::vector<std::uint8_t> clipped = draw(true);
  const Px background{30, 200, 90, 255};
  int in_hole_drawn = 0;
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      const std::size_t i = (std::size_t(y) * w_ + x) * 4;
      const Px a{whole[i], whole[i + 1], whole[i + 2], whole[i + 3]};
      const Px b{clipped[i], clipped[i + 1], clipped[i + 2], clipped[i + 3]};
      if (x >= hole.left && x < hole.right && y >= hole.top && y < hole.bottom) {
        ASSERT_EQ(b, background) << x << "," << y;
        in_hole_drawn += a == background ? 0 : 1;
      } else {
        ASSERT_EQ(b, a) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(in_hole_drawn, hole.width() * hole.height());
}

// Regions whose bands reach one another's went band after band through the
// blenders, each draw copying what lay under it: a region as large as the
// frame took a quarter of a second on a CPU renderer. They are worked out on
// the CPU now and must give the pixels of those draws, in their order:
// every band takes the source, then the rows of each region, then the
// columns. Over a source that is not opaque the renderer still draws them.
TEST_F(GlitchCoverage, RegionsReachingEachOtherGiveThePixelsOfBandAfterBand) {
  const std::vector<SimpleEntry> detections = {detection(-10.5f, 8.25f, 70.75f, 64.5f),
                                               detection(112.4f, 0.5f, 155.5f, 19.75f),
                                               detection(40.3f, 30.6f, 150.2f, 128.9f, kErotic)};
  const auto entries = plain_params(GlitchPresetConfig{}, detections).entries;
  const auto bands_of = [](int count, float size, float first_shift) {
    return band_list(count, size, first_shift - 0.3f);
  };
  std::vector<std::uint8_t> see_through = moving_pattern(w_, h_);
  for (std::size_t i = 0; i < see_through.size(); i += 4) {
    for (std::size_t k = 0; k < 3; ++k) see_through[i + k] = std::uint8_t(see_through[i + k] * 160 / 255);
    see_through[i + 3] = 160;
  }
  const struct {
    const char* name;
    float intensity;
    float size;
    bool opaque;
  } cases[] = {{"intensity 1", 1, 4.5f, true},          {"intensity 3", 3, 3.25f, true},
               {"intensity 1.5", 1.5f, 4.5f, true},     {"intensity -1.3", -1.3f, 3.25f, true},
               {"overlapping bands", 2, -3.25f, true},  {"not opaque", 3, 4.5f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_source(c.opaque ? moving_pattern(w_, h_) : see_through);
    std::vector<GlitchAberrationBands> bands(3);
    const float row_shift[3] = {12, 0, -20}, column_shift[3] = {-9, 0, 30};
    for (std::size_t i = 0; i < 3; ++i) {
      bands[i].rows = bands_of(24, c.size, row_shift[i]);
      bands[i].columns = bands_of(24, c.size, column_shift[i]);
    }
    bands[2].erotic = true;
    ASSERT_EQ(glitch_shifts_at_once(gfx::IRect::from_wh(w_, h_), entries, bands), std::vector<bool>(3, false));
    GlitchPresetConfig preset;
    preset.chromatic_aberration_color_intensity = c.intensity;

    const gfx::Color under = gfx::color_set_argb(255, 30, 200, 90);
    canvas().clear(under);
    ASSERT_TRUE(paint_glitch_aberration(canvas(), paint_, source_, entries, bands, preset).ok());
    read_back();
    const std::vector<std::uint8_t> painted = pixels_;

    canvas().clear(under);
    // First each region's bands, as one path, take the source (each pixel
    // once per region); then each band through its blender.
    for (const int pass : {0, 1, 2}) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Rect& r = entries[i].rect;
        gfx::Path region_bands;
        for (const bool columns : {false, true}) {
          if (pass != 0 && columns != (pass == 2)) continue;
          float at = columns ? r.left : r.top;
          for (const GlitchBand& b : columns ? bands[i].columns : bands[i].rows) {
            const gfx::Rect area = band_area(r, columns, at, b);
            at += b.size;
            if (pass == 0) {
              region_bands.add_rect(area.sorted());
              continue;
            }
            gfx::Paint p;
            const gfx::Matrix move = gfx::Matrix::translate(columns ? 0 : b.shift, columns ? b.shift : 0);
            p.set_shader(source_->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                              gfx::SamplingOptions(gfx::FilterMode::Nearest), &move));
            p.set_blender(band_blender(columns, c.intensity * (bands[i].erotic ? 5 : 1)));
            canvas().draw_rect(area, p);
          }
        }
        if (pass == 0) {
          gfx::Paint p;
          p.set_shader(source_->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                            gfx::SamplingOptions(gfx::FilterMode::Nearest)));
          canvas().draw_path(region_bands, p);
        }
      }
    }
    read_back();
    expect_band_by_band(painted, "painted");
    EXPECT_NE(pixels_, source_pixels_);
  }
}

// Over a source that is not opaque under the bands, each band's pixels take
// the source over what the canvas holds, so the canvas shows through in them
// (worked out on the CPU from the source alone, they would not): the blue
// channel, which neither shift changes, is the source's over the canvas's.
TEST_F(GlitchCoverage, CanvasShowsThroughASourceThatIsNotOpaqueUnderTheBands) {
  constexpr int kAlpha = 160;
  std::vector<std::uint8_t> see_through = moving_pattern(w_, h_);
  for (std::size_t i = 0; i < see_through.size(); i += 4) {
    for (std::size_t k = 0; k < 3; ++k) see_through[i + k] = std::uint8_t(see_through[i + k] * kAlpha / 255);
    see_through[i + 3] = kAlpha;
  }
  set_source(see_through);
  const auto entries = plain_params(GlitchPresetConfig{}, {detection(40.5f, 30.25f, 100.75f, 80.5f)}).entries;
  std::vector<GlitchAberrationBands> bands(1);
  for (int i = 0; i < 8; ++i) {
    bands[0].rows.push_back({float(i % 3) + 1.5f, 6.25f});
    bands[0].columns.push_back({-float(i % 4) - 1.25f, 7.5f});
  }
  ASSERT_EQ(glitch_shifts_at_once(gfx::IRect::from_wh(w_, h_), entries, bands), std::vector<bool>{true});
  GlitchPresetConfig preset;
  preset.chromatic_aberration_color_intensity = 1;
  for (const Px under : {Px{0, 0, 0, 255}, Px{30, 200, 250, 255}}) {
    SCOPED_TRACE("over " + str(under));
    canvas().clear(gfx::color_set_argb(under[3], under[0], under[1], under[2]));
    ASSERT_TRUE(paint_glitch_channel_shifts(canvas(), paint_, source_, entries, bands, preset, {true}).ok());
    read_back();
    int banded = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        if (px(x, y) == under) continue;  // no band here
        ++banded;
        const int expected = int(std::lround(src(x, y)[2] + under[2] * (255.0 - kAlpha) / 255.0));
        ASSERT_NEAR(px(x, y)[2], expected, 1) << x << "," << y;
      }
    }
    EXPECT_GT(banded, 60 * 50);
  }
}

TEST_F(GlitchCoverage, SmallRegionsMoveEveryRowAndNeverFail) {
  for (const bool rows : {true, false}) {
    for (const int across : {1, 2, 3, 5, 8, 11, 14, 16, 18, 20, 24}) {
      for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const std::string name = std::string(rows ? "rows" : "columns") + " over " + std::to_string(across) +
                                 " px, seed " + std::to_string(seed);
        const float w = rows ? 40.0f : float(across), h = rows ? float(across) : 40.0f;
        DefaultRandom rng(seed);
        const auto result =
            paint_and_check(aberration(rows, !rows, 1, 1), {detection(60, 40, 60 + w, 40 + h, kBreast)}, rng, name);
        ASSERT_TRUE(result.ok()) << name << ": " << result.error().to_string();
        // Every pixel of the region, the rim too, shows something else.
        EXPECT_LE(count_unchanged_in(60, 40, 60 + int(w), 40 + int(h)), int(w * h) / 20) << name;
      }
    }
  }
}

// Either band list alone left strips of every band as they were (the part of
// the region its move left behind, up to a third of it); faint shifts and
// colours left whole bands or the region; frame edges the pixels the move
// brought in from outside. A successful paint now leaves at most a tenth of
// each detection showing the source.
TEST_F(GlitchCoverage, ForwardLeavesAtMostATenthOfEachDetectionUnchanged) {
  const std::vector<std::vector<SimpleEntry>> layouts = {
      {detection(40, 30, 100, 80, kBreast)},
      {detection(0, 0, 50, 40, kBreast), detection(130, 90, 175, 135, kBreast)},  // on and across the edges
      {detection(50, 40, 90, 80, kBreast), detection(70, 60, 110, 100, kErotic)},  // overlapping
      {detection(20, 20, 23, 100, kBreast), detection(30, 60, 150, 62, kBreast)},  // slivers
  };
  int painted = 0;
  for (const bool rows : {true, false}) {
    for (const bool columns : {true, false}) {
      if (!rows && !columns) continue;
      for (const float shift : {1e-30f, 0.5f, 1.0f, 4.0f}) {
        for (const float colour : {0.01f, 0.5f, 2.0f}) {
          for (std::size_t l = 0; l < layouts.size(); ++l) {
            const std::string name = std::string(rows ? "rows " : "") + (columns ? "columns " : "") + "shift " +
                                     std::to_string(shift) + " colour " + std::to_string(colour) + " layout " +
                                     std::to_string(l);
            DefaultRandom rng(l + 1);
            const auto result = paint_and_check(aberration(rows, columns, shift, colour), layouts[l], rng, name);
            EXPECT_TRUE(result.ok()) << name << ": " << result.error().to_string();
            painted += result.ok() ? 1 : 0;
          }
        }
      }
    }
  }
  EXPECT_EQ(painted, 3 * 4 * 3 * 4);
}

// Split halves scattered far and shrunk left most of the detection bare while
// one of them touching it passed; now the region is drawn first under them.
TEST_F(GlitchCoverage, ScatteredPanelsGetTheRegionUnderThem) {
  GlitchPresetConfig p = panels_preset(3, 1);
  p.multiple_panels_min_size = 0.2f;
  p.multiple_panels_max_size = 0.4f;  // with scale 1: sizes from [0.2, 1.2)
  p.multiple_panels_scatter = 3;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    DefaultRandom rng(seed);
    const auto result =
        paint_and_check(p, {detection(50, 40, 100, 80, kBreast), detection(0, 90, 30, 120, kBreast)}, rng,
                        "seed " + std::to_string(seed));
    EXPECT_TRUE(result.ok()) << result.error().to_string();
  }
  // Panels that cover the region already get nothing under them: split
  // chance 0 and sizes of 1 draw the region itself, once per step.
  DefaultRandom rng(1);
  const auto plan = plan_glitch_panels({entry_of(detection(50, 40, 100, 80, kBreast))}, panels_preset(3, 0),
                                       gfx::Rect{0, 0, 160, 120}, rng);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->size(), 3u);
}

// A region that covers only part of its detection cannot hide it: the paint
// fails before drawing anything.
TEST_F(GlitchCoverage, ARegionShortOfItsDetectionFailsBeforeDrawing) {
  const GlitchPresetConfig preset = aberration(true, true, 1, 1);
  CensoringParams<GlitchPresetConfig> params;
  params.preset_config = &preset;
  params.entries.emplace_back(Rect{40, 30, 70, 80}, std::vector<SimpleEntry>{detection(40, 30, 100, 80, kBreast)});
  canvas().draw_image(source_, 0, 0);
  DefaultRandom rng(1);
  const auto result = paint_glitch_with_rng(canvas(), source_, paint_, params, rng);
  read_back();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "While drawing chromatic aberration: Glitch preset leaves part of a region as it is");
  EXPECT_EQ(pixels_, source_pixels_);
}

// Bands moved over a picture of one colour, or panels in the picture's own
// colour, change nothing whatever the geometry: the paint reads the regions
// back and fails.
TEST_F(GlitchCoverage, APaintThatLeavesTheRegionLookingAsItWasFails) {
  const Px flat{200, 120, 40, 255};
  GlitchPresetConfig same_colour = panels_preset(2, 0);
  same_colour.multiple_panels_gradient = {{Color::argb(255, 201, 119, 40), 0}};  // within a step
  const struct {
    const char* name;
    GlitchPresetConfig preset;
  } cases[] = {{"bands", aberration(true, true, 1, 1)}, {"panels", same_colour}};
  for (const auto& c : cases) {
    set_source_uniform(flat);
    canvas().draw_image(source_, 0, 0);
    DefaultRandom rng(1);
    const auto result = paint(c.preset, {detection(40, 30, 100, 80, kBreast)}, rng);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().to_string(), "Glitch leaves more than a tenth of a region looking as it was") << c.name;
  }
  // The same over the varied picture paint.
  set_source(moving_pattern(w_, h_));
  for (const auto& c : {aberration(true, true, 1, 1), panels_preset(2, 0)}) {
    DefaultRandom rng(1);
    EXPECT_TRUE(paint_and_check(c, {detection(40, 30, 100, 80, kBreast)}, rng, "varied").ok());
  }
}

// Bands moved onto pixels like their own (a pattern that repeats along the
// move) leave a whole strip as it was, however small its share of the
// region: a patch of it that shows anything fails the paint. Here a block
// constant down its columns, under column bands that move up and down,
// keeps its inside as it was at about 3 % of the detection; as a flat block
// (which shows nothing) the paint succeeds.
TEST_F(GlitchCoverage, BandsThatLeaveAPatchWithDetailAsItWasFail) {
  make_surface(320, 240);
  const struct {
    const char* name;
    bool detail;
  } cases[] = {{"stripes", true}, {"flat", false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> picture = moving_pattern(w_, h_);
    for (int y = 100; y < 148; ++y) {
      for (int x = 100; x < 148; ++x) {
        std::uint8_t* q = &picture[(std::size_t(y) * w_ + x) * 4];
        q[0] = c.detail ? std::uint8_t(x * 37) : 90;
        q[1] = c.detail ? std::uint8_t(x * 53 + 7) : 160;
        q[2] = c.detail ? std::uint8_t(x * 71 + 101) : 30;
      }
    }
    set_source(picture);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      canvas().draw_image(source_, 0, 0);
      DefaultRandom rng(seed);
      const auto result = paint(aberration(false, true, 0.2f, 1), {detection(10, 10, 300, 220, kBreast)}, rng);
      const std::string name = std::string(c.name) + ", seed " + std::to_string(seed);
      if (c.detail) {
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error().to_string(), "Glitch leaves a patch of a region looking as it was") << name;
      } else {
        EXPECT_TRUE(result.ok()) << name << ": " << result.error().to_string();
      }
    }
  }
}

// The 8 x 8 blocks on the frame's grid, wholly inside `d` less a one-pixel
// rim, with detail in the source (a channel spanning more than 16 steps) and
// all but two of their pixels looking as they were: as "x,y" each.
std::vector<std::string> blocks_left_as_they_were(const Rect& d, const std::vector<std::uint8_t>& painted,
                                                  const std::vector<std::uint8_t>& source, int w, int h) {
  const auto at = [&](const std::vector<std::uint8_t>& p, int x, int y, int c) {
    return int(p[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4 + std::size_t(c)]);
  };
  std::vector<std::string> out;
  const int left = std::max(int(std::ceil(d.left)) + 1, 0), top = std::max(int(std::ceil(d.top)) + 1, 0);
  const int right = std::min(int(std::floor(d.right)) - 1, w), bottom = std::min(int(std::floor(d.bottom)) - 1, h);
  for (int by = (top + 7) / 8 * 8; by + 8 <= bottom; by += 8) {
    for (int bx = (left + 7) / 8 * 8; bx + 8 <= right; bx += 8) {
      int same = 0;
      int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
      for (int y = by; y < by + 8; ++y) {
        for (int x = bx; x < bx + 8; ++x) {
          bool looks = true;
          for (int c = 0; c < 3; ++c) {
            looks = looks && std::abs(at(painted, x, y, c) - at(source, x, y, c)) <= 1;
            lo[c] = std::min(lo[c], at(source, x, y, c));
            hi[c] = std::max(hi[c], at(source, x, y, c));
          }
          same += looks ? 1 : 0;
        }
      }
      const bool detail = hi[0] - lo[0] > 16 || hi[1] - lo[1] > 16 || hi[2] - lo[2] > 16;
      if (detail && same >= 62) out.push_back(std::to_string(bx) + "," + std::to_string(by));
    }
  }
  return out;
}

// A picture that repeats every two pixels along both moves (red alternates
// down the columns, green across the rows): a band moved by an even number
// of pixels lands on pixels like its own and changes nothing, so about a
// quarter of the blocks kept their look, in patches the share check let
// through. Bands over such a patch now move a pixel further and the region
// is drawn again: every paint succeeds and leaves no block with detail as it
// was.
TEST_F(GlitchCoverage, BandsMovedOntoPixelsLikeTheirOwnMoveFurther) {
  make_surface(240, 160);
  std::vector<std::uint8_t> picture(std::size_t(w_) * std::size_t(h_) * 4);
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      std::uint8_t* q = &picture[(std::size_t(y) * std::size_t(w_) + std::size_t(x)) * 4];
      q[0] = std::uint8_t(y % 2 == 0 ? 40 : 200);
      q[1] = std::uint8_t(x % 2 == 0 ? 60 : 220);
      q[2] = std::uint8_t(x * 3 + y * 5);
      q[3] = 255;
    }
  }
  set_source(picture);
  const struct {
    const char* name;
    bool rows, columns;
  } lists[] = {{"rows", true, false}, {"columns", false, true}, {"both", true, true}};
  const Rect d{20, 16, 220, 144};
  for (const auto& l : lists) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
      const std::string name = std::string(l.name) + ", seed " + std::to_string(seed);
      canvas().draw_image(source_, 0, 0);
      DefaultRandom rng(seed);
      const auto result =
          paint(aberration(l.rows, l.columns, 0.3f, 1), {detection(d.left, d.top, d.right, d.bottom, kBreast)}, rng);
      ASSERT_TRUE(result.ok()) << name << ": " << result.error().to_string();
      const std::vector<std::string> kept = blocks_left_as_they_were(d, pixels_, source_pixels_, w_, h_);
      EXPECT_TRUE(kept.empty()) << name << ": " << kept.size() << " blocks as they were, the first at "
                                << (kept.empty() ? "" : kept.front());
    }
  }
}

// A stripe eight pixels wide on the frame's grid that no move changes (the
// same down its columns, under column bands that move up and down) is
// under a tenth of the detection and half of any 16-pixel patch: the paint
// succeeded with it showing. Its 8 x 8 blocks now fail the paint, after the
// bands over them moved further to no avail; a flat stripe shows nothing
// and passes.
TEST_F(GlitchCoverage, AnEightPixelStripeLeftAsItWasFailsThePaint) {
  make_surface(320, 240);
  const struct {
    const char* name;
    bool detail;
  } cases[] = {{"stripe with detail", true}, {"flat stripe", false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> picture = moving_pattern(w_, h_);
    for (int y = 0; y < h_; ++y) {
      for (int x = 104; x < 112; ++x) {
        std::uint8_t* q = &picture[(std::size_t(y) * std::size_t(w_) + std::size_t(x)) * 4];
        q[0] = c.detail ? std::uint8_t(x * 37) : 90;
        q[1] = c.detail ? std::uint8_t(x * 53 + 7) : 160;
        q[2] = c.detail ? std::uint8_t(x * 71 + 101) : 30;
      }
    }
    set_source(picture);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      const std::string name = std::string(c.name) + ", seed " + std::to_string(seed);
      canvas().draw_image(source_, 0, 0);
      DefaultRandom rng(seed);
      const auto result = paint(aberration(false, true, 0.2f, 1), {detection(10, 10, 300, 220, kBreast)}, rng);
      if (c.detail) {
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error().to_string(), "Glitch leaves a patch of a region looking as it was") << name;
      } else {
        EXPECT_TRUE(result.ok()) << name << ": " << result.error().to_string();
      }
    }
  }
}

// A pixel looks as it was while every colour channel lies within one 8-bit
// step of the source's, whichever channel and way it moved.
TEST_F(GlitchCoverage, APixelLooksAsItWasWithinOneStepOfEachColourChannel) {
  const Px flat{200, 120, 40, 255};
  const struct {
    int dr, dg, db;
    bool passes;
  } cases[] = {{1, 0, 0, false},  {0, -1, 0, false}, {0, 0, 1, false},  {-1, 1, -1, false},
               {2, 0, 0, true},   {0, -2, 0, true},  {0, 0, 2, true},   {1, 1, -2, true}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.dr) + "," + std::to_string(c.dg) + "," + std::to_string(c.db);
    set_source_uniform(flat);
    canvas().draw_image(source_, 0, 0);
    GlitchPresetConfig preset = panels_preset(2, 0);
    preset.multiple_panels_gradient = {
        {Color::argb(255, std::uint8_t(flat[0] + c.dr), std::uint8_t(flat[1] + c.dg), std::uint8_t(flat[2] + c.db)), 0}};
    DefaultRandom rng(1);
    const auto result = paint(preset, {detection(40, 30, 100, 80, kBreast)}, rng);
    EXPECT_EQ(result.ok(), c.passes) << name;
  }
}

// Each detection is judged on its own pixels wherever it lies: one far from
// the others that the paint left as it was fails the paint, whatever its
// place in the list, and detections that all changed pass.
TEST_F(GlitchCoverage, EachDetectionIsJudgedOnItsOwnPixels) {
  // One colour left of x = 100 (moving bands there change nothing), the moving
  // pattern right of it.
  std::vector<std::uint8_t> picture = moving_pattern(w_, h_);
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < 100; ++x) {
      std::uint8_t* q = &picture[(std::size_t(y) * w_ + x) * 4];
      q[0] = 200, q[1] = 120, q[2] = 40, q[3] = 255;
    }
  }
  const SimpleEntry flat = detection(4, 4, 44, 40, kBreast);
  const SimpleEntry varied_top = detection(112, 4, 156, 40, kBreast);
  const SimpleEntry varied_bottom = detection(112, 76, 156, 116, kBreast);
  const struct {
    const char* name;
    std::vector<SimpleEntry> detections;
    bool passes;
  } cases[] = {
      {"varied only", {varied_top, varied_bottom}, true},
      {"flat first", {flat, varied_top, varied_bottom}, false},
      {"flat last", {varied_top, varied_bottom, flat}, false},
  };
  for (const auto& c : cases) {
    set_source(picture);
    canvas().draw_image(source_, 0, 0);
    DefaultRandom rng(3);
    const auto result = paint(aberration(true, true, 1, 1), c.detections, rng);
    EXPECT_EQ(result.ok(), c.passes) << c.name;
    if (!result.ok()) {
      EXPECT_EQ(result.error().to_string(), "Glitch leaves more than a tenth of a region looking as it was") << c.name;
    }
  }
}

TEST(GlitchPanelPlan, ThePanelsOfAPaintHaveABudget) {
  // Thirty regions, the most steps, every panel larger than the frame.
  GlitchPresetConfig p = panels_preset(std::numeric_limits<std::int32_t>::max(), 0.5f);
  p.multiple_panels_min_size = 1e9f;
  p.multiple_panels_max_size = 2e9f;
  std::vector<CensoringParamsEntry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(entry_of(detection(float(i * 5), 10, float(i * 5 + 4), 14, kBreast)));
  const gfx::Rect frame{0, 0, 160, 120};
  DefaultRandom rng(4);
  const auto plan = plan_glitch_panels(entries, p, frame, rng);
  ASSERT_TRUE(plan.ok());
  double covered = 0;
  for (const auto& panel : *plan) {
    gfx::Rect r = panel.rect;
    if (r.is_finite() && r.intersect(frame)) covered += double(r.width()) * r.height();
  }
  // The budget, and one region-sized panel more for each region after it is spent.
  EXPECT_LE(plan->size(), kMaxGlitchPanels + entries.size());
  EXPECT_LE(covered, kMaxGlitchPanelFrames * 160 * 120 + 30 * 16);
  // Once it is spent, the later regions are drawn as themselves alone.
  ASSERT_GE(plan->size(), 2u);
  EXPECT_EQ((*plan)[plan->size() - 2].rect, (gfx::Rect{140, 10, 144, 14}));
  EXPECT_EQ(plan->back().rect, (gfx::Rect{145, 10, 149, 14}));
}

TEST_F(GlitchCoverage, BandsPastThePaintsBudgetFailThePaint) {
  // Two regions as large as the frame: each list draws about a frame per region.
  std::vector<SimpleEntry> detections(2, detection(0, 0, 160, 120, kBreast));
  DefaultRandom rng(3);
  canvas().draw_image(source_, 0, 0);
  const auto result = paint(aberration(true, true, 1, 1), detections, rng);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "While drawing chromatic aberration: Glitch bands would draw more than a paint allows");
  EXPECT_EQ(pixels_, source_pixels_);  // nothing drawn: the display covers the regions
  // One such region stays within it, and so do thirty small ones (8 to 20
  // pixels grown by 1.75, the largest scale random presets use), the
  // smallest with bands under a pixel or two.
  detections.resize(1);
  EXPECT_TRUE(paint(aberration(true, true, 1, 1), detections, rng).ok());
  detections.clear();
  for (int i = 0; i < 30; ++i) {
    const float x = float(2 + (i % 6) * 26), y = float(2 + (i / 6) * 23), side = float(14 + (i * 7) % 22);
    detections.push_back(detection(x, y, x + side, y + side, kBreast));
  }
  const auto thirty = paint(aberration(true, true, 1, 1), detections, rng);
  EXPECT_TRUE(thirty.ok()) << thirty.error().to_string();
}

}  // namespace
}  // namespace quenvara::censoring

