// The splatter censor: how many splats, where and in which colours (splats
// recorded, injected generator), its limits, and the reverse form's holes.

#include <gtest/gtest.h>

#include <set>

#include "censoring_module/censoring/splatter.hpp"
#include "engine_fixtures.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

using testing::detection;
using testing::plain_params;
using testing::Px;
using testing::ScriptedRandom;
using testing::str;

std::uint32_t at(double u) { return static_cast<std::uint32_t>(u * 16777216.0) << 8; }

SplatterPresetConfig splatter_preset(std::int32_t amount, std::int32_t sub_amount, std::int32_t recursions) {
  SplatterPresetConfig p;
  p.scale = 1;
  p.color_mode = ColorMode::Auto;
  p.opacity = 1;
  p.centering = 0;
  p.size = 1;
  p.amount = amount;
  p.sub_size = 1;
  p.sub_amount = sub_amount;
  p.recursions = recursions;
  return p;
}

struct Recorder {
  std::vector<Splat> splats;
  SplatDraw draw() {
    return [this](const Splat& s) { splats.push_back(s); };
  }
  int at_level(int level) const {
    int n = 0;
    for (const auto& s : splats) n += s.level == level;
    return n;
  }
};

SplatterPixels opaque_pixels(int w, int h, Px c) {
  SplatterPixels p;
  p.width = w;
  p.height = h;
  p.bytes.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < p.bytes.size(); i += 4) {
    for (int k = 0; k < 4; ++k) p.bytes[i + k] = std::uint8_t(c[k]);
  }
  return p;
}

TEST(Splatter, AmountSetsTheNumberOfMainSplats) {
  Recorder rec;
  const SplatterPixels pixels = opaque_pixels(4, 4, {1, 2, 3, 255});
  DefaultRandom rng(7);
  const auto preset = splatter_preset(5, 0, 2);  // no sub-splats around them
  SplatterRun run{preset, pixels, {}, rng, rec.draw()};
  ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 100, 100}).ok());
  EXPECT_EQ(rec.splats.size(), 50u);  // ceil(5 * 100 / 10)
  for (const auto& s : rec.splats) {
    EXPECT_TRUE(s.x >= 0 && s.x < 100 && s.y >= 0 && s.y < 100);
    EXPECT_TRUE(s.radius >= 1 && s.radius <= 25);  // floor(U * (200 / 8 - 1)) + 1
  }
}

TEST(Splatter, SubAmountOrRecursionsZeroDrawsMainSplatsOnly) {
  for (auto [sub, rec_levels] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{-2, 3}, std::pair{3, -1}}) {
    Recorder rec;
    const SplatterPixels pixels = opaque_pixels(4, 4, {1, 2, 3, 255});
    DefaultRandom rng(11);
    const auto preset = splatter_preset(2, sub, rec_levels);
    SplatterRun run{preset, pixels, {}, rng, rec.draw()};
    ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 100, 100}).ok());
    EXPECT_EQ(rec.splats.size(), 20u) << sub << " " << rec_levels;
    EXPECT_EQ(rec.at_level(0), 20);
  }
  // With both on, sub-splats appear on each level.
  Recorder rec;
  const SplatterPixels pixels = opaque_pixels(400, 400, {1, 2, 3, 255});
  DefaultRandom rng(11);
  auto preset = splatter_preset(2, 3, 2);
  preset.size = 2;
  preset.sub_size = 2;
  SplatterRun run{preset, pixels, {}, rng, rec.draw()};
  ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 400, 400}).ok());
  EXPECT_GT(rec.at_level(1), 0);
  EXPECT_GT(rec.at_level(2), 0);
  EXPECT_EQ(rec.at_level(3), 0);
}

