#include "censoring_module/censoring/triangle.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "censoring_module/censoring/delaunay.hpp"
#include "censoring_module/censoring/painter.hpp"
#include "censoring_module/censoring/runtime_effects.hpp"
#include "gfx/bitmap.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/instanced.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/runtime_effect.hpp"
#include "gfx/surface.hpp"
#include "util/numeric.hpp"
#include "util/thread.hpp"

namespace quenvara::censoring {
namespace {

// The edge mask of a blur above kTriangleDirectBlurSigma, in packed passes
// over the renderer's blur of the area, four pixels to a texel (one in each
// channel, the surfaces a quarter as wide). Rows: the luminance of each
// pixel (columns past the area's sides repeat its edge columns). Sobel:
// gx = S(x+1) - S(x-1), gy = D(x-1) + 2 D(x) + D(x+1), with S and D each
// column's weighted sum and difference over rows y - 1 .. y + 1, rows and
// columns past the area repeating its edge ones. Smaller blurs are worked
// out on the CPU (edge_mask_on_cpu), with the same arithmetic.
constexpr int kMaxTriangleBlurRadius = 6;  // ceil(3 × kTriangleDirectBlurSigma)
constexpr float kTriangleDirectBlurSigma = 2.0f;

constexpr std::string_view kEdgeRows = R"(
uniform shader img;
uniform float last_x;

half lum(float x, float y) {
  half4 c = img.eval(float2(clamp(x, 0.5, last_x), y));
  return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
}
half4 main(float2 p) {
  float x = 4.0 * p.x - 1.5;
  return half4(lum(x, p.y), lum(x + 1.0, p.y), lum(x + 2.0, p.y), lum(x + 3.0, p.y));
}
)";

constexpr std::string_view kEdgeSobel = R"(
uniform shader blurred;
uniform float threshold;
uniform int width;

half edge(half sl, half sr, half dl, half dm, half dr) {
  half gx = sr - sl;
  half gy = dl + 2.0 * dm + dr;
  return sqrt(gx * gx + gy * gy) < threshold ? 1.0 : 0.0;
}
half pick(half4 l, half4 c, half4 r, int k) {
  return k <= 0 ? l.a : k == 1 ? c.r : k == 2 ? c.g : k == 3 ? c.b : k == 4 ? c.a : r.r;
}
half4 main(float2 p) {
  // Texels X - 1, X and X + 1 in rows y - 1, y and y + 1 (rows past the
  // area's top and bottom repeat its edge rows: the child is clamped).
  half4 lm = blurred.eval(float2(p.x - 1.0, p.y - 1.0)), l0 = blurred.eval(float2(p.x - 1.0, p.y)),
        lp = blurred.eval(float2(p.x - 1.0, p.y + 1.0));
  half4 cm = blurred.eval(float2(p.x, p.y - 1.0)), c0 = blurred.eval(p), cp = blurred.eval(float2(p.x, p.y + 1.0));
  half4 rm = blurred.eval(float2(p.x + 1.0, p.y - 1.0)), r0 = blurred.eval(float2(p.x + 1.0, p.y)),
        rp = blurred.eval(float2(p.x + 1.0, p.y + 1.0));
  half4 sl = lm + 2.0 * l0 + lp, sc = cm + 2.0 * c0 + cp, sr = rm + 2.0 * r0 + rp;
  half4 dl = lp - lm, dc = cp - cm, dr = rp - rm;
  // Columns 4X - 1 .. 4X + 4 (k = 0 .. 5); past the area's sides its edge columns.
  int X = int(floor(p.x));
  int lo = X == 0 ? 1 : 0;
  int hi = min(5, width - 4 * X);
  half s0 = pick(sl, sc, sr, clamp(0, lo, hi)), d0 = pick(dl, dc, dr, clamp(0, lo, hi));
  half s1 = pick(sl, sc, sr, clamp(1, lo, hi)), d1 = pick(dl, dc, dr, clamp(1, lo, hi));
  half s2 = pick(sl, sc, sr, clamp(2, lo, hi)), d2 = pick(dl, dc, dr, clamp(2, lo, hi));
  half s3 = pick(sl, sc, sr, clamp(3, lo, hi)), d3 = pick(dl, dc, dr, clamp(3, lo, hi));
  half s4 = pick(sl, sc, sr, clamp(4, lo, hi)), d4 = pick(dl, dc, dr, clamp(4, lo, hi));
  half s5 = pick(sl, sc, sr, clamp(5, lo, hi)), d5 = pick(dl, dc, dr, clamp(5, lo, hi));
  return half4(edge(s0, s2, d0, d1, d2), edge(s1, s3, d1, d2, d3), edge(s2, s4, d2, d3, d4),
               edge(s3, s5, d3, d4, d5));
}
)";

constexpr std::string_view kEdgeRowsRequired[] = {"last_x"};
constexpr std::string_view kEdgeSobelRequired[] = {"threshold", "width"};
const RuntimeEffectSlot edge_rows_slot(gfx::RuntimeEffect::Kind::Shader, kEdgeRows, kEdgeRowsRequired);
const RuntimeEffectSlot edge_sobel_slot(gfx::RuntimeEffect::Kind::Shader, kEdgeSobel, kEdgeSobelRequired);

// Bands of the edge mask that shrink towards the area's bottom
// (set_triangle_mask_bands_tapered).
std::atomic<bool> tapered_mask_bands{true};

// The ends of bands of `band_rows` rows over [0, rows), the last one
// shorter where they do not divide evenly (the layout without tapering).
std::vector<std::int32_t> even_bands(std::int32_t rows, std::int32_t band_rows) {
  std::vector<std::int32_t> ends;
  if (rows <= 0) return ends;
  band_rows = std::max(band_rows, 1);
  for (std::int64_t end = band_rows; ends.empty() || ends.back() < rows; end += band_rows) {
    ends.push_back(std::int32_t(std::min<std::int64_t>(end, rows)));
  }
  return ends;
}

gfx::Paint::Join stroke_join(LineJoin join) {
  switch (join) {
    case LineJoin::Round: return gfx::Paint::Join::Round;
    case LineJoin::Bevel: return gfx::Paint::Join::Bevel;
    case LineJoin::Miter: break;
  }
  return gfx::Paint::Join::Miter;
}

// The vertices of one area, in insertion order (so the order is
// deterministic), none closer than kMinTriangleVertexSpacing to another: a
// point that would crowd one already placed is dropped. Cells at least the
// spacing's size, in a flat grid over the area w × h, find the neighbours
// to compare with (points past the area fall in its border cells: cells of
// two points that close still lie side by side).
class SpacedPointSet {
 public:
  SpacedPointSet(std::int32_t w, std::int32_t h) {
    // A grid of at most kMaxCells cells: larger areas take larger cells.
    constexpr std::int64_t kMaxCells = std::int64_t{1} << 18;
    const auto cells_along = [&](std::int32_t side) {
      return std::max<std::int64_t>((std::int64_t(side) + cell_ - 1) / cell_, 1);
    };
    while (cells_along(w) * cells_along(h) > kMaxCells) cell_ *= 2;
    cols_ = cells_along(w), rows_ = cells_along(h);
    heads_.assign(std::size_t(cols_ * rows_), kNone);
  }

  // `keep`: placed whatever lies near (the area's corners).
  void insert(GridPoint p, bool keep = false) {
    const std::int64_t cx = column(p.x), cy = row(p.y);
    for (std::int64_t y = std::max<std::int64_t>(cy - 1, 0); y <= std::min(cy + 1, rows_ - 1); ++y) {
      for (std::int64_t x = std::max<std::int64_t>(cx - 1, 0); x <= std::min(cx + 1, cols_ - 1); ++x) {
        for (std::uint32_t i = heads_[std::size_t(y * cols_ + x)]; i != kNone; i = next_[i]) {
          const std::int64_t dx = std::int64_t(points_[i].x) - p.x;
          const std::int64_t dy = std::int64_t(points_[i].y) - p.y;
          const std::int64_t d2 = dx * dx + dy * dy;
          if (d2 == 0 || (!keep && d2 < std::int64_t(kMinTriangleVertexSpacing) * kMinTriangleVertexSpacing)) return;
        }
      }
    }
    std::uint32_t& head = heads_[std::size_t(cy * cols_ + cx)];
    next_.push_back(head);
    head = std::uint32_t(points_.size());
    points_.push_back(p);
  }
  std::size_t size() const { return points_.size(); }
  std::vector<GridPoint> take() { return std::move(points_); }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t(0);
  std::int64_t column(std::int32_t x) const { return std::clamp<std::int64_t>(x / cell_, 0, cols_ - 1); }
  std::int64_t row(std::int32_t y) const { return std::clamp<std::int64_t>(y / cell_, 0, rows_ - 1); }
  std::int64_t cell_ = kMinTriangleVertexSpacing;
  std::int64_t cols_ = 1, rows_ = 1;
  std::vector<std::uint32_t> heads_;  // cell -> its last point
  std::vector<std::uint32_t> next_;   // point -> the cell's point before it
  std::vector<GridPoint> points_;
};

