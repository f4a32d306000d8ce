// The splatter censor beside full-frame draws, at full HD and 4K, in one
// run: presets of the random-preset generator (their means, and a fixed
// sample of them), the heaviest generated preset of a larger sample, and
// presets at the caps, forward over three detections and reverse over the
// whole frame; and the most drawing a paint that succeeds may do. GPU work is waited for inside each iteration; a paint that
// fails (the engine would cover the frame black) is timed too and named in
// the benchmark's label.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/splatter.hpp"
#include "censoring_module/random_preset.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/instanced.hpp"
#include "gfx/surface.hpp"

#include "../support/censoring_frame.hpp"

namespace {

using namespace quenvara;
using namespace quenvara::censoring;
using Frame = bench_support::CensoringFrame;

// Argument 0: full HD, 1: 4K.
struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};

Frame make_frame(Size size) {
  Frame f;
  f.gpu.emplace(bench_support::gpu_context_or_exit());
  f.surface = *gfx::create_render_surface(f.gpu->direct_context(), size.w, size.h, gfx::ColorType::RGBA_8888);
  f.surface->canvas().draw_image(bench_support::desktop_like_picture(size.w, size.h), 0, 0);
  f.source = f.surface->make_image_snapshot();
  f.gpu->direct_context().flush_and_submit(true);
  return f;
}

// One renderer context for the run; the frames share it.
Frame& frame(int size) {
  static Frame hd = make_frame(kSizes[0]);
  static Frame uhd = [] {
    Frame f;
    f.surface = *gfx::create_render_surface(hd.gpu->direct_context(), kSizes[1].w, kSizes[1].h,
                                            gfx::ColorType::RGBA_8888);
    f.surface->canvas().draw_image(bench_support::desktop_like_picture(kSizes[1].w, kSizes[1].h), 0, 0);
    f.source = f.surface->make_image_snapshot();
    hd.gpu->direct_context().flush_and_submit(true);
    return f;
  }();
  return size == 0 ? hd : uhd;
}
gfx::DirectContext& direct() { return frame(0).gpu->direct_context(); }

// Three detections of a body in the middle of the frame, scaled with it.
std::vector<SimpleEntry> three_entries(int size) {
  const float k = float(kSizes[size].w) / 1920;
  std::vector<SimpleEntry> entries;
  for (const Rect& r : {Rect{780, 300, 900, 420}, Rect{1000, 310, 1120, 430}, Rect{880, 560, 1040, 700}}) {
    SimpleEntry e;
    e.rect = Rect{r.left * k, r.top * k, r.right * k, r.bottom * k};
    entries.push_back(e);
  }
  return entries;
}

CensoringParams<SplatterPresetConfig> params_for(const SplatterPresetConfig& preset, int size) {
  CensoringParams<SplatterPresetConfig> params;
  params.preset_config = &preset;
  params.preset_ident = std::string(1, '0');  // as "0", which GCC 12 inlined here warns about wrongly
  for (auto& d : three_entries(size)) {
    params.entries.emplace_back(scale_rect_about_center(d.rect, usable_scale(preset.scale)),
                                std::vector<SimpleEntry>{d});
  }
  return params;
}

// Paints once; answers the failure, if any.
std::string paint_once(const SplatterPresetConfig& preset, int size, bool reverse, RandomSource& rng) {
  Frame& f = frame(size);
  const auto params = params_for(preset, size);
  const Result<void> done =
      reverse ? paint_splatter_reverse_with_rng(f.surface->canvas(), f.source, f.paint, params, rng, &direct())
              : paint_splatter_with_rng(f.state, f.surface->canvas(), f.source, f.paint, params, rng, &direct());
  direct().flush_and_submit(true);
  return done.ok() ? std::string() : done.error().to_string();
}

void run_preset(benchmark::State& state, const SplatterPresetConfig& preset) {
  const int size = int(state.range(0));
  const bool reverse = state.range(1) != 0;
  DefaultRandom rng(1);
  std::string failure;
  for (auto _ : state) failure = paint_once(preset, size, reverse, rng);
  state.SetLabel(failure.empty() ? "painted" : "failed: " + failure);
}

// The references: the source drawn over the whole frame, and the bar's
// reverse form (an opaque full-frame fill with the detections put back).
void BM_FullFrameImage(benchmark::State& state) {
  Frame& f = frame(int(state.range(0)));
  for (auto _ : state) {
    f.surface->canvas().draw_image(f.source, 0, 0);
    direct().flush_and_submit(true);
  }
}

