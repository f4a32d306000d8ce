/*
 * Turns a frame's detections into the areas each censor is drawn over.
 * create_shaped_censoring_params first bounds the preset's scale and lengths and scales them by
 * the frame. It then forms groups, either clusters from cluster_entries or one group per
 * detection, and sends each group down one of three paths: create_line_entries for the Line shape,
 * rotated_shaped_entry for a rotating cluster of two or more, or shaped_entry_from_rect otherwise.
 * Upright masks grow in a fixed order: made square for circle and heart, scaled about the centre,
 * widened by the border, then by the feather margin. The fill rectangle adds a further feather
 * spread outside the mask.
 */
#include "censoring_module/censoring/shaped_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numbers>
#include <cmath>
#include <utility>

#include "censoring_module/censoring/clustering.hpp"
#include "censoring_module/censoring/line_shape.hpp"
#include "censoring_module/math_util.hpp"
#include "util/stdout_line.hpp"

namespace quenvara::censoring {

// Prints the mask, fill rectangle, caption value and member list through the accessors, so the
// debug text shows exactly what the painting code reads.
void debug_fmt(std::string& out, const ShapedCensoringParamsEntry& entry) {
  DebugStruct(out, "ShapedCensoringParamsEntry")
      .field("mask_rect", entry.mask_rect)
      .field("fill_rect", entry.fill_rect())
      .field("scaled_caption_value", entry.scaled_caption_value())
      .field("orig_entries", entry.orig_entries())
      .finish();
}

// A negative index or one past the end falls back to the first preset, not null; null is kept for
// the empty list.
const ClusterPresetConfig* cluster_preset_for(const ModuleConfig& config, std::int32_t cluster_preset_index) {
  const auto& presets = config.clustering_configuration.presets;
  if (presets.empty()) return nullptr;
  if (cluster_preset_index >= 0 && static_cast<std::size_t>(cluster_preset_index) < presets.size()) {
    return &presets[static_cast<std::size_t>(cluster_preset_index)].config;
  }
  return &presets.front().config;
}

// Each side moves out by half of (s − 1) times the extent, then rounds half away from zero.
// Example: left 0, right 10 at s = 1.5 gives dx = 2.5, so the edges become -3 and 13, a width of
// 16 rather than 15.
Rect scale_rect_about_center(const Rect& r, float s) {
  const float dx = (r.right - r.left) * (s - 1) * 0.5f;
  const float dy = (r.bottom - r.top) * (s - 1) * 0.5f;
  return Rect{std::round(r.left - dx), std::round(r.top - dy), std::round(r.right + dx),
              std::round(r.bottom + dy)};
}

// Takes the clusters by value and moves each cluster's members into its entry; the rectangle is
// the members' bounding box scaled about its own centre.
std::vector<CensoringParamsEntry> cluster_bounding_rects(std::vector<std::vector<SimpleEntry>> clusters,
                                                         float preset_scale) {
  std::vector<CensoringParamsEntry> out;
  out.reserve(clusters.size());
  for (auto& cluster : clusters) {
    const Rect rect = scale_rect_about_center(entries_bounding_rect(cluster), preset_scale);
    out.emplace_back(rect, std::move(cluster));
  }
  return out;
}

// Each detection becomes a one-member entry over its own scaled rect.
std::vector<CensoringParamsEntry> single_entry_rects(std::vector<SimpleEntry> entries, float preset_scale) {
  std::vector<CensoringParamsEntry> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    const Rect rect = scale_rect_about_center(entry.rect, preset_scale);
    std::vector<SimpleEntry> members;
    members.push_back(std::move(entry));
    out.emplace_back(rect, std::move(members));
  }
  return out;
}

float usable_scale(float scale) {
  // The negated test sends NaN, zero and negatives to 1; +infinity clamps to kMaxPresetScale.
  if (!(scale > 0)) return 1;
  return std::fmin(std::fmax(scale, kMinPresetScale), kMaxPresetScale);
}

float usable_length(float length, float max) {
  // The negated test also turns NaN into 0; +infinity becomes `max`.
  if (!(length > 0)) return 0;
  return std::fmin(length, max);
}

