// The bar censor painted on a GPU surface (EGL surfaceless): shapes, rounding,
// borders, feathering, the reverse form, see-through colours and Erase.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/ring_compose.hpp"
#include "gfx/surface.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

constexpr int kW = 96;
constexpr int kH = 64;
using testing::near;
using testing::Px;
using testing::str;

SimpleEntry entry(float l, float t, float r, float b) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  return e;
}

BarPresetConfig bar_preset(Shape shape = Shape::Rectangle) {
  BarPresetConfig bar;
  bar.scale = 1;
  bar.shape = shape;
  return bar;
}

// A 96 x 64 surface (kW x kH) showing a uniform source.
class BarTest : public testing::PlainEffectTest {
 protected:
  ShapedCensoringParams<BarPresetConfig> params(const BarPresetConfig& preset, std::vector<SimpleEntry> entries) {
    auto made = create_shaped_censoring_params(preset, "0", std::move(entries), state_.config, kW, kH, 1);
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }

  Result<void> paint(const BarPresetConfig& preset, std::vector<SimpleEntry> entries) {
    const auto p = params(preset, std::move(entries));
    auto result = paint_bar(state_, context_, surface_->canvas(), source_, paint_, p, preset.color);
    read_back();
    return result;
  }
  Result<void> paint_reverse(const BarPresetConfig& preset, std::vector<SimpleEntry> entries) {
    const auto p = params(preset, std::move(entries));
    auto result = paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, p, preset.color, kW, kH);
    read_back();
    return result;
  }
};

constexpr Px kBlack{0, 0, 0, 255};

TEST_F(BarTest, OpaqueBarCoversEachShapeAndNothingElse) {
  struct Case {
    const char* name;
    Shape shape;
    float rounding;
    std::vector<std::array<int, 2>> black;   // pixels fully inside the shape
    std::vector<std::array<int, 2>> source;  // pixels outside it
  };
  // Detection (20, 12, 76, 52): Circle and Heart use the square (24, 8, 72, 56).
  const std::vector<Case> cases = {
      {"rectangle", Shape::Rectangle, 0, {{20, 12}, {75, 51}, {48, 32}, {20, 51}}, {{19, 30}, {76, 30}, {48, 11}, {48, 52}}},
      {"rounded rectangle", Shape::Rectangle, 12, {{48, 12}, {20, 32}, {48, 32}, {25, 17}}, {{20, 12}, {75, 51}, {21, 13}, {19, 32}}},
      {"circle", Shape::Circle, 0, {{48, 9}, {25, 32}, {48, 32}, {70, 32}}, {{25, 9}, {71, 55}, {48, 7}, {73, 32}}},
      {"circle ignores rounding", Shape::Circle, 12, {{48, 9}, {48, 32}}, {{25, 9}, {71, 55}}},
      {"ellipse", Shape::Ellipse, 0, {{48, 13}, {21, 32}, {48, 32}}, {{21, 13}, {74, 50}, {48, 11}}},
      {"heart", Shape::Heart, 0, {{36, 12}, {60, 12}, {48, 32}, {47, 52}}, {{47, 9}, {25, 54}, {70, 54}, {23, 30}}},
  };
  for (const auto& c : cases) {
    set_source_pattern();
    auto preset = bar_preset(c.shape);
    preset.rounding = c.rounding;
    ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
    for (auto [x, y] : c.black) EXPECT_EQ(px(x, y), kBlack) << c.name << " at " << x << "," << y;
    for (auto [x, y] : c.source) EXPECT_EQ(px(x, y), src(x, y)) << c.name << " at " << x << "," << y;
  }
}

TEST_F(BarTest, RotatedClusterIsOneBandAlongItsMembers) {
  set_source_pattern();
  state_.config.clustering_configuration.enabled = true;
  state_.config.clustering_configuration.presets.push_back({ClusterPresetConfig{1, false, true}, "rotating"});
  auto preset = bar_preset();
  preset.cluster = true;
  ASSERT_TRUE(paint(preset, {entry(10, 4, 26, 20), entry(24, 18, 40, 34), entry(38, 32, 54, 48)}).ok());
  // A band 16 pixels thick at 45 degrees through the three centres.
  for (auto [x, y] : std::vector<std::array<int, 2>>{{18, 12}, {32, 26}, {46, 40}, {13, 7}, {50, 44}, {24, 12}, {18, 20}}) {
    EXPECT_EQ(px(x, y), kBlack) << x << "," << y;
  }
  // Corners of the members' bounding box lie off the band.
  for (auto [x, y] : std::vector<std::array<int, 2>>{{52, 6}, {12, 46}, {40, 10}}) {
    EXPECT_EQ(px(x, y), src(x, y)) << x << "," << y;
  }
}

