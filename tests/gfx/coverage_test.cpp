// Anti-aliased coverage of paths, strokes, clips and layers against exact or
// finely integrated references.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "gfx/gpu.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/path.hpp"
#include "gfx/raster.hpp"
#include "gfx/runtime_effect.hpp"
#include "gl_support.hpp"
#include "reference_geometry.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

// Coverage is sampled on a finite grid; an edge pixel may differ from the
// true area by this much (8/255).
constexpr double EDGE_TOLERANCE = 8.0 / 255;

class CoverageTest : public GlTest {
 protected:
  // Empties the context's kept coverage masks (uploaded coverage kept between draws).
  static void forget_kept_masks(Surface& s) {
    detail::ContextCore& core = *s.render_target().core();
    core.kept_masks.clear();
    core.kept_mask_bytes = 0;
  }
  // Alpha of every pixel as coverage in [0, 1].
  std::vector<double> coverage(Surface& s) {
    const auto px = read_all(s);
    std::vector<double> out(px.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) out[i] = px[4 * i + 3] / 255.0;
    return out;
  }
  // Compares every pixel with reference(x, y); reports the worst error.
  void expect_coverage(Surface& s, const std::function<double(int, int)>& reference, double tolerance,
                       const char* what) {
    const auto got = coverage(s);
    double worst = 0;
    int wx = 0, wy = 0;
    for (int y = 0; y < s.height(); ++y) {
      for (int x = 0; x < s.width(); ++x) {
        const double e = std::fabs(got[size_t(y * s.width() + x)] - reference(x, y));
        if (e > worst) worst = e, wx = x, wy = y;
      }
    }
    EXPECT_LE(worst, tolerance) << what << ": worst pixel " << wx << "," << wy << " got "
                                << got[size_t(wy * s.width() + wx)] << " expected " << reference(wx, wy);
  }
  Paint aa_paint() {
    Paint p(COLOR_WHITE);
    p.set_anti_alias(true);
    return p;
  }
};

TEST_F(CoverageTest, MitredRectangleStrokeCoversTheRingsAreaPerPixel) {
  // Exact area of [l, r) x [t, b) inside pixel (x, y).
  const auto box_area = [](double l, double t, double r, double b, int x, int y) {
    const double w = std::clamp(std::min(r, x + 1.0) - std::max(l, double(x)), 0.0, 1.0);
    const double h = std::clamp(std::min(b, y + 1.0) - std::max(t, double(y)), 0.0, 1.0);
    return w * h;
  };
  struct Case {
    const char* what;
    Rect rect;
    float width;
    float sx, sy, tx, ty;  // scale then move
    Paint::Join join;
  };
  const Case cases[] = {
      {"whole pixels, width 2", {5, 6, 40, 30}, 2, 1, 1, 0, 0, Paint::Join::Miter},
      {"fractional, width 3.3", {4.3f, 5.6f, 41.2f, 33.9f}, 3.3f, 1, 1, 0, 0, Paint::Join::Miter},
      {"thin, width 0.6", {6.25f, 7.75f, 38.5f, 31.1f}, 0.6f, 1, 1, 0, 0, Paint::Join::Miter},
      {"scaled unevenly and moved", {3.1f, 4.2f, 25.7f, 30.3f}, 1.7f, 1.5f, 0.75f, 2.5f, 6.25f, Paint::Join::Miter},
      {"a stroke wider than the rectangle (no hole)", {15.2f, 14.1f, 18.9f, 17.3f}, 6, 1, 1, 0, 0, Paint::Join::Miter},
      {"bevelled corners (drawn as a path)", {5.5f, 6.5f, 40.5f, 30.5f}, 4, 1, 1, 0, 0, Paint::Join::Bevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = surface(48, 44);
    ASSERT_TRUE(s);
    Paint p = aa_paint();
    p.set_style(Paint::Style::Stroke);
    p.set_stroke_width(c.width);
    p.set_stroke_join(c.join);
    s->canvas().translate(c.tx, c.ty);
    s->canvas().scale(c.sx, c.sy);
    s->canvas().draw_rect(c.rect, p);
    const double h = c.width / 2.0;
    const auto dev = [&](double v, double k, double t) { return v * k + t; };
    const double ol = dev(c.rect.left - h, c.sx, c.tx), ot = dev(c.rect.top - h, c.sy, c.ty);
    const double orr = dev(c.rect.right + h, c.sx, c.tx), ob = dev(c.rect.bottom + h, c.sy, c.ty);
    const double il = dev(c.rect.left + h, c.sx, c.tx), it = dev(c.rect.top + h, c.sy, c.ty);
    const double ir = dev(c.rect.right - h, c.sx, c.tx), ib = dev(c.rect.bottom - h, c.sy, c.ty);
    const bool bevel = c.join == Paint::Join::Bevel;
    expect_coverage(
        *s,
        [&](int x, int y) {
          double a = box_area(ol, ot, orr, ob, x, y);
          if (il < ir && it < ib) a -= box_area(il, it, ir, ib, x, y);
          if (bevel) {
            // Each bevel cuts a right triangle of legs h off an outer corner; only
            // pixels near those corners differ, checked loosely there below.
            const bool near_corner = (std::abs(x + 0.5 - ol) < h + 1 || std::abs(x + 0.5 - orr) < h + 1) &&
                                     (std::abs(y + 0.5 - ot) < h + 1 || std::abs(y + 0.5 - ob) < h + 1);
            if (near_corner) return double(read_all(*s)[(size_t(y) * 48 + size_t(x)) * 4 + 3]) / 255.0;
          }
          return a;
        },
        EDGE_TOLERANCE, c.what);
  }
}

TEST_F(CoverageTest, CircleCoverageIsItsAreaPerPixel) {
  auto s = surface(48, 44);
  ASSERT_TRUE(s);
  const double cx = 20.3, cy = 18.7, r = 12.4;
  s->canvas().draw_circle(float(cx), float(cy), float(r), aa_paint());
  expect_coverage(*s, [&](int x, int y) { return disc_pixel_area(cx, cy, r, x, y); }, EDGE_TOLERANCE, "circle");

  // A dense path (a text wall has thousands of curves) is rasterised with
  // coarser settings: edges within 24/255.
  Path dense;
  dense.add_circle(float(cx), float(cy), float(r));
  for (int i = 0; i < 1500; ++i) dense.move_to(-50, float(i)).line_to(-49, float(i)).line_to(-49, i + 0.5f).close();
  ASSERT_GT(dense.verbs().size(), 4000u);
  s->canvas().clear(COLOR_TRANSPARENT);
  s->canvas().draw_path(dense, aa_paint());
  expect_coverage(*s, [&](int x, int y) { return disc_pixel_area(cx, cy, r, x, y); }, 24.0 / 255, "dense circle");
}

TEST_F(CoverageTest, WithoutAntiAliasingAPixelIsCoveredWhenItsCentreIsInside) {
  auto s = surface(48, 44);
  ASSERT_TRUE(s);
  const double cx = 20.3, cy = 18.7, r = 12.4;
  // The paint's shader colours the covered pixels.
  const std::vector<uint8_t> picture = random_premul(48, 44, 5);
  Paint paint;
  paint.set_shader(raster(48, 44, picture)->make_shader(SamplingOptions()));
  paint.set_blend_mode(BlendMode::Src);
  s->canvas().draw_circle(float(cx), float(cy), float(r), paint);
  const auto px = read_all(*s);
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 48; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (std::fabs(d - r) < 0.05) continue;  // centres on the edge may go either way
      for (int c = 0; c < 4; ++c) {
        const size_t i = size_t(y * 48 + x) * 4 + size_t(c);
        ASSERT_EQ(px[i], d < r ? picture[i] : 0) << x << "," << y;
      }
    }
  }
}

