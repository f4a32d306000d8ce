// What the splatter works out before drawing: the pixels its circles cover
// (against a pixel-by-pixel reckoning), the bare pixels it picks to fill,
// and which circles later ones hide.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "censoring_module/censoring/splat_cover.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {
namespace {

struct Circle {
  float x, y, r;
};

bool centre_inside(int px, int py, const Circle& c) {
  const double dx = px + 0.5 - double(c.x), dy = py + 0.5 - double(c.y);
  return dx * dx + dy * dy < double(c.r) * double(c.r);
}

// Circles over a 45 x 29 frame (cells cut by both edges): small, large,
// sub-pixel, off the frame, centred on pixel corners and centres.
std::vector<Circle> sample_circles(std::uint32_t seed, int count) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> pos(-12, 58), radius(0.2f, 14);
  std::vector<Circle> out = {{10, 10, 1}, {20.5f, 5.5f, 0.6f}, {44, 28, 3}, {-3, 14, 4.5f}, {22, 14, 40}};
  for (int i = 0; i < count; ++i) out.push_back({pos(gen), pos(gen) * 0.6f, radius(gen)});
  return out;
}

TEST(SplatCoverage, CoversExactlyThePixelsWhoseCentresLieInsideAndCountsTheTargetsBarePixels) {
  constexpr int W = 45, H = 29;
  const PixelBox box{3, 2, 41, 27};
  const std::vector<PixelBox> holes = {{10, 4, 19, 12}, {15, 8, 30, 30}};
  const auto in_target = [&](int x, int y) {
    if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return false;
    for (const PixelBox& h : holes) {
      if (x >= h.left && x < h.right && y >= h.top && y < h.bottom) return false;
    }
    return true;
  };
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SplatCoverage coverage(W, H);
    coverage.set_target(box, holes);
    std::vector<bool> expected(W * H, false);
    int target = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) target += in_target(x, y);
    ASSERT_EQ(coverage.target_pixels(), target);
    for (const Circle& c : sample_circles(seed, 12)) {
      // The pixel under the centre shows its own colour again, as an Auto
      // splat's does, when the circle reaches its centre.
      const Pixel bare{int(std::floor(c.x)), int(std::floor(c.y))};
      std::int64_t fresh = 0;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          if (!centre_inside(x, y, c)) continue;
          const bool now = !(Pixel{x, y} == bare);
          if (now != expected[y * W + x] && in_target(x, y)) fresh += now ? 1 : -1;
          expected[y * W + x] = now;
        }
      }
      EXPECT_EQ(coverage.cover(c.x, c.y, c.r, bare), fresh) << c.x << "," << c.y << " r " << c.r;
    }
    std::int64_t bare_target = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        EXPECT_EQ(coverage.covered(x, y), expected[y * W + x]) << x << "," << y << " seed " << seed;
        bare_target += in_target(x, y) && !expected[y * W + x];
      }
    }
    EXPECT_EQ(coverage.uncovered(), bare_target);
    // A new target counts from what is covered already.
    coverage.set_target(PixelBox{0, 0, W, H});
    EXPECT_EQ(coverage.target_pixels(), W * H);
    std::int64_t bare_all = 0;
    for (bool covered : expected) bare_all += !covered;
    EXPECT_EQ(coverage.uncovered(), bare_all);
  }
}

TEST(SplatCoverage, LargeCirclesCoverExactlyThePixelsWhoseCentresLieInside) {
  // Circles spanning many cells (whose insides are settled a row of cells at
  // a time), over a frame cut by both edges, centres on and off the frame,
  // one taller than the per-row reckoning takes; one at a time from bare.
  constexpr int W = 333, H = 217;
  const std::vector<Circle> circles = {{160.3f, 100.7f, 90.2f}, {16.0f, 16.0f, 64.0f},   {330.5f, 210.5f, 47.3f},
                                       {-40.2f, 100.1f, 95.5f}, {166.5f, 108.5f, 300.0f}, {100.0f, 250.0f, 70.25f},
                                       {200.7f, 60.2f, 23.9f},  {150.0f, 100.0f, 4500.0f}};
  for (const Circle& c : circles) {
    SplatCoverage coverage(W, H);
    coverage.set_target(PixelBox{0, 0, W, H});
    std::int64_t inside = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) inside += centre_inside(x, y, c);
    EXPECT_EQ(coverage.cover(c.x, c.y, c.r), inside) << c.x << "," << c.y << " r " << c.r;
    int wrong = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) wrong += coverage.covered(x, y) != centre_inside(x, y, c);
    EXPECT_EQ(wrong, 0) << c.x << "," << c.y << " r " << c.r;
  }
}