// A round shape inscribed in a cluster's box (or band) would leave members in
// its corners (or at its ends) showing: every member is covered, whole when
// the cluster is upright, and as far as its inscribed ellipse (which the band
// is measured by) when it is turned.
TEST_F(BarTest, RoundShapesOverAClusterCoverEveryMember) {
  const std::vector<SimpleEntry> members = {entry(4, 4, 14, 14), entry(80, 4, 90, 14), entry(40, 48, 50, 58),
                                            entry(44, 20, 45, 40)};  // one a sliver
  for (const bool rotation : {false, true}) {
    state_.config.clustering_configuration = {true, {{ClusterPresetConfig{100, false, rotation}, "all"}}};
    for (const Shape shape : {Shape::Circle, Shape::Ellipse, Shape::Heart}) {
      set_source_pattern();
      auto preset = bar_preset(shape);
      preset.cluster = true;
      ASSERT_TRUE(paint(preset, members).ok());
      for (const auto& m : members) {
        const Rect& r = m.rect;
        for (int y = int(r.top); y < int(r.bottom); ++y) {
          for (int x = int(r.left); x < int(r.right); ++x) {
            const float u = (x + 0.5f - r.center_x()) / std::max(r.width() * 0.5f, 0.5f);
            const float v = (y + 0.5f - r.center_y()) / std::max(r.height() * 0.5f, 0.5f);
            if (rotation && u * u + v * v > 0.81f) continue;
            ASSERT_EQ(px(x, y), kBlack) << "shape " << int(shape) << (rotation ? " turned" : " upright") << " at "
                                        << x << "," << y;
          }
        }
      }
    }
  }
  // A reverse censor spares its shapes: they stay inscribed in the box, whose
  // corner is covered.
  state_.config.clustering_configuration = {true, {{ClusterPresetConfig{100, false, false}, "all"}}};
  set_source_pattern();
  auto ellipse = bar_preset(Shape::Ellipse);
  ellipse.cluster = true;
  const auto p = create_shaped_censoring_params(ellipse, "0", members, state_.config, kW, kH, 1, false);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *p, ellipse.color, kW, kH).ok());
  read_back();
  EXPECT_EQ(px(5, 5), kBlack);
  EXPECT_EQ(px(47, 31), src(47, 31));  // the middle of the box is spared
}

TEST_F(BarTest, BorderLiesInsideTheShapesAndIsBorderWidthWide) {
  set_source_pattern();
  auto preset = bar_preset();
  preset.border_width = 3;
  preset.border_color = Color{0xFFFF0000};
  ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
  // The mask grew by the border to (17, 9, 79, 55); the border takes its outer 3 pixels.
  const Px red{255, 0, 0, 255};
  EXPECT_EQ(px(16, 32), src(16, 32));
  for (int x : {17, 18, 19, 76, 77, 78}) EXPECT_TRUE(near(px(x, 32), red, 1)) << x << " " << str(px(x, 32));
  for (int y : {9, 10, 11, 52, 53, 54}) EXPECT_TRUE(near(px(48, y), red, 1)) << y << " " << str(px(48, y));
  for (int x : {20, 48, 75}) EXPECT_TRUE(near(px(x, 32), kBlack, 1)) << x << " " << str(px(x, 32));
  EXPECT_EQ(px(79, 32), src(79, 32));
  EXPECT_EQ(px(48, 8), src(48, 8));
  EXPECT_EQ(px(48, 55), src(48, 55));

  // A circle's border follows its outline: radius 27 about (48, 32), the outer 3 pixels.
  set_source_pattern();
  preset.shape = Shape::Circle;
  ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
  EXPECT_EQ(px(48, 4), src(48, 4));
  for (auto [x, y] : std::vector<std::array<int, 2>>{{48, 6}, {22, 32}, {73, 32}, {48, 57}}) {
    EXPECT_TRUE(near(px(x, y), red, 1)) << x << "," << y << " " << str(px(x, y));
  }
  for (auto [x, y] : std::vector<std::array<int, 2>>{{48, 10}, {26, 32}, {48, 32}}) {
    EXPECT_TRUE(near(px(x, y), kBlack, 1)) << x << "," << y << " " << str(px(x, y));
  }
  EXPECT_EQ(px(24, 10), src(24, 10)) << "outside the circle, inside its box";
}