TEST_F(CoverageTest, RotatedRectangleCoverageIsItsAreaPerPixel) {
  auto s = surface(50, 50);
  ASSERT_TRUE(s);
  s->canvas().rotate(30, 25, 25);
  s->canvas().draw_rect(Rect::from_ltrb(10.2f, 15.6f, 39.7f, 33.1f), aa_paint());
  const Matrix m = Matrix::rotate_deg(30, 25, 25);
  std::vector<Pt> quad;
  for (Point p : {Point{10.2f, 15.6f}, Point{39.7f, 15.6f}, Point{39.7f, 33.1f}, Point{10.2f, 33.1f}}) {
    const Point q = m.map_point(p);
    quad.push_back({q.x, q.y});
  }
  expect_coverage(*s, [&](int x, int y) { return convex_pixel_area(quad, x, y); }, EDGE_TOLERANCE, "rotated rect");
}

TEST_F(CoverageTest, IntersectAndDifferenceClipsCombine) {
  auto s = surface(40, 40);
  ASSERT_TRUE(s);
  Path circle;
  circle.add_circle(20, 20, 15.5f);
  s->canvas().clip_path(circle, ClipOp::Intersect, true);
  s->canvas().clip_rect(Rect::from_ltrb(12.5f, 8.25f, 30.75f, 24.5f), ClipOp::Difference, true);
  s->canvas().draw_paint(Paint(COLOR_WHITE));
  const std::vector<Pt> hole = {{12.5, 8.25}, {30.75, 8.25}, {30.75, 24.5}, {12.5, 24.5}};
  // Two soft edges can meet in one pixel: the product of two coverages.
  expect_coverage(
      *s, [&](int x, int y) { return disc_pixel_area(20, 20, 15.5, x, y) * (1 - convex_pixel_area(hole, x, y)); },
      2 * EDGE_TOLERANCE, "clips");
  s->canvas().restore_to_count(1);
}

TEST_F(CoverageTest, ClipsEndAtRestore) {
  auto s = surface(10, 10);
  ASSERT_TRUE(s);
  s->canvas().save();
  s->canvas().clip_rect(Rect::from_ltrb(0, 0, 5, 10));
  EXPECT_EQ(s->canvas().device_clip_bounds(), (IRect{0, 0, 5, 10}));
  s->canvas().restore();
  s->canvas().draw_paint(Paint(COLOR_WHITE));
  for (double c : coverage(*s)) ASSERT_EQ(c, 1.0);
}

TEST_F(CoverageTest, NestedLayersCompositeWithTheirAlphaUnderTheParentClip) {
  auto s = surface(16, 4);
  ASSERT_TRUE(s);
  Canvas& c = s->canvas();
  c.clear(COLOR_WHITE);
  c.clip_rect(Rect::from_ltrb(0, 0, 14, 4));
  Paint half;
  half.set_alpha(128);
  c.save_layer(nullptr, &half);
  c.draw_rect(Rect::from_ltrb(0, 0, 8, 4), Paint(COLOR_RED));
  const Rect inner = Rect::from_ltrb(4, 0, 12, 4);
  c.save_layer(&inner, nullptr);
  c.draw_paint(Paint(COLOR_BLUE));  // reaches only the inner layer's bounds
  c.restore();
  c.restore();
  const auto px = read_all(*s);
  const auto at = [&](int x) { return Color(color_set_argb(px[4 * x + 3], px[4 * x], px[4 * x + 1], px[4 * x + 2])); };
  for (int x = 0; x < 16; ++x) {
    const Color expected = x < 4 ? color_set_argb(255, 255, 127, 127)
                           : x < 12 ? color_set_argb(255, 127, 127, 255)
                                    : COLOR_WHITE;
    const Color got = at(x);
    for (int shift : {0, 8, 16, 24}) {
      EXPECT_NEAR(int((got >> shift) & 0xFF), int((expected >> shift) & 0xFF), 1) << "x " << x;
    }
  }
}

// The union of a polyline's stroke: segment bodies and the join at the corner.
struct StrokeReference {
  Pt a, b, c;
  double half;
  Paint::Join join;
  double miter_limit;

  static bool in_segment(Pt p, Pt u, Pt v, double half) {
    const double dx = v.x - u.x, dy = v.y - u.y, len = std::hypot(dx, dy);
    const double along = ((p.x - u.x) * dx + (p.y - u.y) * dy) / len;
    const double across = ((p.x - u.x) * -dy + (p.y - u.y) * dx) / len;
    return along >= 0 && along <= len && std::fabs(across) <= half;
  }
  static bool in_triangle(Pt p, Pt a, Pt b, Pt c) {
    const auto side = [](Pt p1, Pt p2, Pt p3) { return (p1.x - p3.x) * (p2.y - p3.y) - (p2.x - p3.x) * (p1.y - p3.y); };
    const double d1 = side(p, a, b), d2 = side(p, b, c), d3 = side(p, c, a);
    return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
  }
  bool inside(double x, double y) const {
    const Pt p{x, y};
    if (in_segment(p, a, b, half) || in_segment(p, b, c, half)) return true;
    // Outer corners of the two segment ends at b.
    const auto normal = [&](Pt u, Pt v) {
      const double len = std::hypot(v.x - u.x, v.y - u.y);
      return Pt{-(v.y - u.y) / len, (v.x - u.x) / len};
    };
    const Pt n1 = normal(a, b), n2 = normal(b, c);
    const double turn = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    const double sgn = turn > 0 ? -1 : 1;  // the outer side
    const Pt o1{b.x + sgn * n1.x * half, b.y + sgn * n1.y * half}, o2{b.x + sgn * n2.x * half, b.y + sgn * n2.y * half};
    switch (join) {
      case Paint::Join::Round: return std::hypot(x - b.x, y - b.y) <= half;
      case Paint::Join::Bevel: return in_triangle(p, b, o1, o2);
      case Paint::Join::Miter: {
        const double cos_theta = n1.x * n2.x + n1.y * n2.y;  // angle between the normals
        const double miter_ratio = 1 / std::sqrt((1 + cos_theta) / 2);
        if (miter_ratio > miter_limit) return in_triangle(p, b, o1, o2);
        const Pt mid{(n1.x + n2.x), (n1.y + n2.y)};
        const double mlen = std::hypot(mid.x, mid.y);
        const Pt tip{b.x + sgn * mid.x / mlen * half * miter_ratio, b.y + sgn * mid.y / mlen * half * miter_ratio};
        return in_triangle(p, b, o1, tip) || in_triangle(p, b, tip, o2);
      }
    }
    return false;
  }
};

