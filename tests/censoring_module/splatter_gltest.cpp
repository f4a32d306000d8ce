// The splatter censor: how many splats, where and in which colours (splats
// recorded, injected generator), its caps and budgets, and on a GPU surface
// what a paint that succeeds leaves showing: at most a tenth of each
// detection forward, of the frame outside the spared boxes in reverse.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/splatter.hpp"
#include "censoring_module/random_preset.hpp"
#include "gfx/instanced.hpp"
#include "engine_fixtures.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

using testing::detection;
using testing::plain_params;
using testing::Px;
using testing::ScriptedRandom;
using testing::str;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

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

SplatterPresetConfig custom(SplatterPresetConfig p, Color color) {
  p.color_mode = ColorMode::Custom;
  p.color_pool = {{color, 1}};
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

std::vector<CensoringParamsEntry> entries_over(const std::vector<Rect>& detections, float scale = 1) {
  std::vector<CensoringParamsEntry> entries;
  for (const Rect& r : detections) {
    entries.emplace_back(scale_rect_about_center(r, scale), std::vector<SimpleEntry>{detection(r.left, r.top, r.right, r.bottom)});
  }
  return entries;
}

TEST(Splatter, AmountSetsTheNumberOfMainSplats) {
  Recorder rec;
  const SplatterPixels pixels = opaque_pixels(100, 100, {1, 2, 3, 255});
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

TEST(Splatter, NoRingsWithoutSubAmountRecursionsOrAPositiveSubSize) {
  const struct {
    std::int32_t sub, levels;
    float sub_size;
  } none[] = {{0, 3, 1}, {3, 0, 1}, {-2, 3, 1}, {3, -1, 1}, {3, 3, 0}, {3, 3, -2}, {3, 3, kNaN}};
  for (const auto& c : none) {
    Recorder rec;
    const SplatterPixels pixels = opaque_pixels(100, 100, {1, 2, 3, 255});
    DefaultRandom rng(11);
    auto preset = splatter_preset(2, c.sub, c.levels);
    preset.sub_size = c.sub_size;
    SplatterRun run{preset, pixels, {}, rng, rec.draw()};
    ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 100, 100}).ok());
    EXPECT_EQ(rec.splats.size(), 20u) << c.sub << " " << c.levels << " " << c.sub_size;
    EXPECT_EQ(rec.at_level(0), 20);
  }
  // With all three, sub-splats appear on each level.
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
  const SplatterPixels pixels = opaque_pixels(120, 120, {1, 2, 3, 255});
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
  const SplatterPixels pixels = opaque_pixels(200, 200, {1, 2, 3, 255});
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

TEST(Splatter, PoolWeightsOfZeroOrLessPickTheFirstColourAndOnlyAnEmptyPoolFails) {
  const Color first = Color::argb(255, 250, 10, 10);
  const Color second = Color::argb(255, 10, 250, 10);
  const SplatterPixels pixels = opaque_pixels(100, 100, {1, 2, 3, 255});
  for (const auto& weights : std::vector<std::pair<float, float>>{{0, 0}, {-1, -2}, {0, -5}, {kNaN, 1}, {-kInf, 0}}) {
    auto preset = splatter_preset(3, 3, 2);
    preset.color_mode = ColorMode::Custom;
    preset.color_pool = {{first, weights.first}, {second, weights.second}};
    ASSERT_TRUE(check_splatter_pool(preset).ok());
    DefaultRandom rng(3);
    auto plan = plan_splatter(preset, pixels, entries_over({Rect{20, 20, 80, 80}}), rng);
    ASSERT_TRUE(plan.ok()) << weights.first << ", " << weights.second;
    ASSERT_FALSE(plan->splats.empty());
    for (const Splat& s : plan->splats) EXPECT_EQ(s.color, first) << weights.first << ", " << weights.second;
  }
  auto empty = splatter_preset(1, 0, 0);
  empty.color_mode = ColorMode::Custom;
  EXPECT_EQ(check_splatter_pool(empty).error().to_string(),
            "Custom splatter colours need a colour pool with at least one entry");
  empty.color_mode = ColorMode::Auto;
  EXPECT_TRUE(check_splatter_pool(empty).ok());
}

TEST(Splatter, AutoColoursComeFromThePixelWithItsAlphaScaled) {
  SplatterPixels pixels = opaque_pixels(3, 2, {10, 20, 30, 255});
  pixels.bytes[(1 * 3 + 2) * 4] = 99;  // (2, 1) differs
  EXPECT_EQ(splatter_pixel_color(pixels, 1, 1, 0.5f), Color::argb(127, 10, 20, 30));
  EXPECT_EQ(splatter_pixel_color(pixels, 50, 7, 1), Color::argb(255, 99, 20, 30));  // cut into the picture
  EXPECT_EQ(splatter_pixel_color(pixels, -5, kNaN, 1), Color::argb(255, 10, 20, 30));
  EXPECT_EQ(splatter_pixel_color(pixels, 0, 0, 4), Color::argb(255, 10, 20, 30));
  EXPECT_EQ(splatter_pixel_color(pixels, 0, 0, -1).alpha(), 0);
  EXPECT_EQ(splatter_pixel_color(pixels, 0, 0, kNaN).alpha(), 0);
  EXPECT_EQ(splatter_pixel_color(SplatterPixels{}, 0, 0, 1), Color::argb(0, 0, 0, 0));
}

TEST(Splatter, EverySplatDrawnCarriesTheColourOfThePixelItSamples) {
  // Each pixel of its own colour and alpha; main splats with their rings
  // (splat_rect) and rings alone (splat_around), the rings reaching past
  // the picture's edges.
  SplatterPixels pixels = opaque_pixels(120, 90, {0, 0, 0, 255});
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 120; ++x) {
      std::uint8_t* p = &pixels.bytes[(std::size_t(y) * 120 + std::size_t(x)) * 4];
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x ^ y), p[3] = std::uint8_t(128 + (x + y) % 128);
    }
  }
  auto preset = splatter_preset(4, 3, 3);
  preset.opacity = 0.75f;
  Recorder rec;
  DefaultRandom rng(21);
  SplatterRun run{preset, pixels, {}, rng, rec.draw()};
  ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 120, 90}).ok());
  const std::size_t from_rect = rec.splats.size();
  ASSERT_TRUE(splat_around(run, true, 100, 15, 30, nullptr, 2).ok());
  ASSERT_GT(from_rect, 40u);
  ASSERT_GT(rec.splats.size(), from_rect);
  for (std::size_t i = 0; i < rec.splats.size(); ++i) {
    const Splat& s = rec.splats[i];
    ASSERT_TRUE(s.sampled_x >= 0 && s.sampled_x < 120 && s.sampled_y >= 0 && s.sampled_y < 90) << i;
    EXPECT_EQ(s.color, splatter_pixel_color(pixels, float(s.sampled_x), float(s.sampled_y), 0.75f)) << i;
    if (s.level == 0) {
      EXPECT_EQ(s.sampled_x, int(s.x)) << i;  // a main splat samples the pixel at its centre
      EXPECT_EQ(s.sampled_y, int(s.y)) << i;
    }
  }
}

