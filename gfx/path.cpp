/*
 * Builds and inspects paths stored as three parallel arrays: verbs, the points each verb consumes
 * (one for a move or line, two for a quad or conic, three for a cubic, none for a close), and one
 * weight per conic. Each segment call first injects a move when no contour is open, at the start
 * of the last contour, so drawing after close() continues from that point. The shape helpers
 * reduce to these primitives, ovals and rounded corners through quarter-ellipse conics that
 * add_contour emits in either direction. as_rect recognises a plain rectangle, add_path replays
 * another path's verbs through the same calls, and parse_svg builds a path from SVG text through a
 * small tokenizer.
 */
#include "gfx/path.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "gfx/path_internal.hpp"

namespace gfx {

namespace {

// Conic weight √2/2: with a bounding-box corner as control point and two side midpoints as ends,
// the conic is exactly a quarter of the ellipse.
constexpr float HALF_SQRT2 = 0.707106781186547524f;

// One step of a closed contour for add_contour: lines use only `end`; conics use p[0] as control
// point and `weight`.
struct Segment {
  PathVerb verb;
  Point p[2];  // control point(s) before the end point, then the end point
  Point end;
  float weight;
};

// Adds a closed contour from `start` through the segments, or its reverse.
void add_contour(Path& path, Point start, const std::vector<Segment>& segments, PathDirection dir) {
  // Clockwise replays the segments in the order they are given.
  if (dir == PathDirection::CW) {
    path.move_to(start.x, start.y);
    Point previous = start;
    for (const Segment& s : segments) {
      // Sides that radii of half the length leave empty are not emitted.
      if (s.verb == PathVerb::Line && !(s.end == previous)) path.line_to(s.end.x, s.end.y);
      // Tracked for conics too, so a line is compared with wherever the preceding corner ended.
      previous = s.end;
      if (s.verb == PathVerb::Conic) path.conic_to(s.p[0].x, s.p[0].y, s.end.x, s.end.y, s.weight);
    }
  } else {
    // Walk backwards: each segment runs from its end to the previous end.
    const Point last = segments.empty() ? start : segments.back().end;
    path.move_to(last.x, last.y);
    // Counts down from size−1 to 0 without wrapping the unsigned index below zero.
    for (size_t i = segments.size(); i-- > 0;) {
      // Segment i is travelled backwards, from its own end to the end of segment i−1, or to
      // `start` for the first one; a reversed conic keeps its control point and weight.
      const Point to = i == 0 ? start : segments[i - 1].end;
      const Segment& s = segments[i];
      if (s.verb == PathVerb::Line && !(s.end == to)) path.line_to(to.x, to.y);
      if (s.verb == PathVerb::Conic) path.conic_to(s.p[0].x, s.p[0].y, to.x, to.y, s.weight);
    }
  }
  // Closing here means a segment appended next starts again at this contour's first point.
  path.close();
}

}  // namespace

void Path::inject_move_if_needed() {
  // A segment after close() (or at the start) begins at the last contour's start.
  if (last_move_ < 0) move_to(closed_start_.x, closed_start_.y);
}

// Records the index of this point in points_ and its position, which inject_move_if_needed reuses
// after a close.
Path& Path::move_to(float x, float y) {
  last_move_ = int(points_.size());
  closed_start_ = {x, y};
  verbs_.push_back(PathVerb::Move);
  points_.push_back({x, y});
  return *this;
}

Path& Path::line_to(float x, float y) {
  inject_move_if_needed();
  verbs_.push_back(PathVerb::Line);
  points_.push_back({x, y});
  return *this;
}

Path& Path::quad_to(float x1, float y1, float x2, float y2) {
  inject_move_if_needed();
  verbs_.push_back(PathVerb::Quad);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  return *this;
}

Path& Path::conic_to(float x1, float y1, float x2, float y2, float weight) {
  // A weight that is zero, negative or NaN makes a straight line; weight 1 is an ordinary
  // quadratic. Only the remaining cases store a weight, so weights_ holds one entry per Conic
  // verb, the order add_path and the segment walkers consume them in.
  if (!(weight > 0)) return line_to(x2, y2);
  if (weight == 1) return quad_to(x1, y1, x2, y2);
  inject_move_if_needed();
  verbs_.push_back(PathVerb::Conic);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  weights_.push_back(weight);
  return *this;
}

Path& Path::cubic_to(float x1, float y1, float x2, float y2, float x3, float y3) {
  inject_move_if_needed();
  verbs_.push_back(PathVerb::Cubic);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  points_.push_back({x3, y3});
  return *this;
}

Path& Path::close() {
  // A repeated close adds no second Close verb, and an empty path gets none, but the open contour
  // is ended either way.
  if (!verbs_.empty() && verbs_.back() != PathVerb::Close) verbs_.push_back(PathVerb::Close);
  last_move_ = -1;
  return *this;
}

// Move, three lines and a close: the five-verb form that as_rect accepts. The rectangle is used as
// given, without sorting its edges.
Path& Path::add_rect(const Rect& r, PathDirection dir) {
  move_to(r.left, r.top);
  if (dir == PathDirection::CW) {
    line_to(r.right, r.top);
    line_to(r.right, r.bottom);
    line_to(r.left, r.bottom);
  } else {
    line_to(r.left, r.bottom);
    line_to(r.right, r.bottom);
    line_to(r.right, r.top);
  }
  return close();
}

Path& Path::add_oval(const Rect& o, PathDirection dir) {
  // Halving each edge before adding keeps the centre finite even when left + right would overflow
  // a float.
  const float cx = o.left * 0.5f + o.right * 0.5f, cy = o.top * 0.5f + o.bottom * 0.5f;
  // Four quarter arcs clockwise from the top centre, each with a corner of the box as control
  // point: to the right middle, bottom centre, left middle and back to the top.
  const std::vector<Segment> segments = {
      {PathVerb::Conic, {{o.right, o.top}}, {o.right, cy}, HALF_SQRT2},
      {PathVerb::Conic, {{o.right, o.bottom}}, {cx, o.bottom}, HALF_SQRT2},
      {PathVerb::Conic, {{o.left, o.bottom}}, {o.left, cy}, HALF_SQRT2},
      {PathVerb::Conic, {{o.left, o.top}}, {cx, o.top}, HALF_SQRT2},
  };
  add_contour(*this, {cx, o.top}, segments, dir);
  return *this;
}

Path& Path::add_circle(float cx, float cy, float radius, PathDirection dir) {
  // Also rejects a NaN radius, which fails every comparison.
  if (!(radius > 0)) return *this;
  return add_oval(Rect::from_ltrb(cx - radius, cy - radius, cx + radius, cy + radius), dir);
}

Path& Path::add_rrect(const Rect& rect, float rx, float ry, PathDirection dir) {
  const Rect r = rect.sorted();
  const float w = r.width(), h = r.height();
  // Zero, negative, NaN or infinite radii all fall back to the plain rectangle.
  if (!(rx > 0) || !(ry > 0) || !std::isfinite(rx) || !std::isfinite(ry)) return add_rect(r, dir);
  // Both radii shrink by the same factor, the smaller of the two ratios, so corners keep their
  // shape. For a 100×40 rectangle with rx = ry = 30: 40 < 60, scale = min(100/60, 40/60) ≈ 0.667,
  // both radii become 20; ry is then half the height, so the right and left sides have zero length
  // and add_contour drops them.
  if (w < rx + rx || h < ry + ry) {
    const float scale = std::min(w / (rx + rx), h / (ry + ry));
    rx *= scale;
    ry *= scale;
  }
  if (rx >= w * 0.5f && ry >= h * 0.5f) return add_oval(r, dir);
  // A zero-width or zero-height rectangle gives scale 0 above, so the radii become 0 here.
  if (!(rx > 0) || !(ry > 0)) return add_rect(r, dir);
  // Clockwise from just right of the top-left corner: each side, then the corner after it, each
  // corner a quarter-ellipse conic controlled by the rectangle's corner.
  const std::vector<Segment> segments = {
      {PathVerb::Line, {}, {r.right - rx, r.top}, 0},
      {PathVerb::Conic, {{r.right, r.top}}, {r.right, r.top + ry}, HALF_SQRT2},
      {PathVerb::Line, {}, {r.right, r.bottom - ry}, 0},
      {PathVerb::Conic, {{r.right, r.bottom}}, {r.right - rx, r.bottom}, HALF_SQRT2},
      {PathVerb::Line, {}, {r.left + rx, r.bottom}, 0},
      {PathVerb::Conic, {{r.left, r.bottom}}, {r.left, r.bottom - ry}, HALF_SQRT2},
      {PathVerb::Line, {}, {r.left, r.top + ry}, 0},
      {PathVerb::Conic, {{r.left, r.top}}, {r.left + rx, r.top}, HALF_SQRT2},
  };
  // Starts where the last corner conic ends, so the contour closes on itself.
  add_contour(*this, {r.left + rx, r.top}, segments, dir);
  return *this;
}

std::optional<Rect> Path::as_rect() const {
  // An inverse fill covers everything outside the rectangle, so it is not reported as one.
  if (is_inverse_fill_type()) return std::nullopt;
  // move, three or four lines (the fourth back to the start), close
  const size_t n = verbs_.size();
  // Five verbs is move, three lines, close; six adds a fourth line that must return to the start.
  if (n != 5 && n != 6) return std::nullopt;
  if (verbs_[0] != PathVerb::Move || verbs_[n - 1] != PathVerb::Close) return std::nullopt;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (verbs_[i] != PathVerb::Line) return std::nullopt;
  }
  // All verbs are moves and lines here, so point i belongs to verb i and points_[4] is the fourth
  // line's end.
  if (n == 6 && !(points_[4] == points_[0])) return std::nullopt;
  // Each side runs along one axis, alternating.
  const Point* p = points_.data();
  // The first side fixes the orientation; the sides must then alternate between horizontal and
  // vertical.
  const bool first_horizontal = p[0].y == p[1].y;
  // Checks the sides p0→p1, p1→p2, p2→p3 and p3→p0; each must run along its axis with non-zero
  // length. For (0,0), (10,0), (10,5), (0,5): horizontal, vertical, horizontal, vertical, all
  // non-empty.
  for (int i = 0; i < 4; ++i) {
    const Point a = p[i], b = p[(i + 1) % 4];
    const bool horizontal = (i % 2 == 0) == first_horizontal;
    if (horizontal ? !(a.y == b.y && a.x != b.x) : !(a.x == b.x && a.y != b.y)) return std::nullopt;
  }
  // Opposite corners p0 and p2 span the rectangle whichever direction it was drawn in.
  const Rect r = Rect::from_ltrb(std::min(p[0].x, p[2].x), std::min(p[0].y, p[2].y), std::max(p[0].x, p[2].x),
                                 std::max(p[0].y, p[2].y));
  if (!r.is_finite()) return std::nullopt;
  return r;
}