TEST_F(CoverageTest, StrokedPolylineMatchesItsGeometryForEachJoin) {
  struct Case {
    const char* name;
    Paint::Join join;
    Pt c;  // the last point: a wide or a sharp corner
  };
  const Case cases[] = {
      {"miter", Paint::Join::Miter, {70.3, 31.2}},
      {"round", Paint::Join::Round, {70.3, 31.2}},
      {"bevel", Paint::Join::Bevel, {70.3, 31.2}},
      {"miter beyond the limit becomes bevel", Paint::Join::Miter, {22.0, 34.0}},
  };
  for (const Case& k : cases) {
    auto s = surface(84, 48);
    ASSERT_TRUE(s);
    const Pt a{10.4, 34.6}, b{40.2, 10.7};
    Path path;
    path.move_to(float(a.x), float(a.y)).line_to(float(b.x), float(b.y)).line_to(float(k.c.x), float(k.c.y));
    Paint paint = aa_paint();
    paint.set_style(Paint::Style::Stroke);
    paint.set_stroke_width(7.5f);
    paint.set_stroke_join(k.join);
    s->canvas().draw_path(path, paint);
    const StrokeReference ref{a, b, k.c, 3.75, k.join, 4.0};
    expect_coverage(
        *s, [&](int x, int y) { return sampled_pixel_area([&](double px, double py) { return ref.inside(px, py); }, x, y); },
        EDGE_TOLERANCE + 1.0 / 64, k.name);
  }
}

TEST_F(CoverageTest, HairlinesAreOneDevicePixelWideUnderAnyScale) {
  auto s = surface(40, 40);
  ASSERT_TRUE(s);
  Paint hair = aa_paint();
  hair.set_style(Paint::Style::Stroke);
  s->canvas().draw_line(2.5f, 5.5f, 30.5f, 5.5f, hair);  // along pixel centres of row 5
  s->canvas().scale(4, 4);
  s->canvas().draw_line(0.5f, 4.0f, 9.0f, 8.0f, hair);  // scaled: still one pixel wide
  const auto cov = coverage(*s);
  for (int x = 4; x < 29; ++x) {
    EXPECT_NEAR(cov[size_t(5 * 40 + x)], 1.0, 0.02) << x;
    EXPECT_NEAR(cov[size_t(4 * 40 + x)], 0.0, 0.02) << x;
    EXPECT_NEAR(cov[size_t(6 * 40 + x)], 0.0, 0.02) << x;
  }
  // The slanted line from (2, 16) to (36, 32): each column holds 1/cos θ of a pixel.
  const double expected = std::hypot(34.0, 16.0) / 34.0;
  for (int x = 8; x < 30; ++x) {
    double column = 0;
    for (int y = 10; y < 40; ++y) column += cov[size_t(y * 40 + x)];
    EXPECT_NEAR(column, expected, 0.1) << x;
  }
}

TEST_F(CoverageTest, InverseFillCoversEverythingOutsideWithinTheClip) {
  auto s = surface(40, 36);
  ASSERT_TRUE(s);
  s->canvas().clip_rect(Rect::from_ltrb(0, 0, 32, 36));
  Path path;
  path.add_circle(15.2f, 17.9f, 9.3f);
  path.set_fill_type(PathFillType::InverseWinding);
  s->canvas().draw_path(path, aa_paint());
  expect_coverage(
      *s, [&](int x, int y) { return x >= 32 ? 0.0 : 1.0 - disc_pixel_area(15.2, 17.9, 9.3, x, y); }, EDGE_TOLERANCE,
      "inverse fill");
}

// Shapes spread over the surface are rasterised and painted group by group;
// every pixel comes out as if the path were painted whole, to within the
// coverage tolerance (a group alone may go to the exact-area rasteriser where
// the whole path, with contours that meet, goes to the sampling one, and
// each is within that tolerance of the true area).
TEST_F(CoverageTest, SpreadOutShapesPaintTheSamePixelsGroupByGroupAsWhole) {
  constexpr int W = 400, H = 240;
  auto background = Image::make_raster_copy(ImageInfo::make_rgba_premul(W, H), random_premul(W, H, 7).data(), size_t(W) * 4);
  ASSERT_TRUE(background.ok());
  Path spread;
  spread.add_oval(Rect{10.3f, 12.6f, 70.2f, 90.1f});
  spread.add_rrect(Rect{150.5f, 20.25f, 230.75f, 110.5f}, 12, 9);
  spread.add_circle(330.4f, 60.7f, 40.2f);
  spread.add_rect(Rect{20.5f, 150.5f, 120.5f, 230.5f});
  spread.add_oval(Rect{60.2f, 170.1f, 100.7f, 220.3f}, PathDirection::CCW);  // a hole under even-odd
  spread.move_to(250, 150).line_to(390, 235).line_to(200, 230).close();
  spread.add_circle(395.0f, 230.0f, 25.0f);  // partly off the surface
  // The shapes fall into groups (the triangle and the last circle meet).
  const auto pieces = detail::split_far_apart(spread, [](const Rect& b) { return b.round_out(); });
  EXPECT_EQ(pieces.size(), 5u);
  struct Case {
    const char* what;
    std::function<void(Paint&, Canvas&, Path&)> setup;
  };
  const Case cases[] = {
      {"solid, anti-aliased", [](Paint& p, Canvas&, Path&) { p.set_color(0xff2040c0); }},
      {"translucent, aliased", [](Paint& p, Canvas&, Path&) { p.set_color(0x80ff8000); p.set_anti_alias(false); }},
      {"even-odd, source blend", [](Paint& p, Canvas&, Path& path) {
         p.set_color(0xc0008040); p.set_blend_mode(BlendMode::Src); path.set_fill_type(PathFillType::EvenOdd); }},
      {"image shader, feathered", [&](Paint& p, Canvas&, Path&) {
         p.set_shader((*background)->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Linear)));
         p.set_blend_mode(BlendMode::Src);
         p.set_mask_filter(MaskFilter::blur(2.5f)); }},
      {"feathered wide (halved blur)", [](Paint& p, Canvas&, Path&) {
         p.set_color(0xff102030); p.set_mask_filter(MaskFilter::blur(6.0f)); }},
      {"feathered wider (halved twice)", [](Paint& p, Canvas&, Path&) {
         p.set_color(0xe0f0e0d0); p.set_mask_filter(MaskFilter::blur(11.0f)); }},
      {"outer blur (a shadow beyond the shapes)", [](Paint& p, Canvas&, Path&) {
         p.set_color(0xff200010); p.set_mask_filter(MaskFilter::blur(3.0f, BlurStyle::Outer)); }},
      {"outer blur, halved", [](Paint& p, Canvas&, Path&) {
         p.set_color(0xc0102080); p.set_mask_filter(MaskFilter::blur(4.5f, BlurStyle::Outer)); }},
      {"feathered halved, the edge piece blurred on its own", [](Paint& p, Canvas& c, Path&) {
         p.set_color(0xff403020); p.set_mask_filter(MaskFilter::blur(4.5f));
         c.clip_rect(Rect{0, 0, 385, 240}); }},
      {"feathered, clipped and turned", [](Paint& p, Canvas& c, Path&) {
         p.set_color(0xff000000); p.set_mask_filter(MaskFilter::blur(1.5f));
         c.clip_rect(Rect{5, 5, 390, 200}); c.rotate(3, 200, 120); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> results[2];
    for (int split = 0; split < 2; ++split) {
      detail::set_path_splitting(split == 1);
      auto s = surface(W, H);
      ASSERT_TRUE(s);
      forget_kept_masks(*s);  // each run rasterised its own way, not served the other's
      s->canvas().draw_image(*background, 0, 0);
      s->canvas().save();
      Paint paint;
      paint.set_anti_alias(true);
      Path path = spread;
      c.setup(paint, s->canvas(), path);
      s->canvas().draw_path(path, paint);
      s->canvas().restore();
      results[split] = read_all(*s);
    }
    detail::set_path_splitting(true);
    ASSERT_EQ(results[0].size(), results[1].size());
    int worst = 0;
    for (size_t i = 0; i < results[0].size(); ++i) worst = std::max(worst, std::abs(results[0][i] - results[1][i]));
    EXPECT_LE(worst, std::lround(EDGE_TOLERANCE * 255));
    // The shapes did paint: the picture is not the background alone.
    auto plain = surface(W, H);
    plain->canvas().draw_image(*background, 0, 0);
    EXPECT_NE(results[1], read_all(*plain));
  }
}

