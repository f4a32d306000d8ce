#include "gfx/raster.hpp"

#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <new>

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

// mask = mask + a·(1 − mask), a being the coverage rows from `in` (each
// pixel the mean of k sub-rows, rows `stride` bytes apart).
void merge_rows(Mask& mask, const uint8_t* in_pixels, size_t stride, int k, bool invert) {
  const size_t out_stride = size_t(mask.stride);
  const int height = int(mask.bounds.height()), width = int(mask.bounds.width());
  if (mask.blank && !invert) {
    // A fresh mask takes the coverage as it is: plain loops the compiler vectorises.
    mask.blank = false;
    for (int y = 0; y < height; ++y) {
      uint8_t* out = mask.pixels.data() + size_t(y) * out_stride;
      const uint8_t* in = in_pixels + size_t(y) * size_t(k) * stride;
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
    uint8_t* out = mask.pixels.data() + size_t(y) * out_stride;
    const uint8_t* in = in_pixels + size_t(y) * size_t(k) * stride;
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

void merge(Mask& mask, const Canvas8& c, bool invert) {
  merge_rows(mask, c.pixels.data(), size_t(mask.stride), c.rows_per_pixel, invert);
}

void merge_coverage(Mask& mask, const uint8_t* coverage, int width, bool invert) {
  merge_rows(mask, coverage, size_t(width), 1, invert);
}

// FreeType's anti-aliasing rasteriser: the exact area of each pixel the
// shape covers (to 1/64 of a pixel in position), several times faster than
// Cairo's sampled coverage. It sums the signed areas of the contours in a
// pixel, which is the covered area only where no two contours share an
// edge pixel with windings that add up beyond one (or cancel): paths whose
// contours lie apart or well inside one another (shapes, the letters of a
// text and their holes) qualify; the rest, and outlines beyond its 32767
// points, are left to Cairo.
class AreaRasteriser {
 public:
  AreaRasteriser() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~AreaRasteriser() {
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  AreaRasteriser(const AreaRasteriser&) = delete;
  AreaRasteriser& operator=(const AreaRasteriser&) = delete;

  // Adds the path's coverage (offset by -origin) into `mask`; false when the
  // path does not fit an outline (the caller rasterises it otherwise).
  bool fill(Mask& mask, const Path& path) {
    if (library_ == nullptr || mask.bounds.width() > 32767 || mask.bounds.height() > 32767) return false;
    points_.clear();
    tags_.clear();
    contours_.clear();
    boxes_.clear();
    Emitter e{*this, double(mask.bounds.left), double(mask.bounds.top),
              float(precise(path) ? FLATTENING_TOLERANCE / VERTICAL_SAMPLES : DENSE_FLATTENING_TOLERANCE)};
    for_each_cubic_segment(path, e);
    e.end_contour();
    if (points_.size() > 32767 || contours_.size() > 32767 || !apart_or_nested()) return false;
    if (points_.empty()) return true;  // nothing covered
    FT_Outline outline{};
    outline.n_points = short(points_.size());
    outline.n_contours = short(contours_.size());
    outline.points = points_.data();
    outline.tags = tags_.data();
    outline.contours = contours_.data();
    outline.flags = path.is_even_odd() ? FT_OUTLINE_EVEN_ODD_FILL : FT_OUTLINE_NONE;
    const int width = int(mask.bounds.width()), height = int(mask.bounds.height());
    coverage_.assign(size_t(width) * size_t(height), 0);
    Target target{coverage_.data(), width, height};
    FT_Raster_Params params{};
    params.source = &outline;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = &Target::spans;
    params.user = &target;
    params.clip_box = {0, 0, width, height};
    if (FT_Outline_Render(library_, &outline, &params) != 0) return false;
    merge_coverage(mask, coverage_.data(), width, path.is_inverse_fill_type());
    return true;
  }

 private:
  struct Target {
    uint8_t* pixels;
    int width, height;
    static void spans(int y, int count, const FT_Span* spans, void* user) {
      const Target& t = *static_cast<Target*>(user);
      if (y < 0 || y >= t.height) return;
      uint8_t* row = t.pixels + size_t(y) * size_t(t.width);
      for (int i = 0; i < count; ++i) {
        const int x0 = std::max(int(spans[i].x), 0), x1 = std::min(int(spans[i].x) + int(spans[i].len), t.width);
        if (x0 < x1) std::fill(row + x0, row + x1, spans[i].coverage);
      }
    }
  };
  struct Emitter {
    AreaRasteriser& r;
    double dx, dy;  // subtracted from every point
    float tolerance;
    bool open = false;
    size_t first = 0;  // where the open contour's points start
    Point last{0, 0};
    FT_Vector at(Point p) const {
      // 26.6 fixed point, kept where the rasteriser's cells cannot overflow.
      const auto fixed = [](double v) { return FT_Pos(std::lround(std::clamp(v, -4.0e6, 4.0e6) * 64)); };
      return {fixed(double(p.x) - dx), fixed(double(p.y) - dy)};
    }
    void point(Point p, char tag) {
      r.points_.push_back(at(p));
      r.tags_.push_back(tag);
    }
    void end_contour() {
      if (!open) return;
      open = false;
      if (r.points_.size() - first < 2) {  // a lone point covers nothing
        r.points_.resize(first);
        r.tags_.resize(first);
        return;
      }
      FT_BBox box{r.points_[first].x, r.points_[first].y, r.points_[first].x, r.points_[first].y};
      for (size_t i = first + 1; i < r.points_.size(); ++i) {
        box.xMin = std::min(box.xMin, r.points_[i].x);
        box.yMin = std::min(box.yMin, r.points_[i].y);
        box.xMax = std::max(box.xMax, r.points_[i].x);
        box.yMax = std::max(box.yMax, r.points_[i].y);
      }
      r.boxes_.push_back(box);
      r.contours_.push_back(short(std::min<size_t>(r.points_.size() - 1, 32767)));
    }
    void move(Point p) {
      end_contour();
      open = true;
      first = r.points_.size();
      point(p, FT_CURVE_TAG_ON);
      last = p;
    }
    void line(Point p) {
      point(p, FT_CURVE_TAG_ON);
      last = p;
    }
    // Curves become lines within `tolerance` (the rasteriser's own
    // flattening is meant for glyph sizes and strays by about 1/8 pixel).
    void cubic(Point c1, Point c2, Point e) {
      const Point s = last;
      const float ddx = std::max(std::fabs(s.x - 2 * c1.x + c2.x), std::fabs(c1.x - 2 * c2.x + e.x));
      const float ddy = std::max(std::fabs(s.y - 2 * c1.y + c2.y), std::fabs(c1.y - 2 * c2.y + e.y));
      const float steps = std::ceil(std::sqrt(0.75f * std::hypot(ddx, ddy) / tolerance));
      const int n = steps >= 1 ? int(std::fmin(steps, 1000.0f)) : 1;
      for (int i = 1; i < n; ++i) {
        const float t = float(i) / float(n), u = 1 - t;
        point({u * u * u * s.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * e.x,
               u * u * u * s.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * e.y},
              FT_CURVE_TAG_ON);
      }
      line(e);
    }
    void close() { end_contour(); }
  };

  // Whether every two contours' boxes (26.6) are a pixel apart or one lies a
  // pixel inside the other: then no pixel holds edges of both.
  bool apart_or_nested() const {
    constexpr size_t kMaxChecked = 1024;
    const size_t n = boxes_.size();
    if (n > kMaxChecked) return false;
    constexpr FT_Pos pixel = 64;
    const auto inside = [](const FT_BBox& a, const FT_BBox& b) {  // a a pixel within b
      return a.xMin >= b.xMin + pixel && a.xMax <= b.xMax - pixel && a.yMin >= b.yMin + pixel &&
             a.yMax <= b.yMax - pixel;
    };
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const FT_BBox& a = boxes_[i];
        const FT_BBox& b = boxes_[j];
        const bool apart = a.xMax + pixel <= b.xMin || b.xMax + pixel <= a.xMin || a.yMax + pixel <= b.yMin ||
                           b.yMax + pixel <= a.yMin;
        if (!apart && !inside(a, b) && !inside(b, a)) return false;
      }
    }
    return true;
  }

  FT_Library library_ = nullptr;
  std::vector<FT_BBox> boxes_;
  std::vector<FT_Vector> points_;
  std::vector<char> tags_;
  std::vector<short> contours_;
  std::vector<uint8_t> coverage_;
};

bool area_fill(Mask& mask, const Path& path) {
  thread_local AreaRasteriser rasteriser;
  return rasteriser.fill(mask, path);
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

namespace {

void fill_uncached(Mask& mask, const Path& device_path, bool anti_alias) {
  if (anti_alias && area_fill(mask, device_path)) return;
  Canvas8 c(mask, anti_alias, precise(device_path));
  cairo_set_fill_rule(c.cr, device_path.is_even_odd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_scale(c.cr, 1, c.rows_per_pixel);
  CairoEmitter e{c.cr, -double(mask.bounds.left), -double(mask.bounds.top)};
  for_each_cubic_segment(device_path, e);
  cairo_fill(c.cr);
  cairo_surface_flush(c.surface);
  merge(mask, c, device_path.is_inverse_fill_type());
}

// mask = mask + a·(1 − mask) where `from` (a mask of its own bounds) meets it;
// elsewhere `from` holds nothing and the mask stays as it is.
void merge_mask(Mask& mask, const Mask& from) {
  IRect meet = mask.bounds;
  if (!meet.intersect(from.bounds)) return;
  const int width = int(meet.width());
  const bool blank = mask.blank;
  mask.blank = false;
  for (int64_t y = meet.top; y < meet.bottom; ++y) {
    uint8_t* out = mask.pixels.data() + size_t(y - mask.bounds.top) * size_t(mask.stride) +
                   size_t(meet.left - mask.bounds.left);
    const uint8_t* in = from.pixels.data() + size_t(y - from.bounds.top) * size_t(from.stride) +
                        size_t(meet.left - from.bounds.left);
    if (blank) {
      std::copy_n(in, size_t(width), out);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const unsigned m = out[x];
      out[x] = uint8_t(m + mul_div_255_round(in[x], 255u - m));
    }
  }
}

// Fills come again: a caption's letters are filled for themselves and again
// for their shadow, and text or shapes that stay put are filled again every
// frame. The coverage of recent fills is kept, per painting thread, by the
// exact path (every point's bits), over the pixels the path can touch, and
// copied rather than rasterised again. Coverage depends on nothing else: the
// rasteriser clips exactly, so a kept area cropped to a smaller mask reads
// what rasterising into that mask would (to the 1/64 pixel at which points
// are placed).
class FillCache {
 public:
  struct Entry {
    uint64_t hash = 0;
    bool anti_alias = false;
    PathFillType fill_type = PathFillType::Winding;
    std::vector<PathVerb> verbs;
    std::vector<Point> points;
    std::vector<float> weights;
    Mask coverage;
    size_t bytes = 0;
  };

  // The entry for the path, made the most recent; null when none.
  const Entry* find(const Path& path, bool anti_alias, uint64_t hash) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash != hash || it->anti_alias != anti_alias || it->fill_type != path.fill_type() ||
          !same_bits(it->verbs, path.verbs()) || !same_bits(it->points, path.points()) ||
          !same_bits(it->weights, path.conic_weights())) {
        continue;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return &entries_.front();
    }
    return nullptr;
  }

  // Keeps the coverage, dropping the least recently used entries past the bound.
  void insert(const Path& path, bool anti_alias, uint64_t hash, Mask coverage) {
    Entry e;
    e.hash = hash;
    e.anti_alias = anti_alias;
    e.fill_type = path.fill_type();
    e.verbs = path.verbs();
    e.points = path.points();
    e.weights = path.conic_weights();
    e.bytes = coverage.pixels.size() + e.verbs.size() * sizeof(PathVerb) + e.points.size() * sizeof(Point) +
              e.weights.size() * sizeof(float) + sizeof(Entry);
    e.coverage = std::move(coverage);
    if (e.bytes > kMaxFillCacheEntryBytes) return;
    bytes_ += e.bytes;
    entries_.push_front(std::move(e));
    while (bytes_ > kMaxFillCacheBytes || entries_.size() > kMaxEntries) {
      bytes_ -= entries_.back().bytes;
      entries_.pop_back();
    }
  }

  size_t bytes() const { return bytes_; }
  void clear() {
    entries_.clear();
    bytes_ = 0;
  }

  static uint64_t hash_of(const Path& path, bool anti_alias) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    const auto add = [&h](const void* data, size_t n) {
      const auto* b = static_cast<const unsigned char*>(data);
      for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    const uint8_t flags = uint8_t(anti_alias) | uint8_t(uint8_t(path.fill_type()) << 1);
    add(&flags, 1);
    add(path.verbs().data(), path.verbs().size() * sizeof(PathVerb));
    add(path.points().data(), path.points().size() * sizeof(Point));
    add(path.conic_weights().data(), path.conic_weights().size() * sizeof(float));
    return h;
  }

 private:
  // A list is enough: a frame's fills number in the tens.
  static constexpr size_t kMaxEntries = 512;
  template <class T>
  static bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
  }
  std::list<Entry> entries_;
  size_t bytes_ = 0;
};

thread_local FillCache fill_cache;
thread_local bool fill_cache_on = true;

}  // namespace

void add_fill(Mask& mask, const Path& device_path, bool anti_alias) {
  if (mask.bounds.is_empty()) return;
  if (!fill_cache_on || device_path.is_inverse_fill_type() || device_path.is_empty()) {
    fill_uncached(mask, device_path, anti_alias);
    return;
  }
  // A path's coverage lies within its points' bounds (curves stay inside
  // their control points); a pixel more is kept for safety.
  const Rect b = device_path.bounds();
  IRect reach;
  if (b.is_finite() && std::fabs(b.left) < 1e7f && std::fabs(b.top) < 1e7f && std::fabs(b.right) < 1e7f &&
      std::fabs(b.bottom) < 1e7f) {
    reach = Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1).round_out();
  }
  IRect shown = reach;
  // Only areas that are mostly shown are kept: a mask cut far down (a huge
  // path, a small clip) is rasterised as it is.
  if (reach.is_empty() || !shown.intersect(mask.bounds) ||
      reach.width() * reach.height() > 4 * std::max<int64_t>(shown.width() * shown.height(), 1024) ||
      size_t(reach.width() * reach.height()) > kMaxFillCacheEntryBytes) {
    fill_uncached(mask, device_path, anti_alias);
    return;
  }
  const uint64_t hash = FillCache::hash_of(device_path, anti_alias);
  if (const FillCache::Entry* kept = fill_cache.find(device_path, anti_alias, hash)) {
    merge_mask(mask, kept->coverage);
    return;
  }
  Mask coverage = make_mask(reach, 0);
  fill_uncached(coverage, device_path, anti_alias);
  merge_mask(mask, coverage);
  try {
    fill_cache.insert(device_path, anti_alias, hash, std::move(coverage));
  } catch (const std::bad_alloc&) {
    fill_cache.clear();  // no room to keep it: the fill itself is done
  }
}