gfx::Path triangle_path(std::span<const GridPoint> points, const std::uint32_t* t) {
  gfx::Path path;
  path.move_to(float(points[t[0]].x), float(points[t[0]].y));
  path.line_to(float(points[t[1]].x), float(points[t[1]].y));
  path.line_to(float(points[t[2]].x), float(points[t[2]].y));
  path.close();
  return path;
}

// The outlines of all triangles as one area to fill: a band along each edge
// (once, though two triangles share every inner edge) and each corner's
// join, the area stroking every triangle's closed path would cover. Filling
// it costs less than stroking the triangles (each inner edge once, no
// stroker; the scan conversion of a frame full of edges remains), and it is
// still one coverage mask, so a see-through colour blends once where
// outlines meet. A hairline (width 0, or a width
// the paint refuses) is stroked as before: `filled` is false then.
struct Outlines {
  gfx::Path path;
  bool filled = false;
};

// A convex polygon, wound clockwise on screen (as Path::add_circle's
// default), so that under the nonzero rule overlapping pieces add up.
void add_convex(gfx::Path& path, std::initializer_list<gfx::Point> corners) {
  const gfx::Point* p = corners.begin();
  const std::size_t n = corners.size();
  double twice_area = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const gfx::Point& a = p[i];
    const gfx::Point& b = p[(i + 1) % n];
    twice_area += double(a.x) * b.y - double(b.x) * a.y;
  }
  if (!(twice_area != 0)) return;  // no area: nothing to cover
  if (twice_area > 0) {
    path.move_to(p[0].x, p[0].y);
    for (std::size_t i = 1; i < n; ++i) path.line_to(p[i].x, p[i].y);
  } else {
    path.move_to(p[n - 1].x, p[n - 1].y);
    for (std::size_t i = n - 1; i-- > 0;) path.line_to(p[i].x, p[i].y);
  }
  path.close();
}

Outlines triangle_outlines(std::span<const GridPoint> points, std::span<const std::uint32_t> triangles,
                           float stroke_width, LineJoin join) {
  // The mitre limit of the stroked form (the paint's default).
  const double miter_limit = gfx::Paint().stroke_miter();
  Outlines out;
  const std::size_t count = triangles.size() / 3;
  if (!(stroke_width > 0) || !std::isfinite(stroke_width)) {
    for (std::size_t t = 0; t < count; ++t) out.path.add_path(triangle_path(points, &triangles[t * 3]));
    return out;
  }
  out.filled = true;
  const double half = double(stroke_width) / 2;
  const auto at = [&](std::uint32_t i) { return std::pair<double, double>{double(points[i].x), double(points[i].y)}; };
  const auto pt = [](double x, double y) { return gfx::Point{float(x), float(y)}; };

  // Each edge once, as (low index, high index).
  std::vector<std::uint64_t> edges;
  edges.reserve(count * 3);
  for (std::size_t t = 0; t < count; ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = triangles[t * 3 + k], b = triangles[t * 3 + (k + 1) % 3];
      edges.push_back((std::uint64_t(std::min(a, b)) << 32) | std::max(a, b));
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (const std::uint64_t e : edges) {
    const auto [ax, ay] = at(std::uint32_t(e >> 32));
    const auto [bx, by] = at(std::uint32_t(e));
    const double len = std::hypot(bx - ax, by - ay);
    if (!(len > 0)) continue;
    const double nx = -(by - ay) / len * half, ny = (bx - ax) / len * half;
    add_convex(out.path, {pt(ax + nx, ay + ny), pt(bx + nx, by + ny), pt(bx - nx, by - ny), pt(ax - nx, ay - ny)});
  }

  if (join == LineJoin::Round) {
    // A round join is the disc about its corner, whichever edges meet there.
    std::vector<bool> done(points.size(), false);
    for (const std::uint32_t v : triangles) {
      if (v >= points.size() || done[v]) continue;
      done[v] = true;
      out.path.add_circle(float(points[v].x), float(points[v].y), float(half));
    }
    return out;
  }
  // Miter and bevel joins: each triangle's corner, on the side away from it.
  for (std::size_t t = 0; t < count; ++t) {
    const std::uint32_t* tri = &triangles[t * 3];
    for (int k = 0; k < 3; ++k) {
      const auto [vx, vy] = at(tri[k]);
      const auto [ux, uy] = at(tri[(k + 2) % 3]);
      const auto [wx, wy] = at(tri[(k + 1) % 3]);
      const double lu = std::hypot(ux - vx, uy - vy), lw = std::hypot(wx - vx, wy - vy);
      if (!(lu > 0) || !(lw > 0)) continue;
      const double dux = (ux - vx) / lu, duy = (uy - vy) / lu;  // along each edge, away from the corner
      const double dwx = (wx - vx) / lw, dwy = (wy - vy) / lw;
      // Each edge's normal on the side away from the other edge.
      double ax = -duy, ay = dux;
      if (ax * dwx + ay * dwy > 0) ax = -ax, ay = -ay;
      double bx = -dwy, by = dwx;
      if (bx * dux + by * duy > 0) bx = -bx, by = -by;
      const gfx::Point v = pt(vx, vy), a = pt(vx + ax * half, vy + ay * half), b = pt(vx + bx * half, vy + by * half);
      // The mitre's length over the width is 1 / sin(corner / 2).
      const double sin_half = std::sqrt(std::max(0.0, (1 - (dux * dwx + duy * dwy)) / 2));
      const double mx = ax + bx, my = ay + by, ml = std::hypot(mx, my);
      if (join == LineJoin::Miter && sin_half * miter_limit >= 1 && ml > 0) {
        const double reach = half / sin_half / ml;
        add_convex(out.path, {v, a, pt(vx + mx * reach, vy + my * reach), b});
      } else {
        add_convex(out.path, {v, a, b});
      }
    }
  }
  return out;
}

// `filled`: the outlines come as an area (see triangle_outlines), not as
// paths to stroke.
gfx::Paint outline_paint(gfx::BlendMode mode, float stroke_width, LineJoin join, bool filled = false) {
  gfx::Paint paint;
  paint.set_blend_mode(mode);
  paint.set_style(filled ? gfx::Paint::Style::Fill : gfx::Paint::Style::Stroke);
  paint.set_anti_alias(true);
  paint.set_stroke_width(stroke_width);
  paint.set_stroke_join(stroke_join(join));
  return paint;
}

void draw_source_area(gfx::Canvas& canvas, const gfx::ImagePtr& source, const gfx::Rect& area, std::int32_t w,
                      std::int32_t h, gfx::BlendMode mode) {
  gfx::Paint paint;
  paint.set_blend_mode(mode);
  canvas.draw_image_rect(source, area, gfx::Rect{0, 0, float(w), float(h)},
                         gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);
}

Result<void> read_source_pixels(const gfx::ImagePtr& source, const gfx::Rect& area, std::int32_t w, std::int32_t h,
                                std::vector<std::uint8_t>& pixels) {
  const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
  if (pixels.size() < bytes ||
      !source->read_pixels(gfx::ImageInfo::make(w, h, source->color_type(), gfx::AlphaType::Premul), pixels.data(),
                           std::size_t(w) * 4, saturating_cast<int>(area.left), saturating_cast<int>(area.top))) {
    return Error("Failed to read pixels from image");
  }
  return ok();
}


// The outline width of one paint: stroke_width at the frame's scale, the
// width capped at kMaxTriangleStrokeWidth first (each outline's coverage mask
// grows with it). NaN stays NaN, which the outline paint ignores.
float triangle_stroke_width(float stroke_width, float frame_scale) {
  if (stroke_width > kMaxTriangleStrokeWidth) stroke_width = kMaxTriangleStrokeWidth;
  return stroke_width * frame_scale;
}

}  // namespace


namespace {

// Edge pixels (zero bytes) among the n pixels from p, bpp bytes apart. Packed
// masks (bpp 1) are counted eight bytes at a time: a frame's mask is
// counted once and skimmed once per paint.
std::size_t count_edges(const std::uint8_t* p, std::size_t n, std::size_t bpp) {
  std::size_t count = 0, i = 0;
  if (bpp == 1) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      // The top bit of each byte set where the byte is not zero.
      const std::uint64_t nonzero = (((v & kLow7) + kLow7) | v) & ~kLow7;
      count += 8 - std::size_t(((nonzero >> 7) * 0x0101010101010101ull) >> 56);
    }
  }
  for (; i < n; ++i) count += p[i * bpp] == 0 ? 1 : 0;
  return count;
}

}  // namespace

