#pragma once
// Curve helpers shared by rasterisation, flattening and simplification.

#include <vector>

#include "gfx/path.hpp"

namespace gfx::detail {

struct Cubic {
  Point p0, p1, p2, p3;
};

// A conic as cubics: halved `splits` times (each half is again a conic), each
// piece approximated by the cubic with the same end tangents. Two splits keep
// a quarter circle of radius 1000 within 0.001 of the true arc.
void conic_to_cubics(Point p0, Point p1, Point p2, float w, int splits, std::vector<Cubic>& out);

// Calls `segment(verb, points)` for each drawing segment with absolute points:
// Move {p}, Line {from, to}, Cubic {p0..p3} (quads and conics are converted),
// Close {}. Keeps the contour structure.
template <class Visitor>
void for_each_cubic_segment(const Path& path, Visitor&& visit);

}  // namespace gfx::detail

namespace gfx::detail {

template <class Visitor>
void for_each_cubic_segment(const Path& path, Visitor&& visit) {
  const auto& pts = path.points();
  const auto& weights = path.conic_weights();
  size_t pi = 0, wi = 0;
  Point last{0, 0};
  std::vector<Cubic> cubics;
  for (PathVerb verb : path.verbs()) {
    switch (verb) {
      case PathVerb::Move:
        last = pts[pi++];
        visit.move(last);
        break;
      case PathVerb::Line:
        last = pts[pi++];
        visit.line(last);
        break;
      case PathVerb::Quad: {
        const Point c = pts[pi], e = pts[pi + 1];
        pi += 2;
        visit.cubic({last.x + (c.x - last.x) * (2.0f / 3), last.y + (c.y - last.y) * (2.0f / 3)},
                    {e.x + (c.x - e.x) * (2.0f / 3), e.y + (c.y - e.y) * (2.0f / 3)}, e);
        last = e;
        break;
      }
      case PathVerb::Conic: {
        const Point c = pts[pi], e = pts[pi + 1];
        pi += 2;
        cubics.clear();
        conic_to_cubics(last, c, e, weights[wi++], 2, cubics);
        for (const Cubic& k : cubics) visit.cubic(k.p1, k.p2, k.p3);
        last = e;
        break;
      }
      case PathVerb::Cubic:
        visit.cubic(pts[pi], pts[pi + 1], pts[pi + 2]);
        last = pts[pi + 2];
        pi += 3;
        break;
      case PathVerb::Close:
        visit.close();
        break;
    }
  }
}

}  // namespace gfx::detail