TEST(Splatter, CenteringAveragesSamplesPerAxis) {
  const SplatterPixels pixels = opaque_pixels(4, 4, {1, 2, 3, 255});
  const struct {
    std::int32_t centering;
    std::vector<std::uint32_t> draws;
    float x, y;
  } cases[] = {
      // y first, then x; the rectangle starts at (0.5, 10.5) and is 100 x 100.
      {0, {at(0.25), at(0.5), at(0)}, 50.5f, 35.5f},      // one sample, unchanged
      {1, {at(0.25), at(0.5), at(0)}, 50.0f, 35.0f},      // one sample, floored
      {-4, {at(0.25), at(0.5), at(0)}, 50.5f, 35.5f},
      // three samples: y 10.5 + {25, 75, 0}, x 0.5 + {50, 10, 99}: sums / 3 floored
      {3, {at(0.25), at(0.5), at(0.75), at(0.1), at(0.0), at(0.995), at(0)}, 53.0f, 43.0f},
  };
  for (const auto& c : cases) {
    Recorder rec;
    ScriptedRandom rng(c.draws);
    auto preset = splatter_preset(1, 0, 0);
    preset.centering = c.centering;
    SplatterRun run{preset, pixels, {}, rng, rec.draw()};
    ASSERT_TRUE(splat_rect(run, true, Rect{0.5f, 10.5f, 100.5f, 110.5f}).ok());
    ASSERT_EQ(rec.splats.size(), 10u);  // ceil(1 * 100 / 10)
    EXPECT_EQ(rec.splats[0].x, c.x) << c.centering;
    EXPECT_EQ(rec.splats[0].y, c.y) << c.centering;
  }
}

TEST(Splatter, CustomColoursAreSharedPerRectangleAndPerGroup) {
  const SplatterPixels pixels = opaque_pixels(4, 4, {1, 2, 3, 255});
  auto preset = splatter_preset(1, 4, 1);
  preset.color_mode = ColorMode::Custom;
  preset.size = 2;
  preset.sub_size = 2;
  for (std::uint8_t i = 0; i < 16; ++i) preset.color_pool.push_back({Color::argb(255, i, 0, 0), 1});
  Recorder rec;
  DefaultRandom rng(3);
  SplatterRun run{preset, pixels, {}, rng, rec.draw()};
  for (const auto& e : preset.color_pool) run.pool_weights.push_back(e.weight);
  ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 200, 200}).ok());
  std::set<std::uint32_t> main_colours;
  std::set<std::uint32_t> group_colours;
  std::uint32_t group = 0;
  int groups = 0;
  for (std::size_t i = 0; i < rec.splats.size(); ++i) {
    const Splat& s = rec.splats[i];
    if (s.level == 0) {
      main_colours.insert(s.color.inner);
      continue;
    }
    // A sub-splat right after a main splat starts a group.
    if (rec.splats[i - 1].level == 0) {
      group = s.color.inner;
      group_colours.insert(group);
      ++groups;
    }
    EXPECT_EQ(s.color.inner, group) << i;
  }
  EXPECT_EQ(main_colours.size(), 1u);
  ASSERT_GT(groups, 5);
  EXPECT_GT(group_colours.size(), 1u);  // each group picks its own
}

TEST(Splatter, AutoColoursComeFromThePixelWithItsAlphaScaled) {
  SplatterPixels pixels = opaque_pixels(3, 2, {10, 20, 30, 255});
  pixels.bytes[(1 * 3 + 2) * 4] = 99;  // (2, 1) differs
  EXPECT_EQ(splatter_pixel_color(pixels, 1, 1, 0.5f), Color::argb(127, 10, 20, 30));
  EXPECT_EQ(splatter_pixel_color(pixels, 50, 7, 1), Color::argb(255, 99, 20, 30));  // cut into the picture
  EXPECT_EQ(splatter_pixel_color(pixels, -5, std::numeric_limits<float>::quiet_NaN(), 1),
            Color::argb(255, 10, 20, 30));
  EXPECT_EQ(splatter_pixel_color(pixels, 0, 0, 4), Color::argb(255, 10, 20, 30));
  EXPECT_EQ(splatter_pixel_color(pixels, 0, 0, -1).alpha(), 0);
  EXPECT_EQ(splatter_pixel_color(pixels, 0, 0, std::numeric_limits<float>::quiet_NaN()).alpha(), 0);
  EXPECT_EQ(splatter_pixel_color(SplatterPixels{}, 0, 0, 1), Color::argb(0, 0, 0, 0));
}