TEST(SplatCoverage, CirclesThatAreNoNumberOrNoRadiusCoverNothing) {
  SplatCoverage coverage(16, 16);
  coverage.set_target(PixelBox{0, 0, 16, 16});
  const float nan = std::nanf("");
  const float inf = INFINITY;
  for (const Circle& c : std::vector<Circle>{{8, 8, 0}, {8, 8, -3}, {nan, 8, 4}, {8, inf, 4}, {8, 8, nan}, {8, 8, inf}}) {
    EXPECT_EQ(coverage.cover(c.x, c.y, c.r), 0);
  }
  EXPECT_EQ(coverage.uncovered(), 256);
}

TEST(SplatCoverage, PicksOnlyBareTargetPixelsDownToTheLastOne) {
  SplatCoverage coverage(37, 21);
  coverage.set_target(PixelBox{2, 1, 35, 20}, std::vector<PixelBox>{{10, 0, 20, 21}});
  DefaultRandom rng(4);
  // Cover the target pixel by pixel at the picks: every pick is bare and in
  // the target, and the picks run out exactly when the target is covered.
  std::int64_t picks = 0;
  while (auto p = coverage.pick_uncovered(rng)) {
    ASSERT_FALSE(coverage.covered(p->x, p->y));
    ASSERT_TRUE(p->x >= 2 && p->x < 35 && p->y >= 1 && p->y < 20 && (p->x < 10 || p->x >= 20));
    ASSERT_EQ(coverage.cover(float(p->x) + 0.5f, float(p->y) + 0.5f, 0.5f), 1);
    ++picks;
  }
  EXPECT_EQ(picks, (33 - 10) * 19);
  EXPECT_EQ(coverage.uncovered(), 0);
}

TEST(SplatCoverage, PatchPicksComeOnlyFromCellsKeepingMoreThanTheirShareBare) {
  SplatCoverage coverage(32, 16);
  coverage.set_target(PixelBox{0, 0, 32, 16});
  // Ten bare pixels in the cell at (8, 0), three in the one at (16, 8).
  const auto left_bare = [](int x, int y) {
    return (x >= 8 && x < 13 && y >= 2 && y < 4) || (x >= 17 && x < 20 && y == 9);
  };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x)
      if (!left_bare(x, y)) coverage.cover(float(x) + 0.5f, float(y) + 0.5f, 0.5f);
  ASSERT_EQ(coverage.uncovered(), 13);
  DefaultRandom rng(8);
  // Two picks in the patch bring it to eight; the three never make one.
  for (int i = 0; i < 2; ++i) {
    const auto p = coverage.pick_in_bare_patch(rng, 8);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(left_bare(p->x, p->y) && p->x < 16) << p->x << ", " << p->y;
    ASSERT_EQ(coverage.cover(float(p->x) + 0.5f, float(p->y) + 0.5f, 0.5f), 1);
  }
  EXPECT_FALSE(coverage.pick_in_bare_patch(rng, 8).has_value());
  EXPECT_TRUE(coverage.pick_in_bare_patch(rng, 2).has_value());
  EXPECT_EQ(coverage.uncovered(), 11);
}

TEST(SplatCoverage, CirclesOverWhatIsCoveredAlreadyCostABlockOfCellsAStep) {
  // 512 x 512 pixels: 64 x 64 cells, 8 x 8 blocks of them.
  SplatCoverage coverage(512, 512);
  coverage.cover(256, 256, 2000);
  EXPECT_EQ(coverage.steps(), 64u * 64u + 64u);  // every cell visited once, every block looked at
  for (int i = 0; i < 10; ++i) coverage.cover(100 + float(i), 300, 2000);
  EXPECT_EQ(coverage.steps(), 64u * 64u + 64u + 10u * 64u);  // only the blocks
  // A pixel shown again (an Auto splat's own) opens its block for the next circle.
  coverage.cover(3.5f, 3.5f, 2, Pixel{3, 3});
  const std::uint64_t before = coverage.steps();
  coverage.cover(256, 256, 2000);
  EXPECT_EQ(coverage.steps() - before, 64u + 64u);  // the blocks, and the open block's cells
  EXPECT_TRUE(coverage.covered(3, 3));
}

