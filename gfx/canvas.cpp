#include "gfx/canvas.hpp"

#include <algorithm>
#include <cmath>

#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace gfx {

namespace {

// Pixels whose centres lie in [left, right) × [top, bottom): from ceil(edge − ½).
int32_t centre_edge(float v) {
  const double e = std::ceil(double(v) - 0.5);
  if (std::isnan(e)) return 0;
  return int32_t(std::clamp(e, -2147483648.0, 2147483647.0));
}

IRect centre_cover(const Rect& r) {
  return {centre_edge(r.left), centre_edge(r.top), centre_edge(r.right), centre_edge(r.bottom)};
}

}  // namespace

Canvas::Canvas(Surface& surface) : surface_(surface) { stack_.push_back({}); }

const ImageInfo& Canvas::image_info() const { return surface_.image_info(); }

int Canvas::save() {
  stack_.push_back(stack_.back());
  return int(stack_.size()) - 1;
}

void Canvas::restore() {
  if (stack_.size() > 1) stack_.pop_back();
}

void Canvas::restore_to_count(int count) {
  if (count < 1) count = 1;
  while (int(stack_.size()) > count) stack_.pop_back();
}

void Canvas::translate(float dx, float dy) { stack_.back().matrix.pre_translate(dx, dy); }
void Canvas::scale(float sx, float sy) { stack_.back().matrix.pre_scale(sx, sy); }
void Canvas::rotate(float degrees) { stack_.back().matrix.pre_rotate(degrees); }
void Canvas::rotate(float degrees, float px, float py) {
  stack_.back().matrix.pre_concat(Matrix::rotate_deg(degrees, px, py));
}
void Canvas::concat(const Matrix& matrix) { stack_.back().matrix.pre_concat(matrix); }
void Canvas::set_matrix(const Matrix& matrix) { stack_.back().matrix = matrix; }

void Canvas::submit(detail::DrawOp& op, const Paint& paint, const Shader* colour_shader) {
  if (colour_shader != nullptr) {
    const float a = paint.alpha_f();
    op.shader = colour_shader;
    op.color_premul = {a, a, a, a};
  } else {
    op.color_premul = paint.color4f().premul();
  }
  op.blend = paint.blend_mode();
  surface_.render_target().core()->draw(op);
}

void Canvas::fill_rect_with(const Rect& local_rect, const Paint& paint, const Shader* colour_shader,
                            const Shader* mask_shader) {
  const Rect r = local_rect.sorted();
  if (!r.is_finite() || r.is_empty()) return;
  const Matrix& m = total_matrix();
  const auto inverse = m.invert();
  if (!inverse) return;
  detail::DrawOp op;
  op.target = &surface_.render_target();
  op.local_from_device = *inverse;
  op.coverage.mask_shader = mask_shader;
  const IRect device = IRect::from_wh(surface_.width(), surface_.height());
  if (m.is_scale_translate()) {
    const Rect dr = m.map_rect(r);
    IRect ir;
    if (paint.is_anti_alias()) {
      ir = dr.round_out();
      op.coverage.analytic_rect = true;
      op.coverage.rect = dr;
    } else {
      // Without anti-aliasing: the pixels whose centres are inside.
      ir = centre_cover(dr);
    }
    if (!ir.intersect(device)) return;
    const float l = float(ir.left), t = float(ir.top), rr = float(ir.right), b = float(ir.bottom);
    op.quad[0] = {l, t};
    op.quad[1] = {rr, t};
    op.quad[2] = {l, b};
    op.quad[3] = {rr, b};
  } else {
    // Turned or skewed: the GL rasteriser covers the pixels whose centres are inside.
    op.quad[0] = m.map_point({r.left, r.top});
    op.quad[1] = m.map_point({r.right, r.top});
    op.quad[2] = m.map_point({r.left, r.bottom});
    op.quad[3] = m.map_point({r.right, r.bottom});
    Rect bounds = m.map_rect(r);
    if (!bounds.is_finite() || !bounds.intersect(Rect::from_irect(device))) return;
  }
  submit(op, paint, colour_shader);
}

void Canvas::clear(Color color) { draw_color(color, BlendMode::Src); }

void Canvas::draw_color(Color color, BlendMode mode) {
  Paint paint(color);
  paint.set_blend_mode(mode);
  draw_paint(paint);
}

void Canvas::draw_paint(const Paint& paint) {
  const auto inverse = total_matrix().invert();
  if (!inverse) return;
  detail::DrawOp op;
  op.target = &surface_.render_target();
  op.local_from_device = *inverse;
  const float w = float(surface_.width()), h = float(surface_.height());
  op.quad[0] = {0, 0};
  op.quad[1] = {w, 0};
  op.quad[2] = {0, h};
  op.quad[3] = {w, h};
  submit(op, paint, paint.shader().get());
}

void Canvas::draw_rect(const Rect& rect, const Paint& paint) {
  if (paint.style() != Paint::Style::Fill) return;
  fill_rect_with(rect, paint, paint.shader().get(), nullptr);
}

void Canvas::draw_image(const ImagePtr& image, float x, float y, const SamplingOptions& sampling,
                        const Paint* paint) {
  if (!image) return;
  draw_image_rect(image, Rect::from_irect(image->bounds()),
                  Rect::from_xywh(x, y, float(image->width()), float(image->height())), sampling, paint);
}

void Canvas::draw_image_rect(const ImagePtr& image, const Rect& dst, const SamplingOptions& sampling,
                             const Paint* paint) {
  if (!image) return;
  draw_image_rect(image, Rect::from_irect(image->bounds()), dst, sampling, paint);
}

void Canvas::draw_image_rect(const ImagePtr& image, const Rect& src, const Rect& dst, const SamplingOptions& sampling,
                             const Paint* paint) {
  if (!image || !src.is_finite() || !dst.is_finite() || src.is_empty() || dst.is_empty()) return;
  const Matrix image_to_dst = Matrix::rect_to_rect(src, dst);
  Rect s = src, d = dst;
  const Rect bounds = Rect::from_irect(image->bounds());
  if (!bounds.contains(s)) {
    if (!s.intersect(bounds)) return;
    d = image_to_dst.map_rect(s);
  }
  const ShaderPtr shader = image->make_shader(TileMode::Clamp, TileMode::Clamp, sampling, &image_to_dst);
  const Paint default_paint;
  const Paint& p = paint != nullptr ? *paint : default_paint;
  if (image->is_alpha_only()) {
    fill_rect_with(d, p, p.shader().get(), shader.get());
  } else {
    fill_rect_with(d, p, shader.get(), nullptr);
  }
}

}  // namespace gfx
