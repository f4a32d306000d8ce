// Shaped parameters, shape outlines and clustering, without a GPU.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "censoring_module/censoring/clustering.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/shaped_params.hpp"

namespace quenvara::censoring {
namespace {

SimpleEntry entry(float l, float t, float r, float b, std::int32_t body_part = 0, std::uint32_t id = 0) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  e.label.body_part_index = body_part;
  e.object_id = id;
  return e;
}

std::vector<std::vector<std::uint32_t>> ids(const std::vector<std::vector<SimpleEntry>>& clusters) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& c : clusters) {
    out.emplace_back();
    for (const auto& e : c) out.back().push_back(e.object_id);
  }
  return out;
}

TEST(Clustering, MembersOrderAndNeighbourRule) {
  struct Case {
    const char* name;
    std::vector<SimpleEntry> entries;
    ClusterPresetConfig preset;
    std::vector<std::vector<std::uint32_t>> expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {0, false, false}, {}},
      {"one", {entry(0, 0, 10, 10, 0, 1)}, {0, false, false}, {{1}}},
      {"all overlap: seed last, found from the end",
       {entry(0, 0, 10, 10, 0, 1), entry(5, 0, 15, 10, 0, 2), entry(8, 0, 18, 10, 0, 3)},
       {0, false, false},
       {{3, 2, 1}}},
      {"chain A-B-C", {entry(0, 0, 10, 10, 0, 1), entry(9, 0, 19, 10, 0, 2), entry(18, 0, 28, 10, 0, 3)},
       {0, false, false},
       {{2, 3, 1}}},
      {"touching edges stay apart", {entry(0, 0, 10, 10, 0, 1), entry(10, 0, 20, 10, 0, 2)}, {0, false, false},
       {{1}, {2}}},
      // Mean side 10, max_distance 1: each reach grows by 5 on every side.
      {"max_distance joins a gap", {entry(0, 0, 10, 10, 0, 1), entry(14, 0, 24, 10, 0, 2)}, {1, false, false},
       {{2, 1}}},
      {"negative max_distance parts overlapping ones", {entry(0, 0, 10, 10, 0, 1), entry(8, 0, 18, 10, 0, 2)},
       {-1, false, false},
       {{1}, {2}}},
      {"only matching content",
       {entry(0, 0, 10, 10, 1, 1), entry(5, 0, 15, 10, 2, 2), entry(3, 0, 13, 10, 1, 3)},
       {0, true, false},
       {{3, 1}, {2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(cluster_entries(c.entries, 1.0f, c.preset)), c.expected) << c.name;
  }
}

TEST(Clustering, ScaleWidensTheReach) {
  // Scale 1.5 grows each 10-pixel box by 2.5 per side: a gap of 4 closes.
  const std::vector<SimpleEntry> two = {entry(0, 0, 10, 10, 0, 1), entry(14, 0, 24, 10, 0, 2)};
  EXPECT_EQ(cluster_entries(two, 1.0f, {0, false, false}).size(), 2u);
  EXPECT_EQ(cluster_entries(two, 1.5f, {0, false, false}).size(), 1u);
}

TEST(ShapedParams, EntryFromRectSquaresScalesBordersAndFeathers) {
  struct Case {
    Rect rect;
    float scale;
    Shape shape;
    float bw, f;
    Rect mask, fill;
  };
  const std::vector<Case> cases = {
      {{0, 0, 100, 60}, 1, Shape::Circle, 0, 0, {10, -10, 90, 70}, {10, -10, 90, 70}},
      {{0, 0, 100, 50}, 1, Shape::Circle, 0, 0, {13, -13, 88, 63}, {13, -13, 88, 63}},
      {{0, 0, 100, 50}, 1, Shape::Heart, 0, 0, {13, -13, 88, 63}, {13, -13, 88, 63}},
      {{0, 0, 100, 50}, 1, Shape::Ellipse, 0, 0, {0, 0, 100, 50}, {0, 0, 100, 50}},
      {{10.4f, 10.6f, 20.5f, 30}, 1, Shape::Rectangle, 0, 0, {10, 11, 21, 30}, {10, 11, 21, 30}},
      {{10, 20, 30, 40}, 2, Shape::Rectangle, 0, 0, {0, 10, 40, 50}, {0, 10, 40, 50}},
      {{10, 20, 30, 40}, 1, Shape::Rectangle, 3, 0, {7, 17, 33, 43}, {7, 17, 33, 43}},
      // Feather 5: the mask grows by 6, the fill by 12 more.
      {{10, 20, 30, 40}, 1, Shape::Rectangle, 0, 5, {4, 14, 36, 46}, {-8, 2, 48, 58}},
  };
  for (const auto& c : cases) {
    const auto e = shaped_entry_from_rect(c.rect, c.scale, c.shape, c.bw, c.f, {});
    ASSERT_TRUE(e.mask_rect.is_rect());
    EXPECT_EQ(*e.mask_rect.rect(), c.mask) << int(c.shape) << " " << c.rect.left;
    EXPECT_EQ(e.fill_rect(), c.fill) << int(c.shape) << " " << c.rect.left;
  }
}

TEST(ShapedParams, BorderWidthIsWholePixelsAndAtLeastOne) {
  EXPECT_EQ(scaled_border_width(0.3f, 1), 1);
  EXPECT_EQ(scaled_border_width(2.5f, 1), 3);
  EXPECT_EQ(scaled_border_width(4, 0.5f), 2);
  EXPECT_EQ(scaled_border_width(0, 1), 0);
  EXPECT_EQ(scaled_border_width(-2, 1), 0);
  EXPECT_EQ(scaled_border_width(NAN, 1), 0);
}

ModuleConfig clustering_config(bool rotation) {
  ModuleConfig config;
  config.clustering_configuration.enabled = true;
  config.clustering_configuration.presets.push_back({ClusterPresetConfig{2, false, rotation}, "c"});
  return config;
}

TEST(ShapedParams, ClustersBecomeOneEntryScaledAsAWhole) {
  BarPresetConfig bar;
  bar.scale = 2;
  bar.cluster = true;
  bar.cluster_preset_index = 7;  // beyond the list: the first preset
  const auto config = clustering_config(false);
  auto params = create_shaped_censoring_params(bar, "0", {entry(0, 0, 10, 10, 0, 1), entry(12, 0, 22, 10, 0, 2)},
                                               config, 100, 100, 1);
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params->entries.size(), 1u);
  EXPECT_EQ(*params->entries[0].mask_rect.rect(), (Rect{-11, -5, 33, 15}));
  EXPECT_EQ(params->entries[0].orig_entries().size(), 2u);

  ModuleConfig empty;
  empty.clustering_configuration.enabled = true;
  EXPECT_FALSE(create_shaped_censoring_params(bar, "0", {entry(0, 0, 10, 10)}, empty, 100, 100, 1).ok());
}