TEST(SplatCoverage, CellsShownAgainInBlocksDoneOrCutByTheFrameAreCoveredAgainExactly) {
  // 200 x 140 pixels: 25 x 18 cells, the last block of each row and column
  // cut short. Large circles leave blocks wholly covered; Auto splats' own
  // pixels open single cells in them (in the cut blocks too), and later
  // circles, large and small, must find and cover those cells again.
  constexpr int W = 200, H = 140;
  SplatCoverage coverage(W, H);
  coverage.set_target(PixelBox{0, 0, W, H});
  std::vector<bool> expected(W * H, false);
  struct Step {
    Circle c;
    Pixel bare;
  };
  const Step steps[] = {
      {{100, 70, 400}, {-1, -1}},     {{199.5f, 139.5f, 1.2f}, {199, 139}}, {{3.5f, 136.5f, 2}, {3, 136}},
      {{197.5f, 2.5f, 2}, {197, 2}},   {{70.5f, 65.5f, 1}, {70, 65}},        {{100, 70, 400}, {100, 70}},
      {{130.2f, 60.7f, 33}, {-1, -1}}, {{199, 139, 3}, {-1, -1}},             {{4, 137, 5}, {4, 137}},
      {{0, 0, 300}, {-1, -1}},
  };
  for (const Step& s : steps) {
    std::int64_t fresh = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        if (!centre_inside(x, y, s.c)) continue;
        const bool now = !(Pixel{x, y} == s.bare);
        if (now != expected[y * W + x]) fresh += now ? 1 : -1;
        expected[y * W + x] = now;
      }
    }
    const std::optional<Pixel> bare = s.bare.x >= 0 ? std::optional<Pixel>(s.bare) : std::nullopt;
    ASSERT_EQ(coverage.cover(s.c.x, s.c.y, s.c.r, bare), fresh) << s.c.x << "," << s.c.y << " r " << s.c.r;
    int wrong = 0;
    std::int64_t bare_count = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        wrong += coverage.covered(x, y) != expected[y * W + x];
        bare_count += !expected[y * W + x];
      }
    }
    ASSERT_EQ(wrong, 0) << "after " << s.c.x << "," << s.c.y << " r " << s.c.r;
    ASSERT_EQ(coverage.uncovered(), bare_count);
  }
  EXPECT_EQ(coverage.uncovered(), 0);
}