void BM_BarReverse(benchmark::State& state) {
  const int size = int(state.range(0));
  Frame& f = frame(size);
  BarPresetConfig bar;
  bar.scale = 1;
  const float scale = float(kSizes[size].w + kSizes[size].h) / 2 / 1024;
  for (auto _ : state) {
    auto params = create_shaped_censoring_params(bar, "0", three_entries(size), f.state.config,
                                                 float(kSizes[size].w), float(kSizes[size].h), scale);
    const Result<void> done = paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params,
                                                bar.color, float(kSizes[size].w), float(kSizes[size].h));
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    direct().flush_and_submit(true);
  }
}

// The means of the random-preset generator.
SplatterPresetConfig typical() {
  SplatterPresetConfig s;
  s.scale = 1.25f;
  s.color_mode = ColorMode::Auto;
  s.opacity = 1;
  s.centering = 3;
  s.size = 1;
  s.amount = 3;
  s.sub_size = 1;
  s.sub_amount = 3;
  s.recursions = 2;
  return s;
}

void BM_SplatterTypical(benchmark::State& state) { run_preset(state, typical()); }

// The typical preset's reverse paint with what its splats over the frame
// cover marked as they are laid out (argument 1: 1), or only once they are
// all laid (0), one after the other in one process. Argument 0 as above.
void BM_SplatterTypicalReverseMarking(benchmark::State& state) {
  const int size = int(state.range(0));
  set_splatter_lay_out_while_reading(state.range(1) != 0);
  DefaultRandom rng(1);
  std::string failure;
  for (auto _ : state) failure = paint_once(typical(), size, true, rng);
  set_splatter_lay_out_while_reading(true);
  state.SetLabel(failure.empty() ? "painted" : "failed: " + failure);
}

// The typical preset's plan alone (no drawing): its splats laid out, what
// they cover, the fillers and what of them can show, over the picture read
// back once. Arguments as above.
void BM_SplatterTypicalPlan(benchmark::State& state) {
  const int size = int(state.range(0));
  const bool reverse = state.range(1) != 0;
  const SplatterPresetConfig preset = typical();
  const auto params = params_for(preset, size);
  const SplatterPixels pixels = read_splatter_pixels(frame(size).source);
  DefaultRandom rng(1);
  std::string failure;
  for (auto _ : state) {
    Result<SplatterPlan> plan = reverse ? plan_splatter_reverse(preset, pixels, params.entries, rng)
                                        : plan_splatter(preset, pixels, params.entries, rng);
    failure = plan.ok() ? std::string() : plan.error().to_string();
    benchmark::DoNotOptimize(plan);
  }
  state.SetLabel(failure.empty() ? "planned" : "failed: " + failure);
}

// The typical preset's splats (those that show, each in its pieces) painted
// on the CPU over the picture read back, on this thread alone: the painting
// a paint shares out between its band threads (painted again over what the
// last iteration painted, which takes the same work). Arguments as above.
void BM_SplatterTypicalRaster(benchmark::State& state) {
  const int size = int(state.range(0));
  const bool reverse = state.range(1) != 0;
  const SplatterPresetConfig preset = typical();
  const auto params = params_for(preset, size);
  const SplatterPixels pixels = read_splatter_pixels(frame(size).source);
  DefaultRandom rng(1);
  Result<SplatterPlan> plan = reverse ? plan_splatter_reverse(preset, pixels, params.entries, rng)
                                      : plan_splatter(preset, pixels, params.entries, rng);
  if (!plan.ok()) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  std::vector<gfx::CircleInstance> circles;
  for (std::size_t i = 0; i < plan->splats.size(); ++i) {
    const Splat& s = plan->splats[i];
    for (const PixelBox& piece : plan->pieces[i]) {
      circles.push_back({s.x, s.y, s.radius, s.color.inner, gfx::IRect{piece.left, piece.top, piece.right, piece.bottom}});
    }
  }
  const std::size_t row_bytes = std::size_t(pixels.width) * 4;
  std::vector<std::uint8_t> painted = pixels.bytes;
  const gfx::CircleRaster raster(circles, {}, gfx::Path(), pixels.width, pixels.height);
  for (auto _ : state) {
    raster.paint_rows(painted.data(), row_bytes, 0, pixels.height);
    benchmark::DoNotOptimize(painted.data());
  }
  state.counters["circles"] = double(circles.size());
}

