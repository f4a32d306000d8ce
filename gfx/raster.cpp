#include "gfx/raster.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "gfx/path_internal.hpp"

namespace gfx::detail {

namespace {

// Cairo keeps coordinates in 24.8 fixed point.
double cairo_safe(float v) { return std::clamp(double(v), -4.0e6, 4.0e6); }

struct CairoEmitter {
  cairo_t* cr;
  double dx, dy;  // added to every point
  void move(Point p) { cairo_move_to(cr, cairo_safe(p.x) + dx, cairo_safe(p.y) + dy); }
  void line(Point p) { cairo_line_to(cr, cairo_safe(p.x) + dx, cairo_safe(p.y) + dy); }
  void cubic(Point a, Point b, Point c) {
    cairo_curve_to(cr, cairo_safe(a.x) + dx, cairo_safe(a.y) + dy, cairo_safe(b.x) + dx, cairo_safe(b.y) + dy,
                   cairo_safe(c.x) + dx, cairo_safe(c.y) + dy);
  }
  void close() { cairo_close_path(cr); }
};

// Cairo's anti-aliasing samples 15 sub-rows per pixel; rendering twice as
// tall and averaging row pairs, with curves flattened to within 1/50 of a pixel,
// keeps edge coverage within about 1/60 of the true area. That costs about
// four times Cairo's own settings, so dense paths (text walls: thousands of
// glyph curves) use those instead: edges within about 1/12, still invisible
// at text sizes, and fast enough for a full frame every frame.
constexpr int VERTICAL_SAMPLES = 2;
constexpr double FLATTENING_TOLERANCE = 0.02;  // in the stretched space
constexpr size_t DENSE_PATH_VERBS = 4000;
constexpr double DENSE_FLATTENING_TOLERANCE = 0.1;

bool precise(const Path& path) { return path.verbs().size() <= DENSE_PATH_VERBS; }

// A Cairo context drawing into a fresh zeroed A8 buffer of the mask's width,
// VERTICAL_SAMPLES times its height when anti-aliased; the transform set by
// the caller is applied after the vertical stretch.
struct Canvas8 {
  // Reused from draw to draw on the thread: full-frame masks are megabytes,
  // and fresh allocations of that size cost page faults every time.
  std::vector<uint8_t>& pixels;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  int rows_per_pixel;
  static std::vector<uint8_t>& scratch() {
    thread_local std::vector<uint8_t> buffer;
    return buffer;
  }
  Canvas8(const Mask& mask, bool anti_alias, bool precise)
      : pixels(scratch()), rows_per_pixel(anti_alias && precise ? VERTICAL_SAMPLES : 1) {
    pixels.assign(size_t(mask.stride) * size_t(mask.bounds.height()) * size_t(rows_per_pixel), 0);
    surface = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_A8, int(mask.bounds.width()),
                                                  int(mask.bounds.height()) * rows_per_pixel, mask.stride);
    cr = cairo_create(surface);
    cairo_set_antialias(cr, anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_tolerance(cr, precise ? FLATTENING_TOLERANCE : DENSE_FLATTENING_TOLERANCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  }
  ~Canvas8() {
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
};

// mask = mask + a·(1 − mask), a being the canvas's coverage (averaged over its sub-rows).
void merge(Mask& mask, const Canvas8& c, bool invert) {
  const size_t stride = size_t(mask.stride);
  const int k = c.rows_per_pixel;
  const int height = int(mask.bounds.height()), width = int(mask.bounds.width());
  if (mask.blank && !invert) {
    // A fresh mask takes the coverage as it is: plain loops the compiler vectorises.
    mask.blank = false;
    for (int y = 0; y < height; ++y) {
      uint8_t* out = mask.pixels.data() + size_t(y) * stride;
      const uint8_t* in = c.pixels.data() + size_t(y) * size_t(k) * stride;
      if (k == 2) {
        const uint8_t* below = in + stride;
        for (int x = 0; x < width; ++x) out[x] = uint8_t((unsigned(in[x]) + below[x] + 1) >> 1);
      } else {
        std::copy_n(in, size_t(width), out);
      }
    }
    return;
  }
  mask.blank = false;
  for (int y = 0; y < height; ++y) {
    uint8_t* out = mask.pixels.data() + size_t(y) * stride;
    const uint8_t* in = c.pixels.data() + size_t(y) * size_t(k) * stride;
    for (int x = 0; x < width; ++x) {
      unsigned sum = 0;
      for (int r = 0; r < k; ++r) sum += in[size_t(r) * stride + size_t(x)];
      unsigned a = (sum + unsigned(k) / 2) / unsigned(k);
      if (invert) a = 255u - a;
      const unsigned m = out[x];
      out[x] = uint8_t(m + mul_div_255_round(a, 255u - m));
    }
  }
}

}  // namespace

Mask make_mask(const IRect& bounds, uint8_t value) {
  Mask m;
  m.bounds = bounds;
  const int w = std::max(int(bounds.width()), 1);
  m.stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
  m.pixels.assign(size_t(m.stride) * size_t(std::max<int64_t>(bounds.height(), 1)), value);
  m.blank = value == 0;
  return m;
}

void add_fill(Mask& mask, const Path& device_path, bool anti_alias) {
  if (mask.bounds.is_empty()) return;
  Canvas8 c(mask, anti_alias, precise(device_path));
  cairo_set_fill_rule(c.cr, device_path.is_even_odd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_scale(c.cr, 1, c.rows_per_pixel);
  CairoEmitter e{c.cr, -double(mask.bounds.left), -double(mask.bounds.top)};
  for_each_cubic_segment(device_path, e);
  cairo_fill(c.cr);
  cairo_surface_flush(c.surface);
  merge(mask, c, device_path.is_inverse_fill_type());
}

void add_stroke(Mask& mask, const Path& local_path, const Matrix& m, const StrokeStyle& style, bool anti_alias) {
  if (mask.bounds.is_empty()) return;
  Canvas8 c(mask, anti_alias, precise(local_path));
  const bool hairline = !(style.width > 0);
  Path device = local_path;
  cairo_matrix_t pen;
  if (hairline) {
    // One device pixel wide whatever the transform.
    device.transform(m);
    cairo_matrix_init_translate(&pen, -double(mask.bounds.left), -double(mask.bounds.top));
  } else {
    cairo_matrix_init(&pen, m.sx, m.ky, m.kx, m.sy, double(m.tx) - mask.bounds.left, double(m.ty) - mask.bounds.top);
    if (cairo_matrix_invert(&pen) != CAIRO_STATUS_SUCCESS) return;
    cairo_matrix_init(&pen, m.sx, m.ky, m.kx, m.sy, double(m.tx) - mask.bounds.left, double(m.ty) - mask.bounds.top);
  }
  cairo_matrix_t stretch;
  cairo_matrix_init_scale(&stretch, 1, c.rows_per_pixel);
  cairo_matrix_multiply(&pen, &pen, &stretch);
  cairo_set_matrix(c.cr, &pen);
  CairoEmitter e{c.cr, 0, 0};
  for_each_cubic_segment(hairline ? device : local_path, e);
  cairo_set_line_width(c.cr, hairline ? 1.0 : double(style.width));
  cairo_set_miter_limit(c.cr, double(style.miter));
  cairo_set_line_cap(c.cr, style.cap == Paint::Cap::Round    ? CAIRO_LINE_CAP_ROUND
                           : style.cap == Paint::Cap::Square ? CAIRO_LINE_CAP_SQUARE
                                                             : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(c.cr, style.join == Paint::Join::Round    ? CAIRO_LINE_JOIN_ROUND
                            : style.join == Paint::Join::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                               : CAIRO_LINE_JOIN_MITER);
  cairo_stroke(c.cr);
  cairo_surface_flush(c.surface);
  merge(mask, c, false);
}

namespace {
thread_local bool path_splitting = true;
}  // namespace

void set_path_splitting(bool enabled) { path_splitting = enabled; }

std::vector<PathPiece> split_far_apart(const Path& device_path,
                                       const std::function<IRect(const Rect&)>& area_of) {
  if (!path_splitting) return {};
  // Past this many contours the grouping costs more than it saves.
  constexpr size_t kMaxContours = 64;
  const auto& verbs = device_path.verbs();
  const auto& points = device_path.points();
  const auto& weights = device_path.conic_weights();
  std::vector<Path> contours;
  size_t p = 0, w = 0;
  for (PathVerb verb : verbs) {
    switch (verb) {
      case PathVerb::Move:
        if (contours.size() == kMaxContours) return {};
        contours.emplace_back().move_to(points[p].x, points[p].y);
        p += 1;
        break;
      case PathVerb::Line:
        if (contours.empty()) return {};
        contours.back().line_to(points[p].x, points[p].y);
        p += 1;
        break;
      case PathVerb::Quad:
        if (contours.empty()) return {};
        contours.back().quad_to(points[p].x, points[p].y, points[p + 1].x, points[p + 1].y);
        p += 2;
        break;
      case PathVerb::Conic:
        if (contours.empty()) return {};
        contours.back().conic_to(points[p].x, points[p].y, points[p + 1].x, points[p + 1].y, weights[w]);
        p += 2;
        w += 1;
        break;
      case PathVerb::Cubic:
        if (contours.empty()) return {};
        contours.back().cubic_to(points[p].x, points[p].y, points[p + 1].x, points[p + 1].y, points[p + 2].x,
                                 points[p + 2].y);
        p += 3;
        break;
      case PathVerb::Close:
        if (contours.empty()) return {};
        contours.back().close();
        break;
    }
  }
  if (contours.size() < 2) return {};
  std::vector<PathPiece> pieces;
  for (Path& contour : contours) {
    const IRect area = area_of(contour.bounds());
    if (area.is_empty()) continue;  // nothing of it shows
    pieces.push_back({std::move(contour), area});
  }
  // Merge pieces whose areas meet until none do.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < pieces.size() && !merged; ++i) {
      for (size_t j = i + 1; j < pieces.size(); ++j) {
        IRect meet = pieces[i].area;
        if (!meet.intersect(pieces[j].area)) continue;
        pieces[i].path.add_path(pieces[j].path);
        pieces[i].area = area_of(pieces[i].path.bounds());
        pieces.erase(pieces.begin() + std::ptrdiff_t(j));
        merged = true;
        break;
      }
    }
  }
  if (pieces.size() < 2) return {};
  for (PathPiece& piece : pieces) piece.path.set_fill_type(device_path.fill_type());
  return pieces;
}

Rect stroke_device_bounds(const Path& local_path, const Matrix& m, const StrokeStyle& style) {
  const Rect b = m.map_rect(local_path.bounds());
  float pen = 1;
  if (style.width > 0) {
    const float scale = std::max(std::hypot(m.sx, m.ky), std::hypot(m.kx, m.sy));
    const float reach = style.join == Paint::Join::Miter ? std::max(style.miter, 1.0f) : 1.0f;
    pen = style.width * 0.5f * scale * std::max(reach, style.cap == Paint::Cap::Square ? 1.5f : 1.0f) + 1;
  }
  return Rect::from_ltrb(b.left - pen, b.top - pen, b.right + pen, b.bottom + pen);
}

}  // namespace gfx::detail
