// Full-HD frame costs: snapshot, full-frame image draw, PNG encoding (the
// saved-frame path). GPU work is waited for inside each iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "gfx/canvas.hpp"
#include "gfx/codec.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace {

constexpr int W = 1920, H = 1080;

struct Frame {
  std::optional<gfx::GpuContext> gpu;
  gfx::SurfacePtr surface;
  gfx::ImagePtr picture;  // a raster picture like a desktop: gradients, edges, some texture
};

Frame& frame() {
  static Frame f = [] {
    Frame fr;
    auto gpu = gfx::create_gpu_context();
    if (!gpu.ok()) {
      std::fprintf(stderr, "%s\n", gpu.error().to_string().c_str());
      std::exit(1);
    }
    fr.gpu.emplace(std::move(*gpu));
    fr.surface = *gfx::create_render_surface(fr.gpu->direct_context(), W, H, gfx::ColorType::RGBA_8888);
    std::vector<uint8_t> rgba(size_t(W) * H * 4);
    uint32_t noise = 12345;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        noise = noise * 1664525u + 1013904223u;
        uint8_t* p = &rgba[(size_t(y) * W + x) * 4];
        const bool window = (x / 240 + y / 180) % 3 == 0;
        p[0] = uint8_t(window ? 240 : x * 255 / W);
        p[1] = uint8_t(window ? 240 : y * 255 / H);
        p[2] = uint8_t(window ? 235 + (noise >> 30) : 128 + ((noise >> 28) & 7));
        p[3] = 255;
      }
    }
    fr.picture = *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(W, H), rgba.data(), size_t(W) * 4);
    fr.surface->canvas().draw_image(fr.picture, 0, 0);
    fr.gpu->direct_context().flush_and_submit(true);
    return fr;
  }();
  return f;
}

void BM_Snapshot1080p(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    gfx::ImagePtr snapshot = f.surface->make_image_snapshot();
    f.gpu->direct_context().flush_and_submit(true);
    benchmark::DoNotOptimize(snapshot);
  }
}

void BM_DrawImageFullFrame1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::ImagePtr snapshot = f.surface->make_image_snapshot();
  for (auto _ : state) {
    f.surface->canvas().draw_image(snapshot, 0, 0);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

void BM_DrawImageRectLinear1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::ImagePtr snapshot = f.surface->make_image_snapshot();
  gfx::Paint paint;
  paint.set_blend_mode(gfx::BlendMode::Src);
  for (auto _ : state) {
    f.surface->canvas().draw_image_rect(snapshot, gfx::Rect::from_ltrb(10, 10, 970, 550),
                                        gfx::Rect::from_wh(W, H), gfx::SamplingOptions(gfx::FilterMode::Linear),
                                        &paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

void BM_EncodePng1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::ImagePtr snapshot = f.surface->make_image_snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = gfx::encode_png(*snapshot);
    bytes = png.ok() ? png->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["png_bytes"] = double(bytes);
}

}  // namespace

BENCHMARK(BM_Snapshot1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawImageFullFrame1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawImageRectLinear1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePng1080p)->Unit(benchmark::kMillisecond);