Path& Path::add_path(const Path& other, const Matrix* matrix) {
  // Reading from a copy lets a path be added to itself while its own vectors grow.
  Path copy = matrix != nullptr ? other.transformed(*matrix) : other;
  // Point and weight cursors advance in step with the verbs, by the point count each verb
  // consumes.
  size_t pi = 0, wi = 0;
  for (PathVerb verb : copy.verbs_) {
    const Point* p = copy.points_.data() + pi;
    switch (verb) {
      // Moves go through move_to, so each contour of `other` opens a new contour here.
      case PathVerb::Move: move_to(p[0].x, p[0].y); pi += 1; break;
      case PathVerb::Line: line_to(p[0].x, p[0].y); pi += 1; break;
      case PathVerb::Quad: quad_to(p[0].x, p[0].y, p[1].x, p[1].y); pi += 2; break;
      case PathVerb::Conic: conic_to(p[0].x, p[0].y, p[1].x, p[1].y, copy.weights_[wi++]); pi += 2; break;
      case PathVerb::Cubic: cubic_to(p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y); pi += 3; break;
      case PathVerb::Close: close(); break;
    }
  }
  return *this;
}

void Path::transform(const Matrix& m) {
  for (Point& p : points_) p = m.map_point(p);
  // The remembered contour start is mapped as well, so a segment appended after close() starts at
  // the mapped point; conic weights are left unchanged.
  closed_start_ = m.map_point(closed_start_);
}