// Generated presets, a fixed sample of them, one per iteration in turn.
void BM_SplatterGenerated(benchmark::State& state) {
  const int size = int(state.range(0));
  const bool reverse = state.range(1) != 0;
  DefaultRandom gen(7);
  std::vector<SplatterPresetConfig> presets;
  for (int i = 0; i < 32; ++i) presets.push_back(generate_splatter_preset(gen));
  DefaultRandom rng(1);
  std::size_t next = 0;
  int failed = 0;
  for (auto _ : state) failed += paint_once(presets[next++ % presets.size()], size, reverse, rng).empty() ? 0 : 1;
  state.counters["failed"] = failed;
}

// The generated preset whose reverse paint at 4K draws the most, among
// 2000 of the generator's (seed 11): see-through splats, many rings.
SplatterPresetConfig heaviest_generated() {
  SplatterPresetConfig s;
  s.scale = 1.36534941f;
  s.color_mode = ColorMode::Auto;
  s.opacity = 0.935502768f;
  s.centering = 4;
  s.size = 0.916682959f;
  s.amount = 4;
  s.sub_size = 1.44662035f;
  s.sub_amount = 5;
  s.recursions = 3;
  return s;
}

void BM_SplatterHeaviestGenerated(benchmark::State& state) { run_preset(state, heaviest_generated()); }

// Presets at the caps. Argument 2: 0 every count at its cap, 1 the sizes
// too large as well, 2 sizes too small to cover anything, 3 main splats
// only, as many and as large as the preset can ask.
SplatterPresetConfig at_caps(int which) {
  SplatterPresetConfig s;
  s.scale = kMaxPresetScale;
  s.color_mode = ColorMode::Auto;
  s.opacity = 1;
  s.centering = std::numeric_limits<std::int32_t>::max();
  s.amount = std::numeric_limits<std::int32_t>::max();
  s.sub_amount = std::numeric_limits<std::int32_t>::max();
  s.recursions = std::numeric_limits<std::int32_t>::max();
  s.size = which == 1 ? 1e9f : which == 2 ? 1e-30f : 1;
  s.sub_size = which == 1 ? 1e9f : 1;
  if (which == 3) {
    s.centering = 0;
    s.size = 1e9f;
    s.sub_amount = 0;
  }
  return s;
}

void BM_SplatterAtCaps(benchmark::State& state) { run_preset(state, at_caps(int(state.range(2)))); }

// The most a paint that succeeds may draw: kMaxSplatDraws circles whose
// boxes add up to kMaxSplatDrawFrames frames, spread over the frame; as the
// painter draws them (one instanced draw), and one draw_circle each as it
// did before (argument 1).
void BM_SplatterDrawCaps(benchmark::State& state) {
  const int size = int(state.range(0));
  const bool one_by_one = state.range(1) != 0;
  Frame& f = frame(size);
  const float w = float(kSizes[size].w), h = float(kSizes[size].h);
  const float side = std::sqrt(float(kMaxSplatDrawFrames) * w * h / float(kMaxSplatDraws));
  gfx::Paint paint;
  paint.set_anti_alias(true);
  std::vector<gfx::CircleInstance> circles;
  for (std::uint32_t i = 0; i < kMaxSplatDraws; ++i) {
    circles.push_back({std::fmod(float(i) * 97.3f, w), std::fmod(float(i) * 61.7f, h), side / 2,
                       0xFF000000u | (i * 2654435761u >> 8), gfx::IRect{0, 0, kSizes[size].w, kSizes[size].h}});
  }
  for (auto _ : state) {
    if (one_by_one) {
      for (std::uint32_t i = 0; i < kMaxSplatDraws; ++i) {
        paint.set_color(circles[i].color);
        f.surface->canvas().draw_circle(circles[i].x, circles[i].y, circles[i].radius, paint);
        if (i % 32 == 31) direct().flush_and_submit();
      }
    } else {
      f.surface->canvas().draw_circles(circles, paint);
    }
    direct().flush_and_submit(true);
  }
}

}  // namespace

BENCHMARK(BM_FullFrameImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarReverse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterTypical)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterTypicalReverseMarking)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterTypicalPlan)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterTypicalRaster)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterGenerated)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterHeaviestGenerated)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterAtCaps)->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterDrawCaps)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