// Rounding alone could turn a thin border into none: 0.4 × 1 rounds to 0 and is lifted to 1, while
// 1.25 × 2 = 2.5 rounds to 3.
float scaled_border_width(float border_width, float frame_scale) {
  if (!(border_width > 0)) return 0;
  return std::fmax(std::round(border_width * frame_scale), 1.0f);
}

ShapedCensoringParamsEntry shaped_entry_from_rect(const Rect& rect, float preset_scale, Shape shape,
                                                  float border_w, float feathering,
                                                  std::vector<SimpleEntry> members) {
  Rect r = rect;
  // Circle and heart are drawn over a square whose side is the mean of width and height. Example:
  // 20 × 10 gives side 15, mx = -2.5 and my = 2.5, and the edges round to 3, -3, 18 and 13, so
  // rounding makes it 15 × 16.
  if (shape == Shape::Circle || shape == Shape::Heart) {
    const float w = r.right - r.left;
    const float h = r.bottom - r.top;
    const float side = (w + h) * 0.5f;
    const float mx = (side - w) * 0.5f;
    const float my = (side - h) * 0.5f;
    r = Rect{std::round(r.left - mx), std::round(r.top - my), std::round(r.right + mx),
             std::round(r.bottom + my)};
  }
  // The scale is applied before the border is added, so border_w stays the same width at every
  // preset scale.
  r = scale_rect_about_center(r, preset_scale);
  r = Rect{std::round(r.left - border_w), std::round(r.top - border_w), std::round(r.right + border_w),
           std::round(r.bottom + border_w)};
  Rect mask = r;
  Rect fill = r;
  // The mask grows by 1.2 × feathering on each side, the margin spared_margin assumes. The fill
  // grows by a further 2.4 × feathering. Example: feathering 5 grows the mask by 6 and the fill by
  // 18 per side, measured from the bordered rectangle.
  if (feathering > 0) {
    const float margin = 2.4f * feathering * 0.5f;
    mask = Rect{std::round(r.left - margin), std::round(r.top - margin), std::round(r.right + margin),
                std::round(r.bottom + margin)};
    const float extra = 4.8f * feathering * 0.5f;
    fill = Rect{std::round(mask.left - extra), std::round(mask.top - extra), std::round(mask.right + extra),
                std::round(mask.bottom + extra)};
  }
  // With no feathering the mask and fill are the same rectangle.
  return ShapedCensoringParamsEntry(MaskRect(mask), fill, std::move(members));
}

std::vector<Rect> scale_member_rects(const std::vector<SimpleEntry>& members, float preset_scale) {
  std::vector<Rect> rects;
  rects.reserve(members.size());
  for (const auto& member : members) rects.push_back(scale_rect_about_center(member.rect, preset_scale));
  return rects;
}

// The axis-aligned box of the turned mask: its width is |cos θ|·w + |sin θ|·h. Example: w = 10, h
// = 4 at θ = π/2 gives a box 4 wide and 10 tall around (cx, cy). The mask already holds the
// feather margin, so only the extra spread is added here.
Rect angled_fill(const AngledRect& mask, float feathering) {
  const float a = std::fabs(std::cos(mask.theta));
  const float s = std::fabs(std::sin(mask.theta));
  const float bw = a * mask.w + s * mask.h;
  const float bh = s * mask.w + a * mask.h;
  const float left = mask.cx - bw * 0.5f;
  const float top = mask.cy - bh * 0.5f;
  Rect fill{std::round(left), std::round(top), std::round(left + bw), std::round(top + bh)};
  if (feathering > 0) {
    const float extra = 4.8f * feathering * 0.5f;
    fill = Rect{std::round(fill.left - extra), std::round(fill.top - extra), std::round(fill.right + extra),
                std::round(fill.bottom + extra)};
  }
  return fill;
}

// Starts from the first rectangle, so an empty vector must not be passed.
Rect rects_bounding_rect(const std::vector<Rect>& rects) {
  Rect b = rects.front();
  for (const Rect& r : rects) {
    b.left = std::fmin(b.left, r.left);
    b.top = std::fmin(b.top, r.top);
    b.right = std::fmax(b.right, r.right);
    b.bottom = std::fmax(b.bottom, r.bottom);
  }
  return b;
}