void set_fill_cache(bool enabled) {
  fill_cache_on = enabled;
  if (!enabled) fill_cache.clear();
}

size_t fill_cache_bytes() { return fill_cache.bytes(); }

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

std::vector<PathPiece> split_far_apart_within(const Path& device_path, const IRect& area) {
  if (device_path.is_inverse_fill_type()) return {};
  return split_far_apart(device_path, [&](const Rect& b) {
    IRect piece = area;
    const Rect around = Rect::from_ltrb(b.left - 1, b.top - 1, b.right + 1, b.bottom + 1);
    if (!b.is_finite() || !piece.intersect(around.round_out())) return IRect{};
    return piece;
  });
}

std::vector<PathPiece> split_far_apart(const Path& device_path,
                                       const std::function<IRect(const Rect&)>& area_of) {
  if (!path_splitting) return {};
  // Past this many contours (or pieces after the first, linear grouping) the
  // grouping costs more than it saves.
  constexpr size_t kMaxContours = 4096;
  constexpr size_t kMaxPieces = 64;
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
  // Each piece costs a draw of its own: pieces whose areas meet, or whose
  // joint area adds little to theirs (the letters of a word), are merged
  // until none are left to merge.
  constexpr int64_t kSeparateGain = 64 * 64;
  const auto area = [](const IRect& r) { return r.width() * r.height(); };
  const auto worth_merging = [&](const IRect& a, const IRect& b) {
    IRect meet = a;
    if (meet.intersect(b)) return true;
    const IRect joint{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                      std::max(a.bottom, b.bottom)};
    return area(joint) <= area(a) + area(b) + kSeparateGain;
  };
  // First, in one pass, each contour joins the piece before it where that is
  // worth it (the letters of a line come one after another).
  std::vector<PathPiece> pieces;
  Rect last_bounds;
  for (Path& contour : contours) {
    const Rect bounds = contour.bounds();
    const IRect area = area_of(bounds);
    if (area.is_empty()) continue;  // nothing of it shows
    if (!pieces.empty() && worth_merging(pieces.back().area, area)) {
      last_bounds = Rect::from_ltrb(std::min(last_bounds.left, bounds.left), std::min(last_bounds.top, bounds.top),
                                    std::max(last_bounds.right, bounds.right),
                                    std::max(last_bounds.bottom, bounds.bottom));
      pieces.back().path.add_path(contour);
      pieces.back().area = area_of(last_bounds);
      continue;
    }
    last_bounds = bounds;
    pieces.push_back({std::move(contour), area});
  }
  if (pieces.size() > kMaxPieces) return {};
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < pieces.size() && !merged; ++i) {
      for (size_t j = i + 1; j < pieces.size(); ++j) {
        if (!worth_merging(pieces[i].area, pieces[j].area)) continue;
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

std::optional<std::vector<Rect>> contour_bounds(const Path& path, size_t max_contours) {
  std::vector<Rect> boxes;
  const auto& verbs = path.verbs();
  const auto& points = path.points();
  size_t p = 0;
  for (PathVerb verb : verbs) {
    size_t n = 0;
    switch (verb) {
      case PathVerb::Move:
        if (boxes.size() == max_contours) return std::nullopt;
        boxes.push_back(Rect::from_ltrb(points[p].x, points[p].y, points[p].x, points[p].y));
        n = 1;
        break;
      case PathVerb::Line: n = 1; break;
      case PathVerb::Quad:
      case PathVerb::Conic: n = 2; break;
      case PathVerb::Cubic: n = 3; break;
      case PathVerb::Close: break;
    }
    if (n > 0 && boxes.empty()) return std::nullopt;
    for (size_t i = 0; i < n; ++i, ++p) {
      const Point q = points[p];
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) return std::nullopt;
      Rect& b = boxes.back();
      b = Rect::from_ltrb(std::min(b.left, q.x), std::min(b.top, q.y), std::max(b.right, q.x), std::max(b.bottom, q.y));
    }
  }
  return boxes;
}

namespace {
thread_local bool banding = true;
}  // namespace

void set_row_bands(bool enabled) { banding = enabled; }

std::vector<IRect> row_bands(std::span<const IRect> boxes, const IRect& within, int64_t band_cost,
                             size_t max_bands) {
  std::vector<IRect> met;
  std::vector<int32_t> edges;
  for (const IRect& box : boxes) {
    IRect b = box;
    if (b.is_empty() || !b.intersect(within)) continue;
    met.push_back(b);
    edges.push_back(b.top);
    edges.push_back(b.bottom);
  }
  if (met.empty()) return {};
  if (!banding) return {within};
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // The rows between two neighbouring edges: every box crosses all of them
  // or none (none: left past right).
  std::vector<IRect> rows;
  rows.reserve(edges.size());
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    IRect row{INT32_MAX, edges[i], INT32_MIN, edges[i + 1]};
    for (const IRect& b : met) {
      if (b.top >= row.bottom || b.bottom <= row.top) continue;
      row.left = std::min(row.left, b.left);
      row.right = std::max(row.right, b.right);
    }
    rows.push_back(row);
  }
  // The runs of rows drawn as one band each, for the fewest pixels plus
  // `band_cost` a band: best[j] is the least cost of the first j runs
  // and from[j] where the last band over them starts.
  const size_t n = rows.size();
  std::vector<int64_t> best(n + 1, INT64_MAX);
  std::vector<size_t> from(n + 1, 0);
  std::vector<bool> drawn(n + 1, false);
  best[0] = 0;
  for (size_t j = 1; j <= n; ++j) {
    IRect hull{INT32_MAX, 0, INT32_MIN, 0};
    bool any = false;
    for (size_t i = j; i-- > 0;) {
      const IRect& row = rows[i];
      if (row.left < row.right) {
        if (!any) hull.bottom = row.bottom;
        hull.top = row.top;
        hull.left = std::min(hull.left, row.left);
        hull.right = std::max(hull.right, row.right);
        any = true;
      }
      const int64_t cost = best[i] + (any ? hull.width() * hull.height() + band_cost : 0);
      if (cost < best[j]) {
        best[j] = cost;
        from[j] = i;
        drawn[j] = any;
      }
    }
  }
  std::vector<IRect> bands;
  for (size_t j = n; j > 0; j = from[j]) {
    if (!drawn[j]) continue;
    IRect hull{INT32_MAX, 0, INT32_MIN, 0};
    bool any = false;
    for (size_t i = from[j]; i < j; ++i) {
      const IRect& row = rows[i];
      if (!(row.left < row.right)) continue;
      if (!any) hull.top = row.top;
      hull.bottom = row.bottom;
      hull.left = std::min(hull.left, row.left);
      hull.right = std::max(hull.right, row.right);
      any = true;
    }
    bands.push_back(hull);
  }
  if (bands.size() > max_bands) return {within};
  std::reverse(bands.begin(), bands.end());
  return bands;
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