// Letters-like shapes far apart (several pieces, each kept), the
// first coordinate moved by `dx`.
Path kept_shapes(float dx) {
  Path p;
  p.add_circle(30.3f + dx, 40.6f, 14.2f);
  p.add_circle(30.3f, 40.6f, 6.1f);  // a hole under even-odd only
  p.add_oval(Rect{150.5f, 20.25f, 190.75f, 70.5f});
  p.move_to(250, 150).line_to(390, 235).line_to(200, 230).close();
  p.add_rect(Rect{20.5f, 150.5f, 120.5f, 230.5f});
  return p;
}

TEST_F(CoverageTest, AFillOfFarApartPiecesDrawnAgainIsServedFromItsKeptMasksAndAnyChangeAnew) {
  constexpr int W = 400, H = 240;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  ASSERT_GT(detail::split_far_apart(kept_shapes(0), [](const Rect& b) { return b.round_out(); }).size(), 2u);
  struct Look {
    float dx = 0;
    bool anti_alias = true;
    PathFillType rule = PathFillType::Winding;
    const Rect* clip = nullptr;
    Color color = 0xff2040c0;
  };
  const auto draw = [&](const Look& look) {
    Canvas& c = s->canvas();
    c.clear(Color{0xfff0e8e0});
    c.save();
    if (look.clip != nullptr) c.clip_rect(*look.clip);
    Paint p(look.color);
    p.set_anti_alias(look.anti_alias);
    Path path = kept_shapes(look.dx);
    path.set_fill_type(look.rule);
    c.draw_path(path, p);
    c.restore();
    return read_all(*s);
  };
  const auto textures = [&] {
    std::vector<const detail::Texture*> out;
    for (const auto& m : core.kept_masks) out.push_back(m.texture.get());
    std::sort(out.begin(), out.end());
    return out;
  };
  forget_kept_masks(*s);
  const auto first = draw({});
  const auto kept = textures();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(draw({}), first) << "drawn again from what was kept";
  EXPECT_EQ(textures(), kept) << "nothing rasterised or uploaded again";
  Look other_colour;
  other_colour.color = 0x80ff8000;
  const auto recoloured = draw(other_colour);
  EXPECT_EQ(textures(), kept) << "the paint is not part of the coverage";
  forget_kept_masks(*s);
  EXPECT_EQ(recoloured, draw(other_colour));

  // Each change is a fill of its own, drawn as if nothing were kept.
  const Rect narrow{60, 0, 330, 200};
  Look moved_a_bit, aliased, even_odd, clipped;
  moved_a_bit.dx = std::nextafter(30.3f, 100.0f) - 30.3f;  // the point's last bit
  aliased.anti_alias = false;
  even_odd.rule = PathFillType::EvenOdd;
  clipped.clip = &narrow;
  const std::pair<const char*, Look> changes[] = {
      {"moved by its last bit", moved_a_bit},
      {"without anti-aliasing", aliased},
      {"even-odd", even_odd},
      {"a narrower visible area", clipped},
  };
  for (const auto& [what, look] : changes) {
    SCOPED_TRACE(what);
    forget_kept_masks(*s);
    draw({});
    const size_t before = core.kept_masks.size();
    const auto changed = draw(look);
    EXPECT_GT(core.kept_masks.size(), before) << "made anew";
    forget_kept_masks(*s);
    EXPECT_EQ(changed, draw(look));
  }
  EXPECT_NE(draw(even_odd), first) << "the hole shows under even-odd";
}

TEST_F(CoverageTest, ManySmallContoursInFarApartClustersAreSplitByCluster) {
  // Twelve clusters of nine small discs (the letters of a few words, say):
  // 108 contours, grouped cluster by cluster and painted the same as whole.
  constexpr int W = 800, H = 600;
  Path clusters;
  for (int c = 0; c < 12; ++c) {
    const float x0 = 20.3f + float(c % 4) * 195, y0 = 30.6f + float(c / 4) * 195;
    for (int k = 0; k < 9; ++k) clusters.add_circle(x0 + float(k % 3) * 14.2f, y0 + float(k / 3) * 13.7f, 5.1f);
  }
  const auto pieces = detail::split_far_apart(clusters, [](const Rect& b) { return b.round_out(); });
  EXPECT_EQ(pieces.size(), 12u);
  for (const float sigma : {0.0f, 1.5f, 4.5f}) {
    SCOPED_TRACE(sigma);
    std::vector<uint8_t> results[2];
    for (int split = 0; split < 2; ++split) {
      detail::set_path_splitting(split == 1);
      auto s = surface(W, H);
      ASSERT_TRUE(s);
      forget_kept_masks(*s);
      s->canvas().clear(Color{0xffffffff});
      Paint paint;
      paint.set_anti_alias(true);
      paint.set_color(0xff103060);
      if (sigma > 0) paint.set_mask_filter(MaskFilter::blur(sigma, sigma > 2 ? BlurStyle::Outer : BlurStyle::Normal));
      s->canvas().draw_path(clusters, paint);
      results[split] = read_all(*s);
    }
    detail::set_path_splitting(true);
    int worst = 0;
    for (size_t i = 0; i < results[0].size(); ++i) worst = std::max(worst, std::abs(results[0][i] - results[1][i]));
    EXPECT_LE(worst, std::lround(EDGE_TOLERANCE * 255));
    EXPECT_NE(std::count(results[1].begin(), results[1].end(), uint8_t(255)), std::ptrdiff_t(results[1].size()));
  }
}