// The feather margin is added to the full width, 2.4 × f, which is 1.2 × f per side as in
// shaped_entry_from_rect. The heart takes the larger side for both. With `quarter`, width and
// height swap and θ = π/2, so the turned mask covers the same box.
AngledRect bounding_angled_mask(const std::vector<Rect>& rects, Shape shape, float bw, float f, bool quarter) {
  const Rect b = rects_bounding_rect(rects);
  float wb = b.width() + 2 * bw;
  float hb = b.height() + 2 * bw;
  if (f > 0) {
    wb = std::round(wb + 2.4f * f);
    hb = std::round(hb + 2.4f * f);
  }
  if (shape == Shape::Heart) wb = hb = std::fmax(wb, hb);
  if (quarter) return AngledRect{b.center_x(), b.center_y(), hb, wb, std::numbers::pi_v<float> / 2};
  return AngledRect{b.center_x(), b.center_y(), wb, hb, 0};
}

// Here (cx, cy) is the rectangle's centre and a, c are the half-width and half-height of its
// inscribed ellipse. (dx, dy) is one tangent point relative to the centre and its mirror is the
// other. Each point's signed distance from the line is (y − k·x + q) / n, which is zero on the
// line because q = k·P.x − P.y.
AcrossExtent across_extent(const Rect& r, float k, float q, float n) {
  const float cx = r.left * 0.5f + r.right * 0.5f;
  const float cy = r.top * 0.5f + r.bottom * 0.5f;
  const float a = r.width() * 0.5f;
  const float c = r.height() * 0.5f;
  // The ellipse points whose tangent runs parallel to the line; the
  // quadratic loses too much in single precision.
  const double m = -static_cast<double>(k);
  const double sigma = std::copysign(1.0, m);
  const double rho = static_cast<double>(a) / static_cast<double>(c);
  const double o = sigma - m * rho;
  const double nn = 1 / (rho * rho) + m * m;
  const double pp = 2 * m * o;
  const double x = (std::sqrt(pp * pp - 4 * nn * (o * o - 1)) - pp) / (2 * nn);
  const double u = -sigma * c;
  const double dx = x * u;
  const double dy = u * (m * x + o);
  const float px_plus = static_cast<float>(cx + dx);
  const float py_plus = static_cast<float>(cy + dy);
  const float px_minus = static_cast<float>(cx - dx);
  const float py_minus = static_cast<float>(cy - dy);
  return AcrossExtent{(py_plus - k * px_plus + q) / n, (py_minus - k * px_minus + q) / n};
}

