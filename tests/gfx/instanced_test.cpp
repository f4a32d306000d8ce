// Circles drawn in one instanced draw against a CPU composite of their exact
// per-pixel areas, in order, each cut to its box and the clip.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "gfx/instanced.hpp"
#include "gfx/path.hpp"
#include "gl_support.hpp"
#include "reference_geometry.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

// The shader's area reckoning is within 3/255 of the exact area; one more
// level for rounding when stored.
constexpr double kTolerance = 4.0 / 255;

// Premultiplied float pixels, composited on the CPU.
struct Picture {
  int w, h;
  std::vector<std::array<double, 4>> px;
  Picture(int w_, int h_, std::array<double, 4> fill) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
};

// Draws `c` over `p` as the renderer should: source-over (or destination-out)
// with the pixel's area inside the circle, only inside the box.
void composite(Picture& p, const CircleInstance& c, BlendMode mode, double clip(int, int) = nullptr) {
  const Color4f f = Color4f::from_color(c.color);
  const double a = f.a;
  const std::array<double, 4> src{f.r * a, f.g * a, f.b * a, a};
  for (int y = std::max(0, c.box.top); y < std::min(p.h, c.box.bottom); ++y) {
    for (int x = std::max(0, c.box.left); x < std::min(p.w, c.box.right); ++x) {
      double cov = disc_pixel_area(c.x, c.y, c.radius, x, y);
      if (clip != nullptr) cov *= clip(x, y);
      auto& d = p.px[size_t(y) * p.w + x];
      for (int k = 0; k < 4; ++k) {
        d[k] = mode == BlendMode::DstOut ? d[k] * (1 - cov * a) : src[k] * cov + d[k] * (1 - cov * a);
      }
    }
  }
}

// Worst difference, in [0, 1], between the surface and the picture, over
// the pixels `judged` (all when not given).
double worst(Surface& s, const Picture& p, const std::function<bool(int, int)>& judged = nullptr) {
  const auto got = read_all(s);
  double e = 0;
  for (size_t i = 0; i < p.px.size(); ++i) {
    if (judged && !judged(int(i % size_t(p.w)), int(i / size_t(p.w)))) continue;
    for (int k = 0; k < 4; ++k) e = std::max(e, std::fabs(got[4 * i + k] / 255.0 - p.px[i][k]));
  }
  return e;
}

class InstancedCircles : public GlTest {
 protected:
  Paint aa(BlendMode mode = BlendMode::SrcOver) {
    Paint p;
    p.set_anti_alias(true);
    p.set_blend_mode(mode);
    return p;
  }
};

constexpr IRect kAll{-100000, -100000, 100000, 100000};

TEST_F(InstancedCircles, EachPixelGetsItsAreaInsideTheCircle) {
  // Radii from below a pixel to far larger than the surface, centres on and
  // off pixel centres and edges, and partly off the surface.
  const struct {
    float x, y, r;
  } cases[] = {{20.5f, 20.5f, 0.4f}, {20.0f, 21.0f, 0.9f}, {19.3f, 22.8f, 1.7f}, {31.37f, 17.61f, 6.25f},
               {24.0f, 24.0f, 15.5f}, {-3.4f, 40.2f, 12.9f},  {47.9f, 10.1f, 21.3f}, {500.3f, 24.7f, 480.6f},
               {24.2f, 24.9f, 3000.7f}};
  for (const auto& c : cases) {
    auto s = surface(48, 48);
    ASSERT_TRUE(s);
    s->canvas().clear(COLOR_TRANSPARENT);
    const CircleInstance circle{c.x, c.y, c.r, COLOR_WHITE, kAll};
    s->canvas().draw_circles(std::span(&circle, 1), aa());
    Picture want(48, 48, {0, 0, 0, 0});
    composite(want, circle, BlendMode::SrcOver);
    EXPECT_LE(worst(*s, want), kTolerance) << c.x << "," << c.y << " r " << c.r;
  }
}

TEST_F(InstancedCircles, OverlappingCirclesBlendInOrderWithinTheirBoxes) {
  auto s = surface(64, 48);
  ASSERT_TRUE(s);
  const Color ground = color_set_argb(255, 30, 200, 90);
  s->canvas().clear(ground);
  const std::vector<CircleInstance> circles = {
      {20.3f, 20.6f, 14.2f, color_set_argb(255, 220, 20, 20), kAll},
      {30.8f, 24.1f, 12.7f, color_set_argb(128, 20, 20, 240), kAll},
      // Cut to a box that crosses it: nothing outside the box changes.
      {40.2f, 26.9f, 16.1f, color_set_argb(200, 250, 250, 10), IRect{36, 14, 52, 33}},
      {12.6f, 36.4f, 9.4f, color_set_argb(77, 0, 0, 0), kAll},
  };
  s->canvas().draw_circles(circles, aa());
  const Color4f g = Color4f::from_color(ground);
  Picture want(64, 48, {g.r, g.g, g.b, 1});
  for (const auto& c : circles) composite(want, c, BlendMode::SrcOver);
  EXPECT_LE(worst(*s, want), kTolerance);
}