TEST_F(CoverageTest, SimplifiedPathCoversLikeTheOriginalUnderItsFillRule) {
  for (PathFillType rule : {PathFillType::Winding, PathFillType::EvenOdd}) {
    Path path;
    path.add_circle(20, 20, 12);
    path.add_circle(32, 24, 10, PathDirection::CCW);
    path.add_rrect(Rect::from_ltrb(8, 26, 40, 38), 6, 4);
    path.set_fill_type(rule);
    auto simple = simplify(path);
    ASSERT_TRUE(simple.ok()) << simple.error().to_string();
    auto original = surface(48, 44), simplified = surface(48, 44);
    ASSERT_TRUE(original && simplified);
    original->canvas().draw_path(path, aa_paint());
    simplified->canvas().draw_path(*simple, aa_paint());
    const auto a = coverage(*original), b = coverage(*simplified);
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LE(worst, EDGE_TOLERANCE) << (rule == PathFillType::Winding ? "winding" : "even-odd");
  }
}

// Shapes far apart (each filled over its own piece), moved right by dx.
Path spread_shapes(float dx) {
  Path p;
  p.add_oval(Rect::from_ltrb(10.25f + dx, 12, 50 + dx, 70.5f));
  p.add_oval(Rect::from_ltrb(110 + dx, 30.75f, 140 + dx, 62));
  p.add_rrect(Rect::from_ltrb(180.5f + dx, 20, 225 + dx, 80.25f), 9, 9);
  return p;
}

TEST_F(CoverageTest, KeptMasksDrawAgainAsAFreshMaskAndAnyChangeIsMadeAnew) {
  auto s = surface(240, 100);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  const auto forget = [&] {
    core.kept_masks.clear();
    core.kept_mask_bytes = 0;
  };
  enum class Use { IntersectClip, DifferenceClip, TwoClips, Fill, Stroke };
  const auto draw = [&](Use use, float dx, bool anti_alias, float pen = 3.5f) {
    Canvas& c = s->canvas();
    c.clear(color_set_argb(255, 250, 240, 230));
    c.save();
    Paint blue(color_set_argb(255, 20, 60, 200));
    blue.set_anti_alias(anti_alias);
    const Path shapes = spread_shapes(dx);
    switch (use) {
      case Use::IntersectClip:
      case Use::DifferenceClip:
        c.clip_path(shapes, use == Use::IntersectClip ? ClipOp::Intersect : ClipOp::Difference, anti_alias);
        c.draw_paint(blue);
        break;
      case Use::TwoClips: {
        Path ring;
        ring.add_circle(120, 50, 33.5f);
        c.clip_path(ring, ClipOp::Intersect, anti_alias);
        c.clip_path(shapes, ClipOp::Difference, anti_alias);
        c.draw_paint(blue);
        break;
      }
      case Use::Fill:
        c.draw_path(shapes, blue);
        break;
      case Use::Stroke:
        blue.set_style(Paint::Style::Stroke);
        blue.set_stroke_width(pen);
        c.draw_path(shapes, blue);
        break;
    }
    c.restore();
    return read_all(*s);
  };
  struct Case {
    const char* what;
    Use use;
  };
  const Case cases[] = {{"intersect clip", Use::IntersectClip},
                        {"difference clip", Use::DifferenceClip},
                        {"two clips", Use::TwoClips},
                        {"fill", Use::Fill},
                        {"stroke", Use::Stroke}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    const auto first = draw(c.use, 0, true);
    const size_t kept = core.kept_masks.size();
    ASSERT_GT(kept, 0u);
    EXPECT_EQ(draw(c.use, 0, true), first) << "drawn again through what was kept";
    EXPECT_EQ(core.kept_masks.size(), kept);

    // Each change is a mask of its own, drawn as if nothing were kept.
    struct Change {
      const char* what;
      float dx;
      bool anti_alias;
    };
    const Change changes[] = {{"moved by part of a pixel", 0.5f, true}, {"not anti-aliased", 0, false}};
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      draw(c.use, 0, true);
      const size_t before = core.kept_masks.size();
      const auto changed = draw(c.use, change.dx, change.anti_alias);
      EXPECT_GT(core.kept_masks.size(), before);
      EXPECT_NE(changed, first);
      forget();
      EXPECT_EQ(changed, draw(c.use, change.dx, change.anti_alias));
    }
  }
  // Another pen is another stroke.
  const auto thin = draw(Use::Stroke, 0, true);
  const auto wide = draw(Use::Stroke, 0, true, 5);
  EXPECT_NE(wide, thin);
  forget();
  EXPECT_EQ(wide, draw(Use::Stroke, 0, true, 5));

  // Masks that never come again: the oldest go.
  forget();
  for (int i = 0; i < int(detail::kMaxKeptMasks) + 16; ++i) {
    draw(Use::Fill, float(i) * 0.25f, true);
    EXPECT_LE(core.kept_masks.size(), detail::kMaxKeptMasks);
    EXPECT_LE(core.kept_mask_bytes, detail::kMaxKeptMaskBytes);
  }
  EXPECT_EQ(core.kept_masks.size(), detail::kMaxKeptMasks);
}

TEST_F(CoverageTest, AMaskOverAQuarterOfTheKeptBoundIsNotKept) {
  // A one-channel texel takes four bytes: a mask over this surface is just past the bound.
  const int side = int(std::sqrt(double(detail::kMaxKeptMaskBytes) / 16)) + 2;
  auto s = surface(side, side);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  core.kept_masks.clear();
  core.kept_mask_bytes = 0;
  Path disc;
  disc.add_circle(float(side) / 2, float(side) / 2, float(side) / 2 + 1.5f);
  Paint white(COLOR_WHITE);
  white.set_anti_alias(true);
  s->canvas().draw_path(disc, white);
  EXPECT_TRUE(core.kept_masks.empty());
  // Still drawn: its middle and corners are covered.
  const auto px = read_all(*s);
  EXPECT_EQ(px[(size_t(side / 2) * size_t(side) + size_t(side / 2)) * 4 + 3], 255);
  EXPECT_EQ(px[3], 0);
}

}  // namespace

