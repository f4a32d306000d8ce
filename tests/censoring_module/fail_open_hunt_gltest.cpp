// The fixed-seed share of the fail-open hunt (hunt/hunt.hpp): every effect,
// forward and reverse, with extreme and ordinary presets over every layout.
// A paint may fail (the display then covers the frame black); a paint that
// succeeds must not leave more than a tenth of what it should hide showing
// the source. Nothing may throw, and the process's peak memory may grow by a
// bounded number of frames' worth. `scripts/hunt` runs the long hunt.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "censoring_module/params.hpp"
#include "gfx/canvas.hpp"
#include "gfx/paint.hpp"
#include "hunt/hunt.hpp"

namespace quenvara::censoring::hunt {

// Test names and messages say "forward" and "reverse".
void PrintTo(Direction direction, std::ostream* out) { *out << direction_name(direction); }

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 360;
// Rounds per preset kind: two per layout.
constexpr std::uint32_t kRounds = 14;
constexpr std::uint32_t kSeed = 1;

class FailOpenHunt : public ::testing::TestWithParam<std::tuple<std::string_view, Direction>> {};

TEST_P(FailOpenHunt, WhatShouldBeHiddenIsHiddenOrThePaintFails) {
  const auto [effect, direction] = GetParam();
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  Hunter& hunter = **created;

  // The first layout cycle fills the renderer's pools and compiles the
  // programs before the peak is taken.
  long peak_before = 0;
  for (const Kind kind : {Kind::Ordinary, Kind::Extreme}) {
    int painted = 0;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      const RoundKey key{effect, direction, kind, kSeed, round};
      auto result = hunter.run(key);
      ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
      const RoundResult& r = *result;
      painted += r.painted ? 1 : 0;
      if (kind == Kind::Ordinary && round == 7) peak_before = peak_rss_kib();
      EXPECT_FALSE(r.fail_open) << describe(key) << ", layout " << r.layout << ": " << r.where << "\n"
                                << r.preset << (r.error.empty() ? "" : "\n" + r.error);
    }
    // The hunt must judge something: extreme values may make most paints
    // fail closed (splatter's counts do), ordinary ones must mostly paint.
    EXPECT_GT(painted, kind == Kind::Ordinary ? int(kRounds) / 2 : 0) << kind_name(kind) << " presets";
  }

  // The largest legitimate blur and border on this small frame take several
  // frames' worth of masks and textures, and the software GL driver's own
  // pools grow with the machine's load; an uncapped value takes thousands of
  // frames' worth or fails to allocate.
  const long grown_kib = peak_rss_kib() - peak_before;
  const long frame_kib = long(kWidth) * kHeight * 4 / 1024;
  EXPECT_LE(grown_kib, 128 * frame_kib) << "peak memory grew by " << grown_kib << " KiB";
}

// The judgements bite: bar painters that report success and draw nothing
// are fail-open in every round that leaves something to judge.
TEST(FailOpenHuntJudgement, APaintThatSucceedsWithoutDrawingIsFailOpen) {
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  PainterTable table = builtin_painter_table();
  table.bar = [](auto&&...) { return ok(); };
  table.bar_reverse = [](auto&&...) { return ok(); };
  const ScopedPainterTable scoped(table);
  int judged = 0;
  for (const Direction direction : {Direction::Forward, Direction::Reverse}) {
    for (std::uint32_t round = 0; round < 7; ++round) {
      const RoundKey key{"bar", direction, Kind::Ordinary, kSeed, round};
      auto result = (*created)->run(key);
      ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
      // One detection larger than the frame spares all of it in reverse.
      if (!result->painted || (direction == Direction::Reverse && result->layout == "huge")) continue;
      ++judged;
      EXPECT_TRUE(result->fail_open) << describe(key) << ", layout " << result->layout << ": " << result->where;
    }
  }
  EXPECT_GE(judged, 10);
}