// Circles marked all at once, in bands of rows (on the helper threads) or
// in one pass, cover what they cover marked one by one: the same pixels
// (each against a pixel-by-pixel reckoning), bare counts and steps; the
// pixels Auto splats show bare again lie at their centres, or anywhere
// (inside or outside the circle, in its band or another); blocks are
// covered whole and reopened. Past a step limit the marking stops, past the
// limit.
TEST(SplatCoverage, CirclesMarkedTogetherCoverWhatTheyCoverMarkedOneByOne) {
  const struct {
    int w, h, circles;
    float largest;
  } frames[] = {{300, 700, 500, 60},  {257, 1001, 900, 30}, {640, 130, 300, 200},
                {96, 1024, 200, 110}, {480, 900, 2600, 24}};  // the last: circles enough to be streamed in batches
  for (const auto& f : frames) {
    std::mt19937 gen(std::uint32_t(f.w * 3 + f.h));
    std::uniform_real_distribution<float> x(-20, float(f.w) + 20), y(-20, float(f.h) + 20), r(0.3f, f.largest);
    std::uniform_int_distribution<int> px(0, f.w - 1), py(0, f.h - 1);
    std::vector<CoverCircle> circles;
    for (int i = 0; i < f.circles; ++i) {
      CoverCircle c{x(gen), y(gen), r(gen)};
      const int kind = int(gen() % 4);
      if (kind == 1) c.bare = {std::clamp(int(c.x), 0, f.w - 1), std::clamp(int(c.y), 0, f.h - 1)};
      if (kind == 2) c.bare = {px(gen), py(gen)};  // anywhere, often outside the circle or in another band
      circles.push_back(c);
    }
    const PixelBox target{5, 9, f.w - 3, f.h - 40};
    const std::vector<PixelBox> holes = {{f.w / 3, f.h / 3, f.w / 2, f.h / 2}};
    SplatCoverage one_by_one(f.w, f.h);
    one_by_one.set_target(target, holes);
    std::vector<bool> expected(std::size_t(f.w) * f.h, false);
    std::int64_t fresh_one_by_one = 0;
    for (const CoverCircle& c : circles) {
      const std::optional<Pixel> bare = c.bare.x >= 0 ? std::optional<Pixel>(c.bare) : std::nullopt;
      fresh_one_by_one += one_by_one.cover(c.x, c.y, c.radius, bare);
      for (int yy = std::max(0, int(c.y - c.radius - 2)); yy < std::min(f.h, int(c.y + c.radius + 2)); ++yy) {
        for (int xx = std::max(0, int(c.x - c.radius - 2)); xx < std::min(f.w, int(c.x + c.radius + 2)); ++xx) {
          if (centre_inside(xx, yy, Circle{c.x, c.y, c.radius})) expected[std::size_t(yy) * f.w + xx] = true;
        }
      }
      if (bare && centre_inside(bare->x, bare->y, Circle{c.x, c.y, c.radius})) {
        expected[std::size_t(bare->y) * f.w + bare->x] = false;
      }
    }
    const std::string frame = std::to_string(f.w) + "x" + std::to_string(f.h);
    int covered = 0;
    for (const SplatBands bands : {SplatBands::One, SplatBands::Rows, SplatBands::Auto}) {
      SplatCoverage together(f.w, f.h);
      together.set_target(target, holes);
      const std::uint64_t before = together.steps();
      EXPECT_EQ(together.cover_all(circles, std::numeric_limits<std::uint64_t>::max(), bands), fresh_one_by_one)
          << frame;
      EXPECT_EQ(together.uncovered(), one_by_one.uncovered()) << frame;
      EXPECT_EQ(together.steps(), one_by_one.steps()) << frame;
      int wrong = 0;
      covered = 0;
      for (int yy = 0; yy < f.h; ++yy) {
        for (int xx = 0; xx < f.w; ++xx) {
          wrong += together.covered(xx, yy) != expected[std::size_t(yy) * f.w + xx];
          covered += together.covered(xx, yy);
        }
      }
      EXPECT_EQ(wrong, 0) << frame << " bands " << int(bands);
      // Stopped past a limit reached midway. In one pass it stops short of
      // the end; bands on several threads each look at the steps of all
      // only now and then, so whether one stops before its end depends on
      // how the threads meet: they are held only to ending past the limit.
      const std::uint64_t all = together.steps() - before;
      SplatCoverage cut(f.w, f.h);
      cut.set_target(target, holes);
      const std::uint64_t cut_before = cut.steps();
      cut.cover_all(circles, all / 2, bands);
      EXPECT_GT(cut.steps() - cut_before, all / 2) << frame;
      if (bands == SplatBands::One) {
        EXPECT_LT(cut.steps() - cut_before, all) << frame;
      }
    }
    // Marked as they come in, by a few workers while another thread adds
    // them: the same marks, steps and answer, however the threads meet.
    for (const int workers : {1, 3, 7}) {
      const std::string name = frame + ", streamed to " + std::to_string(workers) + " workers";
      const auto streamed_by = [&](CoverStream& stream, SplatCoverage& coverage, std::uint32_t capacity,
                                   std::uint64_t limit) {
        coverage.open_stream(stream, capacity, workers, limit);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
          for (const CoverCircle& c : circles) stream.add(c);
          stream.close();
        });
        // The worker that returns last finds every mark made.
        std::atomic<int> last{0}, wrong_at_last{-1};
        for (int k = 0; k < workers; ++k) {
          threads.emplace_back([&, k] {
            if (!coverage.cover_stream(stream, k)) return;
            ++last;
            int wrong = 0;
            for (int yy = 0; yy < f.h; ++yy) {
              for (int xx = 0; xx < f.w; ++xx) wrong += coverage.covered(xx, yy) != expected[std::size_t(yy) * f.w + xx];
            }
            wrong_at_last = wrong;
          });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(last.load(), 1) << name;
        const bool complete = stream.complete();
        if (complete && limit == ~std::uint64_t{0}) {
          EXPECT_EQ(wrong_at_last.load(), 0) << name;
        }
        return std::pair{complete, complete ? coverage.finish_stream(stream) : std::int64_t{0}};
      };
      const auto streamed = [&](SplatCoverage& coverage, std::uint32_t capacity, std::uint64_t limit) {
        CoverStream stream;
        return streamed_by(stream, coverage, capacity, limit);
      };
      SplatCoverage coverage(f.w, f.h);
      coverage.set_target(target, holes);
      const std::uint64_t before = coverage.steps();
      const auto [complete, fresh] = streamed(coverage, std::uint32_t(circles.size()), ~std::uint64_t{0});
      ASSERT_TRUE(complete) << name;
      EXPECT_EQ(fresh, fresh_one_by_one) << name;
      EXPECT_EQ(coverage.uncovered(), one_by_one.uncovered()) << name;
      EXPECT_EQ(coverage.steps(), one_by_one.steps()) << name;
      int wrong = 0;
      for (int yy = 0; yy < f.h; ++yy) {
        for (int xx = 0; xx < f.w; ++xx) wrong += coverage.covered(xx, yy) != expected[std::size_t(yy) * f.w + xx];
      }
      EXPECT_EQ(wrong, 0) << name;
      // Past a limit reached midway the bands stop, the steps past it.
      const std::uint64_t all = coverage.steps() - before;
      SplatCoverage cut(f.w, f.h);
      cut.set_target(target, holes);
      const std::uint64_t cut_before = cut.steps();
      ASSERT_TRUE(streamed(cut, std::uint32_t(circles.size()), all / 2).first) << name;
      EXPECT_GT(cut.steps() - cut_before, all / 2) << name;
      // The circles kept let go of once marked: the stream still answers
      // complete, and opened again it marks as a fresh one.
      {
        CoverStream stream;
        SplatCoverage first(f.w, f.h);
        first.set_target(target, holes);
        ASSERT_TRUE(streamed_by(stream, first, std::uint32_t(circles.size()), ~std::uint64_t{0}).first) << name;
        stream.release();
        EXPECT_TRUE(stream.complete()) << name;
        SplatCoverage again(f.w, f.h);
        again.set_target(target, holes);
        const auto [again_complete, again_fresh] =
            streamed_by(stream, again, std::uint32_t(circles.size()), ~std::uint64_t{0});
        ASSERT_TRUE(again_complete) << name;
        EXPECT_EQ(again_fresh, fresh_one_by_one) << name;
        EXPECT_EQ(again.steps(), one_by_one.steps()) << name;
        int wrong_again = 0;
        for (int yy = 0; yy < f.h; ++yy) {
          for (int xx = 0; xx < f.w; ++xx) {
            wrong_again += again.covered(xx, yy) != expected[std::size_t(yy) * f.w + xx];
          }
        }
        EXPECT_EQ(wrong_again, 0) << name;
      }
      // More circles than the stream was opened for: not complete.
      SplatCoverage short_of(f.w, f.h);
      EXPECT_FALSE(streamed(short_of, std::uint32_t(circles.size()) - 1, ~std::uint64_t{0}).first) << name;
    }
    // Neither all nor nothing covered, so both kinds of pixel were compared.
    EXPECT_GT(covered, f.w * f.h / 10) << frame;
    EXPECT_LT(covered, f.w * f.h) << frame;
  }
}

