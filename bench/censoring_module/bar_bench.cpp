// The bar censor on a full-HD frame: forward over ten feathered, rounded
// shapes (with and without a border), and the reverse bar over the whole frame (with the shapes
// given back). GPU work is waited for inside each iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/raster.hpp"
#include "gfx/ring_compose.hpp"
#include "gfx/surface.hpp"

#include "../support/censoring_frame.hpp"

namespace {

using namespace quenvara::censoring;

constexpr int W = 1920, H = 1080;

using Frame = bench_support::CensoringFrame;

// CPU seconds of every thread of the process so far, the renderer's included.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Reports the CPU time of all threads per iteration ("all_cpu_ms"): on a
// loaded machine a steadier figure for a software renderer than wall time.
class AllThreadsCpu {
 public:
  explicit AllThreadsCpu(benchmark::State& state) : state_(state), start_(process_cpu_seconds()) {}
  ~AllThreadsCpu() {
    const double iterations = double(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    state_.counters["all_cpu_ms"] = (process_cpu_seconds() - start_) * 1e3 / iterations;
  }

 private:
  benchmark::State& state_;
  double start_;
};

Frame& frame() {
  static Frame f = bench_support::make_censoring_frame(bench_support::draw_gradient_xor);
  return f;
}

// Ten detections of 160 × 200 pixels spread over the frame.
std::vector<SimpleEntry> ten_entries() {
  std::vector<SimpleEntry> entries;
  for (int i = 0; i < 10; ++i) {
    SimpleEntry e;
    const float x = 80.0f + float(i % 5) * 360;
    const float y = 160.0f + float(i / 5) * 480;
    e.rect = Rect{x, y, x + 160, y + 200};
    entries.push_back(e);
  }
  return entries;
}

BarPresetConfig preset(Shape shape) {
  BarPresetConfig bar;
  bar.scale = 1.2f;
  bar.shape = shape;
  bar.feathering = 4;
  bar.rounding = 20;
  bar.border_width = 3;
  bar.border_color = Color{0xFFFFFFFF};
  return bar;
}

// Argument: with (1) or without (0) a border.
void BM_BarForwardTenFeatheredRoundedShapes1080p(benchmark::State& state) {
  Frame& f = frame();
  BarPresetConfig bar = preset(Shape::Rectangle);
  if (state.range(0) == 0) bar.border_width = 0;
  const float scale = float(W + H) / 2 / 1024;
  AllThreadsCpu cpu(state);
  for (auto _ : state) {
    auto params = create_shaped_censoring_params(bar, "0", ten_entries(), f.state.config, W, H, scale);
    auto done = paint_bar(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// Argument: shapes spread over the frame painted group by group (1, the
// renderer's way) or through one mask over all of them (0, for comparison).
void BM_BarReverseFullFrame1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::detail::set_path_splitting(state.range(0) != 0);
  const BarPresetConfig bar = preset(Shape::Ellipse);
  const float scale = float(W + H) / 2 / 1024;
  AllThreadsCpu cpu(state);
  for (auto _ : state) {
    auto params = create_shaped_censoring_params(bar, "0", ten_entries(), f.state.config, W, H, scale);
    auto done =
        paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color, W, H);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
  gfx::detail::set_path_splitting(true);
}

}  // namespace

BENCHMARK(BM_BarForwardTenFeatheredRoundedShapes1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarReverseFullFrame1080p)->ArgName("split")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace {

// What the reverse bar is measured against: the frame's image drawn over the
// whole frame once.
void BM_FullFrameImageDraw1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::Paint paint;
  paint.set_blend_mode(gfx::BlendMode::Src);
  AllThreadsCpu cpu(state);
  for (auto _ : state) {
    f.surface->canvas().draw_image(f.source, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// The reverse bar's two parts on their own: the full-frame fill, and the
// shapes given back (the source drawn through the feathered shapes).
void BM_FullFrameRectFill1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::Paint paint;
  paint.set_color(0xff000000);
  AllThreadsCpu cpu(state);
  for (auto _ : state) {
    f.surface->canvas().draw_rect(gfx::Rect{0, 0, float(W), float(H)}, paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

void BM_ShapesGivenBack1080p(benchmark::State& state) {
  Frame& f = frame();
  BarPresetConfig bar = preset(Shape::Ellipse);
  bar.border_width = state.range(0) ? 3 : 0;
  const float scale = float(W + H) / 2 / 1024;
  AllThreadsCpu cpu(state);
  for (auto _ : state) {
    auto params = create_shaped_censoring_params(bar, "0", ten_entries(), f.state.config, W, H, scale);
    gfx::Paint paint;
    auto done = paint_shape_border(f.surface->canvas(), f.source, paint, params->entries, bar.shape, bar.rounding,
                                   bar.feathering, float(bar.border_width), bar.border_color);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

}  // namespace

BENCHMARK(BM_FullFrameImageDraw1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameRectFill1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapesGivenBack1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace {

// The reverse bar over the same shapes moved every frame, as tracked
// detections move: nothing kept by where it was drawn (clips, masks, the
// draws of a still blurred fill) serves again; what is kept by shape alone
// (a piece's blur by its coverage) may. The moves run through far more
// places (97 × 89) than the renderer keeps, and keep every shape inside the
// frame.
void BM_BarReverseMovingShapes1080p(benchmark::State& state) {
  Frame& f = frame();
  const BarPresetConfig bar = preset(Shape::Ellipse);
  const float scale = float(W + H) / 2 / 1024;
  AllThreadsCpu cpu(state);
  int step = 0;
  for (auto _ : state) {
    std::vector<SimpleEntry> entries = ten_entries();
    const float dx = float(step % 97), dy = float(step / 97 % 89);
    ++step;
    for (SimpleEntry& e : entries) {
      e.rect = Rect{e.rect.left + dx, e.rect.top + dy, e.rect.right + dx, e.rect.bottom + dy};
    }
    auto params = create_shaped_censoring_params(bar, "0", entries, f.state.config, W, H, scale);
    auto done =
        paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color, W, H);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

}  // namespace

BENCHMARK(BM_BarReverseMovingShapes1080p)->Unit(benchmark::kMillisecond);

namespace {

// The reverse bar's shapes given back on the CPU reading back and writing
// only the pixels their draws change, the largest inside copied on the GPU
// (changed:1), or every group's whole box (changed:0), over the still
// (moving:0) or the moving shapes (moving:1). Run with
// --benchmark_enable_random_interleaving=true to compare both in one
// process.
void BM_BarReverseGivenBackWritten1080p(benchmark::State& state) {
  Frame& f = frame();
  const BarPresetConfig bar = preset(Shape::Ellipse);
  const float scale = float(W + H) / 2 / 1024;
  gfx::detail::set_given_back_changed_only(state.range(1) != 0);
  AllThreadsCpu cpu(state);
  int step = 0;
  for (auto _ : state) {
    std::vector<SimpleEntry> entries = ten_entries();
    if (state.range(0) != 0) {
      const float dx = float(step % 97), dy = float(step / 97 % 89);
      ++step;
      for (SimpleEntry& e : entries) {
        e.rect = Rect{e.rect.left + dx, e.rect.top + dy, e.rect.right + dx, e.rect.bottom + dy};
      }
    }
    auto params = create_shaped_censoring_params(bar, "0", entries, f.state.config, W, H, scale);
    auto done =
        paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color, W, H);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
  gfx::detail::set_given_back_changed_only(true);
}

}  // namespace

BENCHMARK(BM_BarReverseGivenBackWritten1080p)
    ->ArgNames({"moving", "changed"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
