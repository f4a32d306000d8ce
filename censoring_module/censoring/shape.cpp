#include "censoring_module/censoring/shape.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "gfx/mask_filter.hpp"
#include "gfx/ring_compose.hpp"


namespace quenvara::censoring {
namespace {

constexpr const char* kHeartSvg =
    "M12,24l-1.7-1.7C4.1,16.2,0,12.1,0,7.2C0,3.2,2.9,0,6.6,0c2.1,0,4.1,1.1,5.4,2.7C13.3,1.1,15.3,0,17.4,0"
    "C21.1,0,24,3.2,24,7.2c0,4.9-4.1,9-10.3,15.1L12,24z";

gfx::Rect to_gfx(const Rect& r) { return gfx::Rect{r.left, r.top, r.right, r.bottom}; }

void add_heart(gfx::Path& path, float left, float top, float width, float height) {
  gfx::Matrix m = gfx::Matrix::translate(left, top);
  m.pre_scale(width / 24.0f, height / 24.0f);
  path.add_path(heart_outline(), &m);
}

// A rectangle the anti-aliased coverage of the shape over `mask` fills, a
// pixel short of its edges (curves are flattened inside them); null when
// the shape has none worth knowing (hearts, turned masks).
std::optional<gfx::Rect> shape_inside(const MaskRect& mask, Shape shape, float rounding) {
  const Rect* r = mask.rect();
  if (r == nullptr) return std::nullopt;
  constexpr float kHalfDiagonal = 0.70710678f;  // a square's half side over its circumradius
  constexpr float kSafety = 1.0f;
  float left = 0, top = 0, right = 0, bottom = 0;
  switch (shape) {
    case Shape::Rectangle: {
      // The corners' arcs come in by at most (1 − √½) of their radius.
      const float inset = std::fmin(std::fmax(rounding, 0.0f), std::fmin(r->width(), r->height()) * 0.5f) *
                          (1.0f - kHalfDiagonal);
      left = r->left + inset;
      top = r->top + inset;
      right = r->right - inset;
      bottom = r->bottom - inset;
      break;
    }
    case Shape::Circle: {
      const float half = std::fmax(r->width(), r->height()) * 0.5f * kHalfDiagonal;
      left = r->center_x() - half;
      right = r->center_x() + half;
      top = r->center_y() - half;
      bottom = r->center_y() + half;
      break;
    }
    case Shape::Ellipse: {
      const float half_w = r->width() * 0.5f * kHalfDiagonal, half_h = r->height() * 0.5f * kHalfDiagonal;
      left = r->center_x() - half_w;
      right = r->center_x() + half_w;
      top = r->center_y() - half_h;
      bottom = r->center_y() + half_h;
      break;
    }
    case Shape::Heart:
    case Shape::Line:
      return std::nullopt;
  }
  const gfx::Rect inside{left + kSafety, top + kSafety, right - kSafety, bottom - kSafety};
  if (!inside.is_finite() || inside.is_empty()) return std::nullopt;
  return inside;
}

// An upright convex shape measured row by row: an ellipse, or a rectangle
// with round corners of `radius` (at most half its shorter side).
struct Convex {
  bool ellipse = false;
  double left = 0, top = 0, right = 0, bottom = 0;
  double radius = 0;
};

// The shape shape_path adds over the mask, when it is one of those and its
// numbers are finite.
std::optional<Convex> convex_shape(const MaskRect& mask, Shape shape, float rounding) {
  const Rect* r = mask.rect();
  if (r == nullptr) return std::nullopt;
  const double l = r->left, t = r->top, w = double(r->right) - l, h = double(r->bottom) - t;
  if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0)) {
    return std::nullopt;
  }
  switch (shape) {
    case Shape::Rectangle: {
      // As add_rrect: radii too large for the sides shrink to the shorter half.
      const double radius = rounding > 0 && std::isfinite(rounding) ? std::min({double(rounding), w / 2, h / 2}) : 0;
      return Convex{false, l, t, l + w, t + h, radius};
    }
    case Shape::Circle: {
      const double radius = std::max(w, h) / 2, cx = l + w / 2, cy = t + h / 2;
      return Convex{true, cx - radius, cy - radius, cx + radius, cy + radius, 0};
    }
    case Shape::Ellipse:
      return Convex{true, l, t, l + w, t + h, 0};
    case Shape::Heart:
    case Shape::Line:
      return std::nullopt;
  }
  return std::nullopt;
}

