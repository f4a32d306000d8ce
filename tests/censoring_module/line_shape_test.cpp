// The Line layout: which detections share a band, how each band is turned and
// how far it reaches, and that large groups stay covered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "censoring_module/censoring/line_shape.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/math_util.hpp"

namespace quenvara::censoring {
namespace {

constexpr float kW = 1000;
constexpr float kH = 800;
constexpr float kPi = std::numbers::pi_v<float>;

// A detection given by its centre and size; the object id names it.
SimpleEntry det(std::uint32_t id, float cx, float cy, float w = 40, float h = 40, std::int32_t body_part = 0) {
  SimpleEntry e;
  e.rect = Rect{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  e.label.body_part_index = body_part;
  e.object_id = id;
  return e;
}

std::vector<ShapedCensoringParamsEntry> layout(const std::vector<SimpleEntry>& dets, float bw = 0, float f = 0) {
  std::vector<LineItem> items;
  for (const auto& d : dets) items.push_back(LineItem{{d}, d.rect});
  return create_line_entries(std::move(items), 1, bw, f, kW, kH);
}

std::vector<std::uint32_t> ids(const ShapedCensoringParamsEntry& e) {
  std::vector<std::uint32_t> out;
  for (const auto& d : e.orig_entries()) out.push_back(d.object_id);
  return out;
}

// Signed distance of a point from the mask's centre line.
float across(const AngledRect& m, float x, float y) {
  return -(x - m.cx) * std::sin(m.theta) + (y - m.cy) * std::cos(m.theta);
}

// What must hold for every band: both ends of its centre line on the border
// of the canvas grown by its margin (outside the canvas), and every
// detection it holds inside it.
void expect_band_invariants(const ShapedCensoringParamsEntry& e, float bw, const std::string& name) {
  const AngledRect* m = e.mask_rect.angled();
  ASSERT_NE(m, nullptr) << name;
  const float margin = m->h * 0.5f + bw;  // 2 bw + T / 2 with h = 2 bw + T
  for (float sign : {-1.0f, 1.0f}) {
    const float x = m->cx + sign * m->w * 0.5f * std::cos(m->theta);
    const float y = m->cy + sign * m->w * 0.5f * std::sin(m->theta);
    const bool on_side = std::fabs(x + margin) < 0.05f || std::fabs(x - (kW + margin)) < 0.05f;
    const bool on_top_bottom = std::fabs(y + margin) < 0.05f || std::fabs(y - (kH + margin)) < 0.05f;
    EXPECT_TRUE(on_side || on_top_bottom) << name << ": end (" << x << ", " << y << ")";
    EXPECT_TRUE(x < 0 || x > kW || y < 0 || y > kH) << name << ": end inside the canvas";
  }
  for (const auto& d : e.orig_entries()) {
    EXPECT_LE(std::fabs(across(*m, d.rect.center_x(), d.rect.center_y())), m->h * 0.5f + 1e-3f)
        << name << ": detection " << d.object_id << " outside its band";
  }
}

TEST(LineLayout, EdgeCases) {
  struct Band {
    std::vector<std::uint32_t> ids;  // detections of the band, in order
    float theta;
    float thickness;  // the mask's height less 2 bw; NaN: not checked
  };
  struct Case {
    std::string name;
    std::vector<SimpleEntry> dets;
    std::vector<Band> bands;  // in output order: lone items, then lines
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"one detection: horizontal, as tall as it", {det(1, 300, 200, 40, 60)}, {{{1}, 0, 60}}},
      {"two share one band through both centres",
       {det(1, 120, 120), det(2, 320, 320)},
       {{{1, 2}, kPi / 4, 40}}},
      {"two above each other: vertical, as wide as the wider",
       {det(1, 200, 100, 40, 40), det(2, 200, 500, 60, 20)},
       {{{1, 2}, kPi / 2, 60}}},
      {"three on a line: one band",
       {det(1, 120, 120), det(2, 220, 220), det(3, 320, 320)},
       {{{1, 2, 3}, kPi / 4, 40}}},
      {"three stacked vertically: one upright band",
       {det(1, 120, 100), det(2, 120, 300), det(3, 120, 500)},
       {{{1, 2, 3}, kPi / 2, 40}}},
      {"triangle: the closest pair, the third turned like it",
       {det(1, 120, 120), det(2, 220, 170), det(3, 170, 620)},
       {{{3}, std::atan(0.5f), 40}, {{1, 2}, std::atan(0.5f), nan}}},
      {"four: pairs before a line of three, smallest sum of distances",
       {det(1, 120, 120), det(2, 220, 120), det(3, 320, 120), det(4, 720, 620)},
       {{{3, 4}, std::atan(500.0f / 400), nan}, {{1, 2}, 0, 40}}},
      {"five: a pair and a line of three",
       {det(1, 120, 120), det(2, 220, 120), det(3, 320, 120), det(4, 620, 700), det(5, 900, 300)},
       {{{4, 5}, std::atan(-400.0f / 280), nan}, {{1, 2, 3}, 0, 40}}},
      {"different body parts never share, but lend their slope",
       {det(1, 120, 120), det(2, 220, 170), det(3, 500, 600, 40, 40, 1)},
       {{{3}, std::atan(0.5f), 40}, {{1, 2}, std::atan(0.5f), nan}}},
      {"neighbours of different body parts stay apart",
       {det(1, 120, 120), det(2, 170, 120, 40, 40, 1)},
       {{{1}, 0, 40}, {{2}, 0, 40}}},
      {"a vertical line lends no slope",
       {det(1, 200, 100), det(2, 200, 500), det(3, 600, 300, 40, 40, 1)},
       {{{3}, 0, 40}, {{1, 2}, kPi / 2, 40}}},
  };
  for (const float bw : {0.0f, 3.0f}) {
    for (const auto& c : cases) {
      const std::string name = c.name + " (border " + std::to_string(int(bw)) + ")";
      const auto entries = layout(c.dets, bw);
      ASSERT_EQ(entries.size(), c.bands.size()) << name;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const AngledRect* m = entries[i].mask_rect.angled();
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(ids(entries[i]), c.bands[i].ids) << name << " band " << i;
        EXPECT_NEAR(m->theta, c.bands[i].theta, 1e-3) << name << " band " << i;
        if (!std::isnan(c.bands[i].thickness)) {
          EXPECT_NEAR(m->h - 2 * bw, c.bands[i].thickness, 0.05) << name << " band " << i;
        }
        expect_band_invariants(entries[i], bw, name);
      }
    }
  }
}

TEST(LineLayout, OneDetectionRunsFromMinusMarginToWidthPlusMargin) {
  // Border 2 and feathering 5: margin 2·2 + 30 + 3.6·5 = 52, height 4 + 60 + 12.
  const auto entries = layout({det(1, 300, 200, 40, 60)}, 2, 5);
  ASSERT_EQ(entries.size(), 1u);
  const AngledRect m = *entries[0].mask_rect.angled();
  EXPECT_EQ(m, (AngledRect{kW / 2, 200, kW + 2 * 52, 76, 0}));
  // The fill is the band's box grown by the feather spread 12.
  EXPECT_EQ(entries[0].fill_rect(), (Rect{-52 - 12, 200 - 38 - 12, kW + 52 + 12, 200 + 38 + 12}));
}

TEST(LineLayout, CoveringBandsHoldTheirItemsWholeBoxes) {
  // Bands laid out over inscribed ellipses leave a box's corners out when
  // they are turned against it; a forward censor's bands hold every corner.
  struct Case {
    std::string name;
    std::vector<SimpleEntry> dets;
    float scale;
  };
  const std::vector<Case> cases = {
      {"a pair on the diagonal", {det(1, 120, 120), det(2, 320, 320)}, 1},
      {"a lone box turned like the nearest line",
       {det(1, 120, 120), det(2, 220, 170), det(3, 170, 620, 90, 20)}, 1},
      {"three on a line, of different sizes",
       {det(1, 120, 120, 80, 10), det(2, 220, 215, 10, 60), det(3, 320, 320, 40, 40)}, 1.5f},
      {"slivers at the corners", {det(1, 24, 18, 48, 36), det(2, 456, 342, 48, 36), det(3, 240, 180, 1, 260)}, 1.3f},
      {"a vertical pair", {det(1, 200, 100, 40, 40), det(2, 200, 500, 60, 20)}, 1},
  };
  for (const auto& c : cases) {
    std::vector<LineItem> items;
    for (const auto& d : c.dets) items.push_back(LineItem{{d}, d.rect});
    const auto entries = create_line_entries(std::move(items), c.scale, 2, 3, kW, kH, true);
    ASSERT_FALSE(entries.empty()) << c.name;
    for (const auto& e : entries) {
      const AngledRect* m = e.mask_rect.angled();
      ASSERT_NE(m, nullptr) << c.name;
      // The band without its border and feather margin.
      const float half = m->h * 0.5f - 2 - 1.2f * 3;
      for (const auto& d : e.orig_entries()) {
        const Rect r = scale_rect_about_center(d.rect, c.scale);
        for (const float x : {r.left, r.right}) {
          for (const float y : {r.top, r.bottom}) {
            EXPECT_LE(std::fabs(across(*m, x, y)), half + 1e-3f)
                << c.name << ": corner " << x << "," << y << " of detection " << d.object_id;
          }
        }
      }
    }
    // The reverse form keeps the layout's bands: none of them is wider.
    std::vector<LineItem> same;
    for (const auto& d : c.dets) same.push_back(LineItem{{d}, d.rect});
    const auto spared = create_line_entries(std::move(same), c.scale, 2, 3, kW, kH, false);
    ASSERT_EQ(spared.size(), entries.size()) << c.name;
    for (std::size_t i = 0; i < spared.size(); ++i) {
      EXPECT_LE(spared[i].mask_rect.angled()->h, entries[i].mask_rect.angled()->h + 1e-3f) << c.name;
    }
  }
}

TEST(LineLayout, ScaleGrowsEachDetectionFirst) {
  std::vector<LineItem> items{{{det(1, 300, 200, 40, 60)}, det(1, 300, 200, 40, 60).rect}};
  const auto entries = create_line_entries(std::move(items), 2, 0, 0, kW, kH);
  EXPECT_EQ(entries[0].mask_rect.angled()->h, 120);
}

TEST(LineLayout, LargeGroupsStayCoveredByEveryBand) {
  // Scattered detections of one body part beyond what the exact search may
  // weigh in a frame: every detection still ends in exactly one band that
  // holds it.
  for (const int n : {9, 12, 30, 300}) {
    std::vector<SimpleEntry> dets;
    for (int i = 0; i < n; ++i) {
      // A deterministic scatter over the canvas.
      const float x = 40 + float((i * 373) % 920);
      const float y = 40 + float((i * 211 + (i * i) % 97) % 720);
      dets.push_back(det(std::uint32_t(i + 1), x, y, 30 + float(i % 5) * 4, 30));
    }
    const auto entries = layout(dets, 1);
    std::vector<std::uint32_t> seen;
    for (const auto& e : entries) {
      expect_band_invariants(e, 1, std::to_string(n) + " detections");
      for (auto id : ids(e)) seen.push_back(id);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::uint32_t> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(seen, all) << n;
  }
}

bool same_split(const std::vector<LineCandidate>& a, const std::vector<LineCandidate>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].items != b[i].items || a[i].band != b[i].band) return false;
  }
  return true;
}