TEST(SplatVisibility, StopsIncompletePastItsStepLimit) {
  std::vector<SplatShape> circles;
  for (int i = 0; i < 50; ++i) circles.push_back({float(i * 10), 100, 30, 200});
  const VisibleParts all = visible_parts(circles, 512, 256);
  ASSERT_TRUE(all.complete);
  ASSERT_GT(all.steps, 100u);
  const VisibleParts cut = visible_parts(circles, 512, 256, all.steps / 2);
  EXPECT_FALSE(cut.complete);
  // It stops after the circle that crosses the limit: at most 9 x 9 cells
  // and four blocks for one of these.
  EXPECT_LE(cut.steps, all.steps / 2 + 85);
}

// Whether later circles hide the pixel: opaque ones whose inside (less the
// edge's margin) holds the whole pixel.
bool hidden_by(int px, int py, const std::vector<SplatShape>& later) {
  for (const SplatShape& c : later) {
    if (c.alpha < 255) continue;
    const double m = 1 + c.radius / 1024.0, inner = c.radius - m;
    if (inner <= 0) continue;
    const double fx = std::max(std::abs(px - double(c.x)), std::abs(px + 1 - double(c.x)));
    const double fy = std::max(std::abs(py - double(c.y)), std::abs(py + 1 - double(c.y)));
    if (fx * fx + fy * fy <= inner * inner) return true;
  }
  return false;
}

// Also: the pieces lie within the part and do not overlap, and each pixel
// a circle can show at lies in one of them (drawn in its pieces, a circle
// paints each pixel it shows at once).
TEST(SplatVisibility, NoPixelACircleCanShowLiesOutsideItsPart) {
  constexpr int W = 61, H = 43;
  for (std::uint32_t seed : {5u, 6u, 7u, 8u}) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> x(-10, 70), y(-10, 50), r(0.5f, 25);
    std::vector<SplatShape> circles;
    for (int i = 0; i < 40; ++i) circles.push_back({x(gen), y(gen), r(gen), std::uint8_t(gen() % 2 ? 255 : 200)});
    const VisibleParts visible = visible_parts(circles, W, H);
    const auto& parts = visible.parts;
    ASSERT_EQ(parts.size(), circles.size());
    ASSERT_EQ(visible.pieces.size(), circles.size());
    int shown = 0, hidden = 0;
    for (std::size_t k = 0; k < circles.size(); ++k) {
      const SplatShape& c = circles[k];
      const std::vector<SplatShape> later(circles.begin() + std::ptrdiff_t(k) + 1, circles.end());
      const double reach = c.radius + 1 + c.radius / 1024.0;
      bool any = false;
      const std::vector<PixelBox>& pieces = visible.pieces[k];
      EXPECT_EQ(bool(parts[k]), !pieces.empty()) << "circle " << k;
      for (const PixelBox& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        ASSERT_TRUE(parts[k]);
        EXPECT_EQ(piece.intersect(*parts[k]), piece) << "circle " << k;
      }
      for (int py = 0; py < H; ++py) {
        for (int px = 0; px < W; ++px) {
          const double nx = std::clamp(double(c.x), double(px), px + 1.0) - c.x;
          const double ny = std::clamp(double(c.y), double(py), py + 1.0) - c.y;
          if (nx * nx + ny * ny >= reach * reach || hidden_by(px, py, later)) continue;
          any = true;
          ASSERT_TRUE(parts[k]) << "circle " << k << " shows at " << px << "," << py;
          EXPECT_TRUE(px >= parts[k]->left && px < parts[k]->right && py >= parts[k]->top && py < parts[k]->bottom)
              << "circle " << k << " shows at " << px << "," << py;
          const auto in_pieces = std::count_if(pieces.begin(), pieces.end(), [&](const PixelBox& p) {
            return px >= p.left && px < p.right && py >= p.top && py < p.bottom;
          });
          // See-through circles above may hide it too, layered (the cells'
          // reckoning): where none lies, it is in one piece.
          const bool under_see_through = std::any_of(later.begin(), later.end(), [&](const SplatShape& l) {
            return l.alpha < 255 && std::hypot(px + 0.5 - l.x, py + 0.5 - l.y) < l.radius + 2;
          });
          if (!under_see_through) {
            EXPECT_EQ(in_pieces, 1) << "circle " << k << " at " << px << "," << py;
          }
          EXPECT_LE(in_pieces, 1) << "circle " << k << " at " << px << "," << py;
        }
      }
      (any ? shown : hidden) += 1;
    }
    // Both kinds occur, so the check above looked at each.
    EXPECT_GT(shown, 0);
    EXPECT_GT(hidden, 0) << seed;
  }
}