// Every point at least `d` inside the shape lies in the result (none when
// nothing does): a rounded rectangle's inner parallel shape, an ellipse
// scaled about its centre (its nearest point to the edge is on the short
// axis).
std::optional<Convex> shrunk(const Convex& k, double d) {
  const double w = k.right - k.left, h = k.bottom - k.top;
  if (k.ellipse) {
    const double s = 1 - 2 * d / std::min(w, h);
    if (!(s > 0)) return std::nullopt;
    const double cx = (k.left + k.right) / 2, cy = (k.top + k.bottom) / 2;
    return Convex{true, cx - w * s / 2, cy - h * s / 2, cx + w * s / 2, cy + h * s / 2, 0};
  }
  if (!(w > 2 * d) || !(h > 2 * d)) return std::nullopt;
  return Convex{false, k.left + d, k.top + d, k.right - d, k.bottom - d, std::max(k.radius - d, 0.0)};
}

// The shape's extent along the row at height y; false when it misses it.
bool chord(const Convex& k, double y, double& left, double& right) {
  if (!(y >= k.top && y <= k.bottom)) return false;
  const double w = k.right - k.left, h = k.bottom - k.top;
  double inset = 0;
  if (k.ellipse) {
    const double dy = (y - (k.top + k.bottom) / 2) / (h / 2);
    inset = w / 2 * (1 - std::sqrt(std::max(1 - dy * dy, 0.0)));
  } else if (k.radius > 0) {
    const double d = std::max({k.top + k.radius - y, y - (k.bottom - k.radius), 0.0});
    inset = k.radius - std::sqrt(std::max(k.radius * k.radius - d * d, 0.0));
  }
  left = k.left + inset;
  right = k.right - inset;
  return left <= right;
}

int32_t whole(double v) { return int32_t(std::clamp(v, -1e9, 1e9)); }

// The columns [first, end) of pixels x for which [x - pad, x + 1 + pad]
// lies within the shape on both rows ya and yb (and so, the shape being
// convex, on every row between).
std::pair<int32_t, int32_t> inner_columns(const std::optional<Convex>& k, double ya, double yb, double pad) {
  double l0 = 0, r0 = 0, l1 = 0, r1 = 0;
  if (!k || !chord(*k, ya, l0, r0) || !chord(*k, yb, l1, r1)) return {0, 0};
  const int32_t first = whole(std::ceil(std::max(l0, l1) + pad)), end = whole(std::floor(std::min(r0, r1) - pad));
  return first < end ? std::pair{first, end} : std::pair{0, 0};
}

// The columns [first, end) of every pixel meeting the shape grown by `grow`
// (a square's reach) on the rows [y0, y1).
std::pair<int32_t, int32_t> outer_columns(const Convex& k, double y0, double y1, double grow) {
  const double ya = std::max(y0 - grow, k.top), yb = std::min(y1 + grow, k.bottom);
  if (!(ya <= yb)) return {0, 0};
  // The widest row of these shapes is the one nearest their middle.
  double l = 0, r = 0;
  if (!chord(k, std::clamp((k.top + k.bottom) / 2, ya, yb), l, r)) return {0, 0};
  return {whole(std::floor(l - grow)), whole(std::ceil(r + grow))};
}

using Spans = std::vector<std::pair<int32_t, int32_t>>;

// The spans sorted and merged where they meet; empty ones dropped.
Spans& merge(Spans& spans) {
  gfx::merge_spans(spans);
  return spans;
}

