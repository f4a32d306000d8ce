#pragma once
// The full-HD frame the censor benchmarks paint on: a renderer context, a
// render surface holding a picture, a snapshot of it as the censors' source,
// and the censoring state a paint needs. Each benchmark program keeps one,
// made on first use on the benchmark thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

#include "full_hd_frame.hpp"

namespace bench_support {

struct CensoringFrame {
  std::optional<gfx::GpuContext> gpu;
  gfx::SurfacePtr surface;
  gfx::ImagePtr source;
  quenvara::censoring::CensoringGlobal state;
  quenvara::censoring::CensoringContext context;
  gfx::Paint paint;
};

// A smooth gradient crossed by an xor pattern, for benchmarks that want
// the same picture everywhere on the frame.
inline void draw_gradient_xor(gfx::Surface& surface) {
  const int w = kFrameWidth, h = kFrameHeight;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 255 / w);
      p[1] = std::uint8_t(y * 255 / h);
      p[2] = std::uint8_t((x ^ y) & 0xFF);
      p[3] = 255;
    }
  }
  surface.write_pixels(gfx::ImageInfo::make_rgba_premul(w, h), rgba.data(), std::size_t(w) * 4, 0, 0);
}

inline void draw_desktop_like(gfx::Surface& surface) { surface.canvas().draw_image(desktop_like_picture(), 0, 0); }

// A frame whose surface shows what `draw` puts on it (the desktop-like
// picture by default); GPU work is finished before it is returned.
inline CensoringFrame make_censoring_frame(void (*draw)(gfx::Surface&) = draw_desktop_like) {
  CensoringFrame fr;
  fr.gpu.emplace(gpu_context_or_exit());
  fr.surface = *gfx::create_render_surface(fr.gpu->direct_context(), kFrameWidth, kFrameHeight,
                                           gfx::ColorType::RGBA_8888);
  draw(*fr.surface);
  fr.source = fr.surface->make_image_snapshot();
  fr.gpu->direct_context().flush_and_submit(true);
  return fr;
}

}  // namespace bench_support