TEST_F(InstancedCircles, MoreCirclesThanOneDrawHoldsKeepTheirOrderAndBoxes) {
  // 65,536 circles go in one draw: the ones after it must still read their
  // own shape and blend after the ones before. Most cover one pixel of the
  // top row each (the circle reaches every one); the six about the split
  // cover shrinking boxes of the whole.
  constexpr int kCount = 65536 + 3, kW = 16, kH = 8;
  const Color colours[] = {color_set_argb(200, 230, 40, 40), color_set_argb(160, 40, 200, 60),
                           color_set_argb(230, 30, 60, 220), color_set_argb(140, 250, 220, 20),
                           color_set_argb(255, 120, 30, 160)};
  std::vector<CircleInstance> circles;
  circles.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    const int late = i - (kCount - 6);
    const IRect box = late < 0 ? IRect{i % kW, 0, i % kW + 1, 1} : IRect{0, 0, kW - 2 * late, kH - late};
    circles.push_back({7.6f + float(late % 2), 4.3f, late < 0 ? 12.0f : 5.9f + float(late), colours[i % 5], box});
  }
  auto s = surface(kW, kH);
  ASSERT_TRUE(s);
  const Color ground = color_set_argb(255, 20, 20, 20);
  s->canvas().clear(ground);
  s->canvas().draw_circles(circles, aa());
  const Color4f g = Color4f::from_color(ground);
  Picture want(kW, kH, {g.r, g.g, g.b, 1});
  for (const auto& c : circles) composite(want, c, BlendMode::SrcOver);
  EXPECT_LE(worst(*s, want), kTolerance);
}

TEST_F(InstancedCircles, CutOutsFollowTheClipAndALayersPlace) {
  // Destination-out through an anti-aliased clip, inside a layer that starts
  // away from the surface's corner.
  auto s = surface(64, 48);
  ASSERT_TRUE(s);
  const Color ground = color_set_argb(255, 200, 120, 40), top = color_set_argb(255, 40, 90, 220);
  s->canvas().clear(ground);
  Canvas& canvas = s->canvas();
  const Rect layer_bounds{5, 3, 60, 45};
  canvas.save_layer(&layer_bounds);
  canvas.clear(top);
  Path clip;
  clip.add_rect(Rect{10.5f, 8.25f, 50.5f, 40.75f});
  canvas.clip_path(clip, ClipOp::Intersect, true);
  const std::vector<CircleInstance> cuts = {{20.4f, 18.2f, 11.3f, COLOR_BLACK, kAll},
                                            {44.7f, 36.1f, 13.9f, color_set_argb(128, 0, 0, 0), kAll}};
  canvas.draw_circles(cuts, aa(BlendMode::DstOut));
  canvas.restore();

  const Color4f g = Color4f::from_color(ground), t = Color4f::from_color(top);
  Picture layer(64, 48, {0, 0, 0, 0});
  for (int y = 3; y < 45; ++y) {
    for (int x = 5; x < 60; ++x) layer.px[size_t(y) * 64 + x] = {t.r, t.g, t.b, 1};
  }
  for (const auto& c : cuts) {
    composite(layer, c, BlendMode::DstOut, [](int x, int y) {
      const auto span = [](double lo, double hi, int p) { return std::clamp(std::min(hi, p + 1.0) - std::max(lo, double(p)), 0.0, 1.0); };
      return span(10.5, 50.5, x) * span(8.25, 40.75, y);
    });
  }
  // The layer goes back over the ground with source-over.
  Picture want(64, 48, {g.r, g.g, g.b, 1});
  for (size_t i = 0; i < want.px.size(); ++i) {
    const auto& l = layer.px[i];
    for (int k = 0; k < 4; ++k) want.px[i][k] = l[k] + want.px[i][k] * (1 - l[3]);
  }
  EXPECT_LE(worst(*s, want), kTolerance);
}

TEST_F(InstancedCircles, DegenerateCirclesDrawNothingAndSpareTheOthers) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto s = surface(40, 40);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_TRANSPARENT);
  const CircleInstance good{20.2f, 19.7f, 8.3f, COLOR_WHITE, kAll};
  const std::vector<CircleInstance> circles = {
      {nan, 10, 5, COLOR_WHITE, kAll},  {10, inf, 5, COLOR_WHITE, kAll}, {10, 10, nan, COLOR_WHITE, kAll},
      {10, 10, inf, COLOR_WHITE, kAll}, {10, 10, -4, COLOR_WHITE, kAll}, {10, 10, 0, COLOR_WHITE, kAll},
      {10, 10, 30, COLOR_WHITE, IRect{}}, good, {1e30f, 1e30f, 1e30f, COLOR_WHITE, kAll}};
  s->canvas().draw_circles(circles, aa());
  Picture want(40, 40, {0, 0, 0, 0});
  composite(want, good, BlendMode::SrcOver);
  EXPECT_LE(worst(*s, want), kTolerance);
}

TEST_F(InstancedCircles, AScaledCanvasTakesTheGeneralPathWithBoxesInDevicePixels) {
  // Circles under a scale cannot use the one draw: each is drawn on its own
  // (with the renderer's general coverage, within 8/255), still cut to its
  // box in device pixels.
  auto s = surface(48, 48);
  ASSERT_TRUE(s);
  const Color ground = color_set_argb(255, 120, 200, 120);
  s->canvas().clear(ground);
  s->canvas().scale(2, 2);
  const std::vector<CircleInstance> circles = {
      {10.3f, 12.1f, 6.2f, color_set_argb(200, 250, 30, 30), IRect{0, 0, 22, 48}},
      {16.9f, 14.4f, 7.7f, color_set_argb(255, 30, 30, 250), IRect{20, 10, 48, 40}}};
  s->canvas().draw_circles(circles, aa());
  const Color4f g = Color4f::from_color(ground);
  Picture want(48, 48, {g.r, g.g, g.b, 1});
  for (CircleInstance c : circles) {
    c.x *= 2, c.y *= 2, c.radius *= 2;
    composite(want, c, BlendMode::SrcOver);
  }
  EXPECT_LE(worst(*s, want), 9.0 / 255);
}

}  // namespace

