/*
 * Thin wrappers give the pipeline sizes, canvas access, snapshots, source redraws and flushes on
 * renderer surfaces. CallPaint owns one heap-allocated gfx::Paint for the length of a paint call.
 */
#include "censoring_module/frame_ops.hpp"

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
  // A null snapshot becomes an error for the caller to propagate.
  if (!image) return Error("Failed to take a snapshot of the surface");
  return image;
}

void draw_source_image(gfx::Canvas& canvas, const gfx::ImagePtr& image) { canvas.draw_image(image, 0, 0); }

void flush_and_submit(gfx::DirectContext& direct_context, gfx::Surface& surface) {
  direct_context.flush_and_submit(surface);
}

CallPaint::CallPaint() : paint_(new gfx::Paint()) {}
// Copying is deleted, so each Paint is deleted exactly once.
CallPaint::~CallPaint() { delete paint_; }

}  // namespace quenvara::censoring