void set_triangle_mask_bands_tapered(bool enabled) { tapered_mask_bands = enabled; }

EdgeMask::EdgeMask(std::span<const std::uint8_t> mask, std::int32_t w, std::size_t bytes_per_pixel,
                   std::size_t row_bytes, std::vector<std::size_t> row_edges, std::vector<std::uint8_t> run_edges)
    : mask_(mask), w_(w), bpp_(bytes_per_pixel), row_(row_bytes) {
  if (w_ <= 0 || bpp_ == 0) return;
  if (row_ < std::size_t(w_) * bpp_) row_ = std::size_t(w_) * bpp_;
  std::size_t rows = 0;
  for (std::size_t at = 0; at + std::size_t(w_) * bpp_ <= mask_.size(); at += row_) ++rows;
  if (row_edges.size() == rows) {
    row_edges_ = std::move(row_edges);
    for (std::size_t& n : row_edges_) count_ += n = std::min(n, std::size_t(w_));
    if (run_edges.size() == rows * runs_per_row()) run_edges_ = std::move(run_edges);
    return;
  }
  for (std::size_t at = 0; at + std::size_t(w_) * bpp_ <= mask_.size(); at += row_) {
    row_edges_.push_back(count_edges(&mask_[at], std::size_t(w_), bpp_));
    count_ += row_edges_.back();
  }
}

std::size_t EdgeMask::runs_per_row() const {
  return w_ <= 0 ? 0 : (std::size_t(w_) - 1) / kEdgeMaskRun + 1;
}

void EdgeMask::every(std::size_t step, const std::function<void(GridPoint)>& add) const {
  if (w_ <= 0 || step == 0 || bpp_ == 0) return;
  // Rows, then runs of kEdgeMaskRun pixels, that hold no rank to add are
  // only counted (each run's count as the mask pass left it, when given).
  const std::size_t runs = runs_per_row();
  const bool run_counts = !run_edges_.empty();
  std::size_t rank = 0;
  std::size_t next = 0;  // the next rank to add: the least multiple of step not below rank
  for (std::size_t y = 0; y < row_edges_.size(); ++y) {
    const std::size_t at = y * row_;
    if (next >= rank + row_edges_[y]) {
      rank += row_edges_[y];
      continue;
    }
    if (row_edges_[y] == std::size_t(w_)) {
      // Every pixel of the row an edge: the ranks are the columns.
      for (; next < rank + std::size_t(w_); next += step) add(GridPoint{std::int32_t(next - rank), std::int32_t(y)});
      rank += std::size_t(w_);
      continue;
    }
    for (std::int32_t x0 = 0; x0 < w_; x0 += kEdgeMaskRun) {
      const std::int32_t n = std::min(kEdgeMaskRun, w_ - x0);
      const std::size_t in_run = run_counts
                                     ? run_edges_[y * runs + std::size_t(x0 / kEdgeMaskRun)]
                                     : count_edges(&mask_[at + std::size_t(x0) * bpp_], std::size_t(n), bpp_);
      if (next >= rank + in_run) {
        rank += in_run;
        continue;
      }
      for (std::int32_t x = x0; x < x0 + n; ++x) {
        if (mask_[at + std::size_t(x) * bpp_] != 0) continue;
        if (rank == next) {
          add(GridPoint{x, std::int32_t(y)});
          next += step;
        }
        ++rank;
      }
    }
  }
}

std::vector<GridPoint> edge_points_from_mask(std::span<const std::uint8_t> mask, std::int32_t w,
                                             std::size_t bytes_per_pixel, std::size_t row_bytes) {
  const EdgeMask edges(mask, w, bytes_per_pixel, row_bytes);
  std::vector<GridPoint> out;
  out.reserve(edges.size());
  edges.every(1, [&](GridPoint p) { out.push_back(p); });
  return out;
}

namespace {

// Edge points as a count and a way to visit every step-th of them.
using EdgeVisitor = std::function<void(std::size_t step, const std::function<void(GridPoint)>& add)>;

std::vector<GridPoint> seed_points(std::int32_t n, float accuracy, std::int32_t w, std::int32_t h,
                                   std::size_t edge_count, const EdgeVisitor& visit_edges) {
  n = std::min(n, kMaxTriangleVertices);
  std::int32_t s = saturating_cast<std::int32_t>((1 - accuracy) * static_cast<float>(n));
  // A negative accuracy would ask for more grid cells than the budget.
  s = std::clamp(s, 5, std::max(n, 5));
  const std::int32_t cols = round_to<std::int32_t>(std::sqrt(static_cast<float>(s)));
  const std::int32_t rows = (s + cols - 1) / cols;
  const std::int32_t cell_w = std::max(w / cols, 1);
  const std::int32_t cell_h = std::max(h / rows, 1);

  SpacedPointSet set(w, h);
  // The corners first: they always stay, so the triangles reach every side.
  set.insert(GridPoint{0, 0}, true);
  set.insert(GridPoint{w - 1, 0}, true);
  set.insert(GridPoint{w - 1, h - 1}, true);
  set.insert(GridPoint{0, h - 1}, true);
  std::int32_t row = 0;
  for (std::int32_t y = 0; y < h; y += cell_h, ++row) {
    for (std::int32_t x = (row % 2 == 1) ? cell_w / 2 : 0; x < w; x += cell_w) {
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      const std::int32_t px = round_to<std::int32_t>(fx + std::cos(fy) * static_cast<float>(cell_h));
      const std::int32_t py = round_to<std::int32_t>(fy + std::sin(fx) * static_cast<float>(cell_w));
      set.insert(GridPoint{std::clamp(px, 0, std::max(w - 1, 0)), std::clamp(py, 0, std::max(h - 1, 0))});
    }
  }

  const std::int64_t remaining = std::int64_t(n) - std::int64_t(set.size());
  if (n > 0 && remaining > 0) {
    const std::size_t step = edge_count / std::size_t(remaining);
    if (step > 0) {
      visit_edges(step, [&](GridPoint p) {
        if (set.size() < std::size_t(n)) set.insert(p);
      });
    }
  }
  return set.take();
}

}  // namespace

std::vector<GridPoint> triangle_seed_points(std::int32_t n, float accuracy, std::int32_t w, std::int32_t h,
                                            std::span<const GridPoint> edge_points) {
  return seed_points(n, accuracy, w, h, edge_points.size(),
                     [&](std::size_t step, const std::function<void(GridPoint)>& add) {
                       for (std::size_t i = 0; i < edge_points.size(); i += step) add(edge_points[i]);
                     });
}

std::vector<GridPoint> triangle_seed_points(std::int32_t n, float accuracy, std::int32_t w, std::int32_t h,
                                            const EdgeMask& edges) {
  return seed_points(n, accuracy, w, h, edges.size(),
                     [&](std::size_t step, const std::function<void(GridPoint)>& add) { edges.every(step, add); });
}

gfx::Color triangle_centroid_color(std::span<const std::uint8_t> pixels, std::int32_t w, GridPoint a, GridPoint b,
                                   GridPoint c) {
  const std::int64_t cx = (std::int64_t(a.x) + b.x + c.x) / 3;
  const std::int64_t cy = (std::int64_t(a.y) + b.y + c.y) / 3;
  // The mean of the (up to) four pixels around that pixel corner, not one
  // pixel: the pixel a triangle took its colour from would show as it is,
  // and in a small detection one such pixel is a large share of it.
  if (w <= 0) return 0xFF000000u;
  const std::int64_t h = std::int64_t(pixels.size() / 4 / std::size_t(w));
  std::uint32_t sum[4] = {0, 0, 0, 0};
  std::uint32_t n = 0;
  for (std::int64_t y = cy - 1; y <= cy; ++y) {
    for (std::int64_t x = cx - 1; x <= cx; ++x) {
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      const std::size_t offset = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
      for (int k = 0; k < 4; ++k) sum[k] += pixels[offset + k];
      ++n;
    }
  }
  if (n == 0) return 0xFF000000u;  // outside: opaque black
  const auto mean = [&](int k) { return std::uint8_t((sum[k] + n / 2) / n); };
  return gfx::color_set_argb(mean(3), mean(0), mean(1), mean(2));
}