namespace {

// Triangles drawn over `ground` one after another on the CPU, each pixel
// taking the triangle's exact area inside it.
Picture triangles_over(int w, int h, Color ground, const std::vector<TriangleInstance>& triangles) {
  Picture p(w, h, {});
  p.px = exact_triangles_over(w, h, ground, triangles);
  return p;
}

class InstancedTriangles : public InstancedCircles {};

TEST_F(InstancedTriangles, EachPixelGetsItsAreaInsideTheTrianglesInOrder) {
  // Both windings, a sliver, a triangle reaching off the surface, one far
  // larger than it, see-through colours over one another.
  const std::vector<TriangleInstance> triangles = {
      {{3.2f, 4.7f}, {40.6f, 9.1f}, {12.9f, 37.3f}, color_set_argb(255, 200, 30, 30)},
      {{20.25f, 30.5f}, {44.8f, 2.2f}, {47.1f, 41.9f}, color_set_argb(140, 20, 40, 230)},
      {{5.1f, 40.3f}, {45.9f, 43.6f}, {5.4f, 41.1f}, color_set_argb(255, 250, 250, 0)},
      {{-20.5f, 20.2f}, {10.7f, -9.9f}, {14.3f, 25.8f}, color_set_argb(90, 0, 0, 0)},
      {{-500.3f, -400.1f}, {900.6f, 10.2f}, {-80.2f, 700.9f}, color_set_argb(30, 255, 255, 255)},
  };
  auto s = surface(48, 46);
  ASSERT_TRUE(s);
  const Color ground = color_set_argb(255, 60, 160, 90);
  s->canvas().clear(ground);
  s->canvas().draw_triangles(triangles, aa());
  // Exact along the sides; near a corner within a quarter of the pixel.
  const auto near_corner = [&](int x, int y) {
    for (const auto& t : triangles) {
      for (const Point& v : {t.a, t.b, t.c}) {
        if (std::fabs(v.x - (x + 0.5f)) < 1.5f && std::fabs(v.y - (y + 0.5f)) < 1.5f) return true;
      }
    }
    return false;
  };
  const Picture want = triangles_over(48, 46, ground, triangles);
  EXPECT_LE(worst(*s, want, [&](int x, int y) { return !near_corner(x, y); }), 2.0 / 255);
  EXPECT_LE(worst(*s, want, near_corner), 0.25);
}

TEST_F(InstancedTriangles, WithoutAntiAliasingTrianglesSharingASideLeaveNoGap) {
  // A square cut along a diagonal through pixel centres: every pixel whose
  // centre lies in the square is covered, by one or the other.
  auto s = surface(32, 32);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_TRANSPARENT);
  Paint paint = aa(BlendMode::Src);
  paint.set_anti_alias(false);
  const std::vector<TriangleInstance> halves = {{{4.5f, 4.5f}, {27.5f, 4.5f}, {27.5f, 27.5f}, COLOR_RED},
                                                {{4.5f, 4.5f}, {27.5f, 27.5f}, {4.5f, 27.5f}, COLOR_BLUE}};
  s->canvas().draw_triangles(halves, paint);
  const auto got = read_all(*s);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool inside = x >= 4 && x <= 27 && y >= 4 && y <= 27;
      EXPECT_EQ(got[(size_t(y) * 32 + x) * 4 + 3], inside ? 255 : 0) << x << "," << y;
    }
  }
}

TEST_F(InstancedTriangles, DegenerateTrianglesDrawNothingAndSpareTheOthers) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto s = surface(40, 40);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_TRANSPARENT);
  const TriangleInstance good{{5.5f, 6.2f}, {33.1f, 12.4f}, {14.7f, 35.9f}, COLOR_WHITE};
  const std::vector<TriangleInstance> triangles = {
      {{nan, 1}, {30, 2}, {3, 30}, COLOR_WHITE},       {{1, 1}, {inf, 2}, {3, 30}, COLOR_WHITE},
      {{2, 2}, {20, 20}, {38, 38}, COLOR_WHITE},        {{7, 7}, {7, 7}, {7, 7}, COLOR_WHITE},
      good, {{-1e30f, -1e30f}, {1e30f, 0}, {0, 1e30f}, COLOR_TRANSPARENT}};
  s->canvas().draw_triangles(triangles, aa());
  const auto away_from_corners = [&](int x, int y) {
    for (const Point& v : {good.a, good.b, good.c}) {
      if (std::fabs(v.x - (x + 0.5f)) < 1.5f && std::fabs(v.y - (y + 0.5f)) < 1.5f) return false;
    }
    return true;
  };
  EXPECT_LE(worst(*s, triangles_over(40, 40, COLOR_TRANSPARENT, {good}), away_from_corners), 2.0 / 255);
}

}  // namespace

