// Flattening and simplification (union under the fill rule, with Clipper).
#include <clipper.hpp>

#include <cmath>

#include "gfx/path.hpp"
#include "gfx/path_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace detail {

// Halves the conic at t = ½ `splits` times and appends 2^splits cubics to `out` in path order.
void conic_to_cubics(Point p0, Point p1, Point p2, float w, int splits, std::vector<Cubic>& out) {
  if (splits > 0) {
    // Exact halving of a rational quadratic.
    const float s = 1.0f / (1.0f + w);
    const Point q1{(p0.x + w * p1.x) * s, (p0.y + w * p1.y) * s};
    const Point q2{(w * p1.x + p2.x) * s, (w * p1.y + p2.y) * s};
    const Point mid{(q1.x + q2.x) * 0.5f, (q1.y + q2.y) * 0.5f};
    const float half_w = std::sqrt((1.0f + w) * 0.5f);
    conic_to_cubics(p0, q1, mid, half_w, splits - 1, out);
    conic_to_cubics(mid, q2, p2, half_w, splits - 1, out);
    return;
  }
  // Control points lie along the end tangents towards p1; for w = 1 this gives k = 2/3, the exact
  // quadratic-to-cubic elevation.
  const float k = 4.0f * w / (3.0f * (1.0f + w));
  out.push_back({p0, {p0.x + (p1.x - p0.x) * k, p0.y + (p1.y - p0.y) * k},
                 {p2.x + (p1.x - p2.x) * k, p2.y + (p1.y - p2.y) * k}, p2});
}

}  // namespace detail

namespace {

// Collects segments from for_each_cubic_segment into one contour of points and hands each finished
// contour to `visit`, which is held by reference and must outlive the flattener.
struct Flattener {
  float tolerance;
  const std::function<void(const std::vector<Point>&, bool)>& visit;
  std::vector<Point> contour;

  void flush(bool closed) {
    // A contour of a single point, such as a lone move, is dropped.
    if (contour.size() >= 2) visit(contour, closed);
    contour.clear();
  }
  void move(Point p) {
    // A new move ends the previous contour as open.
    flush(false);
    contour.push_back(p);
  }
  void line(Point p) { contour.push_back(p); }
  void cubic(Point c1, Point c2, Point e) {
    // The cubic starts at the last point collected, or at the origin when nothing precedes it.
    const Point s = contour.empty() ? Point{0, 0} : contour.back();
    // Segments from the control polygon's second differences: error ≤ tolerance.
    const float ddx = std::max(std::fabs(s.x - 2 * c1.x + c2.x), std::fabs(c1.x - 2 * c2.x + e.x));
    const float ddy = std::max(std::fabs(s.y - 2 * c1.y + c2.y), std::fabs(c1.y - 2 * c2.y + e.y));
    const float dd = std::hypot(ddx, ddy);
    // With dd = 12 and tolerance 0.01: √(0.75·12/0.01) = √900 = 30 segments.
    int n = int(std::ceil(std::sqrt(0.75f * dd / tolerance)));
    // At least one segment for a straight cubic, and at most 1000.
    n = std::clamp(n, 1, 1000);
    // Starts at i = 1 because t = 0 is already the contour's last point.
    for (int i = 1; i <= n; ++i) {
      const float t = float(i) / float(n), u = 1 - t;
      contour.push_back({u * u * u * s.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * e.x,
                         u * u * u * s.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * e.y});
    }
  }
  // Reseeds the next contour with this one's first point, so segments following a close without a
  // move start there.
  void close() {
    const Point start = contour.empty() ? Point{0, 0} : contour.front();
    flush(true);
    contour.push_back(start);
  }
};

}  // namespace

void flatten_path(const Path& path, float tolerance, const std::function<void(const std::vector<Point>&, bool)>& visit) {
  Flattener f{tolerance, visit, {}};
  detail::for_each_cubic_segment(path, f);
  // Emits a final contour that ended without a close, as open.
  f.flush(false);
}

Result<Path> simplify(const Path& path) {
  if (!path.is_finite()) return Error("Path is not finite");
  // Fixed point with 1/1024 of a unit; curves flattened to 1/100 of a unit
  // (a device pixel for paths in device units, as the rasteriser does).
  constexpr double SCALE = 1024.0;
  ClipperLib::Paths subject;
  // The open/closed flag is ignored; every contour, open or closed, is added to Clipper as a
  // closed polygon.
  flatten_path(path, 0.01f, [&](const std::vector<Point>& contour, bool) {
    ClipperLib::Path poly;
    poly.reserve(contour.size());
    for (const Point& p : contour) {
      poly.emplace_back(ClipperLib::cInt(std::llround(double(p.x) * SCALE)),
                        ClipperLib::cInt(std::llround(double(p.y) * SCALE)));
    }
    subject.push_back(std::move(poly));
  });
  ClipperLib::Paths solution;
  ClipperLib::Clipper clipper;
  // The same rule applies to subject and clip, and only subjects are added, so the union merges
  // the path with itself under its fill rule.
  const ClipperLib::PolyFillType rule = path.is_even_odd() ? ClipperLib::pftEvenOdd : ClipperLib::pftNonZero;
  // Clipper reports some failures, such as coordinates beyond its range, by throwing.
  try {
    clipper.AddPaths(subject, ClipperLib::ptSubject, true);
    if (!clipper.Execute(ClipperLib::ctUnion, solution, rule, rule)) return Error("Failed to simplify path");
  } catch (const ClipperLib::clipperException& e) {
    return Error(std::string("Failed to simplify path: ") + e.what());
  }
  Path out;
  for (const ClipperLib::Path& poly : solution) {
    // Fewer than three vertices enclose no area.
    if (poly.size() < 3) continue;
    out.move_to(float(double(poly[0].X) / SCALE), float(double(poly[0].Y) / SCALE));
    for (size_t i = 1; i < poly.size(); ++i) out.line_to(float(double(poly[i].X) / SCALE), float(double(poly[i].Y) / SCALE));
    out.close();
  }
  // The contours do not overlap; even-odd fills them whatever their orientation.
  out.set_fill_type(path.is_inverse_fill_type() ? PathFillType::InverseEvenOdd : PathFillType::EvenOdd);
  return out;
}

}  // namespace gfx