TEST_F(BarTest, FeatheringSoftensTheEdgeAroundAnOpaqueInside) {
  set_source_uniform({255, 255, 255, 255});
  auto preset = bar_preset();
  preset.feathering = 3;
  ASSERT_TRUE(paint(preset, {entry(30, 16, 66, 48)}).ok());
  // Mask (26, 12, 70, 52): its edge at x = 26 is half covered; coverage
  // fades over about three sigmas on either side.
  EXPECT_TRUE(near(px(48, 32), kBlack, 1)) << str(px(48, 32));
  EXPECT_TRUE(near(px(34, 32), kBlack, 2)) << str(px(34, 32));
  const int edge = px(26, 32)[0];
  EXPECT_GT(edge, 255 * 0.35) << edge;
  EXPECT_LT(edge, 255 * 0.65) << edge;
  EXPECT_EQ(px(14, 32), (Px{255, 255, 255, 255}));
  for (int x = 14; x < 34; ++x) {
    EXPECT_GE(px(x, 32)[0], px(x + 1, 32)[0]) << "darker towards the inside at " << x;
    EXPECT_EQ(px(x, 32)[3], 255);
  }
  EXPECT_GT(px(22, 32)[0], px(30, 32)[0] + 100) << "a gradual edge, not a step";
}

TEST_F(BarTest, FeatheredBorderStaysHard) {
  set_source_uniform({255, 255, 255, 255});
  auto preset = bar_preset();
  preset.feathering = 3;
  preset.border_width = 2;
  preset.border_color = Color{0xFF0000FF};
  ASSERT_TRUE(paint(preset, {entry(30, 16, 66, 48)}).ok());
  // Mask (24, 10, 72, 54) after border and feather margin; the border fills its two outer pixels.
  EXPECT_TRUE(near(px(24, 32), (Px{0, 0, 255, 255}), 1)) << str(px(24, 32));
  EXPECT_TRUE(near(px(25, 32), (Px{0, 0, 255, 255}), 1)) << str(px(25, 32));
  EXPECT_GT(px(23, 32)[0], 100) << "nothing of the border outside the shape";
}

TEST_F(BarTest, OverlappingShapesAreDrawnOnce) {
  set_source_uniform({40, 160, 200, 255});
  for (Shape shape : {Shape::Rectangle, Shape::Heart}) {
    set_source_uniform({40, 160, 200, 255});
    auto preset = bar_preset(shape);
    preset.color = Color{0x80000000};
    ASSERT_TRUE(paint(preset, {entry(10, 10, 50, 50), entry(30, 14, 70, 54)}).ok());
    // Half-transparent black over the source, once: (1 - 128/255) of it, in the overlap too.
    const Px once{20, 80, 100, 255};
    EXPECT_TRUE(near(px(40, 32), once, 1)) << int(shape) << " overlap " << str(px(40, 32));
    EXPECT_TRUE(near(px(22, 32), once, 1)) << int(shape) << " first only " << str(px(22, 32));
    EXPECT_TRUE(near(px(58, 40), once, 1)) << int(shape) << " second only " << str(px(58, 40));
  }
}

TEST_F(BarTest, SeeThroughColourTintsTheSourceNotEarlierLayers) {
  set_source_uniform({40, 160, 200, 255});
  // Something an earlier layer painted after the snapshot was taken.
  gfx::Paint green(gfx::COLOR_GREEN);
  surface_->canvas().draw_rect(gfx::Rect{0, 0, kW, kH}, green);
  auto preset = bar_preset();
  preset.color = Color{0x80000000};
  preset.opacity = 1;  // no effect on Paint
  ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
  EXPECT_TRUE(near(px(48, 32), (Px{20, 80, 100, 255}), 1)) << str(px(48, 32));
  EXPECT_EQ(px(5, 5), (Px{0, 255, 0, 255}));
}

TEST_F(BarTest, SeeThroughEdgesNeitherDarkenNorShowASeam) {
  // A bright source, where the sum of the cleared edge and the source added
  // back would clip if coverage were applied after the sum.
  const Px bright{240, 230, 250, 255};
  for (const float feathering : {0.0f, 3.0f}) {
    for (const Shape shape : {Shape::Circle, Shape::Ellipse}) {
      auto preset = bar_preset(shape);
      preset.feathering = feathering;
      // Coverage of every pixel: the same shape in opaque white on a clear frame.
      set_source_uniform({0, 0, 0, 0});
      preset.color = Color{0xFFFFFFFF};
      ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
      std::vector<float> coverage(std::size_t(kW) * kH);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) coverage[std::size_t(y) * kW + x] = px(x, y)[3] / 255.0f;
      }

      set_source_uniform(bright);
      preset.color = Color{0x80204080};  // half-transparent
      ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
      // Clear (destination-out), add the source back (plus), tint (source-over),
      // each through coverage c: the source comes back whole, so the result is
      // s·(1 − c·a) + colour·c with the colour premultiplied.
      const float a = 128 / 255.0f;
      const float colour[3] = {0x20 / 255.0f * a, 0x40 / 255.0f * a, 0x80 / 255.0f * a};
      int edge_pixels = 0;
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const float c = coverage[std::size_t(y) * kW + x];
          if (c > 0 && c < 1) ++edge_pixels;
          for (int k = 0; k < 3; ++k) {
            const float s = bright[k] / 255.0f;
            const int expected = int(std::lround((s * (1 - c * a) + colour[k] * c) * 255));
            ASSERT_NEAR(px(x, y)[k], expected, 2) << "feathering " << feathering << " at " << x << "," << y
                                                  << " coverage " << c << " channel " << k;
          }
          ASSERT_EQ(px(x, y)[3], 255) << x << "," << y;
        }
      }
      EXPECT_GT(edge_pixels, 100) << feathering;  // the edge was really soft
    }
  }
}