namespace {

// The triangles as instances, each in its centroid's colour.
// `origin`: where the mesh's coordinates start (whole numbers, so the
// shifted corners are the same exact values less the same amounts).
// `coloured`: false leaves the colours to be worked out later (centroid_colour).
std::vector<gfx::TriangleInstance> centroid_mesh(std::span<const GridPoint> points,
                                                 std::span<const std::uint32_t> triangles,
                                                 std::span<const std::uint8_t> pixels, std::int32_t w,
                                                 GridPoint origin = {0, 0}, bool coloured = true) {
  std::vector<gfx::TriangleInstance> mesh;
  mesh.reserve(triangles.size() / 3);
  const auto at = [&](std::uint32_t i) {
    return gfx::Point{float(points[i].x - origin.x), float(points[i].y - origin.y)};
  };
  for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const std::uint32_t* tri = &triangles[t];
    mesh.push_back({at(tri[0]), at(tri[1]), at(tri[2]),
                    coloured ? triangle_centroid_color(pixels, w, points[tri[0]], points[tri[1]], points[tri[2]])
                             : gfx::Color{0}});
  }
  return mesh;
}

// The colour of centroid_mesh's triangle i.
gfx::Color centroid_colour(std::span<const GridPoint> points, std::span<const std::uint32_t> triangles,
                           std::span<const std::uint8_t> pixels, std::int32_t w, std::size_t i) {
  const std::uint32_t* tri = &triangles[i * 3];
  return triangle_centroid_color(pixels, w, points[tri[0]], points[tri[1]], points[tri[2]]);
}

}  // namespace

namespace {

// The fills, each triangle in its centroid's colour, painted on the CPU in
// one pass over the area (as draw_triangles would blend them: anti-aliased
// over, or under outlines (`under_outlines`) each pixel whose centre is
// inside) as one w × h image. The area first takes the opaque colour at its
// centre, so the last pixel row and column (the vertices stop at w - 1 and
// h - 1), the seams between anti-aliased triangles and an area without
// triangles never let what lies below show; the image is opaque. `part`
// (inside the area; empty: all of it) paints only those pixels of it, the
// same ones.
Result<gfx::ImagePtr> centroid_fills_image(std::span<const GridPoint> points, std::span<const std::uint32_t> triangles,
                                           std::int32_t w, std::int32_t h, std::span<const std::uint8_t> pixels,
                                           bool under_outlines, gfx::IRect part = {}) {
  if (part.is_empty()) part = gfx::IRect::from_wh(w, h);
  const std::int32_t pw = std::int32_t(part.width()), ph = std::int32_t(part.height());
  const GridPoint centre{w / 2, h / 2};
  const gfx::Color background = triangle_centroid_color(pixels, w, centre, centre, centre) | 0xFF000000u;
  const std::vector<gfx::TriangleInstance> mesh =
      centroid_mesh(points, triangles, pixels, w, GridPoint{part.left, part.top});
  const std::size_t bytes = std::size_t(pw) * std::size_t(ph) * 4;
  gfx::PixelBuffer painted = gfx::PixelBuffer::allocate(bytes);
  if (painted.data() == nullptr) return Error("Failed to allocate triangle pixels");
  gfx::raster_triangles(mesh, under_outlines ? gfx::MeshCoverage::Centres : gfx::MeshCoverage::AntiAliased,
                        background, painted.data(), pw, ph, std::size_t(pw) * 4);
  return gfx::Image::make_raster(gfx::ImageInfo::make_rgba_premul(pw, ph), std::move(painted));
}

// The same fills over the whole area drawn (Src) at (0, 0): painted in
// strips of rows, each drawn while the later ones are still being painted
// (on a software GL the upload and copy of a strip are CPU work on this
// thread, which the painting threads then overlap). The same pixels as
// centroid_fills_image's image drawn whole.
Result<void> draw_centroid_fills(gfx::Canvas& canvas, std::span<const GridPoint> points,
                                 std::span<const std::uint32_t> triangles, std::int32_t w, std::int32_t h,
                                 std::span<const std::uint8_t> pixels, bool under_outlines) {
  if (w <= 0 || h <= 0) return ok();
  const GridPoint centre{w / 2, h / 2};
  const gfx::Color background = triangle_centroid_color(pixels, w, centre, centre, centre) | 0xFF000000u;
  // The colours are worked out by the bands that paint them.
  const std::vector<gfx::TriangleInstance> mesh = centroid_mesh(points, triangles, pixels, w, {0, 0}, false);
  // About sixteen strips or more, as many for each helper thread: the first
  // is drawn soon, each draw stays large, and no helper idles through a last
  // round that only some of them paint in (16 strips on 7 helpers took three
  // rounds for 2.3 strips' work each).
  const std::int32_t helpers = std::max<std::int32_t>(gfx::row_band_helpers(), 1);
  const std::int32_t strip_count = (16 + helpers - 1) / helpers * helpers;
  const std::int32_t strip = std::max<std::int32_t>(16, (h + strip_count - 1) / strip_count);
  // One buffer for all strips, kept on this thread from one paint to the
  // next: an area painted every frame finds its pages in place (faulting in
  // 8 MB afresh cost more than the copy out of them).
  const std::size_t row_bytes = std::size_t(w) * 4;
  const std::size_t bytes = row_bytes * std::size_t(h);
  thread_local gfx::PixelBuffer kept;
  if (kept.size() < bytes) {
    kept = gfx::PixelBuffer();
    kept = gfx::PixelBuffer::allocate(bytes);
    if (kept.data() == nullptr) return Error("Failed to allocate triangle pixels");
  }
  std::uint8_t* const painted = kept.data();
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(h));
  for (std::int32_t y = 0; y < h; ++y) rows[std::size_t(y)] = painted + std::size_t(y) * row_bytes;
  Result<void> drawn = ok();
  gfx::raster_triangles_in_order(
      mesh, [&](std::size_t i) { return centroid_colour(points, triangles, pixels, w, i); },
      under_outlines ? gfx::MeshCoverage::Centres : gfx::MeshCoverage::AntiAliased, background, rows, w, strip,
      [&](std::int32_t y0, std::int32_t y1) {
        if (!drawn.ok()) return;
        const std::int32_t sh = y1 - y0;
        const std::uint8_t* const first = painted + std::size_t(y0) * row_bytes;
        // Written straight into the target where the draw is a copy: no
        // texture made for the strip and no pass drawing it (on a software
        // GL, a copy of the strip less and a pass over it).
        if (canvas.put_pixels(first, w, sh, row_bytes, 0, float(y0))) return;
        auto image = gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(w, sh), first, row_bytes);
        if (!image.ok()) {
          drawn = std::move(image).error().context("Failed to allocate triangle pixels");
          return;
        }
        gfx::Paint replace;
        replace.set_blend_mode(gfx::BlendMode::Src);
        canvas.draw_image_rect(*image, gfx::Rect{0, 0, float(w), float(sh)},
                               gfx::Rect{0, float(y0), float(w), float(y1)},
                               gfx::SamplingOptions(gfx::FilterMode::Nearest), &replace);
      });
  return drawn;
}

}  // namespace

Result<void> draw_triangles(gfx::Canvas& canvas, const TrianglePresetConfig& preset,
                            std::span<const GridPoint> points, std::span<const std::uint32_t> triangles,
                            const gfx::Rect& area, std::int32_t w, std::int32_t h, float stroke_width,
                            const gfx::ImagePtr& source, std::vector<std::uint8_t>& pixels,
                            std::span<const std::uint8_t> read) {
  const gfx::Rect local{0, 0, float(w), float(h)};
  const bool fill_custom = preset.fill_color_mode == ColorMode::Custom;
  const bool stroke_custom = preset.stroke_color_mode == ColorMode::Custom;

  if (fill_custom && stroke_custom) {
    gfx::Paint fill;
    fill.set_blend_mode(gfx::BlendMode::Src);
    fill.set_color(preset.fill_color.inner);
    canvas.draw_rect(local, fill);
    const Outlines outlines = triangle_outlines(points, triangles, stroke_width, preset.line_join);
    gfx::Paint outline = outline_paint(gfx::BlendMode::Src, stroke_width, preset.line_join, outlines.filled);
    outline.set_color(preset.stroke_color.inner);
    canvas.draw_path(outlines.path, outline);
    if (preset.fill_color.alpha() < 255 || preset.stroke_color.alpha() < 255) {
      draw_source_area(canvas, source, area, w, h, gfx::BlendMode::DstOver);
    }
    return ok();
  }

  if (fill_custom) {  // outlines in centroid colours
    if (preset.fill_color.alpha() < 255) draw_source_area(canvas, source, area, w, h, gfx::BlendMode::Src);
    gfx::Paint fill;
    fill.set_color(preset.fill_color.inner);
    canvas.draw_rect(local, fill);
    std::span<const std::uint8_t> colours = read;
    if (colours.size() != std::size_t(w) * std::size_t(h) * 4) {
      QV_TRY(read_source_pixels(source, area, w, h, pixels));
      colours = pixels;
    }
    // Each triangle's outline in its centroid's colour, in order, in one
    // draw (hairlines are stroked one by one).
    canvas.draw_triangle_outlines(centroid_mesh(points, triangles, colours, w),
                                  outline_paint(gfx::BlendMode::Src, stroke_width, preset.line_join));
    return ok();
  }

  const bool pixels_read = read.size() == std::size_t(w) * std::size_t(h) * 4;
  if (!pixels_read) QV_TRY(read_source_pixels(source, area, w, h, pixels));
  QV_TRY(draw_centroid_fills(canvas, points, triangles, w, h,
                              pixels_read ? read : std::span<const std::uint8_t>(pixels), stroke_custom));
  if (!stroke_custom) return ok();

  const Outlines outlines = triangle_outlines(points, triangles, stroke_width, preset.line_join);
  if (preset.stroke_color.alpha() < 255) {
    // The outlines show the source through the see-through stroke colour.
    const gfx::Matrix shift = gfx::Matrix::translate(-area.left, -area.top);
    gfx::ShaderPtr shader = source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                gfx::SamplingOptions(gfx::FilterMode::Nearest), &shift);
    if (!shader) return Error("Failed to create shader from image");
    gfx::Paint through = outline_paint(gfx::BlendMode::Src, stroke_width, preset.line_join, outlines.filled);
    through.set_shader(std::move(shader));
    canvas.draw_path(outlines.path, through);
  }
  gfx::Paint outline = outline_paint(gfx::BlendMode::SrcOver, stroke_width, preset.line_join, outlines.filled);
  outline.set_color(preset.stroke_color.inner);
  canvas.draw_path(outlines.path, outline);
  return ok();
}

