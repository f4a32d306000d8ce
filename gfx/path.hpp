#pragma once
// Paths: contours of lines, quadratics, conics and cubics with a fill rule.
// Filled paths cover their inside by the rule; inverse rules cover the outside.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "gfx/types.hpp"
#include "util/error.hpp"

namespace gfx {

enum class PathFillType : uint8_t { Winding, EvenOdd, InverseWinding, InverseEvenOdd };
enum class PathDirection : uint8_t { CW, CCW };
enum class PathVerb : uint8_t { Move, Line, Quad, Conic, Cubic, Close };

class Path {
 public:
  Path& move_to(float x, float y);
  Path& line_to(float x, float y);
  Path& quad_to(float x1, float y1, float x2, float y2);
  // A rational quadratic; weight √2/2 makes a quarter of a circle or ellipse.
  Path& conic_to(float x1, float y1, float x2, float y2, float weight);
  Path& cubic_to(float x1, float y1, float x2, float y2, float x3, float y3);
  Path& close();

  // A closed rectangle, clockwise from the top-left corner.
  Path& add_rect(const Rect& rect, PathDirection dir = PathDirection::CW);
  // A rounded rectangle. Radii too large for the rectangle are scaled down
  // together; a radius ≤ 0 gives the plain rectangle, radii of at least half
  // the sides the oval.
  Path& add_rrect(const Rect& rect, float rx, float ry, PathDirection dir = PathDirection::CW);
  Path& add_oval(const Rect& oval, PathDirection dir = PathDirection::CW);
  // Nothing for a radius ≤ 0.
  Path& add_circle(float cx, float cy, float radius, PathDirection dir = PathDirection::CW);
  // Appends the contours of `other`, mapped through `matrix` when given.
  Path& add_path(const Path& other, const Matrix* matrix = nullptr);

  void transform(const Matrix& matrix);
  Path transformed(const Matrix& matrix) const;

  // Bounds of every point (control points included); empty for an empty path.
  Rect bounds() const;
  // The rectangle when the path is exactly one closed axis-aligned
  // rectangle (either direction) filled by a non-inverse rule.
  std::optional<Rect> as_rect() const;
  bool is_empty() const { return verbs_.empty(); }
  bool is_finite() const;

  PathFillType fill_type() const { return fill_type_; }
  void set_fill_type(PathFillType type) { fill_type_ = type; }
  bool is_inverse_fill_type() const {
    return fill_type_ == PathFillType::InverseWinding || fill_type_ == PathFillType::InverseEvenOdd;
  }
  void toggle_inverse_fill_type();
  bool is_even_odd() const {
    return fill_type_ == PathFillType::EvenOdd || fill_type_ == PathFillType::InverseEvenOdd;
  }

  const std::vector<PathVerb>& verbs() const { return verbs_; }
  const std::vector<Point>& points() const { return points_; }
  const std::vector<float>& conic_weights() const { return weights_; }

  // SVG path data: M, L, H, V, Q, C and Z in both cases, with numbers in every
  // SVG form ("-1.7-1.7", ".5.5", "1e-3", pairs repeating their command).
  // None when the text is not valid path data of those commands.
  static std::optional<Path> parse_svg(std::string_view text);

 private:
  void inject_move_if_needed();
  std::vector<PathVerb> verbs_;
  std::vector<Point> points_;
  std::vector<float> weights_;
  PathFillType fill_type_ = PathFillType::Winding;
  int last_move_ = -1;       // index in points_ of the current contour's start; -1 after close
  Point closed_start_{0, 0};  // where a segment after close() starts
};

// The union of the path's area under its own fill rule, as non-overlapping
// polygon contours (curves flattened finely). Keeps the inverse flag. Fails
// for a path with a non-finite coordinate.
quenvara::Result<Path> simplify(const Path& path);

// Calls the visitor with each contour flattened to line segments in the
// path's coordinates, curves within `tolerance` of the true curve.
void flatten_path(const Path& path, float tolerance, const std::function<void(const std::vector<Point>&, bool closed)>& visit);

}  // namespace gfx