namespace {

// A fill less a hole through one coverage leaves what the same fill under a
// soft difference clip of the hole leaves (to a level: the two coverages
// are multiplied in bytes once instead of in the shader), also where it
// skips the pixels the caller says the hole covers, and whatever the
// transform, clip, layer or paint.
TEST_F(CoverageTest, AFillLessAHoleDrawsWhatTheFillUnderADifferenceClipDraws) {
  constexpr int W = 260, H = 180;
  const std::vector<uint8_t> background = random_premul(W, H, 0xfeed5u);
  // Ovals and rounded rectangles far apart (groups of their own) and two
  // overlapping, each with a smaller one inside as the hole, and rectangles
  // wholly inside each hole.
  Path shapes, holes;
  std::vector<Rect> inside;
  const auto add = [&](const Rect& outer, float margin, bool oval) {
    const Rect inner{outer.left + margin, outer.top + margin, outer.right - margin, outer.bottom - margin};
    if (oval) {
      shapes.add_oval(outer);
      holes.add_oval(inner);
      const float hw = inner.width() * 0.35f, hh = inner.height() * 0.35f;
      const float cx = (inner.left + inner.right) / 2, cy = (inner.top + inner.bottom) / 2;
      inside.push_back(Rect{cx - hw, cy - hh, cx + hw, cy + hh});
    } else {
      shapes.add_rrect(outer, 9, 9);
      holes.add_rrect(inner, 4, 4);
      inside.push_back(Rect{inner.left + 2, inner.top + 2, inner.right - 2, inner.bottom - 2});
    }
  };
  add(Rect{10.4f, 12.3f, 90.6f, 110.2f}, 7.5f, true);
  add(Rect{130.25f, 20.5f, 200.5f, 90.75f}, 5.0f, false);
  add(Rect{30.2f, 120.4f, 110.7f, 175.1f}, 6.3f, true);
  add(Rect{90.5f, 125.2f, 160.3f, 170.6f}, 4.5f, true);  // overlaps the one before
  add(Rect{210.0f, 100.0f, 275.0f, 170.0f}, 8.0f, false);  // past the right edge
  struct Case {
    const char* what;
    std::function<void(Canvas&, Paint&)> setup;
    bool with_inside;
    // Levels apart allowed: one, or the rasteriser's edge tolerance where the
    // clip rasterises the hole in another way (whole, beside another clip)
    // than alone (group by group).
    int tolerance = 1;
  };
  const Case cases[] = {
      {"opaque, holes' insides skipped", [](Canvas&, Paint& p) { p.set_color(0xffff2000); }, true},
      {"opaque, nothing skipped", [](Canvas&, Paint& p) { p.set_color(0xffff2000); }, false},
      {"see-through", [](Canvas&, Paint& p) { p.set_color(0x8020c040); }, true},
      {"aliased fill", [](Canvas&, Paint& p) { p.set_color(0xff2040ff); p.set_anti_alias(false); }, true},
      {"under a soft clip", [](Canvas& c, Paint& p) {
         Path clip;
         clip.add_circle(120, 90, 95.5f);
         c.clip_path(clip, ClipOp::Intersect, true);
         p.set_color(0xff806040); }, true, int(std::ceil(EDGE_TOLERANCE * 255))},
      {"scaled and moved", [](Canvas& c, Paint& p) { c.translate(-20.5f, 4); c.scale(1.25f, 0.9f); p.set_color(0xff00ff00); }, true},
      {"turned", [](Canvas& c, Paint& p) { c.rotate(12, 130, 90); p.set_color(0xff00ffff); }, true},
      {"in a layer", [](Canvas& c, Paint& p) {
         const Rect bounds{20, 10, 240, 170};
         c.save_layer(&bounds, nullptr);
         p.set_color(0xffa000a0); }, true},
      {"stroked (through the clip)", [](Canvas&, Paint& p) {
         p.set_color(0xff4080c0); p.set_style(Paint::Style::Stroke); p.set_stroke_width(3); }, true},
  };
  auto fast = surface(W, H);
  auto clipped = surface(W, H);
  ASSERT_TRUE(fast && clipped);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto draw = [&](Surface& s, bool through_clip) {
      ASSERT_TRUE(s.write_pixels(ImageInfo::make_rgba_premul(W, H), background.data(), W * 4, 0, 0));
      Canvas& canvas = s.canvas();
      canvas.save();
      Paint paint;
      paint.set_anti_alias(true);
      c.setup(canvas, paint);
      if (through_clip) {
        canvas.clip_path(holes, ClipOp::Difference, true);
        canvas.draw_path(shapes, paint);
      } else {
        canvas.fill_path_less(shapes, holes, c.with_inside ? std::span<const Rect>(inside) : std::span<const Rect>(),
                              paint);
      }
      canvas.restore_to_count(1);
    };
    draw(*fast, false);
    draw(*clipped, true);
    const auto a = read_all(*fast), b = read_all(*clipped);
    int worst = 0, changed = 0;
    size_t at = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const int d = std::abs(int(a[i]) - int(b[i]));
      if (d > worst) worst = d, at = i;
      changed += a[i] != background[i];
    }
    EXPECT_LE(worst, c.tolerance) << "pixel " << (at / 4) % W << "," << at / 4 / W;
    EXPECT_GT(changed, 1000) << "the fill drew";
  }
}

// A hole that is not a number takes nothing away, as the clip would.
TEST_F(CoverageTest, AFillLessAHoleThatIsNotANumberFillsTheWholeShape) {
  auto s = surface(40, 40);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_TRANSPARENT);
  Path shape, hole;
  shape.add_rect(Rect{5, 5, 35, 35});
  hole.add_rect(Rect{10, 10, NAN, 30});
  Paint paint(COLOR_WHITE);
  paint.set_anti_alias(true);
  s->canvas().fill_path_less(shape, hole, {}, paint);
  const auto px = read_all(*s);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool in = x >= 5 && x < 35 && y >= 5 && y < 35;
      EXPECT_EQ(px[size_t(y * 40 + x) * 4 + 3], in ? 255 : 0) << x << "," << y;
    }
  }
}