// Merged spans less merged spans.
Spans less(const Spans& from, const Spans& away) {
  Spans out;
  size_t j = 0;
  for (auto [first, end] : from) {
    while (j < away.size() && away[j].second <= first) ++j;
    for (size_t k = j; k < away.size() && away[k].first < end; ++k) {
      if (away[k].first > first) out.emplace_back(first, away[k].first);
      first = std::max(first, away[k].second);
    }
    if (first < end) out.emplace_back(first, end);
  }
  return out;
}

// Whether `under` is an opaque colour over every pixel the canvas may
// draw on (an untransformed canvas).
bool flat_under_covers(const gfx::Canvas& canvas, const FlatUnder& under) {
  if (under.colour.alpha() != 255 || !under.rect.is_finite()) return false;
  gfx::IRect visible = canvas.device_clip_bounds();
  const gfx::ImageInfo& info = canvas.image_info();
  if (!visible.intersect(gfx::IRect::from_wh(info.width, info.height))) return false;
  return under.rect.left <= float(visible.left) && under.rect.top <= float(visible.top) &&
         under.rect.right >= float(visible.right) && under.rect.bottom >= float(visible.bottom);
}

}  // namespace

std::optional<GivenBackPixels> given_back_pixels(std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                                 float rounding, float border_w, float feathering, int blur_reach,
                                                 const gfx::IRect& visible) {
  if (visible.is_empty() || entries.size() > kMaxGivenBackEntries || blur_reach < 0) return std::nullopt;
  const bool clipped = border_w > 0;
  const float spared_rounding = std::fmax(rounding - spared_margin(border_w, feathering), 0.0f);
  // A pixel counts as inside a rasterised shape a pixel short of its edge:
  // curves are flattened to within a tenth of one.
  constexpr double kSlack = 1;
  const double reach = blur_reach;
  struct Parts {
    Convex path;
    std::optional<Convex> path_in, spared, spared_in;
  };
  std::vector<Parts> parts;
  for (const auto& entry : entries) {
    const std::optional<Convex> k = convex_shape(entry.mask_rect, shape, rounding);
    if (!k) return std::nullopt;
    Parts p{*k, shrunk(*k, kSlack), std::nullopt, std::nullopt};
    if (clipped) {
      if (const std::optional<MaskRect> inner = spared_mask(entry.mask_rect, border_w, feathering)) {
        p.spared = convex_shape(*inner, shape, spared_rounding);
        if (!p.spared) return std::nullopt;
        p.spared_in = shrunk(*p.spared, kSlack);
      }
    }
    parts.push_back(p);
  }
  GivenBackPixels out;
  // The rows in bands: the inside's (copied) taller, so fewer rectangles;
  // the ring's and the border's short, so they follow the shapes' edges
  // closely.
  constexpr int32_t kInsideBand = 8, kRingBand = 8;
  Spans covered, inside, border, hole;
  const auto emit = [&visible](std::vector<gfx::IRect>& to, const Spans& spans, int32_t y0, int32_t y1) {
    for (const auto& [first, end] : spans) {
      gfx::IRect r{first, y0, end, y1};
      if (r.intersect(visible)) to.push_back(r);
    }
  };
  // Entries whose rows meet [y0, y1) with everything they can change.
  const double margin = reach + kSlack + 1;
  const auto meets = [margin](const Parts& p, double y0, double y1) {
    return y1 + margin > p.path.top && y0 - margin < p.path.bottom;
  };
  std::vector<const Parts*> near;
  for (int64_t top = visible.top; top < visible.bottom; top += kInsideBand) {
    const int32_t y0 = int32_t(top), y1 = int32_t(std::min<int64_t>(top + kInsideBand, visible.bottom));
    near.clear();
    for (const Parts& p : parts) {
      if (meets(p, y0, y1)) near.push_back(&p);
    }
    if (near.empty()) continue;
    inside.clear();
    for (const Parts* p : near) {
      // Whole coverage: everything within the blur's reach around the pixel
      // inside the shapes, and, when they clip, the pixel inside the spared
      // shapes.
      std::pair<int32_t, int32_t> in = inner_columns(p->path_in, y0 - reach, y1 + reach, reach);
      if (clipped) {
        const std::pair<int32_t, int32_t> spared_in = inner_columns(p->spared_in, y0, y1, 0);
        in = {std::max(in.first, spared_in.first), std::min(in.second, spared_in.second)};
      }
      inside.push_back(in);
    }
    emit(out.inside, merge(inside), y0, y1);
    for (int32_t r0 = y0; r0 < y1; r0 += kRingBand) {
      const int32_t r1 = std::min(r0 + kRingBand, y1);
      covered.clear();
      border.clear();
      hole.clear();
      for (const Parts* p : near) {
        if (clipped) {
          if (p->spared) covered.push_back(outer_columns(*p->spared, r0, r1, kSlack));
          border.push_back(outer_columns(p->path, r0, r1, kSlack));
          hole.push_back(inner_columns(p->spared_in, r0, r1, 0));
        } else {
          covered.push_back(outer_columns(p->path, r0, r1, reach + kSlack));
        }
      }
      emit(out.ring, less(merge(covered), inside), r0, r1);
      if (clipped) emit(out.border, less(merge(border), merge(hole)), r0, r1);
    }
  }
  return out;
}