namespace {

// The edge mask of small sigmas on the CPU, from the area's pixels read once:
// the passes' own arithmetic (luminance, the row blur rounded to 8 bits, the
// column blur rounded to 8 bits, the Sobel of that against the threshold),
// in rows the compiler vectorises. On a software renderer the three passes
// with their surfaces cost several times this. `pixels` holds the area
// (RGBA, w × 4 bytes a row); `mask` gets one byte a pixel, rows `mask_row`
// bytes apart.
//
// out[i] = f(i) for i in [0, n): in blocks of a fixed count, which the
// compiler's cheapest vectoriser takes, then one by one. Each block's
// values are worked out in a local array before any is stored: a store
// through one type may alias a load through another (bytes alias
// everything), which keeps the compiler from vectorising a loop that stores
// as it goes.
template <class T, class F>
[[gnu::always_inline]] inline void map_index(std::size_t n, T* out, F f) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    T v[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) v[k] = f(i + k);
    std::memcpy(out + i, v, sizeof v);
  }
  for (; i < n; ++i) out[i] = f(i);
}

// The buffer an area's pixels are read into, kept on this thread from one
// paint to the next (the caller hands it back with keep_area_buffer): an
// area read every frame finds its pages in place, where a fresh 8 MB buffer
// has each of its pages faulted in again by the read. A new one (null when
// it cannot be had) when the kept one is not of `bytes`.
thread_local gfx::PixelBuffer kept_area_pixels;

gfx::PixelBuffer area_buffer(std::size_t bytes) {
  // (Taken with its size: a buffer moved from keeps its size, not its memory.)
  if (kept_area_pixels.data() != nullptr && kept_area_pixels.size() == bytes && bytes > 0) {
    return std::exchange(kept_area_pixels, gfx::PixelBuffer());
  }
  kept_area_pixels = gfx::PixelBuffer();
  return gfx::PixelBuffer::allocate(bytes);
}

void keep_area_buffer(gfx::PixelBuffer& pixels) {
  if (pixels.data() != nullptr) kept_area_pixels = std::move(pixels);
}

// The edge mask's buffer, kept on this thread from one paint to the next in
// the same way (the caller hands it back with keep_mask_buffer): a fresh
// full-HD mask is 2 MB set to zero, page by page, on the painting thread
// before the first strip is read. A kept one holds the last mask's bytes:
// whoever takes it writes every byte or sets them all to zero.
thread_local std::vector<std::uint8_t> kept_mask;

std::vector<std::uint8_t> mask_buffer(std::size_t bytes) {
  if (kept_mask.size() == bytes && bytes > 0) return std::move(kept_mask);
  kept_mask = std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(bytes, 0);
}

void keep_mask_buffer(std::vector<std::uint8_t>& mask) {
  if (!mask.empty()) kept_mask = std::move(mask);
}

// The pixels (RGBA, premultiplied) of `area` of `source`, w × 4 bytes a
// row, pixels past the image's sides repeating its edge ones. False when
// none can be read.
// (Into a buffer left as it comes: the read writes every byte, and setting
// 8 MB to zero first cost the painting thread a millisecond a frame.) False
// too when the buffer cannot be had.
bool read_area_clamped(const gfx::ImagePtr& source, const gfx::IRect& area, gfx::PixelBuffer& pixels) {
  const std::int32_t w = area.width(), h = area.height();
  pixels = area_buffer(std::size_t(w) * std::size_t(h) * 4);
  if (pixels.data() == nullptr) return false;
  gfx::IRect inside = area;
  if (!inside.intersect(gfx::IRect::from_wh(source->width(), source->height()))) return false;
  if (inside == area) {
    return source->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), pixels.data(), std::size_t(w) * 4, area.left,
                               area.top);
  }
  const std::int32_t iw = inside.width(), ih = inside.height();
  std::vector<std::uint8_t> part(std::size_t(iw) * std::size_t(ih) * 4);
  if (!source->read_pixels(gfx::ImageInfo::make_rgba_premul(iw, ih), part.data(), std::size_t(iw) * 4, inside.left,
                           inside.top)) {
    return false;
  }
  for (std::int32_t y = 0; y < h; ++y) {
    const std::int32_t sy = std::clamp(area.top + y, inside.top, inside.bottom - 1) - inside.top;
    for (std::int32_t x = 0; x < w; ++x) {
      const std::int32_t sx = std::clamp(area.left + x, inside.left, inside.right - 1) - inside.left;
      std::memcpy(pixels.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4,
                  &part[(std::size_t(sy) * std::size_t(iw) + std::size_t(sx)) * 4], 4);
    }
  }
  return true;
}

// Areas of this many pixels or more are read strip by strip as their mask
// is worked out (edge_mask_as_read).
constexpr std::int64_t kMinStripReadPixels = std::int64_t{1} << 20;

// The bands of rows the mask of an area w × h is worked out in when its rows
// are read strip by strip: as for_row_bands's (a pixel costs several plain
// passes', so a quarter the renderer's least band is still worth a thread),
// up to twice as many where bands stay kMinFedBandRows high or more, so that
// the first bands start early in the read (each band blurs again the few
// rows past its ends: thinner bands would cost more than they overlap).
std::int32_t edge_mask_strips(std::int32_t w, std::int32_t h) {
  constexpr std::int64_t kMinBandPixels = 1 << 16;
  constexpr std::int64_t kBands = 8, kMaxBands = 16, kMinFedBandRows = 64;
  const std::int64_t most = std::clamp<std::int64_t>(h / kMinFedBandRows, kBands, kMaxBands);
  return std::int32_t(
      std::clamp<std::int64_t>(std::int64_t(w) * h * 4 / kMinBandPixels, 1, std::min<std::int64_t>(most, h)));
}

// The least rows of the edge mask's last band (tapered_row_bands): each band
// also blurs the few rows past its ends again, a large share of a thinner one.
constexpr std::int32_t kLeastMaskBandRows = 16;

// The nearest of 0..255: rounded through int32 and clamped as an integer,
// the same byte as clamping the float first (the sums here are finite and
// far inside int32), in steps the compiler vectorises.
[[gnu::always_inline]] inline std::uint8_t blurred_byte(float v) {
  return std::uint8_t(std::clamp(std::int32_t(v + 0.5f), 0, 255));
}

// The row blur of one luminance row `l` (its edge values repeated R times
// past each side) to bytes: w0 × l[x], then + wk × (l[x − k] + l[x + k])
// for k = 1 .. R in that order, rounded. One pass with the sum held in a
// register, rather than a pass over a row of sums for each term. (The
// terms unrolled: a loop left in the block keeps the compiler's cheapest
// vectoriser from taking it.)
template <int R>
[[gnu::always_inline]] inline void blur_row(const float* __restrict l, std::size_t n,
                                            const float (&weights)[kMaxTriangleBlurRadius + 1],
                                            std::uint8_t* __restrict out) {
  map_index(n, out, [&](std::size_t x) {
    float sum = weights[0] * l[x];
#pragma GCC unroll 8
    for (int k = 1; k <= R; ++k) {
      sum = sum + weights[k] * (l[std::ptrdiff_t(x) - k] + l[x + std::size_t(k)]);
    }
    return blurred_byte(sum);
  });
}