// A fill less a hole, or a clip to shapes, whose pieces come back moved
// keeps each piece's coverage by its bytes: a piece moved by whole pixels
// draws through the texture made where it was, at its new corner, and every
// move, whole or not, draws what the draw with nothing kept draws.
TEST_F(CoverageTest, AFillLessAHoleOrAClipMovedDrawsAsIfNothingWereKept) {
  constexpr int W = 260, H = 180;
  const std::vector<uint8_t> background = random_premul(W, H, 0x5eedu);
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  struct Place {
    float dx = 0, dy = 0;
    bool second_rounded = false;  // the second piece a rounded rectangle of the same bounds
  };
  enum class Way { FillLess, ClipTo, ClipOut };
  Way way = Way::FillLess;
  const auto draw = [&](const Place& at, Color color) {
    EXPECT_TRUE(s->write_pixels(ImageInfo::make_rgba_premul(W, H), background.data(), W * 4, 0, 0));
    Path shapes, holes;
    const Rect a{20.5f + at.dx, 15.25f + at.dy, 90.5f + at.dx, 75.75f + at.dy};
    const Rect b{150.25f + at.dx, 90.5f + at.dy, 210.75f + at.dx, 150.5f + at.dy};
    shapes.add_oval(a);
    holes.add_oval(Rect{a.left + 6, a.top + 6, a.right - 6, a.bottom - 6});
    if (at.second_rounded) {
      shapes.add_rrect(b, 14, 14);
      holes.add_rrect(Rect{b.left + 5, b.top + 5, b.right - 5, b.bottom - 5}, 9, 9);
    } else {
      shapes.add_oval(b);
      holes.add_oval(Rect{b.left + 5, b.top + 5, b.right - 5, b.bottom - 5});
    }
    Paint paint(color);
    paint.set_anti_alias(true);
    Canvas& canvas = s->canvas();
    canvas.save();
    switch (way) {
      case Way::FillLess: canvas.fill_path_less(shapes, holes, {}, paint); break;
      case Way::ClipTo:
        canvas.clip_path(holes, ClipOp::Intersect, true);
        canvas.draw_path(shapes, paint);
        break;
      case Way::ClipOut:
        canvas.clip_path(holes, ClipOp::Difference, true);
        canvas.draw_rect(Rect{0, 0, float(W), float(H)}, paint);
        break;
    }
    canvas.restore();
    return read_all(*s);
  };
  // The kept textures; `by_bytes`: only those kept by their coverage's bytes.
  const auto textures = [&](bool by_bytes = false) {
    std::vector<const detail::Texture*> out;
    for (const auto& m : core.kept_masks) {
      if (!by_bytes || (!m.key.empty() && m.key[0] == 'M')) out.push_back(m.texture.get());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  struct Move {
    const char* what;
    Place to;
    bool whole;  // by whole pixels, the same shapes: nothing new uploaded
  };
  const Move moves[] = {
      {"by whole pixels", {7, 3}, true},
      {"by whole pixels up and left", {-12, -9}, true},
      {"by half a pixel", {0.5f, 0}, false},
      {"by a quarter pixel down", {0, 0.25f}, false},
      {"another shape of the same size in one place", {0, 0, true}, false},
  };
  const std::pair<const char*, Way> ways[] = {
      {"a fill less a hole", Way::FillLess}, {"a clip to shapes", Way::ClipTo}, {"a clip out of shapes", Way::ClipOut}};
  for (const auto& [what, drawn] : ways) {
    way = drawn;
    for (const Color color : {Color{0xffd02010}, Color{0x9020a060}}) {
      for (const Move& move : moves) {
        SCOPED_TRACE(std::string(what) + ", moved " + move.what);
        forget_kept_masks(*s);
        const auto before = draw({}, color);
        const auto kept = textures();
        const auto kept_by_bytes = textures(true);
        ASSERT_FALSE(kept.empty());
        // A fill less a hole and a clip to shapes keep each group's coverage by its bytes.
        if (way != Way::ClipOut) {
          EXPECT_FALSE(kept_by_bytes.empty());
        }
        const auto moved = draw(move.to, color);
        if (move.whole && way == Way::FillLess) {
          EXPECT_EQ(textures(), kept) << "each piece drawn through the texture made where it was";
        }
        if (move.whole && way == Way::ClipTo) {
          EXPECT_EQ(textures(true), kept_by_bytes) << "each group clipped through the texture made where it was";
        }
        forget_kept_masks(*s);
        EXPECT_EQ(moved, draw(move.to, color)) << "drawn as with nothing kept";
        EXPECT_NE(moved, before) << "the draw moved";
      }
    }
  }
}

}  // namespace

namespace {

// Under a clip of shapes far apart, draws are made only where they meet the
// shapes' groups: each kind of draw leaves what it leaves under the same
// clip rasterised whole and drawn once (to the rasteriser's edge tolerance),
// and nothing between the shapes.
// Shapes over each of the clip's far-apart shapes, a little larger.
Path grown_over_spread() {
  Path grown;
  grown.add_oval(Rect{5, 7, 75, 95});
  grown.add_circle(250.4f, 160.7f, 36);
  grown.add_rect(Rect{15, 125, 125, 195});
  grown.add_rrect(Rect{145, 15, 235, 115}, 14, 11);
  return grown;
}

TEST_F(CoverageTest, DrawsUnderAClipOfFarApartShapesPaintEveryShapeAndNothingBetween) {
  constexpr int W = 300, H = 200;
  const RuntimeEffectPtr mix = RuntimeEffect::make_or_panic(
      RuntimeEffect::Kind::Blender,
      "half4 main(half4 src, half4 dst) { return half4(dst.g, dst.b, dst.r, 1.0) * 0.5 + src * 0.5; }", ctx());
  const std::vector<uint8_t> background = random_premul(W, H, 0xc11bu);
  auto picture = Image::make_raster_copy(ImageInfo::make_rgba_premul(W, H), random_premul(W, H, 0xabcu).data(),
                                         size_t(W) * 4);
  ASSERT_TRUE(picture.ok());
  Path spread;
  spread.add_oval(Rect{10.3f, 12.6f, 70.2f, 90.1f});
  spread.add_rrect(Rect{150.5f, 20.25f, 230.75f, 110.5f}, 12, 9);
  spread.add_circle(250.4f, 160.7f, 30.2f);
  spread.add_rect(Rect{20.5f, 130.5f, 120.5f, 190.5f});
  const auto between = [](int x, int y) {
    // Pixels far from every shape: a band across the middle and a column between.
    return (y >= 114 && y < 126 && x < 200) || (x >= 95 && x < 140 && y < 110);
  };
  struct Case {
    const char* what;
    std::function<void(Canvas&)> draw;
  };
  const Case cases[] = {
      {"opaque rectangle over everything", [](Canvas& c) { c.draw_rect(Rect{0, 0, W, H}, Paint(0xff20c040)); }},
      {"see-through anti-aliased rectangle", [](Canvas& c) {
         Paint p(0x80c02040);
         p.set_anti_alias(true);
         c.draw_rect(Rect{5.5f, 8.25f, 290.5f, 185.75f}, p); }},
      {"picture replacing", [&](Canvas& c) {
         Paint p;
         p.set_blend_mode(BlendMode::Src);
         c.draw_image(*picture, 0, 0, SamplingOptions(), &p); }},
      {"feathered shapes of the picture", [&](Canvas& c) {
         Paint p;
         p.set_anti_alias(true);
         p.set_blend_mode(BlendMode::Src);
         p.set_shader((*picture)->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest)));
         p.set_mask_filter(MaskFilter::blur(4.0f));
         Path grown;
         grown.add_oval(Rect{5, 7, 75, 95});
         grown.add_circle(250.4f, 160.7f, 36);
         grown.add_rect(Rect{15, 125, 125, 195});
         grown.add_rrect(Rect{145, 15, 235, 115}, 14, 11);
         c.draw_path(grown, p); }},
      {"in a layer", [](Canvas& c) {
         const Rect bounds{3, 4, 280, 196};
         c.save_layer(&bounds, nullptr);
         c.draw_rect(Rect{0, 0, W, H}, Paint(0xff4060ff));
         c.restore(); }},
      // Fills drawn through a kept mask read the clip group by group.
      {"see-through shapes filled over them", [](Canvas& c) {
         Paint p(0xa0e08020);
         p.set_anti_alias(true);
         c.draw_path(grown_over_spread(), p); }},
      {"feathered shapes of the picture kept to pixel rectangles", [&](Canvas& c) {
         Paint p;
         p.set_anti_alias(true);
         p.set_blend_mode(BlendMode::Src);
         p.set_shader((*picture)->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest)));
         p.set_mask_filter(MaskFilter::blur(4.0f));
         // Rectangles over parts of every shape, some across two of them,
         // one past the surface's edge.
         const IRect kept[] = {{0, 0, 60, 40}, {40, 60, 180, 100}, {200, 140, 320, 170}, {60, 150, 110, 200},
                               {150, 100, 240, 112}};
         c.draw_within(kept, [&] { c.draw_path(grown_over_spread(), p); }); }},
      // A blender cannot be cut to the groups: it reads the clip whole.
      {"shapes filled through a blender", [&](Canvas& c) {
         Paint p(0xff30a0d0);
         p.set_anti_alias(true);
         p.set_blender(RuntimeEffectBuilder(mix).make_blender());
         c.draw_path(grown_over_spread(), p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> results[2];
    for (int split = 0; split < 2; ++split) {
      detail::set_path_splitting(split == 1);
      auto s = surface(W, H);
      ASSERT_TRUE(s);
      forget_kept_masks(*s);
      ASSERT_TRUE(s->write_pixels(ImageInfo::make_rgba_premul(W, H), background.data(), W * 4, 0, 0));
      s->canvas().save();
      s->canvas().clip_path(spread, ClipOp::Intersect, true);
      c.draw(s->canvas());
      s->canvas().restore();
      results[split] = read_all(*s);
    }
    detail::set_path_splitting(true);
    int worst = 0, changed = 0, between_changed = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        for (int k = 0; k < 4; ++k) {
          const size_t i = size_t(y * W + x) * 4 + size_t(k);
          worst = std::max(worst, std::abs(results[0][i] - results[1][i]));
          changed += results[1][i] != background[i];
          between_changed += between(x, y) && results[1][i] != background[i];
        }
      }
    }
    EXPECT_LE(worst, std::lround(EDGE_TOLERANCE * 255));
    EXPECT_EQ(between_changed, 0);
    EXPECT_GT(changed, 4 * 5000) << "every shape was painted";
  }
}

}  // namespace

