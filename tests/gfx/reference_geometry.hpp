#pragma once
// Exact (or finely integrated) pixel coverage of simple shapes, the CPU
// references for anti-aliased rasterisation.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "gfx/instanced.hpp"
#include "gfx/types.hpp"

namespace gfx_test {

struct Pt {
  double x, y;
};

// Area of a polygon (any orientation).
inline double polygon_area(const std::vector<Pt>& p) {
  double a = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const Pt& u = p[i];
    const Pt& v = p[(i + 1) % p.size()];
    a += u.x * v.y - v.x * u.y;
  }
  return std::fabs(a) * 0.5;
}

// Area of a convex polygon inside the pixel [x, x+1] × [y, y+1] (Sutherland–Hodgman).
inline double convex_pixel_area(const std::vector<Pt>& poly, int x, int y) {
  std::vector<Pt> out = poly;
  const auto clip = [&](auto inside, auto cross) {
    std::vector<Pt> in = out;
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      const Pt a = in[i], b = in[(i + 1) % in.size()];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      if (ia != ib) out.push_back(cross(a, b));
    }
  };
  const double edges[4] = {double(x), double(x + 1), double(y), double(y + 1)};
  for (int e = 0; e < 4 && !out.empty(); ++e) {
    const bool is_x = e < 2;
    const bool keep_greater = e % 2 == 0;
    const double v = edges[e];
    clip([&](Pt p) { return keep_greater ? (is_x ? p.x >= v : p.y >= v) : (is_x ? p.x <= v : p.y <= v); },
         [&](Pt a, Pt b) {
           const double t = is_x ? (v - a.x) / (b.x - a.x) : (v - a.y) / (b.y - a.y);
           return Pt{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
         });
  }
  return out.size() < 3 ? 0 : polygon_area(out);
}

// Area of a disc inside the pixel, integrated over x (2000 midpoint steps).
inline double disc_pixel_area(double cx, double cy, double r, int x, int y) {
  const int n = 2000;
  double area = 0;
  for (int i = 0; i < n; ++i) {
    const double px = x + (i + 0.5) / n;
    const double d = px - cx;
    if (std::fabs(d) >= r) continue;
    const double h = std::sqrt(r * r - d * d);
    const double lo = std::max(double(y), cy - h), hi = std::min(double(y + 1), cy + h);
    if (hi > lo) area += (hi - lo) / n;
  }
  return area;
}

// Share of a pixel's n × n sample points for which inside() holds.
inline double sampled_pixel_area(const std::function<bool(double, double)>& inside, int x, int y, int n = 64) {
  int hits = 0;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) hits += inside(x + (i + 0.5) / n, y + (j + 0.5) / n) ? 1 : 0;
  }
  return double(hits) / (n * n);
}

// Triangles drawn over `ground` one after another on the CPU, each pixel
// taking the triangle's exact area inside it: w × h premultiplied floats.
inline std::vector<std::array<double, 4>> exact_triangles_over(int w, int h, gfx::Color ground,
                                                               const std::vector<gfx::TriangleInstance>& mesh) {
  const gfx::Color4f g = gfx::Color4f::from_color(ground);
  std::vector<std::array<double, 4>> p(size_t(w) * h, {g.r * g.a, g.g * g.a, g.b * g.a, g.a});
  for (const auto& t : mesh) {
    const gfx::Color4f f = gfx::Color4f::from_color(t.color);
    const std::array<double, 4> src{f.r * f.a, f.g * f.a, f.b * f.a, f.a};
    const std::vector<Pt> poly{{t.a.x, t.a.y}, {t.b.x, t.b.y}, {t.c.x, t.c.y}};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double cov = convex_pixel_area(poly, x, y);
        auto& d = p[size_t(y) * w + x];
        for (int k = 0; k < 4; ++k) d[k] = src[k] * cov + d[k] * (1 - cov * f.a);
      }
    }
  }
  return p;
}


}  // namespace gfx_test