namespace {


// One NaN or infinite field is enough to make the mask unusable.
bool is_finite(const AngledRect& r) {
  return std::isfinite(r.cx) && std::isfinite(r.cy) && std::isfinite(r.w) && std::isfinite(r.h) &&
         std::isfinite(r.theta);
}

// The mask turned along the fitted line (x0, y0, k): across the line it spans
// the members' inscribed ellipses, along it their extent in that direction.
AngledRect fitted_mask(const std::vector<Rect>& rects, float x0, float y0, float k, Shape shape, float bw, float f) {
  // The first pass finds the band across the line that holds every member's inscribed ellipse.
  // `mid` is the band's centre, and p0 is (x0, y0) moved by `mid` along the line's normal (−sin θ,
  // cos θ), so the mask is centred across the band.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float theta = std::atan(k);
  const float q = k * x0 - y0;
  const float n = std::sqrt(k * k + 1);
  float across_min = kInf;
  float across_max = -kInf;
  for (const Rect& r : rects) {
    const AcrossExtent d = across_extent(r, k, q, n);
    across_min = std::fmin(across_min, d.d_plus);
    across_max = std::fmax(across_max, d.d_minus);
  }
  const float thickness = across_max - across_min;
  const float mid = (across_max + across_min) * 0.5f;
  const float p0x = x0 - mid * std::sin(theta);
  const float p0y = y0 + mid * std::cos(theta);

  // p is a centre's signed distance from the perpendicular through p0 with slope −1/k, which is
  // its position along the fitted line. e is the distance from the member's centre to its
  // inscribed ellipse in the line's direction.
  const float v = 1 / k;
  const float kk = -v * p0x - p0y;
  const float nv = std::sqrt(v * v + 1);
  const float sin_t = std::sin(theta);
  const float cos_t = std::cos(theta);
  float along_min = kInf;
  float along_max = -kInf;
  for (const Rect& r : rects) {
    const float cx = r.left * 0.5f + r.right * 0.5f;
    const float cy = r.top * 0.5f + r.bottom * 0.5f;
    const float a2 = (r.width() * 0.5f) * (r.width() * 0.5f);
    const float c2 = (r.height() * 0.5f) * (r.height() * 0.5f);
    const float e = std::sqrt(a2 * c2 / (a2 * sin_t * sin_t + c2 * cos_t * cos_t));
    const float p = (cy + v * cx + kk) / nv;
    along_min = std::fmin(along_min, p - e);
    along_max = std::fmax(along_max, p + e);
  }
  const float length = along_max - along_min;
  // The sign of k sets whether that distance counts with or against (cos θ, sin θ). A NaN slope
  // leaves the centre NaN, which the caller's is_finite check catches.
  const float g = std::isnan(k) ? k : std::copysign(1.0f, k);
  const float centre_x = p0x + g * (along_max + along_min) * 0.5f * cos_t;
  const float centre_y = p0y + g * (along_max + along_min) * 0.5f * sin_t;

  // Length runs along the line and thickness across it, each widened by the border on both sides
  // and then by the feather margin.
  float w = length + 2 * bw;
  float h = thickness + 2 * bw;
  if (f > 0) {
    w = std::round(w + 2.4f * f);
    h = std::round(h + 2.4f * f);
  }
  if (shape == Shape::Heart) w = h = std::fmax(w, h);
  return AngledRect{centre_x, centre_y, w, h, theta};
}

// The mask turned along the fitted line that holds every member's whole box:
// along and across the line it spans the projections of the box corners.
// The inscribed-ellipse extents fall short of a box's corners, and along
// the line far short for long, thin members turned away from it.
AngledRect covering_fitted_mask(const std::vector<Rect>& rects, float k, Shape shape, float bw, float f) {
  // Every box corner is projected onto the turned axes: along = x·cos θ + y·sin θ and across =
  // −x·sin θ + y·cos θ. The extremes of these projections bound all boxes whole.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float theta = std::atan(k);
  const float cos_t = std::cos(theta);
  const float sin_t = std::sin(theta);
  float along_min = kInf, along_max = -kInf, across_min = kInf, across_max = -kInf;
  for (const Rect& r : rects) {
    for (const float x : {r.left, r.right}) {
      for (const float y : {r.top, r.bottom}) {
        const float along = x * cos_t + y * sin_t;
        const float across = -x * sin_t + y * cos_t;
        along_min = std::fmin(along_min, along);
        along_max = std::fmax(along_max, along);
        across_min = std::fmin(across_min, across);
        across_max = std::fmax(across_max, across);
      }
    }
  }
  const float along_mid = (along_min + along_max) * 0.5f;
  const float across_mid = (across_min + across_max) * 0.5f;
  float w = along_max - along_min + 2 * bw;
  float h = across_max - across_min + 2 * bw;
  if (f > 0) {
    w = std::round(w + 2.4f * f);
    h = std::round(h + 2.4f * f);
  }
  if (shape == Shape::Heart) w = h = std::fmax(w, h);
  // The inverse rotation turns the mid-points of both ranges back into a canvas centre.
  return AngledRect{along_mid * cos_t - across_mid * sin_t, along_mid * sin_t + across_mid * cos_t, w, h, theta};
}

}  // namespace

// Example: a 100 × 100 box with rounding 20 gives min(5.86, 20.7), so ceil gives 6 per side. With
// rounding 1000 the side bound wins, min(292.9, 20.7), and ceil gives 21.
float rounded_corner_reach(float w, float h, float rounding) {
  if (!(rounding > 0)) return 0;
  // With ρ ≤ rounding the first bound holds; with ρ ≤ (min side + 2d) / 2 the
  // second does (it solves d = (1 − 1/√2)(m / 2 + d)). Whole pixels, rounded
  // up, so later rounding of the box cannot give the growth back.
  const float m = std::fmin(w, h);
  const float d = std::ceil(std::fmin((1 - 1 / std::numbers::sqrt2_v<float>) * rounding,
                                      (std::numbers::sqrt2_v<float> - 1) * m * 0.5f));
  // A non-finite result, for example when both bounds are infinite, gives no growth rather than an
  // unusable box.
  return std::isfinite(d) && d > 0 ? d : 0;
}