TEST_F(BarTest, EraseKeepsTheSourceScaledByOneMinusOpacity) {
  struct Case {
    float opacity;
    int alpha;
  };
  const std::vector<Case> cases = {{1, 0}, {0, 255}, {0.5f, 128}, {2, 0}, {-1, 255}, {NAN, 0}};
  for (const auto& c : cases) {
    set_source_uniform({200, 120, 40, 255});
    EXPECT_EQ(erase_alpha(c.opacity), c.alpha) << c.opacity;
    auto preset = bar_preset();
    preset.ty = BarType::Erase;
    preset.opacity = c.opacity;
    preset.color = Color{0xFFFF00FF};  // no effect on Erase
    ASSERT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
    const auto scaled = [&](int v) { return (v * c.alpha + 127) / 255; };
    const Px expected{scaled(200), scaled(120), scaled(40), c.alpha};
    EXPECT_TRUE(near(px(48, 32), expected, 1)) << c.opacity << " " << str(px(48, 32));
    EXPECT_EQ(px(5, 5), src(5, 5)) << c.opacity;
  }
}

TEST_F(BarTest, ReverseBarLeavesExactlyTheShapesSourcePixels) {
  set_source_pattern();
  auto preset = bar_preset();
  ASSERT_TRUE(paint_reverse(preset, {entry(10, 8, 40, 30), entry(30, 20, 80, 56)}).ok());
  const auto inside = [](int x, int y) {
    return (x >= 10 && x < 40 && y >= 8 && y < 30) || (x >= 30 && x < 80 && y >= 20 && y < 56);
  };
  int wrong = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const Px expected = inside(x, y) ? src(x, y) : kBlack;
      if (px(x, y) != expected && ++wrong <= 5) ADD_FAILURE() << x << "," << y << " " << str(px(x, y));
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(BarTest, FeatheredReverseGivesTheSourceBackWithSoftEdges) {
  set_source_uniform({255, 255, 255, 255});
  auto preset = bar_preset();
  preset.feathering = 3;
  ASSERT_TRUE(paint_reverse(preset, {entry(30, 16, 66, 48)}).ok());
  // Mask (26, 12, 70, 52): the source deep inside, black far outside, a ramp between.
  EXPECT_EQ(px(48, 32), (Px{255, 255, 255, 255}));
  EXPECT_EQ(px(10, 32), kBlack);
  const int edge = px(26, 32)[0];
  EXPECT_GT(edge, 255 * 0.35) << edge;
  EXPECT_LT(edge, 255 * 0.65) << edge;
  for (int x = 14; x < 38; ++x) EXPECT_LE(px(x, 32)[0], px(x + 1, 32)[0]) << x;
}

// A reverse border fills the whole margin the shapes grew by (border band and
// feather margin), not only the inner band of their union's outline: nothing
// outside the detected shapes shows the source, also between nearby shapes.
TEST_F(BarTest, ReverseBorderCoversTheWholeMarginOutsideTheShapes) {
  constexpr int W = 240, H = 160;
  make_surface(W, H);
  set_source_pattern();
  const Px red{255, 0, 0, 255};
  std::vector<SimpleEntry> thirty;
  for (int i = 0; i < 30; ++i) {
    const float x = 12 + float(i % 6) * 38, y = 10 + float(i / 6) * 30;
    thirty.push_back(entry(x, y, x + 8, y + 6));
  }
  const struct {
    const char* name;
    Shape shape;
    float border, feathering;
    std::vector<SimpleEntry> detections;
  } table[] = {
      {"two detections 20 apart", Shape::Rectangle, 30, 0, {entry(40, 60, 80, 100), entry(100, 60, 140, 100)}},
      {"30 small detections, border 256", Shape::Rectangle, 256, 0, thirty},
      {"feathered border", Shape::Rectangle, 4, 6, {entry(80, 50, 160, 110)}},
      {"feathered border between circles", Shape::Circle, 10, 4, {entry(60, 50, 110, 100), entry(130, 50, 180, 100)}},
      // A lone detection's band runs level across the frame, as thick as the detection.
      {"band", Shape::Line, 12, 2, {entry(100, 70, 140, 90)}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto preset = bar_preset(row.shape);
    preset.border_width = row.border;
    preset.border_color = Color{0xFFFF0000};
    preset.feathering = row.feathering;
    auto made = create_shaped_censoring_params(preset, "0", row.detections, state_.config, W, H, 1, false);
    ASSERT_TRUE(made.ok());
    set_source_pattern();
    ASSERT_TRUE(paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *made, preset.color, W, H).ok());
    read_back();
    // Signed distance (pixels) of a pixel centre from the nearest detected
    // shape: negative inside.
    const auto distance = [&](int x, int y) {
      const float px_ = float(x) + 0.5f, py = float(y) + 0.5f;
      float d = 1e9f;
      for (const auto& e : row.detections) {
        const Rect& r = e.rect;
        if (row.shape == Shape::Line) {
          d = std::fmin(d, std::fabs(py - r.center_y()) - r.height() / 2);
        } else if (row.shape == Shape::Circle) {
          const float radius = std::fmax(r.width(), r.height()) / 2;
          d = std::fmin(d, std::hypot(px_ - r.center_x(), py - r.center_y()) - radius);
        } else {
          const float dx = std::fmax(r.left - px_, px_ - r.right), dy = std::fmax(r.top - py, py - r.bottom);
          d = std::fmin(d, dx > 0 || dy > 0 ? std::hypot(std::fmax(dx, 0.0f), std::fmax(dy, 0.0f))
                                            : std::fmax(dx, dy));
        }
      }
      return d;
    };
    // Where the margin reaches: the detections grown by the border and 1.2 x feathering.
    const float reach = row.border + 1.2f * row.feathering;
    int outside = 0, outside_source = 0, margin = 0, margin_red = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const float d = distance(x, y);
        if (d < 1) continue;  // the shapes and their anti-aliased edge
        ++outside;
        outside_source += px(x, y) == src(x, y);
        if (d < reach - 1) {
          ++margin;
          margin_red += near(px(x, y), red, 1);
        }
      }
    }
    EXPECT_EQ(outside_source, 0) << "of " << outside << " pixels outside the shapes";
    EXPECT_GT(margin, 0);
    EXPECT_EQ(margin_red, margin) << "the border fills the margin next to the shapes";
    // The detections themselves get their source back.
    for (const auto& e : row.detections) {
      const int cx = int(e.rect.center_x()), cy = int(e.rect.center_y());
      EXPECT_EQ(px(cx, cy), src(cx, cy)) << cx << "," << cy;
    }
  }
}