TEST(LineLayout, GroupsUpToSevenAreSearchedExactly) {
  // Scattered detections (few or no three on a line) make the search try
  // nearly every size list short of all pairs; within the frame's budget the
  // split is the one of the unbounded search.
  for (const std::size_t n : {2u, 3u, 4u, 5u, 6u, 7u}) {
    std::vector<Rect> rects;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = 50 + 110 * float(i);
      const float y = 100 + float((i * i * 97) % 600);
      rects.push_back(Rect{x - 10, y - 10, x + 10, y + 10});
    }
    const auto exact = split_line_group(rects, kW, kH, LineSearchBudget{SIZE_MAX});
    EXPECT_TRUE(same_split(split_line_group(rects, kW, kH), exact)) << n;
    // Without any budget the greedy split pairs the closest first instead.
    const auto greedy = split_line_group(rects, kW, kH, LineSearchBudget{0});
    std::size_t covered = 0;
    for (const auto& c : greedy) covered += c.items.size();
    EXPECT_EQ(covered, n);
    EXPECT_LE(greedy.size(), n / 2 + 1);
  }
  LineSearchBudget small{3};
  EXPECT_TRUE(small.take(3));
  EXPECT_FALSE(small.take(1));
  EXPECT_TRUE(small.exhausted);
}