TEST(Splatter, SizesOfZeroOrLessGiveSplatsWithoutRadiusAndHugeOnesStopAtTheFrame) {
  // One main splat over 10 x 10 (draws y, x, then U for the radius
  // floor(U * (20 * size / 8 - 1)) + 1); the frame is 40 x 30.
  const SplatterPixels pixels = opaque_pixels(40, 30, {1, 2, 3, 255});
  const struct {
    float size;
    double u;
    float radius;  // 0: no splat to draw
  } cases[] = {
      {0, 0.5, 0},       {0, 0, 1},  // the one draw that gives floor(0) + 1
      {-5, 0.9, 0},      {-5, 0, 1},    {kNaN, 0.5, 0}, {1e-30f, 0.5, 0},
      {4, 0.5, 5},       {1e9f, 0.5, 70},  // at most the frame's width plus height
      {kInf, 0.5, 70},
  };
  for (const auto& c : cases) {
    Recorder rec;
    ScriptedRandom rng({at(0.5), at(0.5), at(c.u)});
    auto preset = splatter_preset(1, 3, 2);
    preset.size = c.size;
    SplatterRun run{preset, pixels, {}, rng, rec.draw()};
    ASSERT_TRUE(splat_rect(run, true, Rect{0, 0, 10, 10}).ok());
    if (c.radius == 0) {
      EXPECT_TRUE(rec.splats.empty()) << c.size << " " << c.u;  // no rings around it either
    } else {
      ASSERT_FALSE(rec.splats.empty()) << c.size << " " << c.u;
      EXPECT_EQ(rec.splats[0].radius, c.radius) << c.size << " " << c.u;
    }
  }
}

// A generator that stops a runaway plan: past `limit` draws it throws.
class BoundedRandom final : public RandomSource {
 public:
  BoundedRandom(std::uint32_t seed, std::uint64_t limit) : inner_(seed), limit_(limit) {}
  std::uint32_t next_u32() override {
    if (++draws > limit_) throw std::runtime_error("the plan took more random draws than its budgets allow");
    return inner_.next_u32();
  }
  std::uint64_t draws = 0;

 private:
  DefaultRandom inner_;
  std::uint64_t limit_;
};

