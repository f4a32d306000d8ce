#pragma once
// Colours, geometry, matrices and pixel descriptions shared by the renderer.
//
// Colours enter as unpremultiplied 32-bit ARGB (`Color`) or as float
// `Color4f`; inside the renderer everything is premultiplied. Coordinates are
// device pixels with the origin at the top left and y growing downwards.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace gfx {

// Unpremultiplied ARGB, 8 bits per channel: 0xAARRGGBB.
using Color = uint32_t;

constexpr Color color_set_argb(unsigned a, unsigned r, unsigned g, unsigned b) {
  return ((a & 0xFFu) << 24) | ((r & 0xFFu) << 16) | ((g & 0xFFu) << 8) | (b & 0xFFu);
}
constexpr unsigned color_get_a(Color c) { return (c >> 24) & 0xFF; }
constexpr unsigned color_get_r(Color c) { return (c >> 16) & 0xFF; }
constexpr unsigned color_get_g(Color c) { return (c >> 8) & 0xFF; }
constexpr unsigned color_get_b(Color c) { return c & 0xFF; }

inline constexpr Color COLOR_TRANSPARENT = 0x00000000;
inline constexpr Color COLOR_BLACK = 0xFF000000;
inline constexpr Color COLOR_WHITE = 0xFFFFFFFF;
inline constexpr Color COLOR_RED = 0xFFFF0000;
inline constexpr Color COLOR_GREEN = 0xFF00FF00;
inline constexpr Color COLOR_BLUE = 0xFF0000FF;

// Float colour; premultiplied or not as the holder says.
struct Color4f {
  float r = 0, g = 0, b = 0, a = 0;

  static constexpr Color4f from_color(Color c) {
    return {color_get_r(c) / 255.0f, color_get_g(c) / 255.0f, color_get_b(c) / 255.0f,
            color_get_a(c) / 255.0f};
  }
  constexpr Color4f premul() const { return {r * a, g * a, b * a, a}; }
  // Rounds each channel clamped to [0, 1]; NaN gives 0.
  Color to_color() const;
  friend constexpr bool operator==(const Color4f&, const Color4f&) = default;
};

struct Point {
  float x = 0, y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct IPoint {
  int32_t x = 0, y = 0;
  friend constexpr bool operator==(const IPoint&, const IPoint&) = default;
};

struct ISize {
  int32_t width = 0, height = 0;
  friend constexpr bool operator==(const ISize&, const ISize&) = default;
};

struct IRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  static constexpr IRect from_xywh(int32_t x, int32_t y, int32_t w, int32_t h) {
    return {x, y, x + w, y + h};
  }
  static constexpr IRect from_wh(int32_t w, int32_t h) { return {0, 0, w, h}; }
  constexpr int64_t width() const { return int64_t(right) - left; }
  constexpr int64_t height() const { return int64_t(bottom) - top; }
  constexpr bool is_empty() const { return right <= left || bottom <= top; }
  // Replaces this by the overlap with `other`; false (and unchanged) when they do not overlap.
  bool intersect(const IRect& other);
  friend constexpr bool operator==(const IRect&, const IRect&) = default;
};

// Runs of whole pixels [first, second) along a row: sorted, merged where they
// meet or overlap, empty ones dropped.
void merge_spans(std::vector<std::pair<int32_t, int32_t>>& spans);

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;

  static constexpr Rect from_ltrb(float l, float t, float r, float b) { return {l, t, r, b}; }
  static constexpr Rect from_xywh(float x, float y, float w, float h) { return {x, y, x + w, y + h}; }
  static constexpr Rect from_wh(float w, float h) { return {0, 0, w, h}; }
  static constexpr Rect from_irect(const IRect& r) {
    return {float(r.left), float(r.top), float(r.right), float(r.bottom)};
  }
  constexpr float width() const { return right - left; }
  constexpr float height() const { return bottom - top; }
  // Empty when not strictly positive in both directions (NaN counts as empty).
  constexpr bool is_empty() const { return !(left < right && top < bottom); }
  bool is_finite() const {
    return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom);
  }
  Rect sorted() const;
  bool intersect(const Rect& other);
  bool contains(const Rect& other) const {
    return left <= other.left && top <= other.top && right >= other.right && bottom >= other.bottom;
  }
  // Edges rounded to the nearest integer with floor(x + 0.5): the pixels whose centres it covers.
  IRect round() const;
  // Smallest integer rectangle that contains it.
  IRect round_out() const;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// 2D affine transform:
//   | sx kx tx |
//   | ky sy ty |
//   | 0  0  1  |
// `pre_*` operations apply the new transform before this one (as a canvas's
// translate and rotate do); `post_*` after it.
class Matrix {
 public:
  float sx = 1, kx = 0, tx = 0;
  float ky = 0, sy = 1, ty = 0;

  static Matrix translate(float dx, float dy);
  static Matrix scale(float x, float y);
  static Matrix rotate_deg(float degrees);
  static Matrix rotate_deg(float degrees, float px, float py);
  // a × b: b applied first.
  static Matrix concat(const Matrix& a, const Matrix& b);
  // The transform that maps `src` onto `dst` (scales and translates).
  static Matrix rect_to_rect(const Rect& src, const Rect& dst);

  Matrix& pre_translate(float dx, float dy) { return *this = concat(*this, translate(dx, dy)); }
  Matrix& pre_scale(float x, float y) { return *this = concat(*this, scale(x, y)); }
  Matrix& pre_rotate(float degrees) { return *this = concat(*this, rotate_deg(degrees)); }
  Matrix& pre_concat(const Matrix& m) { return *this = concat(*this, m); }
  Matrix& post_translate(float dx, float dy) { return *this = concat(translate(dx, dy), *this); }
  Matrix& post_concat(const Matrix& m) { return *this = concat(m, *this); }

  Point map_point(Point p) const { return {sx * p.x + kx * p.y + tx, ky * p.x + sy * p.y + ty}; }
  // Bounds of the mapped corners.
  Rect map_rect(const Rect& r) const;
  std::optional<Matrix> invert() const;

  bool is_identity() const { return sx == 1 && kx == 0 && tx == 0 && ky == 0 && sy == 1 && ty == 0; }
  bool is_translate() const { return sx == 1 && kx == 0 && ky == 0 && sy == 1; }
  // Axis-aligned rectangles stay axis-aligned rectangles.
  bool is_scale_translate() const { return kx == 0 && ky == 0; }
  bool is_finite() const;
  friend constexpr bool operator==(const Matrix&, const Matrix&) = default;
};

enum class ColorType : uint8_t {
  Unknown,
  RGBA_8888,  // bytes red, green, blue, alpha
  Alpha_8,    // one byte of alpha (coverage masks)
};
const char* color_type_name(ColorType type);  // "RGBA8888", "Alpha8", "Unknown"
int bytes_per_pixel(ColorType type);

enum class AlphaType : uint8_t { Unknown, Opaque, Premul, Unpremul };

struct ImageInfo {
  int32_t width = 0, height = 0;
  ColorType color_type = ColorType::Unknown;
  AlphaType alpha_type = AlphaType::Unknown;

  static constexpr ImageInfo make(int32_t w, int32_t h, ColorType ct, AlphaType at) {
    return {w, h, ct, at};
  }
  static constexpr ImageInfo make_rgba_premul(int32_t w, int32_t h) {
    return {w, h, ColorType::RGBA_8888, AlphaType::Premul};
  }
  static constexpr ImageInfo make_a8(int32_t w, int32_t h) {
    return {w, h, ColorType::Alpha_8, AlphaType::Premul};
  }
  ImageInfo with_size(int32_t w, int32_t h) const { return {w, h, color_type, alpha_type}; }
  int bytes_per_pixel() const { return gfx::bytes_per_pixel(color_type); }
  size_t min_row_bytes() const { return size_t(width > 0 ? width : 0) * size_t(bytes_per_pixel()); }
  IRect bounds() const { return IRect::from_wh(width, height); }
  bool is_empty() const { return width <= 0 || height <= 0; }
  // Width and height positive, a known colour and alpha type.
  bool is_valid() const;
  // Bytes needed for the rows, overflow-checked; none when row_bytes is too small or it overflows.
  std::optional<size_t> compute_byte_size(size_t row_bytes) const;
  friend constexpr bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

// Premultiplies one 8-bit channel by an 8-bit alpha, rounding to nearest.
constexpr uint8_t mul_div_255_round(unsigned c, unsigned a) {
  unsigned prod = c * a + 128;
  return uint8_t((prod + (prod >> 8)) >> 8);
}
// Inverse of premultiplication, rounded and clamped to 255; alpha 0 gives 0.
constexpr uint8_t unpremul_channel(unsigned c, unsigned a) {
  if (a == 0) return 0;
  unsigned v = (c * 255 + a / 2) / a;
  return uint8_t(v > 255 ? 255 : v);
}

}  // namespace gfx
