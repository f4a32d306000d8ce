// Rotated and Line entries, shape outlines and the clustering reach, without a GPU.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "censoring_module/censoring/clustering.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/params.hpp"

namespace quenvara::censoring {
namespace {

SimpleEntry entry(float l, float t, float r, float b, std::int32_t body_part = 0, std::uint32_t id = 0) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  e.label.body_part_index = body_part;
  e.object_id = id;
  return e;
}

TEST(Clustering, ScaleWidensTheReach) {
  // Scale 1.5 grows each 10-pixel box by 2.5 per side: a gap of 4 closes.
  const std::vector<SimpleEntry> two = {entry(0, 0, 10, 10, 0, 1), entry(14, 0, 24, 10, 0, 2)};
  EXPECT_EQ(cluster_entries(two, 1.0f, {0, false, false}).size(), 2u);
  EXPECT_EQ(cluster_entries(two, 1.5f, {0, false, false}).size(), 1u);
}

TEST(ShapedParams, RotatedClusterFollowsItsMembers) {
  // Spared by a reverse censor: two 10-pixel squares on the diagonal give a
  // band at 45 degrees whose length spans both inscribed circles (centre
  // distance 40·√2 plus a radius at each end) and whose thickness is one
  // diameter.
  const auto e = rotated_shaped_entry({entry(0, 0, 10, 10), entry(40, 40, 50, 50)}, 1, Shape::Rectangle, 0, 0,
                                      false);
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

TEST(ShapedParams, ACoveringTurnedClusterHoldsEveryMembersWholeBox) {
  // Long thin members turned away from their line reach along it far past
  // their inscribed ellipses' radius in that direction.
  struct Case {
    const char* name;
    std::vector<SimpleEntry> members;
    float scale, border, feathering;
  };
  const std::vector<Case> cases = {
      {"diagonal squares", {entry(0, 0, 10, 10), entry(40, 40, 50, 50)}, 1, 0, 0},
      {"stacked slivers", {entry(140, 320, 400, 321), entry(220, 280, 460, 283)}, 1.36f, 0, 0},
      {"three in a slant", {entry(0, 0, 30, 4), entry(20, 20, 24, 60), entry(50, 40, 90, 50)}, 1, 2, 3.5f},
      {"tall and wide", {entry(0, 0, 2, 80), entry(30, 50, 110, 52)}, 2, 1, 0},
  };
  for (const auto& c : cases) {
    for (const Shape shape : {Shape::Rectangle, Shape::Ellipse, Shape::Heart}) {
      const auto e = rotated_shaped_entry(c.members, c.scale, shape, c.border, c.feathering);
      const AngledRect* m = e.mask_rect.angled();
      ASSERT_NE(m, nullptr) << c.name;
      // An oval holds the rectangle it grew √2 from: check against that rectangle.
      const float grow = shape == Shape::Rectangle ? 1 : std::numbers::sqrt2_v<float>;
      for (const Rect& r : scale_member_rects(c.members, c.scale)) {
        for (const float x : {r.left, r.right}) {
          for (const float y : {r.top, r.bottom}) {
            const float dx = x - m->cx, dy = y - m->cy;
            const float along = dx * std::cos(m->theta) + dy * std::sin(m->theta);
            const float across = -dx * std::sin(m->theta) + dy * std::cos(m->theta);
            EXPECT_LE(std::fabs(along), m->w / grow / 2 - c.border + 1e-3f) << c.name << " corner " << x << "," << y;
            EXPECT_LE(std::fabs(across), m->h / grow / 2 - c.border + 1e-3f) << c.name << " corner " << x << "," << y;
          }
        }
      }
    }
  }
}

// Whether (x, y) lies in the w × h rectangle about (cx, cy) turned by theta,
// with corners of radius min(rounding, w/2, h/2).
bool in_rounded(float x, float y, float cx, float cy, float w, float h, float theta, float rounding) {
  const float dx = x - cx, dy = y - cy;
  const float u = std::fabs(dx * std::cos(theta) + dy * std::sin(theta));
  const float v = std::fabs(-dx * std::sin(theta) + dy * std::cos(theta));
  const float r = std::fmin(rounding, std::fmin(w, h) / 2);
  const float tol = 1e-3f * (1 + w + h);
  if (u > w / 2 + tol || v > h / 2 + tol) return false;
  const float ax = u - (w / 2 - r), ay = v - (h / 2 - r);
  return ax <= 0 || ay <= 0 || std::hypot(ax, ay) <= r + tol;
}

TEST(ShapedParams, ACoveringRoundedClusterHoldsEveryMembersCorners) {
  // Rounded corners cut into the members' box: a member in a corner of the
  // cluster (a sliver at its end, a small box) must stay inside the arcs.
  struct Case {
    const char* name;
    std::vector<SimpleEntry> members;
  };
  const std::vector<Case> cases = {
      {"sliver at the end", {entry(200, 40, 203, 250), entry(120, 60, 190, 240), entry(90, 100, 140, 200)}},
      {"corners of a square", {entry(0, 0, 10, 10), entry(90, 90, 100, 100), entry(0, 90, 10, 100)}},
      {"wide and flat", {entry(0, 0, 400, 6), entry(390, 6, 400, 30)}},
      {"diagonal squares", {entry(0, 0, 10, 10), entry(40, 40, 50, 50)}},
  };
  for (const auto& c : cases) {
    for (const float rounding : {0.0f, 3.0f, 25.0f, 1e4f}) {
      const Rect box = cluster_shape_rect(entries_bounding_rect(c.members), Shape::Rectangle, rounding);
      const auto turned = rotated_shaped_entry(c.members, 1, Shape::Rectangle, 0, 0, true, rounding);
      const AngledRect* m = turned.mask_rect.angled();
      ASSERT_NE(m, nullptr) << c.name;
      for (const SimpleEntry& member : c.members) {
        for (const float x : {member.rect.left, member.rect.right}) {
          for (const float y : {member.rect.top, member.rect.bottom}) {
            EXPECT_TRUE(in_rounded(x, y, box.center_x(), box.center_y(), box.width(), box.height(), 0, rounding))
                << c.name << " rounding " << rounding << " corner " << x << "," << y;
            EXPECT_TRUE(in_rounded(x, y, m->cx, m->cy, m->w, m->h, m->theta, rounding))
                << c.name << " turned, rounding " << rounding << " corner " << x << "," << y;
          }
        }
      }
    }
  }
  // Square corners and nonsense roundings keep the box.
  const Rect box{0, 0, 100, 40};
  for (const float rounding : {0.0f, -5.0f, NAN}) {
    EXPECT_EQ(cluster_shape_rect(box, Shape::Rectangle, rounding), box) << rounding;
  }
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
      // Members without area give the spared form a NaN extent: it takes
      // their box anyway.
      {"no area", {entry(10, 10, 10, 10), entry(30, 50, 30, 50)}, 0, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const auto e = rotated_shaped_entry(c.members, 1, Shape::Rectangle, 1, 0, false);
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

// The slope line goes to standard output, which may be a pipe that nobody
// reads (full) or whose reader is gone: painting must neither wait on it nor
// die of SIGPIPE. Runs in a child whose standard output is such a pipe; a
// child that blocked would hang the test until ctest's timeout ends it.
TEST(ShapedParams, TheSlopeLineNeverBlocksOnAPipeNobodyReads) {
  for (const bool reader_gone : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (reader_gone) ::close(fds[0]);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      if (!reader_gone) ::close(fds[0]);
      ::close(fds[1]);
      // Fill the pipe to the brim without blocking, then write as the program does.
      ::signal(SIGPIPE, SIG_IGN);
      ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
      const std::string block(4096, 'x');
      while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
      }
      ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) & ~O_NONBLOCK);
      ::signal(SIGPIPE, SIG_DFL);
      for (int i = 0; i < 1000; ++i) {
        (void)rotated_shaped_entry({entry(0, 0, 10, 10), entry(-5, -5, 15, 15)}, 1, Shape::Rectangle, 0, 0);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (reader_gone ? "reader gone" : "pipe full") << ": status " << status;
    if (!reader_gone) ::close(fds[0]);
  }
}

TEST(ShapedParams, PresetNumbersGetDefinedValuesAndBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    float value, scale, feathering;
  } table[] = {{nan, 1, 0},       {-inf, 1, 0},     {-1, 1, 0},      {0, 1, 0},  {1e-30f, 1, 1e-30f},
               {0.5f, 1, 0.5f},   {1.5f, 1.5f, 1.5f}, {4, 4, 4},      {1e9f, 4, kMaxPresetFeathering},
               {inf, 4, kMaxPresetFeathering}};
  for (const auto& row : table) {
    EXPECT_EQ(usable_scale(row.value), row.scale) << row.value;
    EXPECT_EQ(usable_length(row.value, kMaxPresetFeathering), row.feathering) << row.value;
  }

  // Whatever the numbers, a clustered preset's entry covers every member and
  // is finite: a scale below 1 would shrink the cluster's box off its members.
  ModuleConfig config;
  config.clustering_configuration = {true,
                                     {Preset<ClusterPresetConfig>{ClusterPresetConfig{1e9f, false, false}, "all"}}};
  for (const float number : {nan, -inf, 0.0f, 1e-30f, 0.3f, 1e9f, inf}) {
    BarPresetConfig bar;
    bar.scale = number;
    bar.feathering = number;
    bar.rounding = number;
    bar.border_width = number;
    bar.cluster = true;
    auto params = create_shaped_censoring_params(
        bar, "0", {entry(100, 100, 120, 120), entry(130, 100, 150, 120), entry(100, 130, 120, 150)}, config, 480,
        360, frame_scale_of(480, 360));
    ASSERT_TRUE(params.ok()) << number;
    ASSERT_EQ(params->entries.size(), 1u) << number;
    const Rect* mask = params->entries[0].mask_rect.rect();
    ASSERT_NE(mask, nullptr) << number;
    EXPECT_TRUE(std::isfinite(mask->left) && std::isfinite(mask->right) && std::isfinite(params->rounding) &&
                std::isfinite(params->feathering) && std::isfinite(params->border_w))
        << number;
    EXPECT_TRUE(mask->left <= 100 && mask->top <= 100 && mask->right >= 150 && mask->bottom >= 150) << number;
  }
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