TEST(Splatter, SizesThatAreNoPositiveNumberCountAsOneAndRadiiAreCutToTheFrame) {
  const SplatterPixels pixels = opaque_pixels(40, 30, {1, 2, 3, 255});
  for (float size : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), 1e9f,
                     std::numeric_limits<float>::infinity()}) {
    Recorder rec;
    DefaultRandom rng(4);
    auto preset = splatter_preset(1, 0, 0);
    preset.size = size;
    SplatterRun run{preset, pixels, {}, rng, rec.draw()};
    ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 20, 20}).ok());
    ASSERT_EQ(rec.splats.size(), 2u);
    for (const auto& s : rec.splats) {
      EXPECT_GE(s.radius, 1) << size;
      // Size 1 over 20 x 20: radii up to 40 / 8 = 5; huge sizes stop at (40 + 30) / 4.
      EXPECT_LE(s.radius, size == 1e9f ? 17.5f : 5) << size;
    }
  }
}

TEST(Splatter, CustomModeNeedsAPoolWithAPositiveWeight) {
  auto preset = splatter_preset(1, 0, 0);
  preset.color_mode = ColorMode::Custom;
  EXPECT_EQ(check_splatter_pool(preset).error().to_string(),
            "Custom splatter colours need a colour pool with a positive weight");
  preset.color_pool = {{Color::argb(255, 1, 2, 3), 0}, {Color::argb(255, 1, 2, 3), -1}};
  EXPECT_FALSE(check_splatter_pool(preset).ok());
  preset.color_pool.push_back({Color::argb(255, 1, 2, 3), 0.5f});
  EXPECT_TRUE(check_splatter_pool(preset).ok());
  preset.color_pool.clear();
  preset.color_mode = ColorMode::Auto;
  EXPECT_TRUE(check_splatter_pool(preset).ok());
}

TEST(Splatter, APaintStopsAtItsCircleBudget) {
  const SplatterPixels pixels = opaque_pixels(4, 4, {1, 2, 3, 255});
  const std::string message = "Splatter needs more than 10000 circles in one paint";
  const struct {
    const char* name;
    SplatterPresetConfig preset;
  } cases[] = {
      {"main splats", splatter_preset(std::numeric_limits<std::int32_t>::max(), 0, 0)},
      // Every sub-splat too small to draw still counts: the loop cannot run unbounded.
      {"skipped sub-splats", [] {
         auto p = splatter_preset(1, std::numeric_limits<std::int32_t>::max(), 1);
         p.sub_size = 0;
         return p;
       }()},
      {"deep levels", [] {
         // Sub-splats that grow from level to level; the levels are capped too.
         auto p = splatter_preset(1, 2, std::numeric_limits<std::int32_t>::max());
         p.size = 8;
         p.sub_size = 2;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    Recorder rec;
    DefaultRandom rng(5);
    SplatterRun run{c.preset, pixels, {}, rng, rec.draw()};
    auto result = splat_rect(run, true, Rect{0, 0, 100, 100});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().to_string(), message) << c.name;
    EXPECT_LE(rec.splats.size(), std::size_t(kMaxSplatsPerPaint)) << c.name;
  }
}

class SplatterPaint : public testing::PlainEffectTest {};

TEST_F(SplatterPaint, ForwardCoversTheRegionWithPoolColouredSplats) {
  make_surface(120, 120);
  auto preset = splatter_preset(20, 0, 0);
  preset.color_mode = ColorMode::Custom;
  preset.color_pool = {{Color::argb(255, 255, 0, 0), 1}};
  DefaultRandom rng(9);
  const auto params = plain_params(preset, {detection(20, 20, 80, 80)});
  ASSERT_TRUE(paint_splatter_with_rng(state_, canvas(), source_, paint_, params, rng).ok());
  read_back();
  EXPECT_GT(count(20, 20, 80, 80, {255, 0, 0, 255}, 0), 60 * 60 / 2);
  EXPECT_TRUE(testing::near(px(5, 115), src(5, 115), 0));
}

TEST_F(SplatterPaint, ARegionWithoutAVisibleSplatFailsThePaint) {
  auto none = splatter_preset(0, 0, 0);
  auto see_through = splatter_preset(5, 0, 0);
  see_through.opacity = std::numeric_limits<float>::quiet_NaN();
  auto transparent_pool = splatter_preset(5, 0, 0);
  transparent_pool.color_mode = ColorMode::Custom;
  transparent_pool.color_pool = {{Color::argb(0, 255, 0, 0), 1}};
  const struct {
    const char* name;
    SplatterPresetConfig preset;
  } cases[] = {{"amount 0", none}, {"opacity not a number", see_through}, {"transparent pool", transparent_pool}};
  for (const auto& c : cases) {
    DefaultRandom rng(9);
    const auto params = plain_params(c.preset, {detection(20, 20, 60, 60)});
    auto result = paint_splatter_with_rng(state_, canvas(), source_, paint_, params, rng);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().to_string(), "Splatter draws nothing over a region") << c.name;
    result = paint_splatter_reverse_with_rng(canvas(), source_, paint_, params, rng);
    ASSERT_FALSE(result.ok()) << c.name;
  }
}