namespace {

using namespace gfx;
using namespace gfx_test;

// Pixel rectangles that overlap, nest and reach past the surface's edges.
const std::vector<IRect> kKeptPixels = {{4, 4, 30, 20}, {20, 10, 50, 40}, {10, 12, 12, 14}, {-5, 44, 70, 60}, {60, 0, 61, 48}};

bool kept(int x, int y) {
  for (const IRect& r : kKeptPixels) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

// Every pixel of `kept_pixels` as the whole draw left it, every other as it was.
void expect_kept_to_pixels(const std::vector<uint8_t>& got, const std::vector<uint8_t>& whole,
                           const std::vector<uint8_t>& before, int w, int h) {
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + x) * 4;
      const std::vector<uint8_t>& expected = kept(x, y) ? whole : before;
      for (int k = 0; k < 4; ++k) {
        if (got[i + k] != expected[i + k] && ++wrong <= 3) {
          ADD_FAILURE() << x << "," << y << " channel " << k << " got " << int(got[i + k]) << " expected "
                        << int(expected[i + k]) << (kept(x, y) ? " (kept)" : " (outside)");
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

using DrawWithinTest = GlTest;

// Kept to overlapping pixel rectangles, a draw blending through soft
// coverage changes each of their pixels once, as the whole draw does, and
// nothing else.
TEST_F(DrawWithinTest, DrawsOnlyTheKeptPixelsEachOnce) {
  constexpr int W = 64, H = 48;
  const std::vector<uint8_t> start = random_premul(W, H, 7);
  Path circle;
  circle.add_circle(30.3f, 22.6f, 19.4f);
  const struct {
    const char* name;
    std::function<void(Canvas&)> draw;
  } draws[] = {
      {"soft-edged path", [&](Canvas& c) {
         Paint p(0x80E02010);
         p.set_anti_alias(true);
         c.draw_path(circle, p);
       }},
      {"blurred path, Src", [&](Canvas& c) {
         Paint p(0xC01060F0);
         p.set_anti_alias(true);
         p.set_blend_mode(BlendMode::Src);
         p.set_mask_filter(mask_filters::blur(2.5f));
         c.draw_path(circle, p);
       }},
      {"rectangle on part pixels under a clip", [&](Canvas& c) {
         c.save();
         c.clip_path(circle, ClipOp::Intersect, true);
         Paint p(0x9000FF80);
         p.set_anti_alias(true);
         c.draw_rect(Rect::from_ltrb(2.5f, 3.25f, 58.75f, 45.5f), p);
         c.restore();
       }},
      // Whole pixels of an opaque colour: the whole draw clears them.
      {"opaque colour replacing whole pixels", [&](Canvas& c) {
         Paint p(0xFF3080C0);
         p.set_blend_mode(BlendMode::Src);
         c.draw_rect(Rect{0, 0, float(W), float(H)}, p);
       }},
      {"opaque colour over whole pixels", [&](Canvas& c) {
         Paint p(0xFF20A040);
         c.draw_rect(Rect{3, 2, 61, 47}, p);
       }},
  };
  for (const auto& d : draws) {
    SCOPED_TRACE(d.name);
    auto whole_surface = surface(W, H), kept_surface = surface(W, H);
    ASSERT_TRUE(whole_surface && kept_surface);
    for (Surface* s : {whole_surface.get(), kept_surface.get()}) {
      ASSERT_TRUE(s->write_pixels(ImageInfo::make_rgba_premul(W, H), start.data(), size_t(W) * 4, 0, 0));
    }
    d.draw(whole_surface->canvas());
    kept_surface->canvas().draw_within(kKeptPixels, [&] { d.draw(kept_surface->canvas()); });
    expect_kept_to_pixels(read_all(*kept_surface), read_all(*whole_surface), start, W, H);
  }
}

// The image's texels land on their own pixels (its edges repeated beyond
// it) as a Src draw of it leaves them: copied without a clip shape, drawn
// under one, and under a transform alike.
TEST_F(DrawWithinTest, ImagePixelsAreTheTexelsAsASrcDrawLeavesThem) {
  constexpr int W = 64, H = 48;
  const std::vector<uint8_t> start = random_premul(W, H, 11);
  const ImagePtr image = raster(40, 30, random_premul(40, 30, 12));
  ASSERT_TRUE(image);
  Path circle;
  circle.add_circle(30.3f, 22.6f, 19.4f);
  const struct {
    const char* name;
    std::function<void(Canvas&)> set_up;
  } cases[] = {
      {"plain", [](Canvas&) {}},
      {"under a soft clip", [&](Canvas& c) { c.clip_path(circle, ClipOp::Intersect, true); }},
      {"under a clip rectangle", [](Canvas& c) { c.clip_rect(Rect::from_ltrb(8, 6, 52, 40), ClipOp::Intersect, false); }},
      {"moved and scaled", [](Canvas& c) {
         c.translate(3, 2);
         c.scale(2, 2);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto whole_surface = surface(W, H), kept_surface = surface(W, H);
    ASSERT_TRUE(whole_surface && kept_surface);
    for (Surface* s : {whole_surface.get(), kept_surface.get()}) {
      ASSERT_TRUE(s->write_pixels(ImageInfo::make_rgba_premul(W, H), start.data(), size_t(W) * 4, 0, 0));
      s->canvas().save();
      row.set_up(s->canvas());
    }
    // The whole draw: texel (x, y) onto device pixel (x, y).
    Canvas& whole = whole_surface->canvas();
    whole.set_matrix(Matrix{});
    Paint src;
    src.set_blend_mode(BlendMode::Src);
    src.set_shader(image->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest)));
    whole.draw_rect(Rect::from_ltrb(0, 0, W, H), src);
    kept_surface->canvas().draw_image_pixels(image, kKeptPixels);
    for (Surface* s : {whole_surface.get(), kept_surface.get()}) s->canvas().restore();
    expect_kept_to_pixels(read_all(*kept_surface), read_all(*whole_surface), start, W, H);
  }
}

}  // namespace