TEST(Splatter, ExtremeCountsAndSizesStayWithinThePlansBudgets) {
  // Every splat tried costs a few draws (a main splat two per position
  // sample, a radius and a colour; a filler up to 66 to find its pixel), so
  // the tries budget bounds the draws; without the caps these run for
  // minutes.
  constexpr std::uint64_t kDrawBound = 70ull * kMaxSplatTries;
  const SplatterPixels pixels = opaque_pixels(1920, 1080, {90, 120, 200, 255});
  const auto extreme = [](float size, float sub_size, std::int32_t centering) {
    auto p = splatter_preset(kMaxInt, kMaxInt, kMaxInt);
    p.size = size;
    p.sub_size = sub_size;
    p.centering = centering;
    return p;
  };
  const struct {
    const char* name;
    SplatterPresetConfig preset;
  } cases[] = {
      {"every count at its largest", extreme(1, 1, kMaxInt)},
      {"huge sizes", extreme(1e9f, 1e9f, 0)},
      {"tiny sizes", extreme(1e-30f, 1, kMaxInt)},
      {"sizes without radius", extreme(-1, -1, 0)},
      {"skipped sub-splats", extreme(1, 0.01f, 0)},
      {"growing rings", [] {
         auto p = splatter_preset(1, 2, kMaxInt);
         p.size = 8;
         p.sub_size = 2;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    for (const bool reverse : {false, true}) {
      BoundedRandom rng(5, kDrawBound);
      const auto entries = entries_over({Rect{800, 400, 1000, 600}});
      Result<SplatterPlan> plan = Error("not run");
      ASSERT_NO_THROW(plan = reverse ? plan_splatter_reverse(c.preset, pixels, entries, rng)
                                     : plan_splatter(c.preset, pixels, entries, rng))
          << c.name << (reverse ? " reverse" : "");
      // Either way the plan stopped; one that succeeds kept to every budget.
      if (plan.ok()) {
        EXPECT_LE(plan->tries, kMaxSplatTries) << c.name;
        EXPECT_LE(plan->draws, kMaxSplatDraws) << c.name;
      } else {
        EXPECT_NE(plan.error().to_string().find("Splatter"), std::string::npos) << plan.error().to_string();
      }
    }
  }
}

TEST(Splatter, GeneratedPresetsStayWithinTheBudgetsAt4K) {
  // Only what is drawn counts against the budgets: sub-splats too small to
  // draw, and splats hidden under later ones, cost nothing there.
  SplatterPixels pixels = opaque_pixels(3840, 2160, {0, 0, 0, 255});
  for (std::size_t i = 0; i < pixels.bytes.size(); i += 4) {
    pixels.bytes[i] = std::uint8_t(i * 7);
    pixels.bytes[i + 1] = std::uint8_t(i / 4096);
  }
  const std::vector<Rect> detections = {Rect{1560, 600, 1800, 840}, Rect{2000, 620, 2240, 860},
                                        Rect{1760, 1120, 2080, 1400}};
  DefaultRandom gen(2024);
  for (int i = 0; i < 30; ++i) {
    const SplatterPresetConfig preset = generate_splatter_preset(gen);
    const auto entries = entries_over(detections, usable_scale(preset.scale));
    for (const bool reverse : {false, true}) {
      DefaultRandom rng{std::uint32_t(i)};
      auto plan = reverse ? plan_splatter_reverse(preset, pixels, entries, rng) : plan_splatter(preset, pixels, entries, rng);
      EXPECT_TRUE(plan.ok()) << "preset " << i << (reverse ? " reverse: " : " forward: ")
                             << (plan.ok() ? "" : plan.error().to_string());
    }
  }
}

TEST(Splatter, FillersCoverOnlyWhatTheEffectsOwnSplatsLeaveBare) {
  const SplatterPixels pixels = opaque_pixels(300, 200, {90, 120, 200, 255});
  // Dense splats over a small detection: nothing left to fill.
  {
    auto preset = custom(splatter_preset(40, 0, 0), Color::argb(255, 200, 0, 0));
    DefaultRandom rng(1);
    auto plan = plan_splatter(preset, pixels, entries_over({Rect{100, 60, 140, 100}}), rng);
    ASSERT_TRUE(plan.ok());
    for (const Splat& s : plan->splats) EXPECT_FALSE(s.filler);
  }
  // The entry is four times the detection and holds one splat in ten: the
  // fillers lie on the detection, and the detection ends up covered.
  {
    auto preset = custom(splatter_preset(1, 0, 0), Color::argb(255, 200, 0, 0));
    preset.size = 0.5f;
    const Rect det{132, 85, 168, 115};
    DefaultRandom rng(3);
    auto plan = plan_splatter(preset, pixels, entries_over({det}, 4), rng);
    ASSERT_TRUE(plan.ok());
    SplatCoverage coverage(300, 200);
    coverage.set_target(detection_pixels(det));
    int fillers = 0;
    for (const Splat& s : plan->splats) {
      coverage.cover(s.x, s.y, s.radius);
      if (!s.filler) continue;
      ++fillers;
      EXPECT_TRUE(s.x >= det.left && s.x <= det.right && s.y >= det.top && s.y <= det.bottom) << s.x << "," << s.y;
    }
    EXPECT_GT(fillers, 0);
    EXPECT_LE(coverage.uncovered(), std::int64_t(double(coverage.target_pixels()) * kSplatBareShare));
  }
}

// What a pixel shows after the plan's splats, reckoned pixel by pixel:
// whether the last splat hiding it (at least half opaque, its centre
// inside) took its colour from another pixel.
bool hidden_after(const std::vector<Splat>& splats, int x, int y) {
  for (auto s = splats.rbegin(); s != splats.rend(); ++s) {
    const double dx = x + 0.5 - s->x, dy = y + 0.5 - s->y;
    if (s->color.alpha() < kSplatHidingAlpha || dx * dx + dy * dy >= double(s->radius) * s->radius) continue;
    return !(s->sampled_x == x && s->sampled_y == y);
  }
  return false;
}

TEST(Splatter, PlansLeaveAtMostATwentiethBareByAPixelByPixelReckoning) {
  // Picture colours: each splat shows the pixel it took its colour from as
  // it was, so many small splats over small detections leave many such
  // pixels; fillers must not add more of them than they cover.
  SplatterPixels pixels = opaque_pixels(240, 160, {0, 0, 0, 255});
  std::vector<Rect> small;
  for (int i = 0; i < 12; ++i) {
    const float x = 10 + float(i % 4) * 58 + float(i * 7 % 9), y = 12 + float(i / 4) * 50 + float(i * 5 % 7);
    small.push_back(Rect{x, y, x + 8 + float(i * 7 % 13), y + 8 + float(i * 11 % 13)});
  }
  DefaultRandom gen(5);
  for (int k = 0; k < 6; ++k) {
    SplatterPresetConfig preset = generate_splatter_preset(gen);
    preset.color_mode = ColorMode::Auto;
    preset.opacity = 1;
    const auto entries = entries_over(small, usable_scale(preset.scale));
    for (const bool reverse : {false, true}) {
      DefaultRandom rng{std::uint32_t(k)};
      auto plan = reverse ? plan_splatter_reverse(preset, pixels, entries, rng) : plan_splatter(preset, pixels, entries, rng);
      ASSERT_TRUE(plan.ok()) << k << " " << plan.error().to_string();
      if (!reverse) {
        for (const Rect& d : small) {
          const PixelBox box = detection_pixels(d);
          int bare = 0;
          for (int y = box.top; y < box.bottom; ++y)
            for (int x = box.left; x < box.right; ++x) bare += hidden_after(plan->splats, x, y) ? 0 : 1;
          EXPECT_LE(bare, int(std::floor(double(box.area()) * kSplatBareShare))) << "preset " << k << " at " << d.left;
        }
      } else {
        int bare = 0, all = 0;
        for (int y = 0; y < pixels.height; ++y) {
          for (int x = 0; x < pixels.width; ++x) {
            const bool spared = std::any_of(entries.begin(), entries.end(), [&](const CensoringParamsEntry& e) {
              return x + 1 > e.rect.left && x < e.rect.right && y + 1 > e.rect.top && y < e.rect.bottom;
            });
            if (spared) continue;
            ++all;
            bare += hidden_after(plan->splats, x, y) ? 0 : 1;
          }
        }
        EXPECT_LE(bare, int(std::floor(double(all) * kSplatBareShare))) << "preset " << k << " reverse";
      }
    }
  }
}

// What a plan leaves bare (the pixel-by-pixel reckoning above) never gathers
// into a patch: a twentieth of a full-screen reverse is a hundred thousand
// pixels, room for whole pieces of the picture between the splats.
TEST(Splatter, PlansLeaveNoPatchOfThePictureBare) {
  constexpr int w = 480, h = 272, cell = 8;
  const SplatterPixels pixels = opaque_pixels(w, h, {90, 40, 200, 255});
  const std::vector<std::vector<Rect>> layouts = {
      {Rect{198, 33, 249, 83}},                                                     // one face
      {Rect{220, 120, 240, 140}, Rect{244, 126, 262, 146}, Rect{228, 148, 248, 166}},  // three together
  };
  // Few, middling splats pulled to the middle with deep rings, as a front end
  // may send, then the generator's.
  SplatterPresetConfig pulled = custom(splatter_preset(5, 2, 4), Color::argb(255, 138, 216, 224));
  pulled.centering = 11;
  pulled.size = 0.68f;
  pulled.sub_size = 1.64f;
  std::vector<SplatterPresetConfig> presets = {pulled};
  DefaultRandom gen(17);
  for (int i = 0; i < 6; ++i) presets.push_back(generate_splatter_preset(gen));
  int plans = 0;
  for (std::size_t k = 0; k < presets.size(); ++k) {
    for (const std::vector<Rect>& layout : layouts) {
      const auto entries = entries_over(layout, usable_scale(presets[k].scale));
      for (const bool reverse : {false, true}) {
        for (std::uint32_t seed = 0; seed < 3; ++seed) {
          DefaultRandom rng{seed};
          auto plan = reverse ? plan_splatter_reverse(presets[k], pixels, entries, rng)
                              : plan_splatter(presets[k], pixels, entries, rng);
          if (!plan.ok()) continue;
          ++plans;
          std::vector<int> bare(std::size_t(w / cell) * (h / cell), 0);
          for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
              bool target;
              if (reverse) {
                target = std::none_of(entries.begin(), entries.end(), [&](const CensoringParamsEntry& e) {
                  return x + 1 > e.rect.left && x < e.rect.right && y + 1 > e.rect.top && y < e.rect.bottom;
                });
              } else {
                target = std::any_of(layout.begin(), layout.end(), [&](const Rect& d) {
                  const PixelBox box = detection_pixels(d);
                  return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
                });
              }
              if (target && !hidden_after(plan->splats, x, y)) ++bare[std::size_t(y / cell) * (w / cell) + x / cell];
            }
          }
          const auto most = std::max_element(bare.begin(), bare.end());
          const auto at = std::size_t(most - bare.begin());
          EXPECT_LE(*most, kSplatMostBarePerCell)
              << "preset " << k << (reverse ? " reverse" : " forward") << " seed " << seed << ": the cell at ("
              << at % (w / cell) * cell << ", " << at / (w / cell) * cell << ")";
        }
      }
    }
  }
  EXPECT_GT(plans, 60);
}

// The largest difference of one channel between two frames of one size.
int worst_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

