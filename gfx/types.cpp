/*
 * Converts float colours to packed ARGB, rounds float rectangles to integer pixel rectangles,
 * builds and combines affine matrices, and sizes pixel buffers. The matrix factories each build
 * one transform, and concat multiplies two of them with its second argument applied first.
 * Rotation uses sine and cosine snapped to zero near the axes, so quarter turns give entries of
 * exactly 0 and ±1. The rounding helpers work in double and clamp to the int32 range before
 * converting, so huge or infinite edges saturate instead of overflowing.
 */
#include "gfx/types.hpp"

#include <algorithm>
#include <limits>

namespace gfx {

namespace {

uint8_t unit_to_byte(float v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  if (v >= 1) return 255;
  // std::lround rounds halves away from zero, so 0.5 gives 127.5 and then 128.
  return uint8_t(std::lround(v * 255.0f));
}

// floor(x + 0.5) saturated to int32; NaN gives 0.
int32_t round_edge(float v) {
  if (std::isnan(v)) return 0;
  // Halves round toward positive infinity: 2.5 gives 3 and -2.5 gives -2, unlike lround.
  double r = std::floor(double(v) + 0.5);
  r = std::clamp(r, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
  return int32_t(r);
}

int32_t floor_edge(float v) {
  if (std::isnan(v)) return 0;
  double r = std::clamp(std::floor(double(v)), double(std::numeric_limits<int32_t>::min()),
                        double(std::numeric_limits<int32_t>::max()));
  return int32_t(r);
}

int32_t ceil_edge(float v) {
  if (std::isnan(v)) return 0;
  double r = std::clamp(std::ceil(double(v)), double(std::numeric_limits<int32_t>::min()),
                        double(std::numeric_limits<int32_t>::max()));
  return int32_t(r);
}

// Sine and cosine with values within 1/4096 of zero snapped to zero, so that
// quarter turns map pixels onto pixels exactly.
void sin_cos_snapped(float degrees, float& s, float& c) {
  const double radians = double(degrees) * (3.14159265358979323846 / 180.0);
  s = float(std::sin(radians));
  c = float(std::cos(radians));
  constexpr float nearly_zero = 1.0f / 4096.0f;
  // At 90 degrees the double cosine is about 6e-17, so snapping it leaves the matrix with exact
  // zeros.
  if (std::fabs(s) <= nearly_zero) s = 0;
  if (std::fabs(c) <= nearly_zero) c = 0;
}

}  // namespace

Color Color4f::to_color() const {
  return color_set_argb(unit_to_byte(a), unit_to_byte(r), unit_to_byte(g), unit_to_byte(b));
}

bool IRect::intersect(const IRect& o) {
  // {0,0,10,10} with {5,5,20,20} gives {5,5,10,10}. Rectangles that only share an edge give an
  // empty result, so the method returns false.
  IRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  if (r.is_empty()) return false;
  *this = r;
  return true;
}

Rect Rect::sorted() const {
  // Swaps reversed edges, so {10,0,2,5} becomes {2,0,10,5}.
  return {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

bool Rect::intersect(const Rect& o) {
  Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  if (r.is_empty()) return false;
  *this = r;
  return true;
}

IRect Rect::round() const { return {round_edge(left), round_edge(top), round_edge(right), round_edge(bottom)}; }

IRect Rect::round_out() const {
  // {0.2,0.7,3.1,3.9} gives {0,0,4,4}, while round() gives {0,1,3,4}.
  return {floor_edge(left), floor_edge(top), ceil_edge(right), ceil_edge(bottom)};
}

Matrix Matrix::translate(float dx, float dy) {
  Matrix m;
  m.tx = dx;
  m.ty = dy;
  return m;
}

Matrix Matrix::scale(float x, float y) {
  Matrix m;
  m.sx = x;
  m.sy = y;
  return m;
}

Matrix Matrix::rotate_deg(float degrees) {
  float s, c;
  sin_cos_snapped(degrees, s, c);
  Matrix m;
  // With y pointing down, 90 degrees maps (1,0) to (0,1), which is a clockwise turn on screen.
  m.sx = c;
  m.kx = -s;
  m.ky = s;
  m.sy = c;
  return m;
}

Matrix Matrix::rotate_deg(float degrees, float px, float py) {
  // The rightmost transform applies first: it moves the pivot to the origin, rotates, then moves
  // the pivot back.
  return concat(translate(px, py), concat(rotate_deg(degrees), translate(-px, -py)));
}

Matrix Matrix::concat(const Matrix& a, const Matrix& b) {
  Matrix m;
  // Product of the two 3x3 matrices with the implicit bottom row 0 0 1, so a point mapped by the
  // result equals a.map_point(b.map_point(p)).
  m.sx = a.sx * b.sx + a.kx * b.ky;
  m.kx = a.sx * b.kx + a.kx * b.sy;
  m.tx = a.sx * b.tx + a.kx * b.ty + a.tx;
  m.ky = a.ky * b.sx + a.sy * b.ky;
  m.sy = a.ky * b.kx + a.sy * b.sy;
  m.ty = a.ky * b.tx + a.sy * b.ty + a.ty;
  return m;
}

Matrix Matrix::rect_to_rect(const Rect& src, const Rect& dst) {
  // src {0,0,10,10} with dst {100,100,120,140} gives scales 2 and 4 and offsets 100 and 100.
  const float kx_ = dst.width() / src.width();
  const float ky_ = dst.height() / src.height();
  Matrix m;
  m.sx = kx_;
  m.sy = ky_;
  m.tx = dst.left - src.left * kx_;
  m.ty = dst.top - src.top * ky_;
  return m;
}

Rect Matrix::map_rect(const Rect& r) const {
  const Point p[4] = {map_point({r.left, r.top}), map_point({r.right, r.top}), map_point({r.right, r.bottom}),
                      map_point({r.left, r.bottom})};
  // Seeded from the first corner so that, under rotation or skew, any corner can set any edge.
  Rect out{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const Point& q : p) {
    out.left = std::min(out.left, q.x);
    out.top = std::min(out.top, q.y);
    out.right = std::max(out.right, q.x);
    out.bottom = std::max(out.bottom, q.y);
  }
  return out;
}

std::optional<Matrix> Matrix::invert() const {
  // The determinant is computed in double to limit cancellation. The float entries can still
  // overflow, which the finite check on the result catches.
  const double det = double(sx) * sy - double(kx) * ky;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double inv = 1.0 / det;
  Matrix m;
  m.sx = float(sy * inv);
  m.kx = float(-kx * inv);
  m.ky = float(-ky * inv);
  m.sy = float(sx * inv);
  m.tx = float((double(kx) * ty - double(sy) * tx) * inv);
  m.ty = float((double(ky) * tx - double(sx) * ty) * inv);
  if (!m.is_finite()) return std::nullopt;
  return m;
}

bool Matrix::is_finite() const {
  return std::isfinite(sx) && std::isfinite(kx) && std::isfinite(tx) && std::isfinite(ky) && std::isfinite(sy) &&
         std::isfinite(ty);
}

const char* color_type_name(ColorType type) {
  switch (type) {
    case ColorType::RGBA_8888: return "RGBA8888";
    case ColorType::Alpha_8: return "Alpha8";
    case ColorType::Unknown: break;
  }
  return "Unknown";
}

int bytes_per_pixel(ColorType type) {
  switch (type) {
    case ColorType::RGBA_8888: return 4;
    case ColorType::Alpha_8: return 1;
    case ColorType::Unknown: break;
  }
  // Unknown yields 0, which compute_byte_size treats as "cannot size".
  return 0;
}

bool ImageInfo::is_valid() const {
  return width > 0 && height > 0 && color_type != ColorType::Unknown && alpha_type != AlphaType::Unknown;
}

std::optional<size_t> ImageInfo::compute_byte_size(size_t row_bytes) const {
  if (width <= 0 || height <= 0 || bytes_per_pixel() == 0) return std::nullopt;
  if (row_bytes < min_row_bytes()) return std::nullopt;
  // (height - 1) full rows plus the last row's pixels.
  const size_t rows = size_t(height) - 1;
  // Rejects the size when rows * row_bytes + min_row_bytes would exceed size_t. For width 10 RGBA,
  // height 3 and row_bytes 48, the result is 2*48+40 = 136.
  if (rows != 0 && row_bytes > (std::numeric_limits<size_t>::max() - min_row_bytes()) / rows) return std::nullopt;
  return rows * row_bytes + min_row_bytes();
}

void merge_spans(std::vector<std::pair<int32_t, int32_t>>& spans) {
  std::erase_if(spans, [](const auto& s) { return s.first >= s.second; });
  std::sort(spans.begin(), spans.end());
  // Compacts in place, with n as the write index. For example, (5,8),(1,3),(3,4),(6,6) becomes
  // (1,4),(5,8).
  size_t n = 0;
  for (const auto& s : spans) {
    if (n > 0 && s.first <= spans[n - 1].second) {
      spans[n - 1].second = std::max(spans[n - 1].second, s.second);
    } else {
      spans[n++] = s;
    }
  }
  spans.resize(n);
}

}  // namespace gfx