// The line is fitted through the centres of the scaled member rects. A slope of exactly 0 takes
// the upright bounding mask, and +infinity takes the quarter-turned one (k != 0); other slopes
// take the turned mask.
ShapedCensoringParamsEntry rotated_shaped_entry(std::vector<SimpleEntry> members, float preset_scale, Shape shape,
                                                float border_w, float feathering, bool covering, float rounding) {
  const std::vector<Rect> rects = scale_member_rects(members, preset_scale);
  std::vector<float> xs;
  std::vector<float> ys;
  xs.reserve(rects.size());
  ys.reserve(rects.size());
  for (const Rect& r : rects) {
    xs.push_back(r.left * 0.5f + r.right * 0.5f);
    ys.push_back(r.top * 0.5f + r.bottom * 0.5f);
  }
  const FittedLine line = fit_line(xs, ys);
  const float k = line.slope;
  AngledRect mask;
  if (k == 0 || k == std::numeric_limits<float>::infinity()) {
    (void)write_stdout_line(fmt::format("Slope is zero or infinity, using bounding rect instead of rotated rect: {}", k));
    mask = bounding_angled_mask(rects, shape, border_w, feathering, k != 0);
  } else {
    mask = covering ? covering_fitted_mask(rects, k, shape, border_w, feathering)
                    : fitted_mask(rects, line.x0, line.y0, k, shape, border_w, feathering);
    // A degenerate fit (a slope of -infinity or NaN, members without area)
    // would leave the group uncovered.
    if (!is_finite(mask)) mask = bounding_angled_mask(rects, shape, border_w, feathering, false);
  }
  // An oval (or heart) inscribed in the band would leave the members at its
  // ends partly out: it grows until it holds the whole band.
  float grow = 1;
  // The growth multiplies both sides while the centre stays put, so the mask grows symmetrically
  // about it; the non-covering path keeps grow = 1.
  if (covering && (shape == Shape::Circle || shape == Shape::Ellipse)) grow = std::numbers::sqrt2_v<float>;
  if (covering && shape == Shape::Heart) grow = std::numbers::sqrt2_v<float> * kHeartCoverGrowth;
  mask.w *= grow;
  mask.h *= grow;
  // Rectangle growth is 1, so this reach is measured on the mask's final size.
  if (covering && shape == Shape::Rectangle) {
    const float d = rounded_corner_reach(mask.w, mask.h, rounding);
    mask.w += 2 * d;
    mask.h += 2 * d;
  }
  // The fill is taken from the final, grown mask, so the effect covers everything the shape may
  // draw.
  return ShapedCensoringParamsEntry(MaskRect(mask), angled_fill(mask, feathering), std::move(members));
}

// Example circle: a 30 × 10 box has hypot 31.62 and w + h = 40, so grow is about 1.581. The box
// becomes about 47.4 × 15.8, whose mean side 31.6 equals the original diagonal.
Rect cluster_shape_rect(const Rect& box, Shape shape, float rounding) {
  // A round shape inscribed in the members' box leaves the box's corners out,
  // and a member may sit in a corner: the box grows until the shape holds it
  // whole. Circles and hearts are drawn over the square of the mean side.
  const float w = box.width();
  const float h = box.height();
  float grow = 1;
  switch (shape) {
    case Shape::Ellipse: grow = std::numbers::sqrt2_v<float>; break;
    case Shape::Circle: grow = 2 * std::hypot(w, h) / (w + h); break;
    case Shape::Heart: grow = 2 * std::hypot(w, h) / (w + h) * kHeartCoverGrowth; break;
    case Shape::Rectangle: {
      const float d = rounded_corner_reach(w, h, rounding);
      return Rect{box.left - d, box.top - d, box.right + d, box.bottom + d};
    }
    // Line groups keep their box unchanged.
    case Shape::Line: return box;
  }
  // An empty box makes the circle and heart factor 0/0 = NaN, and the box is then returned
  // unchanged.
  if (!std::isfinite(grow) || grow <= 1) return box;
  const float dx = w * (grow - 1) * 0.5f;
  const float dy = h * (grow - 1) * 0.5f;
  return Rect{box.left - dx, box.top - dy, box.right + dx, box.bottom + dy};
}