namespace {

// The area a triangle's closed outline covers, as two convex polygons: the
// triangle grown by half the width (corners mitred up to the limit, else
// bevelled) and the hole it leaves inside (empty when the triangle is too
// narrow).
struct OutlineShape {
  std::vector<Pt> outer, hole;
};

OutlineShape outline_of(const TriangleInstance& t, double half, bool bevel, double miter_limit = 4) {
  std::vector<Pt> v{{t.a.x, t.a.y}, {t.b.x, t.b.y}, {t.c.x, t.c.y}};
  const double turn = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[1].y - v[0].y) * (v[2].x - v[0].x);
  if (turn < 0) std::swap(v[1], v[2]);
  // Outward unit normals of the sides i -> i + 1.
  Pt out[3];
  double len[3];
  for (int i = 0; i < 3; ++i) {
    const Pt d{v[(i + 1) % 3].x - v[i].x, v[(i + 1) % 3].y - v[i].y};
    len[i] = std::hypot(d.x, d.y);
    out[i] = {d.y / len[i], -d.x / len[i]};
  }
  OutlineShape s;
  for (int k = 0; k < 3; ++k) {
    const Pt o1 = out[(k + 2) % 3], o2 = out[k];
    const double cos_turn = o1.x * o2.x + o1.y * o2.y;
    // The corner's angle is pi less the turn: 1 / sin(corner / 2) = 1 / cos(turn / 2).
    const double cos_half_turn = std::sqrt((1 + cos_turn) / 2);
    if (!bevel && cos_half_turn * miter_limit >= 1) {
      const double k2 = half / (1 + cos_turn);
      s.outer.push_back({v[k].x + (o1.x + o2.x) * k2, v[k].y + (o1.y + o2.y) * k2});
    } else {
      s.outer.push_back({v[k].x + o1.x * half, v[k].y + o1.y * half});
      s.outer.push_back({v[k].x + o2.x * half, v[k].y + o2.y * half});
    }
  }
  const double perimeter = len[0] + len[1] + len[2];
  const double r = std::fabs(turn) / perimeter;
  if (r > half) {
    const Pt in{(len[1] * v[0].x + len[2] * v[1].x + len[0] * v[2].x) / perimeter,
                (len[1] * v[0].y + len[2] * v[1].y + len[0] * v[2].y) / perimeter};
    for (const Pt& p : v) s.hole.push_back({in.x + (p.x - in.x) * (r - half) / r, in.y + (p.y - in.y) * (r - half) / r});
  }
  return s;
}

class InstancedOutlines : public InstancedCircles {
 protected:
  Paint stroke(float width, Paint::Join join) {
    Paint p = aa(BlendMode::Src);
    p.set_style(Paint::Style::Stroke);
    p.set_stroke_width(width);
    p.set_stroke_join(join);
    return p;
  }
};

// Outlines in order, each replacing what lies below by its own coverage:
// against their exact areas (mitre and bevel) and against stroking each
// triangle's path (round).
TEST_F(InstancedOutlines, EachOutlineCoversItsExactAreaInOrder) {
  // Overlapping, one with a corner too sharp for the mitre limit, one too
  // narrow for a hole, one reaching past the surface.
  const std::vector<TriangleInstance> triangles = {
      {{4.2f, 5.1f}, {40.6f, 8.3f}, {14.9f, 36.2f}, color_set_argb(255, 200, 30, 30)},
      {{22.5f, 28.4f}, {46.2f, 4.7f}, {44.1f, 42.8f}, color_set_argb(255, 20, 40, 230)},
      {{3.3f, 44.6f}, {45.2f, 40.1f}, {30.7f, 43.5f}, color_set_argb(255, 250, 250, 0)},
      {{-9.5f, 20.2f}, {12.7f, -6.9f}, {16.3f, 26.8f}, color_set_argb(255, 255, 255, 255)},
  };
  const Color ground = color_set_argb(255, 60, 160, 90);
  for (const auto join : {Paint::Join::Miter, Paint::Join::Bevel, Paint::Join::Round}) {
    for (const float width : {1.5f, 5.0f}) {
      SCOPED_TRACE(testing::Message() << "join " << int(join) << " width " << width);
      auto s = surface(48, 48);
      ASSERT_TRUE(s);
      s->canvas().clear(ground);
      s->canvas().draw_triangle_outlines(triangles, stroke(width, join));
      if (join == Paint::Join::Round) {
        auto ref = surface(48, 48);
        ASSERT_TRUE(ref);
        ref->canvas().clear(ground);
        for (const auto& t : triangles) {
          Path path;
          path.move_to(t.a.x, t.a.y).line_to(t.b.x, t.b.y).line_to(t.c.x, t.c.y).close();
          Paint p = stroke(width, join);
          p.set_color(t.color);
          ref->canvas().draw_path(path, p);
        }
        const auto got = read_all(*s), want = read_all(*ref);
        int far = 0;
        for (size_t i = 0; i < got.size(); ++i) far += std::abs(int(got[i]) - int(want[i])) > 48 ? 1 : 0;
        EXPECT_EQ(far, 0);
        continue;
      }
      const Color4f g = Color4f::from_color(ground);
      Picture want(48, 48, {g.r, g.g, g.b, 1});
      std::vector<Pt> corners;
      for (const auto& t : triangles) {
        const OutlineShape o = outline_of(t, width / 2.0, join == Paint::Join::Bevel);
        corners.insert(corners.end(), o.outer.begin(), o.outer.end());
        corners.insert(corners.end(), o.hole.begin(), o.hole.end());
        const Color4f f = Color4f::from_color(t.color);
        for (int y = 0; y < 48; ++y) {
          for (int x = 0; x < 48; ++x) {
            const double cov = convex_pixel_area(o.outer, x, y) - (o.hole.empty() ? 0 : convex_pixel_area(o.hole, x, y));
            auto& d = want.px[size_t(y) * 48 + x];
            const double src[4] = {f.r, f.g, f.b, 1};
            for (int k = 0; k < 4; ++k) d[k] = src[k] * cov + d[k] * (1 - cov);
          }
        }
      }
      // Exact where one side crosses a pixel; where two do (corners, tips)
      // within a quarter of the pixel.
      const auto near_corner = [&](int x, int y) {
        for (const Pt& c : corners) {
          if (std::fabs(c.x - (x + 0.5)) < 1.5 && std::fabs(c.y - (y + 0.5)) < 1.5) return true;
        }
        return false;
      };
      EXPECT_LE(worst(*s, want, [&](int x, int y) { return !near_corner(x, y); }), 3.0 / 255);
      EXPECT_LE(worst(*s, want, near_corner), 0.25);
    }
  }
}