const gfx::Path& heart_outline() {
  static const gfx::Path heart = [] {
    auto parsed = gfx::Path::parse_svg(kHeartSvg);
    if (!parsed) panic("The heart outline does not parse");
    return *parsed;
  }();
  return heart;
}

void shape_path(gfx::Path& path, const MaskRect& mask, Shape shape, float rounding) {
  if (const Rect* r = mask.rect()) {
    switch (shape) {
      case Shape::Rectangle:
        path.add_rrect(to_gfx(*r), rounding, rounding);
        break;
      case Shape::Circle: {
        // fmax: a NaN width gives the height.
        const float radius = std::fmax(r->width(), r->height()) * 0.5f;
        path.add_circle(r->center_x(), r->center_y(), radius);
        break;
      }
      case Shape::Ellipse:
        path.add_oval(to_gfx(*r));
        break;
      case Shape::Heart:
        add_heart(path, r->left, r->top, r->width(), r->height());
        break;
      case Shape::Line:
        break;  // line entries always carry an angled mask
    }
    return;
  }
  const AngledRect& a = *mask.angled();
  const float left = a.cx - a.w * 0.5f;
  const float top = a.cy - a.h * 0.5f;
  const gfx::Rect local{left, top, left + a.w, top + a.h};
  // The shape is built upright in its own path and turned into place, so the
  // contours added before are never transformed.
  gfx::Path upright;
  switch (shape) {
    case Shape::Rectangle:
      upright.add_rrect(local, rounding, rounding);
      break;
    case Shape::Heart:
      add_heart(upright, local.left, local.top, a.w, a.h);
      break;
    case Shape::Line:
      upright.add_rect(local);
      break;
    case Shape::Circle:
    case Shape::Ellipse:
      upright.add_oval(local);
      break;
  }
  const float degrees = a.theta * 180.0f / std::numbers::pi_v<float>;
  const gfx::Matrix turn = gfx::Matrix::rotate_deg(degrees, a.cx, a.cy);
  path.add_path(upright, &turn);
}

gfx::Path censor_path(std::span<const ShapedCensoringParamsEntry> entries, Shape shape, float rounding) {
  gfx::Path path;
  for (const auto& entry : entries) shape_path(path, entry.mask_rect, shape, rounding);
  return path;
}

void reset_effect_paint(gfx::Paint& paint, float feathering) {
  paint.reset();
  paint.set_anti_alias(true);
  if (feathering > 0) paint.set_mask_filter(gfx::mask_filters::blur(feathering));
}

