#include "censoring_module/censoring/shape.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "gfx/mask_filter.hpp"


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

}  // namespace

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
                                float rounding, float feathering, float border_w, Color border_color) {
  if (entries.empty()) return ok();
  const gfx::Path path = censor_path(entries, shape, rounding);
  reset_effect_paint(paint, feathering);
  paint.set_blend_mode(gfx::BlendMode::Src);
  gfx::ShaderPtr shader =
      image ? image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp, gfx::SamplingOptions(gfx::FilterMode::Linear))
            : nullptr;
  if (!shader) return Error("Failed to create image shader");
  paint.set_shader(std::move(shader));
  if (!(border_w > 0)) {
    canvas.draw_path(path, paint);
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
  canvas.draw_path(path, paint);
  canvas.restore();

  // One coverage (the shapes less the spared ones) and no clip; the
  // spared shapes' insides, which it leaves alone, are not drawn at all.
  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::SrcOver);
  paint.set_anti_alias(true);
  paint.set_color(border_color.inner);
  canvas.fill_path_less(path, spared, spared_inside, paint);
  return ok();
}

}  // namespace quenvara::censoring