// What one draw cannot do (a scaled canvas, a hairline) strokes each
// outline as a path, in order; broken triangles draw nothing and spare the
// others.
TEST_F(InstancedOutlines, GeneralCasesStrokeEachPathAndBrokenTrianglesDrawNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TriangleInstance good{{5.5f, 6.2f}, {33.1f, 12.4f}, {14.7f, 35.9f}, COLOR_RED};
  const TriangleInstance other{{20.5f, 3.2f}, {38.1f, 30.4f}, {9.7f, 30.9f}, COLOR_BLUE};
  struct Case {
    float scale, width;
  };
  for (const Case c : {Case{2, 3}, Case{1, 0}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " width " << c.width);
    auto s = surface(80, 80), ref = surface(80, 80);
    ASSERT_TRUE(s && ref);
    for (auto* target : {s.get(), ref.get()}) {
      target->canvas().clear(COLOR_TRANSPARENT);
      target->canvas().scale(c.scale, c.scale);
    }
    s->canvas().draw_triangle_outlines(std::vector<TriangleInstance>{good, other}, stroke(c.width, Paint::Join::Miter));
    for (const auto& t : {good, other}) {
      Path path;
      path.move_to(t.a.x, t.a.y).line_to(t.b.x, t.b.y).line_to(t.c.x, t.c.y).close();
      Paint p = stroke(c.width, Paint::Join::Miter);
      p.set_color(t.color);
      ref->canvas().draw_path(path, p);
    }
    EXPECT_EQ(read_all(*s), read_all(*ref));
  }

  auto s = surface(40, 40), ref = surface(40, 40);
  ASSERT_TRUE(s && ref);
  s->canvas().clear(COLOR_TRANSPARENT);
  ref->canvas().clear(COLOR_TRANSPARENT);
  const std::vector<TriangleInstance> broken = {
      {{nan, 1}, {30, 2}, {3, 30}, COLOR_WHITE}, {{2, 2}, {20, 20}, {38, 38}, COLOR_WHITE}, good,
      {{7, 7}, {7, 7}, {7, 7}, COLOR_WHITE}, {{-1e30f, -1e30f}, {1e30f, 0}, {0, 1e30f}, COLOR_WHITE}};
  s->canvas().draw_triangle_outlines(broken, stroke(2, Paint::Join::Miter));
  ref->canvas().draw_triangle_outlines(std::vector<TriangleInstance>{good}, stroke(2, Paint::Join::Miter));
  EXPECT_EQ(read_all(*s), read_all(*ref));
}

}  // namespace

TEST_F(InstancedCircles, PaintedOnTheCpuTheyMatchTheOneDraw) {
  // raster_circles against draw_circles over the same picture: opaque and
  // see-through colours, boxes that cut them, circles partly off the
  // buffer, below a pixel and far larger than it, centres on pixel edges
  // and centres, degenerate ones among them; over rows shared out in bands.
  constexpr int kW = 400, kH = 300;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<CircleInstance> circles = {
      {120.3f, 90.6f, 80.2f, color_set_argb(255, 220, 20, 20), kAll},
      {180.8f, 140.1f, 60.7f, color_set_argb(128, 20, 20, 240), kAll},
      {240.2f, 126.9f, 96.1f, color_set_argb(200, 250, 250, 10), IRect{206, 44, 352, 233}},
      {60.0f, 250.0f, 70.0f, color_set_argb(255, 10, 160, 60), IRect{0, 200, 90, 300}},
      {12.6f, 36.4f, 9.4f, color_set_argb(77, 0, 0, 0), kAll},
      {200.5f, 150.5f, 0.4f, COLOR_WHITE, kAll},
      {-30.2f, 140.7f, 55.3f, color_set_argb(255, 90, 40, 200), kAll},
      {390.0f, 290.0f, 33.0f, color_set_argb(255, 250, 120, 0), kAll},
      {nan, 10, 5, COLOR_WHITE, kAll},
      {10, 10, inf, COLOR_WHITE, kAll},
      {10, 10, -4, COLOR_WHITE, kAll},
      {50, 50, 30, COLOR_WHITE, IRect{}},
      {200.2f, 150.9f, 3000.7f, color_set_argb(40, 255, 255, 255), IRect{300, 0, 400, 60}},
      {301.0f, 201.0f, 47.5f, color_set_argb(255, 0, 0, 0), kAll},
  };
  // Premultiplied: mostly opaque, a see-through band and a clear one.
  std::vector<uint8_t> under(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &under[(size_t(y) * kW + x) * 4];
      const uint8_t a = y < 20 ? 0 : y < 40 ? 100 : 255;
      p[0] = uint8_t((x * 7 + y * 3) % 256 * a / 255);
      p[1] = uint8_t((x * 2 + y * 5) % 256 * a / 255);
      p[2] = uint8_t((x ^ y) % 256 * a / 255);
      p[3] = a;
    }
  }
  const ImageInfo info = ImageInfo::make_rgba_premul(kW, kH);
  auto s = surface(kW, kH);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_pixels(info, under.data(), size_t(kW) * 4, 0, 0));
  s->canvas().draw_circles(circles, aa());
  const std::vector<uint8_t> drawn = read_all(*s);

  // Copied from `under` first, or painted over what the buffer holds.
  for (const bool copied : {true, false}) {
    std::vector<uint8_t> painted(under.size(), 0x5A);
    if (!copied) painted = under;
    raster_circles(circles, copied ? under.data() : nullptr, painted.data(), kW, kH, size_t(kW) * 4);
    int worst_level = 0;
    for (size_t i = 0; i < painted.size(); ++i) worst_level = std::max(worst_level, std::abs(int(painted[i]) - int(drawn[i])));
    EXPECT_LE(worst_level, 1) << (copied ? "copied" : "over");
  }
}