TEST(SplatVisibility, SeeThroughCirclesHideOnlyWhenEnoughOfThemLieAbove) {
  // A small circle under n large ones of one alpha: hidden once what the
  // layers let through is at most 1/256.
  const struct {
    std::uint8_t alpha;
    int layers;
    bool hidden;
  } cases[] = {
      {255, 1, true}, {254, 1, false}, {254, 2, true}, {191, 4, false}, {191, 5, true}, {128, 7, false},
      {128, 8, true}, {0, 40, false},
  };
  for (const auto& c : cases) {
    std::vector<SplatShape> circles = {{50, 50, 6, 255}};
    for (int i = 0; i < c.layers; ++i) circles.push_back({50, 50, 40, c.alpha});
    const auto parts = visible_parts(circles, 100, 100).parts;
    EXPECT_EQ(!parts[0], c.hidden) << int(c.alpha) << " x " << c.layers;
    EXPECT_TRUE(parts.back());  // the top one always shows
  }
  // Off the frame, or without a radius: nothing to draw.
  const auto parts =
      visible_parts(std::vector<SplatShape>{{-50, 10, 20, 255}, {10, 10, 0, 255}, {10, 10, NAN, 255}}, 100, 100).parts;
  for (const auto& p : parts) EXPECT_FALSE(p);
}

TEST(SplatVisibility, APartlyHiddenCircleIsCutToWhereItShows) {
  // The lower half of a circle lies under a wide opaque one.
  const std::vector<SplatShape> circles = {{100, 100, 40, 255}, {100, 400, 280, 255}};
  const auto parts = visible_parts(circles, 200, 200).parts;
  ASSERT_TRUE(parts[0]);
  const PixelBox whole = circle_reach(100, 100, 40, 200, 200);
  EXPECT_EQ(parts[0]->top, whole.top);
  EXPECT_LT(parts[0]->bottom, whole.bottom);
  EXPECT_GE(parts[0]->bottom, 120 + 1);  // the circle still shows above y = 120 (the big one's top, less its margin)
}

TEST(SplatVisibility, ARingLeftAroundAHiddenMiddleIsDrawnOnlyInTheRing) {
  // An opaque circle over the middle of a larger one: the larger one's
  // pieces leave out the cells under the smaller one's inside, and still
  // hold its whole rim.
  const std::vector<SplatShape> circles = {{100, 100, 60, 255}, {100, 100, 40, 255}};
  const VisibleParts visible = visible_parts(circles, 200, 200);
  const auto& pieces = visible.pieces[0];
  const auto in_pieces = [&](int x, int y) {
    return std::count_if(pieces.begin(), pieces.end(), [&](const PixelBox& p) {
      return x >= p.left && x < p.right && y >= p.top && y < p.bottom;
    });
  };
  EXPECT_EQ(in_pieces(100, 100), 0);
  EXPECT_EQ(in_pieces(100 + 20, 100 - 20), 0);
  for (const auto& [x, y] : {std::pair{100, 41}, {100, 158}, {41, 100}, {158, 100}, {139, 139}, {61, 61}}) {
    EXPECT_EQ(in_pieces(x, y), 1) << x << "," << y;
  }
  std::int64_t area = 0;
  for (const PixelBox& p : pieces) area += p.area();
  EXPECT_LT(area, visible.parts[0]->area() - 50 * 50);
}