class SplatterPaint : public testing::PlainEffectTest {
 protected:
  // Share of the box's pixels (cut to the frame) still showing the source.
  double unchanged_share(int l, int t, int r, int b) const {
    int same = 0, all = 0;
    for (int y = std::max(t, 0); y < std::min(b, h_); ++y) {
      for (int x = std::max(l, 0); x < std::min(r, w_); ++x) {
        ++all;
        same += px(x, y) == src(x, y) ? 1 : 0;
      }
    }
    return all == 0 ? 0 : double(same) / all;
  }
  // Share of the frame outside the boxes still showing the source.
  double unchanged_outside(const std::vector<Rect>& spared) const {
    int same = 0, all = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const bool in = std::any_of(spared.begin(), spared.end(), [&](const Rect& r) {
          return x + 1 > r.left && x < r.right && y + 1 > r.top && y < r.bottom;
        });
        if (in) continue;
        ++all;
        same += px(x, y) == src(x, y) ? 1 : 0;
      }
    }
    return all == 0 ? 0 : double(same) / all;
  }

  // The plan drawn on the GPU with the one circle drawing: every splat whole,
  // in order; in the reverse form then every hole through the regions' soft
  // clip, and the picture under.
  void draw_plan(const SplatterPlan& plan, const CensoringParams<SplatterPresetConfig>& params, bool reverse_form) {
    const auto all_of = [](const std::vector<Splat>& splats) {
      std::vector<gfx::CircleInstance> circles;
      for (const Splat& s : splats) {
        circles.push_back({s.x, s.y, s.radius, s.color.inner, gfx::IRect{-100000, -100000, 100000, 100000}});
      }
      return circles;
    };
    paint_.reset();
    paint_.set_anti_alias(true);
    canvas().draw_circles(all_of(plan.splats), paint_);
    if (!reverse_form) return;
    canvas().save();
    gfx::Path regions;
    for (const auto& e : params.entries) regions.add_rect(gfx::Rect{e.rect.left, e.rect.top, e.rect.right, e.rect.bottom});
    canvas().clip_path(regions, gfx::ClipOp::Intersect, true);
    paint_.reset();
    paint_.set_anti_alias(true);
    paint_.set_blend_mode(gfx::BlendMode::DstOut);
    canvas().draw_circles(all_of(plan.cuts), paint_);
    canvas().restore();
    paint_.reset();
    paint_.set_blend_mode(gfx::BlendMode::DstOver);
    canvas().draw_image(source_, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint_);
  }

  // The reverse plan that a paint with this seed follows.
  Result<SplatterPlan> reverse_plan(const CensoringParams<SplatterPresetConfig>& params, std::uint32_t seed) const {
    const SplatterPixels pixels = read_splatter_pixels(source_);
    DefaultRandom rng(seed);
    return plan_splatter_reverse(*params.preset_config, pixels, params.entries, rng);
  }

  // The largest channel difference between `painted` and the reverse plan
  // drawn on the GPU over a cleared frame.
  int worst_against_drawn_reverse(const SplatterPlan& plan, const CensoringParams<SplatterPresetConfig>& params,
                                  const std::vector<std::uint8_t>& painted) {
    canvas().clear(0);
    draw_plan(plan, params, true);
    read_back();
    return worst_difference(pixels_, painted);
  }

  // Paints forward over a fresh copy of the source; answers the result.
  Result<void> forward(const CensoringParams<SplatterPresetConfig>& params, std::uint32_t seed) {
    canvas().draw_image(source_, 0, 0);
    DefaultRandom rng(seed);
    auto done = paint_splatter_with_rng(state_, canvas(), source_, paint_, params, rng, &direct());
    read_back();
    return done;
  }
  Result<void> reverse(const CensoringParams<SplatterPresetConfig>& params, std::uint32_t seed) {
    canvas().clear(0xFF00FF00);
    DefaultRandom rng(seed);
    auto done = paint_splatter_reverse_with_rng(canvas(), source_, paint_, params, rng, &direct());
    read_back();
    return done;
  }
};

CensoringParams<SplatterPresetConfig> params_over(const SplatterPresetConfig& preset, const std::vector<Rect>& dets) {
  CensoringParams<SplatterPresetConfig> params;
  params.preset_config = &preset;
  params.preset_ident = "0";
  for (auto& e : entries_over(dets, usable_scale(preset.scale))) params.entries.push_back(std::move(e));
  return params;
}

// Every detection in one entry over their bounding box, as a cluster is.
CensoringParams<SplatterPresetConfig> clustered(const SplatterPresetConfig& preset, const std::vector<Rect>& dets) {
  CensoringParams<SplatterPresetConfig> params;
  params.preset_config = &preset;
  params.preset_ident = "0";
  Rect box = dets[0];
  std::vector<SimpleEntry> members;
  for (const Rect& d : dets) {
    box = Rect{std::min(box.left, d.left), std::min(box.top, d.top), std::max(box.right, d.right),
               std::max(box.bottom, d.bottom)};
    members.push_back(detection(d.left, d.top, d.right, d.bottom));
  }
  params.entries.emplace_back(scale_rect_about_center(box, usable_scale(preset.scale)), std::move(members));
  return params;
}

SplatterPresetConfig found(ColorMode mode, std::int32_t centering, float size, std::int32_t amount, float sub_size,
                           std::int32_t sub_amount, std::int32_t recursions, float scale) {
  SplatterPresetConfig p = splatter_preset(amount, sub_amount, recursions);
  p.color_mode = mode;
  p.color_pool = {{Color::argb(255, 220, 30, 120), 1.5f}, {Color::argb(255, 20, 90, 200), 2.5f}};
  p.centering = centering;
  p.size = size;
  p.sub_size = sub_size;
  p.scale = scale;
  return p;
}

TEST_F(SplatterPaint, ForwardLeavesAtMostATenthOfEachDetectionShowing) {
  make_surface(480, 360);
  set_source_pattern();
  const std::vector<Rect> three = {Rect{220, 160, 240, 180}, Rect{244, 166, 262, 186}, Rect{228, 188, 248, 206}};
  std::vector<Rect> thirty;
  for (int i = 0; i < 30; ++i) {
    const float x = 30 + float(i % 6) * 72 + float(i * 37 % 25), y = 30 + float(i / 6) * 62 + float(i * 53 % 21);
    thirty.push_back(Rect{x, y, x + 8 + float(i * 7 % 13), y + 8 + float(i * 11 % 13)});
  }
  struct Case {
    SplatterPresetConfig preset;
    std::vector<Rect> detections;
    bool cluster;
    std::uint32_t seeds;
  };
  std::vector<Case> cases;
  // One splat in ten over a detection in the middle of an entry four times
  // its size left it bare in about one paint in seven.
  for (const ColorMode mode : {ColorMode::Auto, ColorMode::Custom}) {
    cases.push_back({found(mode, 0, 0.5f, 1, 1, 0, 0, 4), {Rect{222, 165, 258, 195}}, false, 30});
  }
  // Presets that left most of a detection showing: splats pulled to the
  // middle of a cluster's box; two per detection of a cluster; many small
  // splats over small detections.
  cases.push_back({found(ColorMode::Auto, 12, 1.0986679f, 1, 1.8423085f, 8, 4, 1.142488f), three, false, 8});
  cases.push_back({found(ColorMode::Custom, 1, 1.0794487f, 2, 0.94546115f, 4, 2, 1.1304926f), three, true, 8});
  cases.push_back({found(ColorMode::Auto, 4, 0.79205316f, 4, 1.8652035f, 7, 3, 1.9160985f), thirty, false, 3});
  // Presets of the generator over the layouts that are hard to hit.
  const std::vector<std::vector<Rect>> layouts = {
      {Rect{150, 20, 151, 200}, Rect{20, 100, 300, 101}},         // 1-pixel slivers
      {Rect{-20, -10, 40, 50}, Rect{450, 330, 520, 400}},         // across the frame's edges
      {Rect{100, 80, 180, 160}, Rect{140, 120, 220, 200}},        // overlapping
      {Rect{-50, -40, 540, 400}},                                 // larger than the frame
      thirty,
  };
  DefaultRandom gen(77);
  for (int i = 0; i < 10; ++i) {
    cases.push_back({generate_splatter_preset(gen), layouts[std::size_t(i) % layouts.size()], i % 3 == 2, 2});
  }

  int painted = 0, paints = 0;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    const auto params = k.cluster ? clustered(k.preset, k.detections) : params_over(k.preset, k.detections);
    for (std::uint32_t seed = 0; seed < k.seeds; ++seed) {
      ++paints;
      const auto done = forward(params, seed);
      if (!done.ok()) continue;  // the engine covers the detections black
      ++painted;
      for (const Rect& d : k.detections) {
        const PixelBox box = detection_pixels(d);
        EXPECT_LE(unchanged_share(box.left, box.top, box.right, box.bottom), 0.1)
            << "case " << c << " seed " << seed << " detection " << d.left << "," << d.top;
      }
    }
  }
  EXPECT_GE(painted, paints - 2);  // these presets cover, they do not fail
}