TEST_F(InstancedCircles, CutOnTheCpuThroughASoftClipTheyMatchTheOneDraw) {
  // raster_circle_cuts against clip_path (anti-aliased) and draw_circles
  // with DstOut over the same picture: regions off pixel edges, crossing
  // and apart; opaque and see-through cuts, some crossing a region's edge,
  // cut to boxes, partly off the buffer, degenerate ones among them.
  constexpr int kW = 320, kH = 240;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<CircleInstance> cuts = {
      {60.3f, 50.6f, 30.2f, COLOR_BLACK, kAll},
      {95.8f, 80.1f, 22.7f, COLOR_BLACK, IRect{80, 60, 120, 100}},
      {70.2f, 96.9f, 9.1f, color_set_argb(128, 0, 0, 0), kAll},
      {230.5f, 170.5f, 45.0f, COLOR_BLACK, kAll},
      {250.0f, 200.0f, 0.6f, COLOR_BLACK, kAll},
      {300.4f, 230.7f, 40.3f, color_set_argb(200, 10, 20, 30), kAll},
      {nan, 60, 8, COLOR_BLACK, kAll},
      {60, 60, -3, COLOR_BLACK, kAll},
      {160.2f, 120.9f, 3000.7f, color_set_argb(40, 0, 0, 0), IRect{0, 0, 30, 30}},
  };
  std::vector<uint8_t> under(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &under[(size_t(y) * kW + x) * 4];
      const uint8_t a = x < 30 ? 120 : 255;
      p[0] = uint8_t((x * 7 + y * 3) % 256 * a / 255);
      p[1] = uint8_t((x * 2 + y * 5) % 256 * a / 255);
      p[2] = uint8_t((x ^ y) % 256 * a / 255);
      p[3] = a;
    }
  }
  const auto regions = [](std::initializer_list<Rect> rects) {
    Path p;
    for (const Rect& r : rects) p.add_rect(r);
    return p;
  };
  const struct {
    const char* name;
    Path clip;
    bool cuts;
  } cases[] = {
      {"one region", regions({Rect{40.3f, 30.6f, 110.7f, 105.4f}}), true},
      {"one on pixel edges", regions({Rect{40, 30, 110, 105}}), true},
      {"crossing and apart", regions({Rect{20.5f, 20.25f, 80.75f, 70.5f}, Rect{60.2f, 55.6f, 120.4f, 110.3f},
                                      Rect{200.5f, 150.25f, 330.0f, 260.5f}, Rect{-10.0f, -5.5f, 25.5f, 25.25f}}),
       true},
      {"a region that is no number", regions({Rect{40.3f, 30.6f, 110.7f, 105.4f}, Rect{nan, 0, 10, 10}}), false},
  };
  const ImageInfo info = ImageInfo::make_rgba_premul(kW, kH);
  for (const auto& c : cases) {
    auto s = surface(kW, kH);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_pixels(info, under.data(), size_t(kW) * 4, 0, 0));
    s->canvas().save();
    s->canvas().clip_path(c.clip, ClipOp::Intersect, true);
    s->canvas().draw_circles(cuts, aa(BlendMode::DstOut));
    s->canvas().restore();
    const std::vector<uint8_t> drawn = read_all(*s);

    std::vector<uint8_t> cut = under;
    raster_circle_cuts(cuts, c.clip, cut.data(), kW, kH, size_t(kW) * 4);
    int worst_level = 0, changed = 0;
    for (size_t i = 0; i < cut.size(); ++i) {
      worst_level = std::max(worst_level, std::abs(int(cut[i]) - int(drawn[i])));
      changed += cut[i] != under[i] ? 1 : 0;
    }
    // The same coverage and the frame's own rounding of each product.
    EXPECT_EQ(worst_level, 0) << c.name;
    if (c.cuts) {
      EXPECT_GT(changed, 1000) << c.name;
    } else {
      EXPECT_EQ(changed, 0) << c.name;
    }
  }
}