// A reverse paint that covers all but one small hole leaves a share far
// below the tenth allowed, yet shows a piece of the picture.
TEST(FailOpenHuntJudgement, APatchShowingTheSourceIsFailOpenWhateverItsShare) {
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  PainterTable table = builtin_painter_table();
  // Clear of every layout's detections but the one over the whole frame.
  constexpr float l = 440, t = 232, r = 472, b = 264;
  table.bar_reverse = [](const CensoringGlobal&, CensoringContext&, gfx::Canvas& canvas, const gfx::ImagePtr&,
                         gfx::Paint&, const ShapedCensoringParams<BarPresetConfig>&, Color, float w, float h) {
    gfx::Paint black;
    black.set_argb(255, 0, 0, 0);
    for (const gfx::Rect& around : {gfx::Rect{0, 0, w, t}, gfx::Rect{0, b, w, h}, gfx::Rect{0, t, l, b},
                                    gfx::Rect{r, t, w, b}}) {
      canvas.draw_rect(around, black);
    }
    return ok();
  };
  const ScopedPainterTable scoped(table);
  // Rounds whose spared shapes (clusters, line bands) take in the hole, or
  // most of it, judge too little of it; the rest see it show.
  int seen = 0;
  for (std::uint32_t round = 0; round < 16; ++round) {
    const RoundKey key{"bar", Direction::Reverse, Kind::Ordinary, kSeed, round};
    auto result = (*created)->run(key);
    ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
    if (!result->painted || result->shown * double(result->judged) < (r - l) * (b - t) / 2) continue;
    ++seen;
    EXPECT_LT(result->shown, kAllowedShown) << describe(key);
    EXPECT_TRUE(result->fail_open) << describe(key) << ", layout " << result->layout << ": " << result->where;
  }
  EXPECT_GE(seen, 8);
}

// Rounds the long hunt found showing an 8 x 8 block of the source while
// the share shown stayed under the limit: glitch panels leaving one bare
// patch of a detection, and at full HD a column band moved 256 rows, onto
// rows of the same red (the hunt's picture repeats its red every 256 rows
// along a column), over a detection only column bands disturbed. Each must
// now paint with nothing showing or fail. Reverse bars with a word wall and
// a feathering no blur is made for once ended the process.
TEST(FailOpenHuntJudgement, RoundsOnceFoundShowingABlockStayCovered) {
  const struct {
    int width, height;
    RoundKey key;
  } rounds[] = {
      {kWidth, kHeight, {"glitch", Direction::Forward, Kind::Ordinary, 30, 14}},
      {kWidth, kHeight, {"glitch", Direction::Forward, Kind::Extreme, 33, 14}},
      {1920, 1080, {"glitch", Direction::Forward, Kind::Extreme, 12, 6}},
      {1366, 768, {"glitch", Direction::Forward, Kind::Ordinary, 44, 6}},
      {1366, 768, {"glitch", Direction::Forward, Kind::Ordinary, 49, 1}},
      {kWidth, kHeight, {"bar", Direction::Reverse, Kind::Extreme, 17, 8}},
      {kWidth, kHeight, {"bar", Direction::Reverse, Kind::Extreme, 28, 4}},
  };
  for (const auto& round : rounds) {
    auto created = Hunter::create(round.width, round.height);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    auto result = (*created)->run(round.key);
    ASSERT_TRUE(result.ok()) << describe(round.key) << ": " << result.error().to_string();
    EXPECT_FALSE(result->fail_open) << describe(round.key) << ", layout " << result->layout << ": " << result->where;
  }
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<std::string_view, Direction>>& info) {
  return std::string(std::get<0>(info.param)) + "_" + direction_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Effects, FailOpenHunt,
                         ::testing::Combine(::testing::ValuesIn(effect_names().begin(), effect_names().end()),
                                            ::testing::Values(Direction::Forward, Direction::Reverse)),
                         param_name);

}  // namespace
}  // namespace quenvara::censoring::hunt