Result<void> paint_border(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Path& path, float border_w,
                          Color border_color) {
  auto simplified = gfx::simplify(path);
  if (!simplified.ok()) return Error("Failed to simplify path for painting border");
  paint_border_unsimplified(canvas, paint, *simplified, border_w, border_color);
  return ok();
}

void paint_border_unsimplified(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Path& path, float border_w,
                               Color border_color) {
  canvas.save();
  canvas.clip_path(path, gfx::ClipOp::Intersect, true);
  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::SrcOver);
  paint.set_anti_alias(true);
  paint.set_style(gfx::Paint::Style::Stroke);
  paint.set_stroke_width(2 * border_w);
  paint.set_color(border_color.inner);
  canvas.draw_path(path, paint);
  canvas.restore();
}

float spared_margin(float border_w, float feathering) {
  // The growth the parameters gave every mask: the border on each side, then
  // 1.2 x feathering.
  return border_w + (feathering > 0 ? 2.4f * feathering * 0.5f : 0.0f);
}

std::optional<MaskRect> spared_mask(const MaskRect& mask, float border_w, float feathering) {
  const float grown = spared_margin(border_w, feathering);
  if (const Rect* r = mask.rect()) {
    const Rect inner{r->left + grown, r->top + grown, r->right - grown, r->bottom - grown};
    if (!(inner.width() > 0) || !(inner.height() > 0)) return std::nullopt;
    return MaskRect(inner);
  }
  AngledRect inner = *mask.angled();
  inner.w -= 2 * grown;
  inner.h -= 2 * grown;
  if (!(inner.w > 0) || !(inner.h > 0) || !std::isfinite(inner.cx) || !std::isfinite(inner.cy) ||
      !std::isfinite(inner.theta)) {
    return std::nullopt;
  }
  return MaskRect(inner);
}

std::vector<gfx::Rect> spared_insides(std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                      float rounding, float feathering, float border_w) {
  // As paint_shape_border makes them (its spared shapes lie inside the
  // shapes it draws without a border).
  const float spared_rounding = std::fmax(rounding - spared_margin(border_w, feathering), 0.0f);
  std::vector<gfx::Rect> insides;
  for (const auto& entry : entries) {
    if (auto inner = spared_mask(entry.mask_rect, border_w, feathering)) {
      if (auto inside = shape_inside(*inner, shape, spared_rounding)) insides.push_back(*inside);
    }
  }
  return insides;
}