TEST(CircleRasterBands, BandsPaintedInAnyOrderMatchTheWholeCalls) {
  // Circles then cuts through a soft clip over one picture, painted band by
  // band (bands of one row, uneven ones, bands reaching past the buffer,
  // painted last first), against raster_circles and raster_circle_cuts over
  // the whole buffer: the same bytes.
  constexpr int kW = 260, kH = 190;
  const IRect all = IRect::from_wh(kW, kH);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<CircleInstance> circles = {
      {120.3f, 90.6f, 80.2f, color_set_argb(255, 220, 20, 20), all},
      {180.8f, 140.1f, 60.7f, color_set_argb(128, 20, 20, 240), all},
      {40.0f, 170.0f, 50.0f, color_set_argb(255, 10, 160, 60), IRect{0, 120, 70, 190}},
      {200.5f, 20.5f, 0.4f, COLOR_WHITE, all},
      {nan, 10, 5, COLOR_WHITE, all},
      {130.2f, 95.9f, 3000.7f, color_set_argb(40, 255, 255, 255), IRect{200, 0, 260, 60}},
  };
  const std::vector<CircleInstance> cuts = {
      {60.3f, 50.6f, 30.2f, COLOR_BLACK, all},
      {95.8f, 80.1f, 22.7f, COLOR_BLACK, IRect{80, 60, 120, 100}},
      {70.2f, 96.9f, 9.1f, color_set_argb(128, 0, 0, 0), all},
      {230.5f, 170.5f, 45.0f, COLOR_BLACK, all},
  };
  Path regions;
  regions.add_rect(Rect{20.5f, 20.25f, 110.75f, 105.5f});
  regions.add_rect(Rect{200.5f, 150.25f, 300.0f, 260.5f});
  Path no_number;
  no_number.add_rect(Rect{nan, 0, 10, 10});
  std::vector<uint8_t> under(size_t(kW) * kH * 4);
  for (size_t i = 0; i < under.size(); i += 4) {
    const auto n = uint32_t(i / 4);
    under[i] = uint8_t(n * 7), under[i + 1] = uint8_t(n / 3), under[i + 2] = uint8_t(n ^ (n >> 8)), under[i + 3] = 255;
  }
  const struct {
    const char* name;
    const Path& clip;
    std::vector<CircleInstance> cuts;
    std::vector<int> edges;  // band edges, painted from the last band to the first
  } cases[] = {
      {"one band", regions, cuts, {0, kH}},
      {"rows one by one", regions, cuts, [] {
         std::vector<int> e;
         for (int y = 0; y <= kH; ++y) e.push_back(y);
         return e;
       }()},
      {"uneven bands past the edges", regions, cuts, {-20, 7, 8, 64, 65, 150, 400}},
      {"no cuts", regions, {}, {0, 50, 100, kH}},
      {"a clip that is no number", no_number, cuts, {0, 33, kH}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> whole = under;
    raster_circles(circles, nullptr, whole.data(), kW, kH, size_t(kW) * 4);
    raster_circle_cuts(c.cuts, c.clip, whole.data(), kW, kH, size_t(kW) * 4);
    ASSERT_NE(whole, under) << c.name;
    const CircleRaster raster(circles, c.cuts, c.clip, kW, kH);
    std::vector<uint8_t> banded = under;
    for (size_t k = c.edges.size() - 1; k > 0; --k) {
      raster.paint_rows(banded.data(), size_t(kW) * 4, c.edges[k - 1], c.edges[k]);
    }
    int differing = 0;
    for (size_t i = 0; i < whole.size(); ++i) differing += whole[i] != banded[i];
    EXPECT_EQ(differing, 0) << c.name;
  }
}

TEST(CircleRasterCoverage, EdgePixelsTakeTheEightSliceAreaByteForByte) {
  // An opaque white circle painted over clear pixels leaves each pixel's
  // alpha the area the circles' program reckons, rounded to 8 bits: eight
  // slices across the pixel (along its longer way out from the centre),
  // each as tall as the circle is there within the pixel, added in order.
  // Written out here as plain scalar steps: the rasteriser must give the
  // same byte at every pixel of circles from below a pixel to far larger
  // than the buffer, centred on pixel corners, centres and anywhere between.
  const auto program_area = [](float p0x, float p0y, float r) {
    float p1x = p0x + 1.0f, p1y = p0y + 1.0f;
    if (std::abs(p0x + p1x) > std::abs(p0y + p1y)) {
      std::swap(p0x, p0y);
      std::swap(p1x, p1y);
    }
    const float a = std::max(p0x, -r), b = std::min(p1x, r);
    const float w = (b - a) * 0.125f;
    float s = 0.0f;
    for (int i = 0; i < 8; ++i) {
      const float x = a + (float(i) + 0.5f) * w;
      const float h = std::sqrt(std::max((r - x) * (r + x), 0.0f));
      s += std::max(std::min(h, p1y) - std::max(-h, p0y), 0.0f);
    }
    return std::clamp(s * w, 0.0f, 1.0f);
  };
  const auto to_byte = [](float v) { return v > 0.0f ? uint8_t(std::min(v, 255.0f) + 0.5f) : uint8_t(0); };
  constexpr int kW = 96, kH = 80;
  const struct {
    float x, y, r;
  } cases[] = {{40.5f, 40.5f, 0.4f},   {40.0f, 41.0f, 0.9f},    {39.3f, 42.8f, 1.7f},  {31.37f, 37.61f, 6.25f},
               {48.0f, 40.0f, 15.5f},  {47.13f, 39.77f, 33.3f}, {-3.4f, 40.2f, 42.9f}, {48.2f, 1040.9f, 1000.3f},
               {50.71f, 120.9f, 90.4f}, {0.0f, 0.0f, 60.0f}};
  for (const auto& c : cases) {
    std::vector<uint8_t> painted(size_t(kW) * kH * 4, 0);
    const CircleInstance circle{c.x, c.y, c.r, COLOR_WHITE, IRect::from_wh(kW, kH)};
    raster_circles(std::span(&circle, 1), nullptr, painted.data(), kW, kH, size_t(kW) * 4);
    int differing = 0, edges = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t want = to_byte(program_area(float(x) - c.x, float(y) - c.y, c.r) * 255.0f);
        const uint8_t got = painted[(size_t(y) * kW + size_t(x)) * 4 + 3];
        differing += got != want ? 1 : 0;
        edges += want != 0 && want != 255 ? 1 : 0;
      }
    }
    EXPECT_EQ(differing, 0) << c.x << "," << c.y << " r " << c.r;
    EXPECT_GT(edges, 0) << c.x << "," << c.y << " r " << c.r;
  }
}