TEST_F(SplatterPaint, ReverseLeavesAtMostATenthOfTheFrameOutsideTheEntriesShowing) {
  make_surface(320, 240);
  set_source_pattern();
  // Splats pulled to the middle and no rings used to leave most of the
  // frame bare; then presets of the generator.
  auto pulled = splatter_preset(2, 0, 0);
  pulled.centering = 12;
  pulled.size = 0.5f;
  // Splats without radius drew nothing and let the source show everywhere.
  auto tiny = splatter_preset(2, 3, 2);
  tiny.size = 1e-30f;
  std::vector<SplatterPresetConfig> presets = {pulled, custom(pulled, Color::argb(255, 10, 200, 60)), tiny};
  DefaultRandom gen(91);
  for (int i = 0; i < 8; ++i) presets.push_back(generate_splatter_preset(gen));
  const std::vector<Rect> dets = {Rect{120, 90, 160, 130}, Rect{200, 60, 230, 100}};
  int painted = 0;
  for (std::size_t c = 0; c < presets.size(); ++c) {
    const auto params = params_over(presets[c], dets);
    std::vector<Rect> spared;
    for (const auto& e : params.entries) spared.push_back(e.rect);
    for (std::uint32_t seed = 0; seed < (c < 3 ? 10u : 2u); ++seed) {
      const auto done = reverse(params, seed);
      if (!done.ok()) continue;
      ++painted;
      EXPECT_LE(unchanged_outside(spared), 0.1) << "preset " << c << " seed " << seed;
      EXPECT_EQ(count(0, 0, w_, h_, {0, 255, 0, 255}, 0), 0);  // nothing painted before shows
    }
  }
  EXPECT_GT(painted, 20);
}

TEST_F(SplatterPaint, PresetsThatCannotHideFailThePaint) {
  auto see_through = splatter_preset(5, 0, 0);
  see_through.opacity = kNaN;
  auto faint = splatter_preset(5, 0, 0);
  faint.opacity = 0.4f;  // alpha 102: drawn, but the picture shows through
  auto transparent_pool = custom(splatter_preset(5, 0, 0), Color::argb(0, 255, 0, 0));
  auto no_size = splatter_preset(5, 0, 0);
  no_size.size = 0;
  auto negative = splatter_preset(5, 0, 0);
  negative.size = -3;
  const struct {
    const char* name;
    SplatterPresetConfig preset;
  } cases[] = {{"opacity not a number", see_through}, {"faint", faint}, {"transparent pool", transparent_pool},
               {"size 0", no_size},                   {"negative size", negative}};
  for (const auto& c : cases) {
    const auto params = plain_params(c.preset, {detection(20, 20, 60, 60)});
    auto result = forward(params, 9);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().to_string(), "Splatter cannot cover a region with this preset") << c.name;
    // Nothing was drawn before the paint failed.
    EXPECT_EQ(unchanged_share(0, 0, w_, h_), 1.0) << c.name;
    result = reverse(params, 9);
    ASSERT_FALSE(result.ok()) << c.name;
  }
  // No splats of the effect's own (an amount of 0), or splats too small to
  // have a radius (a size far below 1): the fillers, at least a pixel in
  // radius, cover.
  auto tiny = custom(splatter_preset(5, 0, 0), Color::argb(255, 255, 0, 0));
  tiny.size = 1e-30f;
  for (const auto& preset : {custom(splatter_preset(0, 0, 0), Color::argb(255, 255, 0, 0)), tiny}) {
    ASSERT_TRUE(forward(plain_params(preset, {detection(20, 20, 60, 60)}), 9).ok()) << preset.size;
    EXPECT_LE(unchanged_share(21, 21, 59, 59), 0.1) << preset.size;
  }
}

TEST_F(SplatterPaint, ForwardCoversTheRegionWithPoolColouredSplats) {
  make_surface(120, 120);
  const auto preset = custom(splatter_preset(20, 0, 0), Color::argb(255, 255, 0, 0));
  const auto params = plain_params(preset, {detection(20, 20, 80, 80)});
  ASSERT_TRUE(forward(params, 9).ok());
  EXPECT_GT(count(20, 20, 80, 80, {255, 0, 0, 255}, 0), 60 * 60 / 2);
  EXPECT_TRUE(testing::near(px(5, 115), src(5, 115), 0));
}

TEST_F(SplatterPaint, ForwardWithAnEmptyCustomPoolFailsBeforeDrawing) {
  auto preset = splatter_preset(5, 0, 0);
  preset.color_mode = ColorMode::Custom;
  const auto params = plain_params(preset, {detection(20, 20, 60, 60)});
  ASSERT_FALSE(forward(params, 9).ok());
  EXPECT_EQ(count(0, 0, w_, h_, {200, 120, 40, 255}, 0), w_ * h_);
}