// Bounds come first, then the frame scale, then rounding. Example: feathering 100 at frame_scale
// 0.5 becomes min(100, 64) × 0.5 = 32. The border is bounded, then scaled and rounded to whole
// pixels.
template <class T>
Result<ShapedCensoringParams<T>> create_shaped_censoring_params(const T& preset, std::string preset_ident,
                                                                std::vector<SimpleEntry> entries,
                                                                const ModuleConfig& config, float width,
                                                                float height, float frame_scale, bool covering) {
  ShapedCensoringParams<T> params;
  params.preset_config = &preset;
  params.preset_ident = std::move(preset_ident);
  const float scale = usable_scale(preset.scale);
  params.rounding = usable_length(preset.rounding, kMaxPresetRounding) * frame_scale;
  params.feathering = usable_length(preset.feathering, kMaxPresetFeathering) * frame_scale;
  params.border_w = scaled_border_width(usable_length(preset.border_width, kMaxPresetBorderWidth), frame_scale);

  std::vector<std::vector<SimpleEntry>> groups;
  bool rotation = false;
  // The cluster preset is null when clustering is off in the configuration, when the preset does
  // not cluster, or when the preset list is empty. Every entry then forms a group of one.
  const ClusterPresetConfig* cluster_preset =
      config.clustering_configuration.enabled && preset.cluster
          ? cluster_preset_for(config, preset.cluster_preset_index)
          : nullptr;
  if (cluster_preset) {
    rotation = cluster_preset->rotation;
    groups = cluster_entries(std::move(entries), scale, *cluster_preset);
  } else {
    groups.reserve(entries.size());
    for (auto& entry : entries) groups.push_back({std::move(entry)});
  }

  // A group's rect is the detection's own rect for a single member and the bounding box otherwise.
  // The frame size is passed through, and the shaped paths below are skipped.
  if (preset.shape == Shape::Line) {
    std::vector<LineItem> items;
    items.reserve(groups.size());
    for (auto& group : groups) {
      const Rect rect = group.size() == 1 ? group.front().rect : entries_bounding_rect(group);
      items.push_back(LineItem{std::move(group), rect});
    }
    params.entries =
        create_line_entries(std::move(items), scale, params.border_w, params.feathering, width, height, covering);
    return params;
  }

  params.entries.reserve(groups.size());
  for (auto& group : groups) {
    // Only a rotating cluster preset turns masks, and a single detection is never turned.
    if (group.size() >= 2 && rotation) {
      params.entries.push_back(rotated_shaped_entry(std::move(group), scale, preset.shape, params.border_w,
                                                    params.feathering, covering, params.rounding));
      continue;
    }
    Rect rect = group.size() == 1 ? group.front().rect : entries_bounding_rect(group);
    // Only a covering cluster box grows. A single detection and a reverse censor's box keep their
    // size before shaped_entry_from_rect scales and borders them.
    if (group.size() >= 2 && covering) rect = cluster_shape_rect(rect, preset.shape, params.rounding);
    params.entries.push_back(
        shaped_entry_from_rect(rect, scale, preset.shape, params.border_w, params.feathering, std::move(group)));
  }
  return params;
}

// The template is defined in this file, so it is instantiated explicitly for each of the six
// shaped preset types. A call with any other preset type would fail to link.
#define QV_INSTANTIATE_SHAPED(T)                                                                   \
  template Result<ShapedCensoringParams<T>> create_shaped_censoring_params<T>(                     \
      const T&, std::string, std::vector<SimpleEntry>, const ModuleConfig&, float, float, float, bool);
QV_INSTANTIATE_SHAPED(BarPresetConfig)
QV_INSTANTIATE_SHAPED(PixelPresetConfig)
QV_INSTANTIATE_SHAPED(BlurPresetConfig)
QV_INSTANTIATE_SHAPED(NoisePresetConfig)
QV_INSTANTIATE_SHAPED(TrianglePresetConfig)
QV_INSTANTIATE_SHAPED(SobelPresetConfig)
#undef QV_INSTANTIATE_SHAPED

}  // namespace quenvara::censoring