Path Path::transformed(const Matrix& m) const {
  Path copy = *this;
  copy.transform(m);
  return copy;
}

Rect Path::bounds() const {
  // An empty path yields a default-constructed rectangle.
  if (points_.empty()) return {};
  // Seeded with the first point, so no sentinel extremes are needed.
  Rect b{points_[0].x, points_[0].y, points_[0].x, points_[0].y};
  for (const Point& p : points_) {
    b.left = std::min(b.left, p.x);
    b.top = std::min(b.top, p.y);
    b.right = std::max(b.right, p.x);
    b.bottom = std::max(b.bottom, p.y);
  }
  return b;
}

bool Path::is_finite() const {
  for (const Point& p : points_) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  for (float w : weights_) {
    // Weights are checked too, as flattening and simplification compute with them.
    if (!std::isfinite(w)) return false;
  }
  return true;
}

// Flips only between a rule and its inverse; winding stays winding and even-odd stays even-odd.
void Path::toggle_inverse_fill_type() {
  switch (fill_type_) {
    case PathFillType::Winding: fill_type_ = PathFillType::InverseWinding; break;
    case PathFillType::EvenOdd: fill_type_ = PathFillType::InverseEvenOdd; break;
    case PathFillType::InverseWinding: fill_type_ = PathFillType::Winding; break;
    case PathFillType::InverseEvenOdd: fill_type_ = PathFillType::EvenOdd; break;
  }
}