// The shapes given back in parts (the image's texels copied where the
// coverage is provably whole, the soft-edged draw only over the ring around,
// the border colour only where the spared shapes leave room) paint what one
// soft-edged draw through the spared shapes and one border fill paint.
TEST_F(BarTest, ShapesGivenBackInPartsMatchOneSoftEdgedDraw) {
  constexpr int W = 240, H = 160;
  make_surface(W, H);
  set_source_pattern();
  std::vector<SimpleEntry> twenty;
  for (int i = 0; i < 20; ++i) {
    const float x = 8 + float(i % 5) * 46, y = 6 + float(i / 5) * 38;
    twenty.push_back(entry(x, y, x + 10 + float(i % 3) * 9, y + 8 + float(i % 4) * 6));
  }
  const struct {
    const char* name;
    std::vector<SimpleEntry> detections;
  } layouts[] = {
      {"one", {entry(70.3f, 40.6f, 170.2f, 121.7f)}},
      {"overlapping", {entry(40, 30, 120, 110), entry(90.5f, 50.25f, 190, 130)}},
      {"over the frame's edges", {entry(-30, -20, 60, 50), entry(200, 110, 290, 190)}},
      {"slivers", {entry(50, 60, 51, 120), entry(100, 80, 180, 81)}},
      {"twenty small", twenty},
      {"larger than the frame", {entry(-50, -40, 300, 220)}},
  };
  const struct {
    Shape shape;
    float rounding;
  } shapes[] = {{Shape::Rectangle, 0},   {Shape::Rectangle, 7}, {Shape::Rectangle, 60},
                {Shape::Circle, 0},      {Shape::Ellipse, 0},   {Shape::Heart, 0}};
  // Up to 4 the blur is direct; 6 halves the mask once, 9 twice.
  const float feathers[] = {0, 1.5f, 4, 6, 9};
  const float borders[] = {0, 3};
  const gfx::Color bar = 0xFF2040E0, border_colour = 0xFFE03020;
  int split = 0;
  for (const auto& layout : layouts) {
    for (const auto& s : shapes) {
      for (const float feathering : feathers) {
        for (const float border : borders) {
          SCOPED_TRACE(std::string(layout.name) + " shape " + std::to_string(int(s.shape)) + " rounding " +
                       std::to_string(s.rounding) + " feathering " + std::to_string(feathering) + " border " +
                       std::to_string(border));
          auto preset = bar_preset(s.shape);
          preset.rounding = s.rounding;
          preset.feathering = feathering;
          preset.border_width = border;
          preset.border_color = Color{border_colour};
          auto made = create_shaped_censoring_params(preset, "0", layout.detections, state_.config, W, H, 1, false);
          ASSERT_TRUE(made.ok());
          const auto& p = *made;
          gfx::Canvas& canvas = surface_->canvas();
          const gfx::IRect frame = gfx::IRect::from_wh(W, H);
          if (given_back_pixels(p.entries, s.shape, p.rounding, p.border_w, p.feathering,
                                feathering > 0 ? gfx::MaskFilter(feathering).reach() : 0, frame)) {
            ++split;
          }

          canvas.clear(bar);
          ASSERT_TRUE(paint_shape_border(canvas, source_, paint_, p.entries, s.shape, p.rounding, p.feathering,
                                         p.border_w, Color{border_colour})
                          .ok());
          read_back();
          const std::vector<std::uint8_t> parts = pixels_;

          // One draw through the spared shapes, one border fill.
          canvas.clear(bar);
          const gfx::Path path = censor_path(p.entries, s.shape, p.rounding);
          gfx::Paint one;
          reset_effect_paint(one, p.feathering);
          one.set_blend_mode(gfx::BlendMode::Src);
          one.set_shader(source_->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                              gfx::SamplingOptions(gfx::FilterMode::Linear)));
          if (p.border_w > 0) {
            gfx::Path spared;
            const float spared_rounding = std::fmax(p.rounding - spared_margin(p.border_w, p.feathering), 0.0f);
            for (const auto& e : p.entries) {
              if (auto inner = spared_mask(e.mask_rect, p.border_w, p.feathering)) {
                shape_path(spared, *inner, s.shape, spared_rounding);
              }
            }
            canvas.save();
            canvas.clip_path(spared, gfx::ClipOp::Intersect, true);
            canvas.draw_path(path, one);
            canvas.restore();
            gfx::Paint fill;
            fill.set_anti_alias(true);
            fill.set_color(border_colour);
            canvas.fill_path_less(path, spared, {}, fill);
          } else {
            canvas.draw_path(path, one);
          }
          read_back();

          int worst = 0, wrong = 0;
          for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
              const std::size_t i = (std::size_t(y) * W + x) * 4;
              int d = 0;
              for (int k = 0; k < 4; ++k) d = std::max(d, std::abs(int(parts[i + k]) - int(pixels_[i + k])));
              worst = std::max(worst, d);
              if (d > 1 && ++wrong <= 3) {
                ADD_FAILURE() << x << "," << y << " in parts " << int(parts[i]) << "," << int(parts[i + 1]) << ","
                              << int(parts[i + 2]) << " one draw " << str(px(x, y));
              }
            }
          }
          EXPECT_EQ(wrong, 0) << "worst difference " << worst;
        }
      }
    }
  }
  // Most cases took the parts (hearts and shapes wholly outside never do).
  EXPECT_GT(split, 150);
}

