// The triangle censor beside the bar on a full-HD desktop-like frame, in one
// run: forward over three detections and reverse over the whole frame, with
// the mean random preset of each (triangles: 1000 vertices, threshold 50,
// accuracy 0.7, blurring 1, colours from the picture). GPU work is waited for
// inside each iteration. The counter `vertices` is the budget N of one paint.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/triangle.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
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

}  // namespace

BENCHMARK(BM_BarForwardThree1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleForwardThree1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarReverse1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangleReverse1080p)->Unit(benchmark::kMillisecond);