// The column blur of one row to bytes from the rows R above and below it
// (`rows[R + k]` is row k away, edge rows repeated): w0 × c[x], then
// + wk × (up + down) for k = 1 .. R in that order, rounded, in one pass.
template <int R>
[[gnu::always_inline]] inline void blur_column(const std::uint8_t* const (&rows)[2 * kMaxTriangleBlurRadius + 1],
                                               std::size_t n, const float (&weights)[kMaxTriangleBlurRadius + 1],
                                               std::uint8_t* __restrict out) {
  map_index(n, out, [&](std::size_t x) {
    float sum = weights[0] * float(std::int32_t(rows[R][x]));
#pragma GCC unroll 8
    for (int k = 1; k <= R; ++k) {
      sum = sum + weights[k] * float(int(rows[R - k][x]) + int(rows[R + k][x]));
    }
    return blurred_byte(sum);
  });
}

// Rows y0 .. y1 - 1 of the mask; rows past the band are blurred again
// here, so bands need nothing from each other. Also built for AVX2, taken
// where the processor has it: twice the lanes for the same operations in
// the same order (no fused multiply-adds), so the same bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_ALSO_FOR_AVX2 [[gnu::target_clones("avx2", "default")]]
#else
#define QV_ALSO_FOR_AVX2  // (clang's clones lose the library code they call: one build)
#endif
QV_ALSO_FOR_AVX2 void edge_mask_band(const std::uint8_t* pixels, std::int32_t w, std::int32_t h, int radius,
                    const float (&weights)[kMaxTriangleBlurRadius + 1], float threshold, std::uint8_t* mask,
                    std::size_t mask_row, std::size_t* row_edges, std::uint8_t* run_edges, std::int32_t y0,
                    std::int32_t y1) {
  const std::size_t uw = std::size_t(w), ur = std::size_t(radius);
  const std::size_t runs_per_row = (uw - 1) / kEdgeMaskRun + 1;
  // An edge where the gradient is not below the threshold: none is below a
  // threshold of 0 or NaN, so every pixel is one whatever the blur gives,
  // and the blur is not worked out.
  const float t = threshold * 255;
  if (!(t > 0)) {
    for (std::int32_t y = y0; y < y1; ++y) {
      // (With the row's bytes past its last pixel, up to a texel's.)
      std::memset(mask + std::size_t(y) * mask_row, 0, mask_row);
      row_edges[y] = uw;
      std::uint8_t* runs = run_edges + std::size_t(y) * runs_per_row;
      for (std::size_t x = 0; x < uw; x += kEdgeMaskRun) {
        runs[x / kEdgeMaskRun] = std::uint8_t(std::min<std::size_t>(kEdgeMaskRun, uw - x));
      }
    }
    return;
  }
  // The Sobel reads blurred rows b0 .. b1 - 1, the column blur row-blurred
  // rows r0 .. r1 - 1 (each held from its first row on).
  const std::int32_t b0 = std::max(y0 - 1, 0), b1 = std::min(y1 + 1, h);
  const std::int32_t r0 = std::max(b0 - radius, 0), r1 = std::min(b1 + radius, h);
  // Rows: luminance (0..255) with the edge columns repeated r times past each side.
  std::vector<std::uint8_t> rows(uw * std::size_t(r1 - r0));
  std::vector<float> lum_row(uw + 2 * ur);
  for (std::int32_t y = r0; y < r1; ++y) {
    const std::uint8_t* __restrict p = pixels + std::size_t(y) * uw * 4;
    float* __restrict l = lum_row.data() + ur;
    map_index(uw, l, [&](std::size_t x) {
      std::uint32_t q;  // R, G, B, A bytes
      std::memcpy(&q, p + x * 4, 4);
      return 0.299f * float(std::int32_t(q & 255)) + 0.587f * float(std::int32_t((q >> 8) & 255)) +
             0.114f * float(std::int32_t((q >> 16) & 255));
    });
    for (std::size_t k = 1; k <= ur; ++k) {
      l[-std::ptrdiff_t(k)] = l[0];
      l[uw - 1 + k] = l[uw - 1];
    }
    std::uint8_t* const out = &rows[std::size_t(y - r0) * uw];
    switch (radius) {
      case 0: blur_row<0>(l, uw, weights, out); break;
      case 1: blur_row<1>(l, uw, weights, out); break;
      case 2: blur_row<2>(l, uw, weights, out); break;
      case 3: blur_row<3>(l, uw, weights, out); break;
      case 4: blur_row<4>(l, uw, weights, out); break;
      case 5: blur_row<5>(l, uw, weights, out); break;
      default: blur_row<kMaxTriangleBlurRadius>(l, uw, weights, out); break;
    }
  }
  // Columns: the same down each column, rows past the top and bottom repeated.
  std::vector<std::uint8_t> blurred;
  std::int32_t first = r0;  // the first row `b` holds
  if (radius > 0) {
    first = b0;
    blurred.resize(uw * std::size_t(b1 - b0));
    for (std::int32_t y = b0; y < b1; ++y) {
      // Rows y - radius .. y + radius at radius - d .. radius + d.
      const std::uint8_t* near[2 * kMaxTriangleBlurRadius + 1] = {};
      for (int d = -radius; d <= radius; ++d) {
        near[radius + d] = &rows[std::size_t(std::clamp(y + d, 0, h - 1) - r0) * uw];
      }
      std::uint8_t* const out = &blurred[std::size_t(y - b0) * uw];
      switch (radius) {
        case 1: blur_column<1>(near, uw, weights, out); break;
        case 2: blur_column<2>(near, uw, weights, out); break;
        case 3: blur_column<3>(near, uw, weights, out); break;
        case 4: blur_column<4>(near, uw, weights, out); break;
        case 5: blur_column<5>(near, uw, weights, out); break;
        default: blur_column<kMaxTriangleBlurRadius>(near, uw, weights, out); break;
      }
    }
  }
  const std::vector<std::uint8_t>& b = radius > 0 ? blurred : rows;
  const auto b_row = [&](std::int32_t y) { return &b[std::size_t(std::clamp(y, 0, h - 1) - first) * uw]; };
  // Sobel in whole 8-bit steps: gx = S(x+1) - S(x-1), gy = D(x-1) + 2 D(x) +
  // D(x+1), S and D each column's weighted sum and difference over rows
  // y - 1 .. y + 1, edge rows and columns repeated.
  const float t2 = t * t;
  std::vector<std::int32_t> s_row(uw + 2), d_row(uw + 2);
  for (std::int32_t y = y0; y < y1; ++y) {
    std::uint8_t* __restrict out = mask + std::size_t(y) * mask_row;
    std::uint8_t* runs = run_edges + std::size_t(y) * runs_per_row;
    // The row's bytes past its last pixel (up to a texel's) stay zero.
    if (mask_row > uw) std::memset(out + uw, 0, mask_row - uw);
    const std::uint8_t* __restrict up = b_row(y - 1);
    const std::uint8_t* __restrict mid = b_row(y);
    const std::uint8_t* __restrict down = b_row(y + 1);
    std::int32_t* __restrict s = s_row.data();
    std::int32_t* __restrict d = d_row.data();
    map_index(uw, s + 1, [&](std::size_t x) {
      return std::int32_t(up[x]) + 2 * std::int32_t(mid[x]) + std::int32_t(down[x]);
    });
    map_index(uw, d + 1, [&](std::size_t x) { return std::int32_t(down[x]) - std::int32_t(up[x]); });
    s[0] = s[1], d[0] = d[1], s[uw + 1] = s[uw], d[uw + 1] = d[uw];
    map_index(uw, out, [&](std::size_t x) -> std::uint8_t {
      const std::int32_t gx = s[x + 2] - s[x];
      const std::int32_t gy = d[x] + 2 * d[x + 1] + d[x + 2];
      return float(gx * gx + gy * gy) < t2 ? 255 : 0;
    });
    // Counted while the row is at hand, in the runs the edge picks skip by:
    // a later pass over the whole mask on the painting thread costs as much
    // again.
    std::size_t in_row = 0;
    for (std::size_t x = 0; x < uw; x += kEdgeMaskRun) {
      const std::size_t in_run = count_edges(out + x, std::min<std::size_t>(kEdgeMaskRun, uw - x), 1);
      runs[x / kEdgeMaskRun] = std::uint8_t(in_run);
      in_row += in_run;
    }
    row_edges[y] = in_row;
  }
}