TEST_F(BarTest, ReverseSeeThroughAndEraseCoverTheFrameOnce) {
  set_source_uniform({40, 160, 200, 255});
  // An earlier layer's paint outside the shapes is replaced by the source first.
  gfx::Paint green(gfx::COLOR_GREEN);
  surface_->canvas().draw_rect(gfx::Rect{0, 0, kW, kH}, green);
  auto preset = bar_preset();
  preset.color = Color{0x80000000};
  ASSERT_TRUE(paint_reverse(preset, {entry(20, 12, 76, 52)}).ok());
  EXPECT_TRUE(near(px(5, 5), (Px{20, 80, 100, 255}), 1)) << str(px(5, 5));
  EXPECT_EQ(px(48, 32), (Px{40, 160, 200, 255}));

  set_source_uniform({40, 160, 200, 255});
  preset.ty = BarType::Erase;
  preset.opacity = 1;
  ASSERT_TRUE(paint_reverse(preset, {entry(20, 12, 76, 52)}).ok());
  EXPECT_EQ(px(5, 5), (Px{0, 0, 0, 0}));
  EXPECT_EQ(px(48, 32), (Px{40, 160, 200, 255}));
}

TEST_F(BarTest, WithoutEntriesForwardDrawsNothingAndReverseCoversAll) {
  set_source_pattern();
  ASSERT_TRUE(paint(bar_preset(), {}).ok());
  EXPECT_EQ(pixels_, source_pixels_);
  ASSERT_TRUE(paint_reverse(bar_preset(), {}).ok());
  EXPECT_EQ(px(48, 32), kBlack);
  EXPECT_EQ(px(0, 0), kBlack);
}