// Custom colours plan the same splats from the picture's size alone as from
// its pixels, so a paint with them reads nothing back; Auto colours need the
// pixels and get them.
TEST_F(SplatterPaint, CustomColoursPlanTheSameWithoutThePixels) {
  make_surface(200, 150);
  set_source_pattern();
  auto preset = custom(splatter_preset(20, 3, 2), Color::argb(255, 200, 40, 40));
  preset.color_pool.push_back({Color::argb(200, 40, 40, 200), 1});
  const SplatterPixels sized = read_splatter_pixels(source_, false);
  const SplatterPixels full = read_splatter_pixels(source_);
  EXPECT_TRUE(sized.bytes.empty());
  EXPECT_EQ(std::pair(sized.width, sized.height), std::pair(200, 150));
  EXPECT_EQ(full.bytes.size(), std::size_t(200 * 150 * 4));
  const auto flat = [](const std::vector<Splat>& splats) {
    std::vector<std::tuple<float, float, float, gfx::Color>> out;
    for (const Splat& s : splats) out.emplace_back(s.x, s.y, s.radius, s.color.inner);
    return out;
  };
  for (const bool reverse_form : {false, true}) {
    const auto entries = params_over(preset, {Rect{50, 30, 150, 120}, Rect{10, 10, 30, 40}}).entries;
    const auto plan_with = [&](const SplatterPixels& pixels) {
      DefaultRandom rng(7);
      return reverse_form ? plan_splatter_reverse(preset, pixels, entries, rng)
                          : plan_splatter(preset, pixels, entries, rng);
    };
    const auto a = plan_with(sized), b = plan_with(full);
    ASSERT_TRUE(a.ok() && b.ok()) << reverse_form;
    EXPECT_FALSE(a->splats.empty()) << reverse_form;
    EXPECT_EQ(flat(a->splats), flat(b->splats)) << reverse_form;
    EXPECT_EQ(a->parts, b->parts) << reverse_form;
    EXPECT_EQ(flat(a->cuts), flat(b->cuts)) << reverse_form;
  }
}

// Rows read only as colours are taken from them give the colours of the
// whole picture read at once (band edges, a last band cut short, points
// outside the picture), and plan the same splats; a buffer kept from
// another picture gives the new picture's colours, not the old ones.
TEST_F(SplatterPaint, RowsReadWhenUsedGiveTheColoursOfTheWholeRead) {
  make_surface(70, 100);
  const float points[][2] = {{0, 0},   {69, 31}, {5, 32},   {40, 63.9f}, {3, 64},     {69, 99},
                             {-5, -7}, {1e6f, 1e6f}, {12.5f, 95.5f}, {std::nanf(""), 50}, {30, std::nanf("")}};
  set_source_uniform({9, 8, 7, 255});
  const gfx::ImagePtr uniform = source_;
  set_source_pattern();
  const gfx::ImagePtr pattern = source_;
  SplatterPixels kept;
  for (const auto& [picture, other] : {std::pair(uniform, pattern), std::pair(pattern, uniform)}) {
    const SplatterPixels full = read_splatter_pixels(picture);
    for (const auto& p : points) {
      // Each point alone, in a buffer that holds the other picture.
      read_splatter_pixels(other, true, kept);
      read_splatter_pixels_when_used(picture, true, kept);
      for (const float opacity : {1.0f, 0.5f}) {
        EXPECT_EQ(splatter_pixel_color(kept, p[0], p[1], opacity).inner,
                  splatter_pixel_color(full, p[0], p[1], opacity).inner)
            << p[0] << "," << p[1] << " opacity " << opacity << (picture == uniform ? " uniform" : " pattern");
      }
    }
  }
  // A plan over a fresh lazy read matches one over the whole read.
  auto preset = splatter_preset(20, 3, 2);
  preset.color_mode = ColorMode::Auto;
  const auto entries = params_over(preset, {Rect{10, 10, 60, 40}, Rect{20, 60, 50, 95}}).entries;
  const SplatterPixels full = read_splatter_pixels(source_);
  read_splatter_pixels_when_used(source_, true, kept);
  DefaultRandom rng_a(5), rng_b(5);
  const auto a = plan_splatter(preset, kept, entries, rng_a);
  const auto b = plan_splatter(preset, full, entries, rng_b);
  forget_unread(kept);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->splats.size(), b->splats.size());
  EXPECT_FALSE(a->splats.empty());
  for (std::size_t i = 0; i < a->splats.size(); ++i) {
    EXPECT_EQ(a->splats[i].color.inner, b->splats[i].color.inner) << i;
    EXPECT_EQ(std::pair(a->splats[i].x, a->splats[i].y), std::pair(b->splats[i].x, b->splats[i].y)) << i;
  }
}

TEST_F(SplatterPaint, SkippingHiddenSplatsChangesNoPixel) {
  // The painter against every planned splat drawn in order, nothing left
  // out: opaque pool colours and see-through picture colours, with rings.
  make_surface(200, 150);
  set_source_pattern();
  auto opaque = custom(splatter_preset(20, 3, 2), Color::argb(255, 200, 40, 40));
  opaque.color_pool.push_back({Color::argb(255, 40, 40, 200), 1});
  auto see_through = splatter_preset(20, 3, 2);
  see_through.opacity = 0.8f;
  // One region; two crossing and one apart (boxes redrawn one by one in
  // reverse); regions on no pixel edge, alone and apart.
  const std::vector<std::vector<Rect>> layouts = {
      {Rect{50, 30, 150, 120}},
      {Rect{30.5f, 30, 70, 70.5f}, Rect{55, 55.25f, 95, 90}, Rect{150, 20, 180, 50}},
      {Rect{40.3f, 30.6f, 120.7f, 100.4f}},
      {Rect{20.5f, 20.25f, 70.75f, 60.5f}, Rect{110.2f, 70.6f, 170.4f, 130.3f}}};
  // Few holes, so splats show where boxes cross.
  auto sparse = splatter_preset(1, 0, 0);
  sparse.opacity = 0.8f;
  for (const auto& layout : layouts)
  for (const auto& preset : {opaque, see_through, sparse}) {
    for (const bool reverse_form : {false, true}) {
      const auto params = params_over(preset, layout);
      const auto done = reverse_form ? reverse(params, 4) : forward(params, 4);
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      const std::vector<std::uint8_t> painted = pixels_;

      const SplatterPixels pixels = read_splatter_pixels(source_);
      DefaultRandom rng(4);
      auto plan = reverse_form ? plan_splatter_reverse(preset, pixels, params.entries, rng)
                               : plan_splatter(preset, pixels, params.entries, rng);
      ASSERT_TRUE(plan.ok());
      int skipped = 0;
      for (const auto& part : plan->parts) skipped += part ? 0 : 1;
      // The comparison looks at splats left out (dense splats over the one large region).
      if (layout.size() == 1 && preset.amount > 1) {
        EXPECT_GT(skipped, 0);
      }

      if (reverse_form) {
        canvas().clear(0);
      } else {
        canvas().draw_image(source_, 0, 0);
      }
      draw_plan(*plan, params, reverse_form);
      read_back();
      const int worst = worst_difference(pixels_, painted);
      // Sparse see-through splats over the picture come within two levels:
      // cells counted hidden still let 1/256 of the light through, and the
      // two orders of drawing round apart (a box drawn twice is tens off).
      EXPECT_LE(worst, preset.amount > 1 ? 1 : 2)
          << (reverse_form ? "reverse" : "forward") << " " << int(preset.color_mode) << " over " << layout.size()
          << " regions";
    }
  }
}