// The whole mask, in bands of rows on a few threads when it is large (each
// band's rows written by one thread: the same bytes as one thread's). A
// pixel here costs several plain passes' (four blur and Sobel steps), so a
// band of a quarter the renderer's least is still worth its thread: a
// detection's area takes all eight rather than four.
void edge_mask_on_cpu(const std::uint8_t* pixels, std::int32_t w, std::int32_t h, int radius,
                      const float (&weights)[kMaxTriangleBlurRadius + 1], float threshold, std::uint8_t* mask,
                      std::size_t mask_row, std::size_t* row_edges, std::uint8_t* run_edges) {
  gfx::for_row_bands(h, std::int64_t(w) * h * 4, [&](std::int32_t y0, std::int32_t y1) {
    edge_mask_band(pixels, w, h, radius, weights, threshold, mask, mask_row, row_edges, run_edges, y0, y1);
  });
}

// The same mask of an area that lies within the image, its pixels read
// strip by strip into `pixels` while the helpers work out the bands whose
// rows are in (the read is this thread's work on a software GL, and the
// helpers would otherwise wait through it). False, with the mask and counts
// in part or not at all, when a strip cannot be read.
bool edge_mask_as_read(const gfx::ImagePtr& source, const gfx::IRect& area, std::uint8_t* pixels, int radius,
                       const float (&weights)[kMaxTriangleBlurRadius + 1], float threshold, std::uint8_t* mask,
                       std::size_t mask_row, std::size_t* row_edges, std::uint8_t* run_edges) {
  const std::int32_t w = area.width(), h = area.height();
  const std::size_t row_bytes = std::size_t(w) * 4;
  const std::int32_t bands = edge_mask_strips(w, h);
  const std::int32_t band_rows = (h + bands - 1) / bands;
  // The last bands smaller: the bands that read the last strip can only
  // start once it is in, and the mask waits for the longest of them.
  const std::vector<std::int32_t> ends = tapered_mask_bands.load(std::memory_order_relaxed)
                                             ? gfx::tapered_row_bands(h, band_rows, kLeastMaskBandRows)
                                             : even_bands(h, band_rows);
  // A band reads the blurred rows just past it, and those the rows a blur's
  // radius further.
  return gfx::for_row_bands_fed(
      ends, radius + 1,
      [&](std::int32_t y0, std::int32_t y1) {
        return source->read_pixels(gfx::ImageInfo::make_rgba_premul(w, y1 - y0), pixels + std::size_t(y0) * row_bytes,
                                   row_bytes, area.left, area.top + y0);
      },
      [&](std::int32_t y0, std::int32_t y1) {
        edge_mask_band(pixels, w, h, radius, weights, threshold, mask, mask_row, row_edges, run_edges, y0, y1);
      });
}

}  // namespace

Result<std::vector<std::uint8_t>> triangle_edge_mask(gfx::Canvas& canvas, gfx::DirectContext& direct_context,
                                                     const gfx::ImagePtr& source, const gfx::IRect& area,
                                                     float sigma, float threshold,
                                                     gfx::PixelBuffer* area_pixels,
                                                     std::vector<std::size_t>* row_edges,
                                                     std::vector<std::uint8_t>* run_edges) {
  const std::int32_t w = area.width(), h = area.height();
  if (!source || w <= 0 || h <= 0) return std::vector<std::uint8_t>{};
  const std::int32_t packed_w = triangle_edge_mask_width(w);

  if (!(sigma >= gfx::kMinMaskBlurSigma)) sigma = 0;
  if (sigma <= kTriangleDirectBlurSigma) {
    // The normalised Gaussian sampled at whole pixels, as the renderer's blur.
    const int radius = std::min(int(std::ceil(3 * sigma)), kMaxTriangleBlurRadius);
    float weights[kMaxTriangleBlurRadius + 1] = {1};
    if (radius > 0) {
      float total = 0;
      for (int k = 0; k <= radius; ++k) {
        weights[k] = std::exp(-float(k * k) / (2 * sigma * sigma));
        total += k == 0 ? weights[k] : 2 * weights[k];
      }
      for (int k = 0; k <= radius; ++k) weights[k] /= total;
    }
    // A failed read leaves the mask all edges (zero): vertices still spread.
    // (The buffer may hold an earlier mask: each way below writes it whole
    // or sets it to zero.)
    std::vector<std::uint8_t> mask = mask_buffer(std::size_t(packed_w) * std::size_t(h) * 4);
    std::vector<std::size_t> counts(std::size_t(h), 0);
    std::vector<std::uint8_t> run_counts(std::size_t(h) * ((std::size_t(w) - 1) / kEdgeMaskRun + 1), 0);
    const bool within = area.left >= 0 && area.top >= 0 && area.right <= source->width() &&
                        area.bottom <= source->height();
    gfx::PixelBuffer pixels;
    bool done = false;
    if (within && std::int64_t(w) * h >= kMinStripReadPixels) {
      // Read as the mask is worked out (the read writes every byte).
      pixels = area_buffer(std::size_t(w) * std::size_t(h) * 4);
      done = pixels.data() != nullptr &&
             edge_mask_as_read(source, area, pixels.data(), radius, weights, threshold, mask.data(),
                               std::size_t(packed_w) * 4, counts.data(), run_counts.data());
      if (!done) std::fill(mask.begin(), mask.end(), std::uint8_t{0});
    } else if (read_area_clamped(source, area, pixels)) {
      // (A smaller area is read at once: each read of a strip costs the
      // renderer a round of its own, more than the bands would overlap.)
      edge_mask_on_cpu(pixels.data(), w, h, radius, weights, threshold, mask.data(), std::size_t(packed_w) * 4,
                       counts.data(), run_counts.data());
      done = true;
    } else {
      std::fill(mask.begin(), mask.end(), std::uint8_t{0});
    }
    if (done) {
      if (row_edges != nullptr) *row_edges = std::move(counts);
      if (run_edges != nullptr) *run_edges = std::move(run_counts);
      // The caller's colours come from the same pixels where they are the
      // image's own (no repeated edges).
      if (area_pixels != nullptr && within) *area_pixels = std::move(pixels);
    }
    return mask;
  }

  // Above it, the renderer's blur of the area (halved for large sigmas), read as it is.
  const gfx::ImageFilterPtr blur = gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Clamp);
  if (!blur) return Error("Failed to create blur image filter");
  gfx::ShaderPtr picture;
  const gfx::ShaderPtr filtered = canvas.make_filtered_image_shader(source, area, *blur, false);
  if (filtered) picture = filtered->make_with_local_matrix(gfx::Matrix::translate(-float(area.left), -float(area.top)));
  if (!picture) return Error("Failed to create shader from image");

  // One pass into a new packed surface, read back as the next one's child.
  const auto pass = [&](gfx::RuntimeEffectBuilder& effect) -> Result<gfx::SurfacePtr> {
    QV_TRY_ASSIGN_CTX(gfx::SurfacePtr surface,
                      gfx::create_render_surface(direct_context, packed_w, h, source->color_type()),
                      "Failed to create surface for sobel effect");
    gfx::Paint paint;
    paint.set_blend_mode(gfx::BlendMode::Src);
    paint.set_shader(effect.make_shader());
    surface->canvas().draw_paint(paint);
    return surface;
  };
  const auto child = [](const gfx::SurfacePtr& surface) -> gfx::ShaderPtr {
    const gfx::ImagePtr image = surface->make_image_snapshot();
    return image ? image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                      gfx::SamplingOptions(gfx::FilterMode::Nearest))
                 : nullptr;
  };

  gfx::RuntimeEffectBuilder rows(edge_rows_slot.get());
  rows.set_uniform("last_x", float(w) - 0.5f);
  rows.set_child("img", std::move(picture));
  QV_TRY_ASSIGN(const gfx::SurfacePtr rows_surface, pass(rows));
  gfx::ShaderPtr blurred = child(rows_surface);
  if (!blurred) return Error("Failed to create shader from image");

  gfx::RuntimeEffectBuilder edges(edge_sobel_slot.get());
  edges.set_uniform("threshold", threshold);
  edges.set_uniform("width", std::int32_t{w});
  edges.set_child("blurred", std::move(blurred));
  QV_TRY_ASSIGN(const gfx::SurfacePtr mask_surface, pass(edges));

  // A failed read leaves the mask all edges (zero): vertices still spread.
  std::vector<std::uint8_t> mask(std::size_t(packed_w) * std::size_t(h) * 4, 0);
  mask_surface->read_pixels(gfx::ImageInfo::make(packed_w, h, source->color_type(), gfx::AlphaType::Premul),
                            mask.data(), std::size_t(packed_w) * 4, 0, 0);
  return mask;
}