// Looked through in bands of rows (on the helper threads) or in one pass, a
// frame gives the same parts, pieces and steps: circles crossing the bands'
// edges, large ones over several bands, see-through ones, frames whose
// height cuts the last cell and block, and limits met midway.
TEST(SplatVisibility, BandsOfRowsAnswerWhatOnePassDoes) {
  const struct {
    int w, h, circles;
    float largest;
  } frames[] = {{300, 700, 400, 60}, {257, 1001, 900, 30}, {640, 130, 200, 70}, {96, 1024, 150, 110}};
  for (const auto& f : frames) {
    std::mt19937 gen(std::uint32_t(f.w * 7 + f.h));
    std::uniform_real_distribution<float> x(-20, float(f.w) + 20), y(-20, float(f.h) + 20), r(0.3f, f.largest);
    std::vector<SplatShape> circles;
    for (int i = 0; i < f.circles; ++i) {
      const std::uint8_t alpha = gen() % 3 == 0 ? std::uint8_t(gen() % 256) : 255;
      circles.push_back({x(gen), y(gen), r(gen), alpha});
    }
    const VisibleParts one = visible_parts(circles, f.w, f.h, std::numeric_limits<std::uint64_t>::max(),
                                           SplatBands::One);
    ASSERT_TRUE(one.complete);
    for (const std::uint64_t limit : {std::numeric_limits<std::uint64_t>::max(), one.steps, one.steps - 1,
                                      one.steps / 3}) {
      const VisibleParts single = limit == std::numeric_limits<std::uint64_t>::max()
                                      ? one
                                      : visible_parts(circles, f.w, f.h, limit, SplatBands::One);
      const VisibleParts banded = visible_parts(circles, f.w, f.h, limit, SplatBands::Rows);
      const std::string where = std::to_string(f.w) + "x" + std::to_string(f.h) + " limit " + std::to_string(limit);
      EXPECT_EQ(banded.complete, limit >= one.steps) << where;
      EXPECT_EQ(banded.complete, single.complete) << where;
      EXPECT_EQ(banded.steps, single.steps) << where;
      ASSERT_EQ(banded.parts.size(), circles.size());
      int shown = 0, split = 0;
      for (std::size_t k = 0; k < circles.size(); ++k) {
        EXPECT_EQ(banded.parts[k], single.parts[k]) << where << " circle " << k;
        EXPECT_EQ(banded.pieces[k], single.pieces[k]) << where << " circle " << k;
        if (!single.parts[k]) continue;
        ++shown;
        // Pieces running over a band's edge (rows of 64 pixels): stretched
        // down across it, as in one pass.
        for (const PixelBox& p : single.pieces[k]) split += p.top / 64 != (p.bottom - 1) / 64 ? 1 : 0;
      }
      if (limit >= one.steps) {
        EXPECT_GT(shown, f.circles / 8) << where;
        EXPECT_GT(split, 0) << where;
      }
    }
  }
}