TEST(Combinations, StackOrder) {
  const std::vector<int> three{0, 1, 2};
  EXPECT_EQ(combinations<int>(three, 2), (std::vector<std::vector<int>>{{1, 2}, {0, 2}, {0, 1}}));
  const std::vector<int> four{0, 1, 2, 3};
  EXPECT_EQ(combinations<int>(four, 3),
            (std::vector<std::vector<int>>{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}));
  EXPECT_TRUE(combinations<int>(three, 4).empty());
  EXPECT_TRUE(combinations<int>(three, 0).empty());
  EXPECT_EQ(binomial_saturating(30, 15), 155117520u);
  EXPECT_EQ(binomial_saturating(200, 100), SIZE_MAX);
}

TEST(LineCandidates, PairsSinglesAndRemainingItems) {
  const std::vector<Rect> rects{{0, 0, 10, 10}, {100, -5, 110, 15}, {0, 0, 10, 10}, {50, 50, 60, 60}};
  // Same centre: the largest side; same row: the taller; cost 2 + distance over the diagonal.
  EXPECT_EQ(pair_candidate(rects, 0, 2, kW, kH).band, (LineBand{5, 5, 0, 10}));
  const LineCandidate row = pair_candidate(rects, 0, 1, kW, kH);
  EXPECT_EQ(row.band, (LineBand{5, 5, 0, 20}));
  EXPECT_FLOAT_EQ(row.cost, 2 + 100 / std::hypot(kW, kH));

  const std::vector<std::size_t> items{0, 1, 2, 3};
  const auto singles = single_candidates(items);
  ASSERT_EQ(singles.size(), 4u);
  EXPECT_EQ(singles[2].items, (std::vector<std::size_t>{2}));
  EXPECT_FALSE(singles[2].band.has_value());
  EXPECT_EQ(singles[2].cost, 3);
  // An equal rect counts as taken too.
  EXPECT_EQ(remaining_items(rects, items, singles[0]), (std::vector<std::size_t>{1, 3}));

  std::vector<LineCandidate> costs{{{0}, std::nullopt, 2.5f}, {{1}, std::nullopt, 2.0f}, {{2}, std::nullopt, 2.0f}};
  EXPECT_EQ(min_cost_candidate(costs).items, (std::vector<std::size_t>{1}));
}