TEST_F(SplatterPaint, ForwardWithAnEmptyCustomPoolFailsBeforeDrawing) {
  auto preset = splatter_preset(5, 0, 0);
  preset.color_mode = ColorMode::Custom;
  DefaultRandom rng(9);
  const auto params = plain_params(preset, {detection(20, 20, 60, 60)});
  auto result = paint_splatter_with_rng(state_, canvas(), source_, paint_, params, rng);
  ASSERT_FALSE(result.ok());
  read_back();
  EXPECT_EQ(count(0, 0, w_, h_, {200, 120, 40, 255}, 0), w_ * h_);
}

TEST_F(SplatterPaint, ReverseShowsTheSourceInSplatShapedHoles) {
  make_surface(160, 120);
  set_source_pattern();
  auto preset = splatter_preset(3, 0, 0);
  preset.color_mode = ColorMode::Custom;
  preset.color_pool = {{Color::argb(255, 0, 0, 255), 1}};
  const auto params = plain_params(preset, {detection(40, 30, 120, 90)});
  canvas().clear(0xFF00FF00);
  DefaultRandom rng(21);
  ASSERT_TRUE(paint_splatter_reverse_with_rng(canvas(), source_, paint_, params, rng).ok());
  read_back();

  // Replay the same draws: the frame's splats, then the cut-outs.
  const SplatterPixels none = opaque_pixels(160, 120, {0, 0, 0, 255});
  DefaultRandom replay(21);
  Recorder frame_splats, cuts;
  SplatterRun run{preset, none, {1}, replay, frame_splats.draw()};
  ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 160, 120}).ok());
  run.draw = cuts.draw();
  ASSERT_TRUE(splatter_cut_entries(run, params).ok());
  ASSERT_FALSE(cuts.splats.empty());

  int holes = 0;
  for (const Splat& s : cuts.splats) {
    if (s.radius < 3 || s.x < 1 || s.y < 1 || s.x > 158 || s.y > 118) continue;
    const int x = int(s.x), y = int(s.y);
    EXPECT_TRUE(testing::near(px(x, y), src(x, y), 0)) << x << "," << y << " " << str(px(x, y));
    ++holes;
  }
  EXPECT_GT(holes, 0);
  int splats = 0;
  for (const Splat& s : frame_splats.splats) {
    const bool near_cut = std::any_of(cuts.splats.begin(), cuts.splats.end(), [&](const Splat& c) {
      return std::hypot(c.x - s.x, c.y - s.y) < c.radius + 2;
    });
    if (near_cut || s.radius < 3 || s.x < 1 || s.y < 1 || s.x > 158 || s.y > 118) continue;
    EXPECT_TRUE(testing::near(px(int(s.x), int(s.y)), {0, 0, 255, 255}, 0)) << str(px(int(s.x), int(s.y)));
    ++splats;
  }
  EXPECT_GT(splats, 0);
  // Nothing of the green painted before shows: the frame is splats or source.
  EXPECT_EQ(count(0, 0, w_, h_, {0, 255, 0, 255}, 0), 0);
}

}  // namespace
}  // namespace quenvara::censoring