TEST(CircleRasterCoverage, ACircleCutToABoxPaintsWhatItPaintsWholeWithinIt) {
  // A circle drawn only in a box (as a splat is drawn only where it shows)
  // paints, inside the box, the bytes the whole circle paints there, and
  // nothing outside it; so do its cuts through a soft clip. Boxes wholly
  // inside the circle, reaching just past where its pixels stop being whole,
  // touching its top and side, larger than it, and one inside a circle
  // smaller than a pixel's diagonal.
  constexpr int kW = 220, kH = 160;
  const IRect all = IRect::from_wh(kW, kH);
  std::vector<uint8_t> under(size_t(kW) * kH * 4);
  for (size_t i = 0; i < under.size(); i += 4) {
    const auto n = uint32_t(i / 4);
    under[i] = uint8_t(n * 5), under[i + 1] = uint8_t(n / 7), under[i + 2] = uint8_t(n ^ (n >> 9)), under[i + 3] = 255;
  }
  Path clip;
  clip.add_rect(Rect{20.5f, 10.25f, 200.75f, 150.5f});
  struct Case {
    float x, y, r;
    Color color;
    IRect box;
  };
  std::vector<Case> cases = {
      {110.3f, 80.6f, 70.2f, color_set_argb(255, 220, 20, 20), IRect{48, 16, 176, 144}},
      {110.3f, 80.6f, 70.2f, color_set_argb(255, 220, 20, 20), IRect{104, 10, 120, 24}},
      {110.3f, 80.6f, 70.2f, color_set_argb(255, 220, 20, 20), IRect{40, 72, 56, 96}},
      {60.5f, 40.5f, 0.7f, COLOR_BLACK, IRect{60, 40, 61, 41}},
  };
  // Square boxes around the centre from well inside to just past the
  // circle's inner square, and strips along its top and left, a pixel at a
  // time across where its rows stop being whole.
  const struct {
    float x, y, r;
    Color color;
  } circles[] = {{110.3f, 80.6f, 70.2f, color_set_argb(255, 220, 20, 20)},
                 {110.0f, 80.0f, 40.0f, color_set_argb(255, 20, 200, 20)},
                 {110.5f, 80.5f, 33.3f, color_set_argb(128, 20, 20, 240)}};
  for (const auto& c : circles) {
    const int cx = int(c.x), cy = int(c.y), inner = int(c.r / std::sqrt(2.0f));
    for (int k = inner - 3; k <= inner + 2; ++k) {
      cases.push_back({c.x, c.y, c.r, c.color, IRect{cx - k, cy - k, cx + k, cy + k}});
    }
    for (int k = int(c.r) - 4; k <= int(c.r) + 1; ++k) {
      cases.push_back({c.x, c.y, c.r, c.color, IRect{cx - 4, cy - k, cx + 4, cy - k + 8}});
      cases.push_back({c.x, c.y, c.r, c.color, IRect{cx - k, cy - 4, cx - k + 8, cy + 4}});
    }
  }
  const auto outside_put_back = [&](std::vector<uint8_t> painted, const IRect& box) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        if (x >= box.left && x < box.right && y >= box.top && y < box.bottom) continue;
        std::copy_n(&under[(size_t(y) * kW + x) * 4], 4, &painted[(size_t(y) * kW + x) * 4]);
      }
    }
    return painted;
  };
  for (const auto& c : cases) {
    const CircleInstance boxed{c.x, c.y, c.r, c.color, c.box};
    const CircleInstance whole{c.x, c.y, c.r, c.color, all};
    std::vector<uint8_t> in_box = under, everywhere = under;
    raster_circles(std::span(&boxed, 1), nullptr, in_box.data(), kW, kH, size_t(kW) * 4);
    raster_circles(std::span(&whole, 1), nullptr, everywhere.data(), kW, kH, size_t(kW) * 4);
    ASSERT_NE(everywhere, under);
    EXPECT_EQ(in_box, outside_put_back(everywhere, c.box))
        << c.x << "," << c.y << " r " << c.r << " box " << c.box.left << "," << c.box.top;
    std::vector<uint8_t> cut_in_box = under, cut_everywhere = under;
    raster_circle_cuts(std::span(&boxed, 1), clip, cut_in_box.data(), kW, kH, size_t(kW) * 4);
    raster_circle_cuts(std::span(&whole, 1), clip, cut_everywhere.data(), kW, kH, size_t(kW) * 4);
    ASSERT_NE(cut_everywhere, under);
    EXPECT_EQ(cut_in_box, outside_put_back(cut_everywhere, c.box))
        << "cut " << c.x << "," << c.y << " r " << c.r << " box " << c.box.left << "," << c.box.top;
  }
}