namespace {

// Cursor over a string view that must outlive the reader; every token read first skips whitespace
// and commas.
class SvgReader {
 public:
  explicit SvgReader(std::string_view text) : s_(text) {}

  void skip_separators() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r' ||
                              s_[i_] == '\f' || s_[i_] == ',')) {
      ++i_;
    }
  }
  bool at_end() {
    skip_separators();
    return i_ >= s_.size();
  }
  // Lets parse_svg tell whether the current command repeats with another set of numbers.
  bool next_is_number() {
    skip_separators();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
  }
  // Returns '\0' at the end of the text, which parse_svg treats as failure.
  char command() {
    skip_separators();
    return i_ < s_.size() ? s_[i_++] : '\0';
  }
  // An SVG number: sign, digits, fraction, exponent; ends where the grammar ends
  // ("1.5.5" is 1.5 then .5, "-1-2" is -1 then -2).
  bool number(float& out) {
    skip_separators();
    const size_t start = i_;
    // Optional sign, then digits, then an optional fraction.
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    bool digits = false;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_, digits = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_, digits = true;
    }
    // At least one digit is needed in the integer or fraction part, so "." or "-" alone fails.
    if (!digits) return false;
    // The exponent is taken only when digits follow, so "1e" reads 1 and leaves 'e', which
    // parse_svg then rejects as an unknown command.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
        while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
        i_ = j;
      }
    }
    const char* first = s_.data() + start;
    // std::from_chars does not accept a leading '+', so it is stepped over.
    if (*first == '+') ++first;
    const auto result = std::from_chars(first, s_.data() + i_, out);
    // The whole scanned span must convert; a value out of float range reports an error and fails.
    return result.ec == std::errc() && result.ptr == s_.data() + i_;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Path> Path::parse_svg(std::string_view text) {
  SvgReader r(text);
  Path path;
  // Absolute positions: `current` is the pen, `start` the last move's point that Z returns to.
  Point current{0, 0}, start{0, 0};
  while (!r.at_end()) {
    char cmd = r.command();
    if (cmd == '\0') return std::nullopt;
    // Path data starts with a move.
    if (path.is_empty() && cmd != 'M' && cmd != 'm') return std::nullopt;
    // Separates the move's own pair from the implicit line pairs that follow it.
    bool first = true;
    do {
      const bool relative = cmd >= 'a' && cmd <= 'z';
      // Offsets are taken from the pen before each repetition, so repeated relative pairs chain:
      // "m 1 1 2 2" moves to (1,1), then draws a line to (3,3).
      const float ox = relative ? current.x : 0, oy = relative ? current.y : 0;
      float v[6];
      switch (cmd) {
        case 'M':
        case 'm':
          if (!r.number(v[0]) || !r.number(v[1])) return std::nullopt;
          if (first) {
            current = {ox + v[0], oy + v[1]};
            start = current;
            path.move_to(current.x, current.y);
          } else {
            // Pairs after a move are lines.
            current = {ox + v[0], oy + v[1]};
            path.line_to(current.x, current.y);
          }
          break;
        case 'L':
        case 'l':
          if (!r.number(v[0]) || !r.number(v[1])) return std::nullopt;
          current = {ox + v[0], oy + v[1]};
          path.line_to(current.x, current.y);
          break;
        case 'H':
        case 'h':
          if (!r.number(v[0])) return std::nullopt;
          current.x = ox + v[0];
          path.line_to(current.x, current.y);
          break;
        case 'V':
        case 'v':
          if (!r.number(v[0])) return std::nullopt;
          current.y = oy + v[0];
          path.line_to(current.x, current.y);
          break;
        case 'Q':
        case 'q':
          for (int k = 0; k < 4; ++k) {
            if (!r.number(v[k])) return std::nullopt;
          }
          // The relative control point and end point share the same origin, the pen before the
          // command.
          path.quad_to(ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
          current = {ox + v[2], oy + v[3]};
          break;
        case 'C':
        case 'c':
          for (int k = 0; k < 6; ++k) {
            if (!r.number(v[k])) return std::nullopt;
          }
          path.cubic_to(ox + v[0], oy + v[1], ox + v[2], oy + v[3], ox + v[4], oy + v[5]);
          current = {ox + v[4], oy + v[5]};
          break;
        case 'Z':
        case 'z':
          path.close();
          // After Z the pen returns to the subpath's start.
          current = start;
          break;
        default:
          return std::nullopt;
      }
      first = false;
      // Z takes no numbers, so it never repeats; a number after it reaches command() and fails as
      // an unknown command.
      if (cmd == 'Z' || cmd == 'z') break;
    } while (r.next_is_number());
  }
  // Empty or all-separator text yields an empty path rather than none.
  return path;
}

}  // namespace gfx