TEST(ShapedParams, RotatedClusterFollowsItsMembers) {
  // Two 10-pixel squares on the diagonal: a band at 45 degrees whose length
  // spans both inscribed circles (centre distance 40·√2 plus a radius at each
  // end) and whose thickness is one diameter.
  const auto e = rotated_shaped_entry({entry(0, 0, 10, 10), entry(40, 40, 50, 50)}, 1, Shape::Rectangle, 0, 0);
  const AngledRect* m = e.mask_rect.angled();
  ASSERT_NE(m, nullptr);
  EXPECT_NEAR(m->theta, std::numbers::pi_v<float> / 4, 1e-6);
  EXPECT_NEAR(m->cx, 25, 1e-4);
  EXPECT_NEAR(m->cy, 25, 1e-4);
  EXPECT_NEAR(m->w, 40 * std::sqrt(2.0f) + 10, 1e-3);
  EXPECT_NEAR(m->h, 10, 1e-3);
  // Fill: the turned rectangle's bounding box.
  const float half = (m->w + m->h) * std::cos(m->theta) * 0.5f;
  EXPECT_EQ(e.fill_rect(), (Rect{std::round(25 - half), std::round(25 - half), std::round(25 + half),
                                 std::round(25 + half)}));

  const auto heart = rotated_shaped_entry({entry(0, 0, 10, 10), entry(40, 40, 50, 50)}, 1, Shape::Heart, 2, 0);
  EXPECT_EQ(heart.mask_rect.angled()->w, heart.mask_rect.angled()->h);
}