TEST_F(BarTest, LineBarPaintsOneBandAlongADiagonal) {
  set_source_pattern();
  const auto preset = bar_preset(Shape::Line);
  const std::vector<SimpleEntry> diagonal = {entry(11, 3, 21, 13), entry(43, 27, 53, 37), entry(75, 51, 85, 61)};
  EXPECT_EQ(params(preset, diagonal).entries.size(), 1u);
  ASSERT_TRUE(paint(preset, diagonal).ok());
  // The band, 10 pixels across, runs along y = 8 + 0.75 (x - 16) through the
  // detections, between them and on to the canvas edges.
  for (int x : {1, 16, 30, 48, 64, 80, 94}) {
    const int y = int(std::lround(8 + 0.75 * (x - 16)));
    if (y < 0 || y >= kH) continue;
    EXPECT_EQ(px(x, y), kBlack) << "on the band at " << x << "," << y;
  }
  // Clear of the band on both sides.
  for (auto [x, y] : std::vector<std::array<int, 2>>{{48, 18}, {48, 46}, {16, 20}, {80, 44}, {90, 10}, {5, 50}}) {
    EXPECT_EQ(px(x, y), src(x, y)) << "off the band at " << x << "," << y;
  }
}

TEST_F(BarTest, CaptionAndWordWallPresetLookups) {
  set_source_pattern();
  state_.config.caption_configuration.enabled = true;
  state_.config.word_wall_configuration.enabled = true;
  auto preset = bar_preset();
  preset.caption = true;
  auto result = paint(preset, {entry(20, 12, 76, 52)});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No caption preset found");
  EXPECT_EQ(px(48, 32), kBlack) << "what was drawn before the error stays";

  // Line presets never get captions.
  preset.shape = Shape::Line;
  EXPECT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());

  preset.caption = false;
  preset.word_wall = true;
  result = paint(preset, {entry(20, 12, 76, 52)});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No word wall preset found");
  result = paint_reverse(preset, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No word wall preset found");

  // A word-wall preset without words draws no wall and is no error.
  state_.config.word_wall_configuration.presets.push_back({WordWallPresetConfig{}, "empty"});
  preset.word_wall_preset_index = -3;
  EXPECT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
  EXPECT_TRUE(paint_reverse(preset, {entry(20, 12, 76, 52)}).ok());
  EXPECT_TRUE(context_.word_wall_states.empty());
}

}  // namespace
}  // namespace quenvara::censoring

