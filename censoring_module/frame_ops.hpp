#pragma once
// The few renderer operations the pipeline itself performs on the frame:
// snapshots, drawing the source image back, flushing.

#include <cstdint>
#include <memory>

#include "censoring_module/gfx_fwd.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

PixelSize image_size(const gfx::Image& image);
PixelSize surface_size(gfx::Surface& surface);
gfx::Canvas& surface_canvas(gfx::Surface& surface);

// A copy of the surface's current pixels; an error when none can be made.
Result<gfx::ImagePtr> snapshot_surface(gfx::Surface& surface);

// The image at (0, 0) with default sampling and no paint.
void draw_source_image(gfx::Canvas& canvas, const gfx::ImagePtr& image);

void flush_and_submit(gfx::DirectContext& direct_context, gfx::Surface& surface);

// The one paint object of a paint call, in its default state, lent to every
// painter of the call.
class CallPaint {
 public:
  CallPaint();
  ~CallPaint();
  CallPaint(const CallPaint&) = delete;
  CallPaint& operator=(const CallPaint&) = delete;
  gfx::Paint& get() { return *paint_; }

 private:
  gfx::Paint* paint_ = nullptr;  // owned; defined where the renderer is
};

}  // namespace quenvara::censoring