Result<void> paint_shape_border(gfx::Canvas& canvas, const gfx::ImagePtr& image, gfx::Paint& paint,
                                std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                float rounding, float feathering, float border_w, Color border_color,
                                const FlatUnder* under) {
  if (entries.empty()) return ok();
  const gfx::Path path = censor_path(entries, shape, rounding);
  reset_effect_paint(paint, feathering);
  paint.set_blend_mode(gfx::BlendMode::Src);
  // Unmoved, each pixel centre lies on a texel's centre, where a bilinear
  // read is that texel: read by the texel, one read instead of four.
  const bool unmoved = canvas.total_matrix().is_identity();
  gfx::ShaderPtr shader =
      image ? image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                 gfx::SamplingOptions(unmoved ? gfx::FilterMode::Nearest : gfx::FilterMode::Linear))
            : nullptr;
  if (!shader) return Error("Failed to create image shader");
  paint.set_shader(std::move(shader));

  // Where the shapes' coverage is provably whole, the image's texels are
  // copied as they are (read at pixel centres, the bilinear read gives
  // exactly them) by a cheap draw; the costly soft-edged draw shades only
  // the thin ring where it is not, and the border colour only where the
  // spared shapes leave room for it.
  std::optional<GivenBackPixels> pixels;
  if (unmoved) {
    gfx::IRect visible = canvas.device_clip_bounds();
    const gfx::ImageInfo& info = canvas.image_info();
    const int reach = paint.mask_filter() ? paint.mask_filter()->reach() : 0;
    if (visible.intersect(gfx::IRect::from_wh(info.width, info.height))) {
      pixels = given_back_pixels(entries, shape, rounding, border_w, feathering, reach, visible);
    }
  }
  // Over a flat colour every pixel the draws below leave is known on the
  // CPU: the soft edges and the border are worked out there (the software
  // rasteriser's own arithmetic, the same bytes) and written with the
  // insides, group by group, rather than shaded. Only for the upright
  // shapes whose pixels are known: turned bands with a border come out a
  // step apart here and there from the draws' (their clip or border
  // coverage is not the draws' to the byte), and hearts are left to the
  // draws with them.
  if (under != nullptr && pixels && paint.mask_filter() && flat_under_covers(canvas, *under)) {
    gfx::Path spared;
    if (border_w > 0) {
      const float spared_rounding = std::fmax(rounding - spared_margin(border_w, feathering), 0.0f);
      for (const auto& entry : entries) {
        if (auto inner = spared_mask(entry.mask_rect, border_w, feathering)) {
          shape_path(spared, *inner, shape, spared_rounding);
        }
      }
    }
    gfx::detail::GivenBack given;
    given.path = &path;
    given.spared = border_w > 0 ? &spared : nullptr;
    given.sigma = paint.mask_filter()->sigma();
    given.under[0] = under->colour.red();
    given.under[1] = under->colour.green();
    given.under[2] = under->colour.blue();
    given.under[3] = 255;
    given.border = gfx::Color4f::from_color(border_color.inner).premul();
    given.pixels_known = true;
    given.inside = pixels->inside;
    given.ring = pixels->ring;
    given.border_pixels = pixels->border;
    if (gfx::detail::give_back_on_cpu(canvas, image, given)) return ok();
  }
  // The inside is copied last: none of the draws below touches its pixels,
  // and a copy waits for the rasteriser to finish what came before it, so
  // the effect, the ring and the border are rasterised in one go rather
  // than the effect alone first. No clip to read there: the spared shapes
  // cover those pixels whole.
  const auto copy_inside = [&] {
    if (pixels) canvas.draw_image_pixels(image, pixels->inside);
  };
  const auto draw_given_back = [&] {
    if (pixels) {
      canvas.draw_within(pixels->ring, [&] { canvas.draw_path(path, paint); });
    } else {
      canvas.draw_path(path, paint);
    }
  };

  if (!(border_w > 0)) {
    draw_given_back();
    copy_inside();
    return ok();
  }
  // Stroking the outline of the grown shapes' union would leave the rest of
  // the margin (between nearby shapes, and the feather margin inside the
  // stroke) showing the image: the image is kept to the spared shapes and the
  // border fills everything else the shapes grew over.
  // Corners rounded by `rounding` move in with the edges: a band of even width.
  const float spared_rounding = std::fmax(rounding - spared_margin(border_w, feathering), 0.0f);
  gfx::Path spared;
  std::vector<gfx::Rect> spared_inside;
  for (const auto& entry : entries) {
    if (auto inner = spared_mask(entry.mask_rect, border_w, feathering)) {
      shape_path(spared, *inner, shape, spared_rounding);
      if (auto inside = shape_inside(*inner, shape, spared_rounding)) spared_inside.push_back(*inside);
    }
  }
  canvas.save();
  canvas.clip_path(spared, gfx::ClipOp::Intersect, true);
  draw_given_back();
  canvas.restore();

  // One coverage (the shapes less the spared ones) and no clip; the
  // spared shapes' insides, which it leaves alone, are not drawn at all.
  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::SrcOver);
  paint.set_anti_alias(true);
  paint.set_color(border_color.inner);
  if (pixels) {
    // The kept pixels already leave out the spared insides: one draw per
    // group of shapes rather than one for each band around its inside.
    canvas.draw_within(pixels->border, [&] { canvas.fill_path_less(path, spared, {}, paint); });
  } else {
    canvas.fill_path_less(path, spared, spared_inside, paint);
  }
  copy_inside();
  return ok();
}

}  // namespace quenvara::censoring
