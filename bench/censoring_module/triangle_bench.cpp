// The triangle censor beside the bar on a full-HD desktop-like frame, in one
// run: forward over three detections and reverse over the whole frame, with
// the mean random preset of each (triangles: 1000 vertices, threshold 50,
// accuracy 0.7, blurring 1, colours from the picture). GPU work is waited for
// inside each iteration. The counter `vertices` is the budget N of one paint.
//
// The mesh painter alone, on the helper threads as the censor runs it: a
// full-HD Delaunay mesh of 1000 whole-pixel vertices placed as the reverse
// censor places them (a jittered grid, then points spread along the edges
// of a mask: here a few sets of straight lines), each triangle in an opaque
// colour, anti-aliased over an opaque ground. And the same as one band on
// one helper (by wall time: this thread only waits for it).
//
// Then the triangle at its caps, at full HD and 4K, beside a full-frame bar
// and a full-frame image draw: every pushed number that drives work at or
// past its cap (vertex count, blurring, outline width), every pixel an edge,
// the working area the whole frame; once per colour-mode pair (the argument:
// fill Auto/Custom times stroke Auto/Custom).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/delaunay.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/triangle.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/mesh_raster.hpp"
#include "gfx/surface.hpp"

#include "../support/censoring_frame.hpp"

namespace {

using namespace quenvara::censoring;

constexpr int W = bench_support::kFrameWidth, H = bench_support::kFrameHeight;
constexpr float kScale = float(W + H) / 2 / 1024;

using Frame = bench_support::CensoringFrame;

Frame& frame() {
  static Frame f = bench_support::make_censoring_frame();
  return f;
}

// Three detections of a body in the middle of the frame.
std::vector<SimpleEntry> three_entries() {
  std::vector<SimpleEntry> entries;
  for (const Rect& r : {Rect{780, 300, 900, 420}, Rect{1000, 310, 1120, 430}, Rect{880, 560, 1040, 700}}) {
    SimpleEntry e;
    e.rect = r;
    entries.push_back(e);
  }
  return entries;
}

BarPresetConfig bar_preset() {
  BarPresetConfig bar;
  bar.scale = 1;
  return bar;
}

TrianglePresetConfig triangle_preset() {
  TrianglePresetConfig t;
  t.scale = 1;
  t.vertex_count = 1000;
  t.threshold = 50;
  t.accuracy = 0.7f;
  t.blurring = 1;
  return t;
}

template <class Paint>
void run(benchmark::State& state, const Paint& paint) {
  Frame& f = frame();
  for (auto _ : state) {
    auto done = paint(f);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

void BM_BarForwardThree1080p(benchmark::State& state) {
  const BarPresetConfig bar = bar_preset();
  run(state, [&](Frame& f) {
    auto params = create_shaped_censoring_params(bar, "0", three_entries(), f.state.config, W, H, kScale);
    return paint_bar(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color);
  });
}

void BM_TriangleForwardThree1080p(benchmark::State& state) {
  const TrianglePresetConfig triangle = triangle_preset();
  // The working area: the shapes' box grown by a twentieth of the frame.
  const float area = (1120 + W / 20.0f - (780 - W / 20.0f)) * (700 + H / 20.0f - (300 - H / 20.0f));
  state.counters["vertices"] = std::round(area / (W * H) * triangle.vertex_count);
  run(state, [&](Frame& f) {
    auto params = create_shaped_censoring_params(triangle, "0", three_entries(), f.state.config, W, H, kScale);
    return paint_triangle(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params,
                          f.gpu->direct_context(), W, H, kScale);
  });
}

void BM_BarReverse1080p(benchmark::State& state) {
  const BarPresetConfig bar = bar_preset();
  run(state, [&](Frame& f) {
    auto params = create_shaped_censoring_params(bar, "0", three_entries(), f.state.config, W, H, kScale);
    return paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color, W, H);
  });
}

void BM_TriangleReverse1080p(benchmark::State& state) {
  const TrianglePresetConfig triangle = triangle_preset();
  state.counters["vertices"] = triangle.vertex_count;
  run(state, [&](Frame& f) {
    auto params = create_shaped_censoring_params(triangle, "0", three_entries(), f.state.config, W, H, kScale);
    return paint_triangle_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params,
                                  f.gpu->direct_context());
  });
}

// The same with the edge mask's bands all of one size (the last ones not
// shrinking), beside it in the same process.
void BM_TriangleReverseEvenBands1080p(benchmark::State& state) {
  set_triangle_mask_bands_tapered(false);
  BM_TriangleReverse1080p(state);
  set_triangle_mask_bands_tapered(true);
}

// The full-HD mesh the painter benchmarks paint.
std::vector<gfx::TriangleInstance> full_hd_mesh() {
  // A mask of a few sets of lines stands in for a picture's edges.
  std::vector<std::uint8_t> mask(std::size_t(W) * H, 255);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if ((x + 2 * y) % 97 == 0 || (3 * x - y + 4000) % 211 == 0) mask[std::size_t(y) * W + x] = 0;
    }
  }
  const EdgeMask edges(mask, W, 1);
  const std::vector<GridPoint> points = triangle_seed_points(1000, 0.7f, W, H, edges);
  std::vector<DelaunayPoint> input;
  for (const GridPoint& p : points) input.push_back(DelaunayPoint{double(p.x), double(p.y)});
  const std::vector<std::uint32_t> triangles = delaunay_triangles(input);
  std::vector<gfx::TriangleInstance> mesh;
  for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const auto at = [&](std::uint32_t i) { return gfx::Point{float(points[i].x), float(points[i].y)}; };
    const std::uint32_t k = std::uint32_t(t);
    mesh.push_back({at(triangles[t]), at(triangles[t + 1]), at(triangles[t + 2]),
                    gfx::color_set_argb(255, (k * 37) & 255, (k * 91) & 255, (k * 53) & 255)});
  }
  return mesh;
}