// Handed on band by band as they are reckoned: each band's pieces are every
// circle's pieces cut to its rows, in drawing order; the bands come to
// `done` in order from the top, all of them when the reckoning completes,
// and past the step limit none from the first that stopped on (bands look
// at the steps taken now and then: those with little to do finish whole,
// and are handed on whole). The answer is visible_parts'.
TEST(SplatVisibility, BandsHandedOnHoldEachCirclesPiecesCutToTheirRows) {
  const struct {
    int w, h, circles;
    float largest;
    SplatBands bands;
    bool stops;  // a band stops with no steps allowed
  } frames[] = {{300, 700, 400, 60, SplatBands::Rows, false},
                {257, 1001, 900, 30, SplatBands::Rows, false},
                {640, 130, 200, 70, SplatBands::Rows, true},
                {200, 300, 120, 40, SplatBands::One, true}};
  for (const auto& f : frames) {
    std::mt19937 gen(std::uint32_t(f.w * 5 + f.h));
    std::uniform_real_distribution<float> x(-20, float(f.w) + 20), y(-20, float(f.h) + 20), r(0.3f, f.largest);
    std::vector<SplatShape> circles;
    for (int i = 0; i < f.circles; ++i) {
      const std::uint8_t alpha = gen() % 3 == 0 ? std::uint8_t(gen() % 256) : 255;
      circles.push_back({x(gen), y(gen), r(gen), alpha});
    }
    const VisibleParts whole = visible_parts(circles, f.w, f.h);
    ASSERT_TRUE(whole.complete);
    for (const std::uint64_t limit : {std::numeric_limits<std::uint64_t>::max(), whole.steps / 3, std::uint64_t{0}}) {
      const std::string where = std::to_string(f.w) + "x" + std::to_string(f.h) + " limit " + std::to_string(limit);
      std::mutex lock;
      std::map<std::int32_t, std::pair<std::int32_t, std::vector<BandPiece>>> seen;  // by first row
      std::vector<std::pair<std::int32_t, std::int32_t>> done;
      const VisibleParts handed = visible_parts_handed_on(
          circles, f.w, f.h, limit,
          [&](std::int32_t y0, std::int32_t y1, std::span<const BandPiece> pieces) {
            const std::lock_guard<std::mutex> hold(lock);
            EXPECT_TRUE(seen.emplace(y0, std::pair{y1, std::vector(pieces.begin(), pieces.end())}).second) << where;
          },
          [&](std::int32_t y0, std::int32_t y1) { done.emplace_back(y0, y1); }, f.bands);
      const VisibleParts plain = visible_parts(circles, f.w, f.h, limit, f.bands);
      EXPECT_EQ(handed.complete, plain.complete) << where;
      EXPECT_EQ(handed.steps, plain.steps) << where;
      EXPECT_EQ(handed.parts, plain.parts) << where;
      EXPECT_EQ(handed.pieces, plain.pieces) << where;
      // The bands done run down from the top without a gap, each one seen.
      std::int32_t next = 0;
      for (const auto& [y0, y1] : done) {
        EXPECT_EQ(y0, next) << where;
        ASSERT_TRUE(seen.count(y0)) << where << " rows from " << y0;
        EXPECT_EQ(seen.at(y0).first, y1) << where;
        next = y1;
      }
      if (handed.complete) {
        EXPECT_EQ(next, f.h) << where;
        EXPECT_EQ(seen.size(), done.size()) << where;
      }
      int pieces_seen = 0;
      for (const auto& [y0, band] : seen) {
        const auto& [y1, pieces] = band;
        // In drawing order, and each circle's pieces there those of the
        // whole reckoning cut to the band's rows.
        std::map<std::uint32_t, std::vector<PixelBox>> by_circle;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          if (i > 0) {
            EXPECT_LE(pieces[i - 1].circle, pieces[i].circle) << where;
          }
          ASSERT_LT(pieces[i].circle, circles.size());
          by_circle[pieces[i].circle].push_back(pieces[i].box);
        }
        for (std::uint32_t k = 0; k < circles.size(); ++k) {
          std::vector<PixelBox> expected;
          for (const PixelBox& p : whole.pieces[k]) {
            const PixelBox cut = p.intersect(PixelBox{0, y0, f.w, y1});
            if (!cut.empty()) expected.push_back(cut);
          }
          std::vector<PixelBox> got = by_circle.count(k) ? by_circle.at(k) : std::vector<PixelBox>{};
          const auto order = [](const PixelBox& a, const PixelBox& b) {
            return std::tie(a.top, a.left, a.bottom, a.right) < std::tie(b.top, b.left, b.bottom, b.right);
          };
          std::sort(expected.begin(), expected.end(), order);
          std::sort(got.begin(), got.end(), order);
          EXPECT_EQ(got, expected) << where << " rows " << y0 << "-" << y1 << " circle " << k;
          pieces_seen += int(got.size());
        }
      }
      if (handed.complete) {
        EXPECT_GT(pieces_seen, f.circles / 8) << where;
      }
      if (limit == 0 && f.stops) {
        EXPECT_LT(next, f.h) << where;
      }
    }
  }
}

// Pieces less holes: every pixel of a piece outside all holes in exactly one
// box left, none in a hole; holes overlapping each other, the pieces' edges
// or nothing, and covering a piece whole.
TEST(SplatPieces, OutsideTheHolesEveryPixelLeftIsInExactlyOneBox) {
  struct Case {
    const char* name;
    std::vector<PixelBox> pieces, holes;
    int kept;  // pixels left
  };
  const Case cases[] = {
      {"hole inside", {{0, 0, 16, 16}}, {{4, 5, 9, 12}}, 256 - 35},
      {"holes overlapping, across edges", {{0, 0, 16, 8}, {0, 8, 24, 16}}, {{-3, 4, 6, 10}, {4, 6, 20, 30}}, 140},
      {"hole covering a piece", {{2, 2, 6, 6}, {10, 0, 14, 3}}, {{0, 0, 8, 8}}, 12},
      {"holes meeting nothing", {{0, 0, 5, 5}}, {{10, 10, 12, 12}, {5, 0, 9, 5}}, 25},
      {"no holes", {{1, 1, 3, 9}, {3, 1, 7, 2}}, {}, 20},
  };
  const auto inside = [](const PixelBox& b, int x, int y) {
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  };
  for (const Case& c : cases) {
    const std::vector<PixelBox> left = splat_pieces_outside(c.pieces, c.holes);
    int kept = 0;
    for (int y = -4; y < 32; ++y) {
      for (int x = -4; x < 32; ++x) {
        const auto at = [&](const PixelBox& b) { return inside(b, x, y); };
        const bool in_piece = std::any_of(c.pieces.begin(), c.pieces.end(), at);
        const bool in_hole = std::any_of(c.holes.begin(), c.holes.end(), at);
        const auto boxes = std::count_if(left.begin(), left.end(), at);
        ASSERT_EQ(boxes, in_piece && !in_hole ? 1 : 0) << c.name << " at " << x << "," << y;
        kept += int(boxes);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    for (const PixelBox& b : left) EXPECT_FALSE(b.empty()) << c.name;
  }
}

}  // namespace
}  // namespace quenvara::censoring