TEST(LineCandidates, LineTestAcceptsUpToTwoMeanThicknessesOfSpread) {
  const std::vector<std::size_t> three{0, 1, 2};
  const std::vector<Rect> straight{{0, 0, 20, 20}, {100, 0, 120, 20}, {200, 0, 220, 20}};
  const auto line = line_test_candidate(straight, three);
  ASSERT_TRUE(line.has_value());
  EXPECT_NEAR(line->cost, 0, 1e-6);
  EXPECT_NEAR(line->band->y, 10, 1e-4);
  EXPECT_NEAR(line->band->thickness, 20, 1e-4);
  // The middle one 25 pixels off the row: spread about 45 + 3 (the fit tilts
  // nothing here), mean thickness 20: S > 1.
  const std::vector<Rect> bent{{0, 0, 20, 20}, {100, 25, 120, 45}, {200, 0, 220, 20}};
  EXPECT_FALSE(line_test_candidate(bent, three).has_value());
  const std::vector<Rect> slightly{{0, 0, 20, 20}, {100, 10, 120, 30}, {200, 0, 220, 20}};
  EXPECT_TRUE(line_test_candidate(slightly, three).has_value());
}

TEST(LineLayout, DrawnAsPlainTurnedRectangles) {
  BarPresetConfig bar;
  bar.scale = 1;
  bar.shape = Shape::Line;
  bar.rounding = 30;  // ignored by the Line shape
  auto params = create_shaped_censoring_params(bar, "0", {det(1, 50, 50, 20, 20)}, ModuleConfig{}, 100, 100, 1);
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params->entries.size(), 1u);
  const gfx::Path path = censor_path(params->entries, Shape::Line, params->rounding);
  EXPECT_EQ(path.bounds(), (gfx::Rect{-10, 40, 110, 60}));
}

}  // namespace
}  // namespace quenvara::censoring