void BM_MeshRaster1080p(benchmark::State& state) {
  const std::vector<gfx::TriangleInstance> mesh = full_hd_mesh();
  std::vector<std::uint8_t> pixels(std::size_t(W) * H * 4);
  for (auto _ : state) {
    gfx::raster_triangles(mesh, gfx::MeshCoverage::AntiAliased, 0xFF204060u, pixels.data(), W, H,
                          std::size_t(W) * 4);
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  state.counters["triangles"] = double(mesh.size());
}

// The same mesh painted as one band, on one helper thread: the painter's
// own cost per frame, whatever the other threads are doing.
void BM_MeshRasterOneBand1080p(benchmark::State& state) {
  const std::vector<gfx::TriangleInstance> mesh = full_hd_mesh();
  std::vector<std::uint8_t> pixels(std::size_t(W) * H * 4);
  std::vector<std::uint8_t*> rows(H);
  for (int y = 0; y < H; ++y) rows[std::size_t(y)] = pixels.data() + std::size_t(y) * W * 4;
  std::int32_t painted = 0;
  for (auto _ : state) {
    gfx::raster_triangles_in_order(mesh, gfx::MeshCoverage::AntiAliased, 0xFF204060u, rows, W, H,
                                   [&](std::int32_t, std::int32_t y1) { painted = y1; });
    if (painted != H) state.SkipWithError("the band was not painted");
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  state.counters["triangles"] = double(mesh.size());
}

// The surface and picture of the caps runs at `width` (full HD or 4K), on
// the full-HD frame's renderer context; made on first use.
struct Target {
  gfx::SurfacePtr surface;
  gfx::ImagePtr source;
};

Target& target_of(int width) {
  static Target full_hd{frame().surface, frame().source};
  if (width != 3840) return full_hd;
  static Target uhd = [] {
    Frame& f = frame();
    Target t;
    t.surface = *gfx::create_render_surface(f.gpu->direct_context(), 3840, 2160, gfx::ColorType::RGBA_8888);
    t.surface->canvas().draw_image(bench_support::desktop_like_picture(3840, 2160), 0, 0);
    t.source = t.surface->make_image_snapshot();
    f.gpu->direct_context().flush_and_submit(true);
    return t;
  }();
  return uhd;
}

// Every work-driving number far past its cap.
TrianglePresetConfig capped_preset(std::int64_t modes) {
  TrianglePresetConfig t;
  t.scale = 1;
  t.vertex_count = 1e9f;
  t.threshold = 0;  // every pixel an edge
  t.accuracy = 0.5f;
  t.blurring = 1e9f;
  t.stroke_width = 1e9f;
  t.fill_color_mode = (modes & 2) ? ColorMode::Custom : ColorMode::Auto;
  t.stroke_color_mode = (modes & 1) ? ColorMode::Custom : ColorMode::Auto;
  t.fill_color = Color{0xFF2040C0u};
  t.stroke_color = Color{0xFFE0E010u};
  return t;
}

template <class Paint>
void run_on(benchmark::State& state, int width, const Paint& paint) {
  Frame& f = frame();
  Target& t = target_of(width);
  for (auto _ : state) {
    auto done = paint(f, t);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// One detection as large as the frame: the working area is the whole frame.
std::vector<SimpleEntry> whole_frame_entry(float w, float h) {
  SimpleEntry e;
  e.rect = Rect{0, 0, w, h};
  return {e};
}

void BM_TriangleForwardAtCaps(benchmark::State& state) {
  const int w = int(state.range(1)), h = w * 9 / 16;
  const float scale = float(w + h) / 2 / 1024;
  const TrianglePresetConfig triangle = capped_preset(state.range(0));
  run_on(state, w, [&](Frame& f, Target& t) {
    auto params = create_shaped_censoring_params(triangle, "0", whole_frame_entry(w, h), f.state.config, w, h, scale);
    return paint_triangle(f.state, f.context, t.surface->canvas(), t.source, f.paint, *params,
                          f.gpu->direct_context(), w, h, scale);
  });
}

void BM_TriangleReverseAtCaps(benchmark::State& state) {
  const int w = int(state.range(1)), h = w * 9 / 16;
  const float scale = float(w + h) / 2 / 1024;
  const TrianglePresetConfig triangle = capped_preset(state.range(0));
  run_on(state, w, [&](Frame& f, Target& t) {
    auto params = create_shaped_censoring_params(triangle, "0", {}, f.state.config, w, h, scale);
    return paint_triangle_reverse(f.state, f.context, t.surface->canvas(), t.source, f.paint, *params,
                                  f.gpu->direct_context());
  });
}

// The references: a full-frame bar (the reverse bar with no detections) and
// the source image drawn over the whole frame.
void BM_FullFrameBar(benchmark::State& state) {
  const int w = int(state.range(0)), h = w * 9 / 16;
  const BarPresetConfig bar = bar_preset();
  run_on(state, w, [&](Frame& f, Target& t) {
    auto params = create_shaped_censoring_params(bar, "0", {}, f.state.config, w, h, 1);
    return paint_bar_reverse(f.state, f.context, t.surface->canvas(), t.source, f.paint, *params, bar.color, w, h);
  });
}

void BM_FullFrameImage(benchmark::State& state) {
  run_on(state, int(state.range(0)), [&](Frame&, Target& t) -> quenvara::Result<void> {
    t.surface->canvas().draw_image(t.source, 0, 0);
    return quenvara::ok();
  });
}

}  // namespace

BENCHMARK(BM_BarForwardThree1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleForwardThree1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarReverse1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleReverse1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleReverseEvenBands1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshRaster1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshRasterOneBand1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameBar)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameImage)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleForwardAtCaps)
    ->ArgNames({"modes", "width"})
    ->ArgsProduct({{0, 1, 2, 3}, {1920, 3840}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleReverseAtCaps)
    ->ArgNames({"modes", "width"})
    ->ArgsProduct({{0, 1, 2, 3}, {1920, 3840}})
    ->Unit(benchmark::kMillisecond);