TEST_F(SplatterPaint, ForwardPaintsOverWhatTheFrameHoldsNotOverThePicture) {
  // What lies on the frame under the splats (an earlier censor's paint, here
  // a flat colour) stays between them: the splats go over it, as drawing
  // them does, both where they are painted on the CPU (a plain canvas) and
  // where they are drawn (a canvas under a soft clip). Sparse see-through
  // splats, so much of the frame shows between and through them.
  make_surface(200, 150);
  set_source_pattern();
  auto preset = splatter_preset(2, 2, 1);
  preset.opacity = 0.8f;
  const auto params = params_over(preset, {Rect{30.5f, 20.25f, 90.75f, 80.5f}, Rect{120.2f, 60.6f, 170.4f, 130.3f}});
  constexpr gfx::Color kEarlier = gfx::color_set_argb(255, 0, 255, 0);
  gfx::Path round;
  round.add_circle(100, 75, 90);
  for (const bool clipped : {false, true}) {
    const auto paint_on = [&](const std::function<void()>& draw) {
      canvas().clear(kEarlier);
      canvas().save();
      if (clipped) canvas().clip_path(round, gfx::ClipOp::Intersect, true);
      draw();
      canvas().restore();
      read_back();
      return pixels_;
    };
    const auto painted = paint_on([&] {
      DefaultRandom rng(6);
      const auto done = paint_splatter_with_rng(state_, canvas(), source_, paint_, params, rng, &direct());
      EXPECT_TRUE(done.ok()) << done.error().to_string();
    });
    const SplatterPixels pixels = read_splatter_pixels(source_);
    DefaultRandom rng(6);
    const auto plan = plan_splatter(preset, pixels, params.entries, rng);
    ASSERT_TRUE(plan.ok());
    const auto drawn = paint_on([&] { draw_plan(*plan, params, false); });
    EXPECT_EQ(worst_difference(drawn, painted), 0) << (clipped ? "clipped" : "plain");
    // The earlier paint shows between the splats, near the regions too.
    pixels_ = painted;
    EXPECT_GT(count(20, 10, 180, 140, {0, 255, 0, 255}, 0), 1000) << (clipped ? "clipped" : "plain");
  }
}

