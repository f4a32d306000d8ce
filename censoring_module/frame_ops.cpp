#include "censoring_module/frame_ops.hpp"

#if __has_include("gfx/canvas.hpp")
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring {

PixelSize image_size(const gfx::Image& image) { return {image.width(), image.height()}; }
PixelSize surface_size(gfx::Surface& surface) { return {surface.width(), surface.height()}; }
gfx::Canvas& surface_canvas(gfx::Surface& surface) { return surface.canvas(); }

Result<gfx::ImagePtr> snapshot_surface(gfx::Surface& surface) {
  gfx::ImagePtr image = surface.make_image_snapshot();
  if (!image) return Error("Failed to take a snapshot of the surface");
  return image;
}

void draw_source_image(gfx::Canvas& canvas, const gfx::ImagePtr& image) { canvas.draw_image(image, 0, 0); }

void flush_and_submit(gfx::DirectContext& direct_context, gfx::Surface& surface) {
  direct_context.flush_and_submit(surface);
}

CallPaint::CallPaint() : paint_(new gfx::Paint()) {}
CallPaint::~CallPaint() { delete paint_; }

}  // namespace quenvara::censoring

#else
// Built without the renderer: no surface or image can exist, so none of these
// can be reached.
namespace quenvara::censoring {

PixelSize image_size(const gfx::Image&) { panic("the renderer is not part of this build"); }
PixelSize surface_size(gfx::Surface&) { panic("the renderer is not part of this build"); }
gfx::Canvas& surface_canvas(gfx::Surface&) { panic("the renderer is not part of this build"); }
Result<gfx::ImagePtr> snapshot_surface(gfx::Surface&) { panic("the renderer is not part of this build"); }
void draw_source_image(gfx::Canvas&, const gfx::ImagePtr&) { panic("the renderer is not part of this build"); }
void flush_and_submit(gfx::DirectContext&, gfx::Surface&) { panic("the renderer is not part of this build"); }
CallPaint::CallPaint() { panic("the renderer is not part of this build"); }
CallPaint::~CallPaint() = default;

}  // namespace quenvara::censoring
#endif