namespace quenvara::censoring {
namespace {

// The reverse bar's opaque fill is known under the shapes given back, so
// their soft edges and borders are worked out on the CPU and written: the
// frame must come out byte for byte as the GPU's draws leave it, whatever
// the shapes, their feathering and border, and where they lie (cut by the
// frame's edges, overlapping, one larger than the frame).
TEST_F(BarTest, ReverseShapesGivenBackOnTheCpuAsTheGpuDrawsThem) {
  constexpr int W = 240, H = 160;
  make_surface(W, H);
  std::vector<SimpleEntry> spread;
  for (int i = 0; i < 8; ++i) {
    const float x = 10.5f + float(i % 4) * 58, y = 12.25f + float(i / 4) * 74;
    spread.push_back(entry(x, y, x + 30, y + 40));
  }
  const struct {
    const char* name;
    Shape shape;
    float border, feathering, rounding;
    Color colour, border_colour;
    std::vector<SimpleEntry> detections;
  } table[] = {
      {"ellipse with a border", Shape::Ellipse, 3, 4, 0, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(60, 40, 140, 120)}},
      {"ellipses spread, no border", Shape::Ellipse, 0, 4, 0, Color{0xFF203040}, Color{0xFFFFFFFF}, spread},
      {"ellipses spread, border", Shape::Ellipse, 2, 3, 0, Color{0xFF000000}, Color{0xFF00FF00}, spread},
      {"overlapping circles", Shape::Circle, 2, 6, 0, Color{0xFF102030}, Color{0xFFFF0000},
       {entry(50, 40, 110, 100), entry(90, 50, 150, 110)}},
      {"rounded rectangles cut by the edges", Shape::Rectangle, 4, 3, 12, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(-20, -10, 50, 60), entry(200, 110, 260, 180)}},
      {"see-through border", Shape::Rectangle, 3, 5, 6, Color{0xFF000000}, Color{0x80FF8040},
       {entry(70.3f, 30.6f, 150.2f, 101.9f)}},
      {"hearts", Shape::Heart, 0, 5, 0, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(40, 30, 100, 90), entry(140, 60, 200, 120)}},
      {"heart with a border", Shape::Heart, 3, 2, 0, Color{0xFF000000}, Color{0xFFFFFFFF}, {entry(80, 40, 150, 110)}},
      {"band across the frame", Shape::Line, 3, 2, 0, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(100, 70, 140, 90)}},
      {"larger than the frame", Shape::Ellipse, 2, 8, 0, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(-60, -50, 300, 220)}},
      {"feather too small to blur", Shape::Ellipse, 2, 0.2f, 0, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(60, 40, 140, 120)}},
      {"wide feather", Shape::Circle, 0, 14, 0, Color{0xFF000000}, Color{0xFFFFFFFF}, {entry(70, 40, 150, 120)}},
      {"large ellipses side by side", Shape::Ellipse, 3, 2, 0, Color{0xFF304050}, Color{0xFFFFFFFF},
       {entry(4.5f, 6, 118, 150), entry(124, 8.5f, 236, 156)}},
      {"large rounded rectangles overlapping", Shape::Rectangle, 0, 3, 16, Color{0xFF000000}, Color{0xFFFFFFFF},
       {entry(20, 10, 150, 120), entry(90, 50, 230, 155)}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto preset = bar_preset(row.shape);
    preset.border_width = row.border;
    preset.border_color = row.border_colour;
    preset.feathering = row.feathering;
    preset.rounding = row.rounding;
    preset.color = row.colour;
    auto made = create_shaped_censoring_params(preset, "0", row.detections, state_.config, W, H, 1, false);
    ASSERT_TRUE(made.ok());
    const auto paint_with = [&](bool on_cpu) {
      gfx::detail::set_given_back_on_cpu(on_cpu);
      set_source_pattern();
      const bool painted =
          paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *made, preset.color, W, H).ok();
      gfx::detail::set_given_back_on_cpu(true);
      read_back();
      return painted ? pixels_ : std::vector<std::uint8_t>{};
    };
    const std::vector<std::uint8_t> drawn = paint_with(false);
    ASSERT_FALSE(drawn.empty());
    // Each group's whole box read back and written, as well as only the
    // pixels the draws change with the largest inside copied on the GPU.
    gfx::detail::set_given_back_changed_only(false);
    const std::vector<std::uint8_t> boxes = paint_with(true);
    gfx::detail::set_given_back_changed_only(true);
    EXPECT_TRUE(boxes == drawn) << "whole boxes written";
    const std::vector<std::uint8_t> written = paint_with(true);
    ASSERT_EQ(written.size(), drawn.size());
    size_t differ = 0, first = drawn.size();
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (drawn[i] == written[i]) continue;
      ++differ;
      first = std::min(first, i);
    }
    EXPECT_EQ(differ, 0u) << "first at pixel (" << first / 4 % W << ", " << first / 4 / W << ")";

    // The CPU's own pixels, on a frame holding only the fill: every shape
    // that blurs is worked out there (nothing drawn), to the same bytes.
    if (!(row.feathering >= 1)) continue;
    set_source_pattern();
    gfx::Paint fill;
    fill.set_color(row.colour.inner);
    surface_->canvas().draw_rect(gfx::Rect{0, 0, float(W), float(H)}, fill);
    const gfx::Path path = censor_path(made->entries, row.shape, made->rounding);
    gfx::Path spared;
    if (made->border_w > 0) {
      const float spared_rounding = std::fmax(made->rounding - spared_margin(made->border_w, made->feathering), 0.0f);
      for (const auto& e : made->entries) {
        if (auto inner = spared_mask(e.mask_rect, made->border_w, made->feathering)) {
          shape_path(spared, *inner, row.shape, spared_rounding);
        }
      }
    }
    gfx::detail::GivenBack given;
    given.path = &path;
    given.spared = made->border_w > 0 ? &spared : nullptr;
    given.sigma = made->feathering;
    given.under[0] = row.colour.red();
    given.under[1] = row.colour.green();
    given.under[2] = row.colour.blue();
    given.under[3] = 255;
    given.border = gfx::Color4f::from_color(row.border_colour.inner).premul();
    ASSERT_TRUE(gfx::detail::give_back_on_cpu(surface_->canvas(), source_, given));
    read_back();
    EXPECT_TRUE(pixels_ == drawn) << "without the pixels the caller knows";

    // With them, as the bar gives them: a large inside is copied on the GPU
    // and only the rest read back and written.
    const gfx::MaskFilterPtr blur = gfx::mask_filters::blur(made->feathering);
    ASSERT_TRUE(blur);
    const std::optional<GivenBackPixels> known =
        given_back_pixels(made->entries, row.shape, made->rounding, made->border_w, made->feathering, blur->reach(),
                          gfx::IRect::from_wh(W, H));
    if (!known) continue;
    set_source_pattern();
    surface_->canvas().draw_rect(gfx::Rect{0, 0, float(W), float(H)}, fill);
    given.pixels_known = true;
    given.inside = known->inside;
    given.ring = known->ring;
    given.border_pixels = known->border;
    ASSERT_TRUE(gfx::detail::give_back_on_cpu(surface_->canvas(), source_, given));
    read_back();
    EXPECT_TRUE(pixels_ == drawn) << "with the pixels the caller knows";
  }
}

}  // namespace
}  // namespace quenvara::censoring