TEST_F(SplatterPaint, ReverseShowsTheSourceInSplatShapedHoles) {
  make_surface(160, 120);
  set_source_pattern();
  const auto preset = custom(splatter_preset(3, 0, 0), Color::argb(255, 0, 0, 255));
  const auto params = plain_params(preset, {detection(40, 30, 120, 90)});
  ASSERT_TRUE(reverse(params, 21).ok());

  // Replay the same plan: the frame's splats (and fillers), then the cut-outs.
  const SplatterPixels pixels = read_splatter_pixels(source_);
  DefaultRandom replay(21);
  auto plan = plan_splatter_reverse(preset, pixels, params.entries, replay);
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(plan->cuts.empty());

  int holes = 0;
  for (const Splat& s : plan->cuts) {
    if (s.radius < 3 || s.x < 41 || s.y < 31 || s.x > 119 || s.y > 89) continue;
    const int x = int(s.x), y = int(s.y);
    EXPECT_TRUE(testing::near(px(x, y), src(x, y), 0)) << x << "," << y << " " << str(px(x, y));
    ++holes;
  }
  EXPECT_GT(holes, 0);
  int splats = 0;
  for (const Splat& s : plan->splats) {
    const bool near_cut = std::any_of(plan->cuts.begin(), plan->cuts.end(), [&](const Splat& c) {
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

TEST_F(SplatterPaint, ReverseHolesLargerThanTheirRegionsStopAtTheirEdges) {
  // Holes larger than their regions show the picture only inside them, as
  // the splats, the holes through the regions' clip and the picture under
  // them drawn on the GPU do (one region, two apart; detections off pixel
  // edges, their regions as the engine scales them).
  make_surface(200, 150);
  set_source_pattern();
  auto preset = custom(splatter_preset(4, 2, 1), Color::argb(255, 30, 160, 70));
  preset.size = 4;
  const std::vector<std::vector<Rect>> layouts = {
      {Rect{60.4f, 50.7f, 95.6f, 82.2f}},
      {Rect{20.3f, 30.6f, 52.7f, 61.4f}, Rect{120.5f, 70.25f, 161.75f, 112.5f}}};
  for (const auto& layout : layouts) {
    const auto params = params_over(preset, layout);
    ASSERT_TRUE(reverse(params, 9).ok());
    const std::vector<std::uint8_t> painted = pixels_;

    auto plan = reverse_plan(params, 9);
    ASSERT_TRUE(plan.ok());
    // Some hole crosses its region's edge (else the soft clip is not looked at).
    int crossing = 0;
    for (const Splat& c : plan->cuts) {
      for (const auto& e : params.entries) {
        const Rect& r = e.rect;
        const bool meets = c.x + c.radius > r.left && c.x - c.radius < r.right && c.y + c.radius > r.top &&
                           c.y - c.radius < r.bottom;
        const bool inside = c.x - c.radius >= r.left && c.x + c.radius <= r.right && c.y - c.radius >= r.top &&
                            c.y + c.radius <= r.bottom;
        crossing += meets && !inside;
      }
    }
    EXPECT_GT(crossing, 0);

    EXPECT_LE(worst_against_drawn_reverse(*plan, params, painted), 1) << layout.size() << " regions";
  }
}

TEST_F(SplatterPaint, ReverseMarksItsSplatsWhileThePictureIsReadAsThePlanDoes) {
  // The paint marks what the splats over the frame cover before their
  // colours are known, taking them all as hiding, and lays the fillers over
  // what they leave bare on the same guess; when some turn out too faint it
  // marks afresh and lays the fillers again from the same random draws:
  // either way it paints the plan worked out with the colours first. Pictures: opaque; thin faint columns (splats taking
  // their colour there hide nothing, and the columns stay thin enough to be
  // left bare); and all of it a little over half opaque (splats hide just).
  make_surface(400, 360);
  const struct {
    const char* name;
    int faint_every;      // a column of this alpha every so many pixels (0: none)
    std::uint8_t alpha;   // of the other pixels
    float opacity;
    std::int32_t amount, rings;  // of the preset
    bool some_faint;      // splats too faint to hide are expected
    int tolerance;        // against the plan drawn on the GPU
  } cases[] = {
      {"opaque", 0, 255, 1, 3, 1, false, 1},
      {"faint columns", 37, 255, 1, 3, 1, true, 1},
      // Few splats: fillers cover most of the frame, so any faint splat
      // taken as hiding would leave its disk to show.
      {"faint columns, few splats", 5, 255, 1, 1, 0, true, 1},
      // Blended over see-through pixels, the CPU's rounding and the GPU's
      // part by up to two levels.
      {"just over half opaque", 0, 140, 0.95f, 3, 1, false, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> picture(std::size_t(w_) * h_ * 4);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        std::uint8_t* q = &picture[(std::size_t(y) * w_ + x) * 4];
        const std::uint8_t a = c.faint_every > 0 && x % c.faint_every == 2 ? 40 : c.alpha;
        q[0] = std::min<std::uint8_t>(std::uint8_t(x * 2 + 10), a);
        q[1] = std::min<std::uint8_t>(std::uint8_t(y * 3 + 5), a);
        q[2] = std::min<std::uint8_t>(std::uint8_t((x * 7 + y * 13) % 256), a);
        q[3] = a;
      }
    }
    set_source(picture);
    SplatterPresetConfig preset = splatter_preset(c.amount, 2 * c.rings, c.rings);
    preset.opacity = c.opacity;
    const auto params = params_over(preset, {Rect{30.5f, 40.25f, 80.75f, 110.5f}, Rect{220.2f, 190.6f, 290.4f, 300.3f}});
    const Result<void> done = reverse(params, 21);
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().to_string();
    const std::vector<std::uint8_t> painted = pixels_;
    // Marked only once every splat is laid, rather than as they are laid
    // (but for the fewest splats, they come in more than one batch), and
    // the fillers laid once the picture is in: byte for byte the same.
    set_splatter_lay_out_while_reading(false);
    const Result<void> after_lay_out = reverse(params, 21);
    set_splatter_lay_out_while_reading(true);
    ASSERT_TRUE(after_lay_out.ok()) << c.name;
    EXPECT_TRUE(pixels_ == painted) << c.name;
    auto plan = reverse_plan(params, 21);
    ASSERT_TRUE(plan.ok()) << c.name;
    const bool faint = std::any_of(plan->splats.begin(), plan->splats.end(),
                                   [](const Splat& s) { return s.color.alpha() < kSplatHidingAlpha; });
    EXPECT_EQ(faint, c.some_faint) << c.name;
    EXPECT_LE(worst_against_drawn_reverse(*plan, params, painted), c.tolerance) << c.name;
  }
}

TEST_F(SplatterPaint, ReverseInStripsMatchesTheDrawnPlanAndUnderASoftClipIsDrawnWhole) {
  // A frame large enough to be painted in strips of rows on the helper
  // threads, each written into the frame in turn: the same pixels as the
  // plan drawn on the GPU. A canvas under a soft clip cannot take the rows
  // as they are: the frame is then drawn as one image through the clip.
  // Well inside the clip the pixels are those of the plain paint, well
  // outside it the frame keeps what it held.
  make_surface(400, 360);
  set_source_pattern();
  const auto preset = splatter_preset(3, 2, 1);
  const auto params = params_over(preset, {Rect{30.5f, 40.25f, 80.75f, 110.5f}, Rect{220.2f, 190.6f, 290.4f, 300.3f}});
  ASSERT_TRUE(reverse(params, 13).ok());
  const std::vector<std::uint8_t> plain = pixels_;
  {
    auto plan = reverse_plan(params, 13);
    ASSERT_TRUE(plan.ok());
    EXPECT_LE(worst_against_drawn_reverse(*plan, params, plain), 1);
  }
  constexpr float kCx = 200, kCy = 180, kR = 150;
  gfx::Path round;
  round.add_circle(kCx, kCy, kR);
  canvas().clear(gfx::color_set_argb(255, 0, 255, 0));
  canvas().save();
  canvas().clip_path(round, gfx::ClipOp::Intersect, true);
  DefaultRandom rng(13);
  const auto done = paint_splatter_reverse_with_rng(canvas(), source_, paint_, params, rng, &direct());
  canvas().restore();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  read_back();
  int inside = 0, wrong_inside = 0, wrong_outside = 0;
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      const double d = std::hypot(x + 0.5 - kCx, y + 0.5 - kCy);
      const std::size_t i = (std::size_t(y) * std::size_t(w_) + std::size_t(x)) * 4;
      if (d < kR - 2) {
        ++inside;
        wrong_inside += !std::equal(pixels_.begin() + std::ptrdiff_t(i), pixels_.begin() + std::ptrdiff_t(i) + 4,
                                    plain.begin() + std::ptrdiff_t(i));
      } else if (d > kR + 2) {
        wrong_outside += !(px(x, y) == Px{0, 255, 0, 255});
      }
    }
  }
  EXPECT_GT(inside, 60000);
  EXPECT_EQ(wrong_inside, 0);
  EXPECT_EQ(wrong_outside, 0);
}

TEST_F(SplatterPaint, ReverseAnswersAsItsPlanWhereverTheBoxesLie) {
  // The cut-outs are readied while the splats over the frame are painted
  // band by band; what of a band lies over a box waits for them, the rest
  // of it is painted at once. Wherever the boxes lie (over the first rows,
  // the last, every row, partly off the frame, none at all), the paint
  // gives the plan drawn on the GPU, the same pixels whether the cut-outs
  // come as they may or only once every band is painted (every band over a
  // box then waits, and is written after those below it); and where the
  // cut-outs alone pass a budget, the paint fails as the plan does.
  make_surface(400, 360);
  set_source_pattern();
  const auto preset = splatter_preset(3, 2, 1);
  const struct {
    const char* name;
    std::vector<Rect> detections;
    bool planned;  // the plan succeeds
  } cases[] = {
      {"over the first rows", {Rect{20.5f, 2.25f, 90.75f, 40.5f}}, true},
      {"over the last rows", {Rect{300.2f, 330.6f, 380.4f, 358.3f}}, true},
      {"over every row", {Rect{150.5f, 0, 200.5f, 360}}, true},
      {"apart, in the middle rows", {Rect{30.5f, 140.25f, 80.75f, 170.5f}, Rect{220.2f, 190.6f, 290.4f, 230.3f}}, true},
      {"partly off the frame", {Rect{-40, -30, 50.5f, 60.5f}, Rect{350, 300, 450, 420}}, true},
      {"none", {}, true},
      {"no number", {Rect{kNaN, 10, 60, 80}}, true},
      {"cut-outs past the budget", {Rect{0, 0, 1e7f, 1e7f}}, false},
  };
  struct AfterBands {
    explicit AfterBands(bool on) { set_splatter_cut_outs_after_bands(on); }
    ~AfterBands() { set_splatter_cut_outs_after_bands(false); }
  };
  for (const auto& c : cases) {
    const auto params = params_over(preset, c.detections);
    const auto plan = reverse_plan(params, 17);
    ASSERT_EQ(plan.ok(), c.planned) << c.name;
    std::vector<std::uint8_t> first;
    for (const bool after_bands : {false, true}) {
      const std::string name = std::string(c.name) + (after_bands ? ", cut-outs after the bands" : "");
      const AfterBands switched(after_bands);
      const Result<void> done = reverse(params, 17);
      const std::vector<std::uint8_t> painted = pixels_;
      ASSERT_EQ(done.ok(), plan.ok()) << name;
      if (!plan.ok()) {
        EXPECT_EQ(done.error().to_string(), plan.error().to_string()) << name;
        continue;
      }
      EXPECT_LE(worst_against_drawn_reverse(*plan, params, painted), 1) << name;
      if (first.empty()) {
        first = painted;
        continue;
      }
      ASSERT_EQ(painted.size(), first.size()) << name;
      std::size_t differing = 0;
      for (std::size_t i = 0; i < first.size(); ++i) differing += painted[i] != first[i];
      EXPECT_EQ(differing, 0u) << name;
    }
  }
}

}  // namespace
}  // namespace quenvara::censoring