TEST(ShapedParams, DegenerateFitsFallBackToTheBoundingBox) {
  struct Case {
    const char* name;
    std::vector<SimpleEntry> members;
    float theta;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"coinciding centres", {entry(0, 0, 10, 10), entry(-5, -5, 15, 15)}, 0,
       "Slope is zero or infinity, using bounding rect instead of rotated rect: 0\n"},
      {"vertical", {entry(0, 0, 10, 10), entry(0, 30, 10, 40)}, std::numbers::pi_v<float> / 2,
       "Slope is zero or infinity, using bounding rect instead of rotated rect: inf\n"},
      // Members without area give a NaN extent: covered by their box anyway.
      {"no area", {entry(10, 10, 10, 10), entry(30, 50, 30, 50)}, 0, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const auto e = rotated_shaped_entry(c.members, 1, Shape::Rectangle, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
    const AngledRect* m = e.mask_rect.angled();
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->theta, c.theta) << c.name;
    const Rect box = entries_bounding_rect(c.members);
    EXPECT_EQ(m->cx, box.center_x()) << c.name;
    EXPECT_EQ(m->cy, box.center_y()) << c.name;
    // The mask covers the box plus the border on every side, whichever way it is turned.
    const float w = c.theta == 0 ? m->w : m->h;
    const float h = c.theta == 0 ? m->h : m->w;
    EXPECT_EQ(w, box.width() + 2) << c.name;
    EXPECT_EQ(h, box.height() + 2) << c.name;
    EXPECT_EQ(e.fill_rect(), (Rect{box.left - 1, box.top - 1, box.right + 1, box.bottom + 1})) << c.name;
  }
}

TEST(ShapedParams, LineShapeCoversEachGroupWithAnUprightBand) {
  BarPresetConfig bar;
  bar.scale = 1;
  bar.shape = Shape::Line;
  auto params = create_shaped_censoring_params(bar, "0", {entry(10, 20, 30, 40)}, ModuleConfig{}, 100, 100, 1);
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params->entries.size(), 1u);
  EXPECT_EQ(*params->entries[0].mask_rect.angled(), (AngledRect{20, 30, 20, 20, 0}));
  const gfx::Path path = censor_path(params->entries, Shape::Line, 0);
  EXPECT_EQ(path.bounds(), (gfx::Rect{10, 20, 30, 40}));
}

TEST(ShapePath, OutlinesFillTheirMask) {
  const MaskRect box(Rect{10, 20, 58, 44});
  struct Case {
    Shape shape;
    gfx::Rect bounds;
  };
  // Circles take the longer side as diameter; the heart fills its box.
  const std::vector<Case> cases = {{Shape::Rectangle, {10, 20, 58, 44}},
                                   {Shape::Ellipse, {10, 20, 58, 44}},
                                   {Shape::Circle, {10, 8, 58, 56}},
                                   {Shape::Heart, {10, 20, 58, 44}}};
  for (const auto& c : cases) {
    gfx::Path path;
    shape_path(path, box, c.shape, 0);
    const gfx::Rect b = path.bounds();
    EXPECT_NEAR(b.left, c.bounds.left, 1e-3) << int(c.shape);
    EXPECT_NEAR(b.top, c.bounds.top, 1e-3) << int(c.shape);
    EXPECT_NEAR(b.right, c.bounds.right, 1e-3) << int(c.shape);
    EXPECT_NEAR(b.bottom, c.bounds.bottom, 1e-3) << int(c.shape);
  }
  gfx::Path line;
  shape_path(line, box, Shape::Line, 0);
  EXPECT_TRUE(line.is_empty());
}

TEST(ShapePath, AngledMasksTurnAboutTheirCentreAndLeaveEarlierContours) {
  gfx::Path path;
  path.add_rect(gfx::Rect{0, 0, 4, 4});
  shape_path(path, MaskRect(AngledRect{50, 50, 40, 10, std::numbers::pi_v<float> / 2}), Shape::Rectangle, 0);
  // The earlier square is untouched; the 40 × 10 rectangle now stands upright.
  ASSERT_EQ(path.points().size(), 8u);
  EXPECT_EQ(path.points()[0], (gfx::Point{0, 0}));
  float minx = 1e9, maxx = -1e9, miny = 1e9, maxy = -1e9;
  for (std::size_t i = 4; i < 8; ++i) {
    minx = std::fmin(minx, path.points()[i].x);
    maxx = std::fmax(maxx, path.points()[i].x);
    miny = std::fmin(miny, path.points()[i].y);
    maxy = std::fmax(maxy, path.points()[i].y);
  }
  EXPECT_NEAR(minx, 45, 1e-4);
  EXPECT_NEAR(maxx, 55, 1e-4);
  EXPECT_NEAR(miny, 30, 1e-4);
  EXPECT_NEAR(maxy, 70, 1e-4);
}

}  // namespace
}  // namespace quenvara::censoring