Result<void> paint_triangulated_area(const std::optional<gfx::Rect>& area, const gfx::ImagePtr& source,
                                     gfx::DirectContext& direct_context, const TrianglePresetConfig& preset,
                                     std::int32_t n, const gfx::Path* clip, bool no_feathering,
                                     gfx::Canvas& canvas, float stroke_width, gfx::Paint& feather_paint) {
  const gfx::Rect r = area ? *area : gfx::Rect{0, 0, float(source->width()), float(source->height())};
  const std::int32_t w = saturating_cast<std::int32_t>(r.width());
  const std::int32_t h = saturating_cast<std::int32_t>(r.height());

  // A blur wider than a sixteenth of the area's sides leaves no edges worth
  // finding; a larger pushed sigma would only cost memory and time.
  // (A non-finite sigma stays as it is: the filter refuses it.)
  const float sigma = std::isfinite(preset.blurring)
                          ? std::fmin(preset.blurring, std::fmax(float(std::int64_t(w) + h) / 16, 1.0f))
                          : preset.blurring;
  if (!gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Clamp)) return Error("Failed to create blur image filter");
  // An area that lies outside the image has nothing to show or cover.
  if (w <= 0 || h <= 0) return ok();

  const gfx::IRect texels =
      gfx::IRect::from_xywh(saturating_cast<std::int32_t>(r.left), saturating_cast<std::int32_t>(r.top), w, h);
  // The area's pixels, when the edge mask read them on the CPU, give the
  // centroid colours too: one read of the area.
  gfx::PixelBuffer read;
  // Handed back for the next paint's read once this one is done with it.
  struct KeepRead {
    gfx::PixelBuffer& pixels;
    ~KeepRead() { keep_area_buffer(pixels); }
  } keep_read{read};
  std::vector<std::size_t> row_edges;
  std::vector<std::uint8_t> run_edges;
  QV_TRY_ASSIGN(std::vector<std::uint8_t> mask,
                triangle_edge_mask(canvas, direct_context, source, texels, sigma, preset.threshold / 255.0f, &read,
                                   &row_edges, &run_edges));
  // Handed back for the next paint's mask once this one is done with it.
  struct KeepMask {
    std::vector<std::uint8_t>& mask;
    ~KeepMask() { keep_mask_buffer(mask); }
  } keep_mask{mask};
  const bool pixels_read = read.size() == std::size_t(w) * std::size_t(h) * 4;
  const std::span<const std::uint8_t> read_pixels =
      pixels_read ? std::span<const std::uint8_t>(read.data(), read.size()) : std::span<const std::uint8_t>();
  // The pixels when the mask did not read them (none, or not the image's own).
  std::vector<std::uint8_t> buffer;
  const std::int32_t packed_w = triangle_edge_mask_width(w);
  const EdgeMask edge_points(mask, w, 1, std::size_t(packed_w) * 4, std::move(row_edges), std::move(run_edges));
  n = static_cast<std::int32_t>(std::min<std::int64_t>(n, std::int64_t(w) * h / kMinPixelsPerTriangleVertex));
  const std::vector<GridPoint> seeds = triangle_seed_points(n, preset.accuracy, w, h, edge_points);

  std::vector<DelaunayPoint> input;
  input.reserve(seeds.size());
  for (const GridPoint& p : seeds) input.push_back(DelaunayPoint{double(p.x), double(p.y)});
  const std::vector<std::uint32_t> triangles = delaunay_triangles(input);

  const bool reads = preset.fill_color_mode != ColorMode::Custom || preset.stroke_color_mode != ColorMode::Custom;
  const bool fills_only =
      preset.fill_color_mode != ColorMode::Custom && preset.stroke_color_mode != ColorMode::Custom;
  if (reads && !pixels_read) buffer.assign(std::size_t(w) * std::size_t(h) * 4, 0);
  auto draw = [&]() -> Result<void> {
    QV_TRY_CTX(draw_triangles(canvas, preset, seeds, triangles, r, w, h, stroke_width, source, buffer, read_pixels),
               "While drawing triangles");
    return ok();
  };
  if (!clip) return draw();

  if (fills_only) {
    // Fills alone: their image drawn through the shapes (the paint's own
    // anti-aliasing or feather), kept to the area. The same blend as a layer
    // of the area clipped or erased to the shapes, without the layer, its
    // clip and its composite, each a pass over the area on a software GL.
    // Only the part of the area under the shapes is painted: their bounds
    // grown by a pixel of anti-aliasing and the feather's reach (its Gaussian
    // is nil past 4 sigma; device pixels, the canvas is not scaled here).
    float reach = 1;
    const gfx::MaskFilterPtr& feather = feather_paint.mask_filter();
    if (!no_feathering && feather) reach += std::ceil(4 * feather->sigma()) + 1;
    const gfx::Rect shown = clip->bounds();
    const auto column = [&](float x) { return saturating_cast<std::int32_t>(std::clamp(x - r.left, 0.0f, float(w))); };
    const auto row = [&](float y) { return saturating_cast<std::int32_t>(std::clamp(y - r.top, 0.0f, float(h))); };
    gfx::IRect part{column(std::floor(shown.left - reach)), row(std::floor(shown.top - reach)),
                    column(std::ceil(shown.right + reach)), row(std::ceil(shown.bottom + reach))};
    // A scaled canvas, or bounds that are not numbers: all of the area.
    if (!canvas.total_matrix().is_translate() || !(shown.left <= shown.right && shown.top <= shown.bottom)) {
      part = gfx::IRect::from_wh(w, h);
    }
    if (part.is_empty()) return ok();  // no shape reaches into the area
    if (!pixels_read) QV_TRY(read_source_pixels(source, r, w, h, buffer));
    QV_TRY_ASSIGN_CTX(const gfx::ImagePtr image,
                      centroid_fills_image(seeds, triangles, w, h,
                                           pixels_read ? read_pixels : std::span<const std::uint8_t>(buffer), false,
                                           part),
                      "While drawing triangles");
    const gfx::Matrix at_area = gfx::Matrix::translate(r.left + float(part.left), r.top + float(part.top));
    gfx::ShaderPtr shader = image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                               gfx::SamplingOptions(gfx::FilterMode::Nearest), &at_area);
    if (!shader) return Error("Failed to create shader from image");
    feather_paint.set_shader(std::move(shader));
    canvas.save();
    canvas.clip_rect(r, gfx::ClipOp::Intersect, false);
    canvas.draw_path(*clip, feather_paint);
    canvas.restore();
    return ok();
  }

  canvas.save_layer(&r, nullptr);
  Result<void> drawn = ok();
  if (no_feathering) {
    canvas.clip_path(*clip, gfx::ClipOp::Intersect, true);
    canvas.translate(r.left, r.top);
    drawn = draw();
  } else {
    canvas.save();
    canvas.translate(r.left, r.top);
    drawn = draw();
    canvas.restore();
    if (drawn.ok()) {
      // Erase the layer outside the shapes, with the feathered edge.
      gfx::Path outside = *clip;
      outside.set_fill_type(gfx::PathFillType::InverseWinding);
      feather_paint.set_blend_mode(gfx::BlendMode::DstOut);
      canvas.draw_path(outside, feather_paint);
    }
  }
  canvas.restore();
  return drawn;
}

Result<void> paint_triangle(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                            const gfx::ImagePtr& source, gfx::Paint& paint,
                            const ShapedCensoringParams<TrianglePresetConfig>& params,
                            gfx::DirectContext& direct_context, float width, float height, float frame_scale) {
  const TrianglePresetConfig& preset = *params.preset_config;
  return paint_forward_frame(
      state, context, canvas, source, paint, shaped_frame(params),
      [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
        const gfx::Rect bounds = entries_fill_bounds(params.entries, width, height);
        const float gx = width / 20;
        const float gy = height / 20;
        const gfx::Rect r{std::fmax(std::round(bounds.left - gx), 0.0f), std::fmax(std::round(bounds.top - gy), 0.0f),
                          std::fmin(std::round(bounds.right + gx), width),
                          std::fmin(std::round(bounds.bottom + gy), height)};
        const std::int32_t n =
            round_to<std::int32_t>(r.width() * r.height() / (width * height) * preset.vertex_count);
        const float s = triangle_stroke_width(preset.stroke_width, frame_scale);
        return paint_triangulated_area(r, source, direct_context, preset, n, &path, params.feathering == 0, canvas,
                                       s, p);
      });
}

Result<void> paint_triangle_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                    const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const ShapedCensoringParams<TrianglePresetConfig>& params,
                                    gfx::DirectContext& direct_context) {
  const TrianglePresetConfig& preset = *params.preset_config;
  return paint_reverse_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p) -> Result<void> {
                               const float s = triangle_stroke_width(
                                   preset.stroke_width,
                                   (float(source->width()) + float(source->height())) / 2 / 1024);
                               return paint_triangulated_area(std::nullopt, source, direct_context, preset,
                                                              saturating_cast<std::int32_t>(preset.vertex_count),
                                                              nullptr, true, canvas, s, p);
                             });
}

}  // namespace quenvara::censoring
