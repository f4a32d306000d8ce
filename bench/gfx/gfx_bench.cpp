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

#include "../support/full_hd_frame.hpp"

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
    fr.gpu.emplace(bench_support::gpu_context_or_exit());
    fr.surface = *gfx::create_render_surface(fr.gpu->direct_context(), W, H, gfx::ColorType::RGBA_8888);
    fr.picture = bench_support::desktop_like_picture(W, H);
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
  // The same picture whatever ran before: compression depends on content.
  gfx::Paint replace;
  replace.set_blend_mode(gfx::BlendMode::Src);
  f.surface->canvas().draw_image(f.picture, 0, 0, gfx::SamplingOptions(), &replace);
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

#include "gfx/path.hpp"
#include "gfx/text.hpp"

#include <fstream>
#include <iterator>

namespace {

// 200 shapes (circles, rounded rectangles, ovals) spread over the frame, one path.
void BM_FillPath200Shapes1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::Path path;
  uint32_t r = 7;
  const auto next = [&](int n) {
    r = r * 1664525u + 1013904223u;
    return float((r >> 8) % uint32_t(n));
  };
  for (int i = 0; i < 200; ++i) {
    const float x = next(W), y = next(H), s = 20 + next(100);
    if (i % 3 == 0) path.add_circle(x, y, s * 0.5f);
    if (i % 3 == 1) path.add_rrect(gfx::Rect::from_xywh(x, y, s, s * 0.7f), 8, 8);
    if (i % 3 == 2) path.add_oval(gfx::Rect::from_xywh(x, y, s * 1.3f, s));
  }
  gfx::Paint paint(gfx::color_set_argb(200, 20, 20, 20));
  paint.set_anti_alias(true);
  for (auto _ : state) {
    f.surface->canvas().draw_path(path, paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// A word wall: 40 rows of repeated text across the frame, turned by 30°, used
// as an anti-aliased clip for a full-frame fill.
void BM_TextOutlineClip40Lines1080p(benchmark::State& state) {
  Frame& f = frame();
  std::ifstream in("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  gfx::Font font(gfx::Typeface::make_from_data(bytes), 44);
  std::string line;
  for (int i = 0; i < 12; ++i) line += "CENSORED  ";
  gfx::Path wall;
  for (int i = 0; i < 40; ++i) wall.add_path(font.text_path(line, -400.0f + float(i % 3) * 40, -300.0f + float(i) * 53));
  wall.transform(gfx::Matrix::rotate_deg(30, W / 2.0f, H / 2.0f));
  gfx::Canvas& canvas = f.surface->canvas();
  for (auto _ : state) {
    canvas.save();
    canvas.clip_path(wall, gfx::ClipOp::Intersect, true);
    canvas.draw_paint(gfx::Paint(gfx::COLOR_BLACK));
    canvas.restore();
    f.gpu->direct_context().flush_and_submit(true);
  }
}

}  // namespace

BENCHMARK(BM_FillPath200Shapes1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextOutlineClip40Lines1080p)->Unit(benchmark::kMillisecond);

namespace {

// The floor under full-frame draws: a solid fill of every pixel, source-over.
void BM_SolidFillFullFrame1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::Paint paint(gfx::color_set_argb(128, 10, 20, 30));
  for (auto _ : state) {
    f.surface->canvas().draw_paint(paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

}  // namespace

BENCHMARK(BM_SolidFillFullFrame1080p)->Unit(benchmark::kMillisecond);

namespace {

// Shapes that move by part of a pixel every frame (nothing kept; one covers
// the whole frame, so its mask is a full-frame upload), each frame
// submitted as the running program does (sync 0: no wait for the GL work,
// then one pixel read back as presenting waits for the frame) or with a wait
// for all of it (sync 1). The pool's size after the run shows whether
// uploads found textures to reuse.
void BM_MovingShapesEachFrame1080p(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  Frame& f = frame();
  gfx::DirectContext& context = f.gpu->direct_context();
  context.purge_pooled_textures();
  context.flush_and_submit(true);
  gfx::Paint paint(gfx::color_set_argb(200, 20, 20, 20));
  paint.set_anti_alias(true);
  uint32_t pixel = 0;
  float shift = 0;
  for (auto _ : state) {
    shift += 0.37f;
    gfx::Path path;
    path.add_oval(gfx::Rect::from_xywh(8.0f + shift * 0.1f, 6.0f, 1900.0f, 1060.0f));  // a mask of the whole frame
    for (int i = 0; i < 12; ++i) {
      const float x = 80.0f + float(i % 4) * 460.0f + shift, y = 90.0f + float(i / 4) * 330.0f;
      path.add_circle(x, y, 90.0f);
    }
    f.surface->canvas().draw_path(path, paint);
    context.flush_and_submit(sync);
    if (!sync) f.surface->read_pixels(gfx::ImageInfo::make(1, 1, gfx::ColorType::RGBA_8888, gfx::AlphaType::Premul), &pixel, 4, 0, 0);
    if (shift > 200) shift = 0;
  }
  state.counters["pool_MiB"] = double(context.pooled_texture_bytes()) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_MovingShapesEachFrame1080p)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
