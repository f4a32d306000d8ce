// The pixel (mosaic, hexagon, halftone), blur (Gaussian, diffusion), noise
// and Sobel censors on a full-HD desktop-like frame, each beside the bar in
// the same run: forward over three detections, reverse over the whole frame,
// the Gaussian and bar forward over two detections far apart (and the
// Gaussian's read areas blurred either way), and halftone
// and bar forward over one 400 × 400 detection. GPU work is
// waited for inside each iteration.
#include <benchmark/benchmark.h>

#include <vector>

#include "../support/censoring_frame.hpp"
#include "censoring_module/params.hpp"
#include "gfx/blur.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace {

using namespace quenvara::censoring;
using bench_support::kFrameHeight;
using bench_support::kFrameWidth;

using Frame = bench_support::CensoringFrame;

Frame& frame() {
  static Frame f = bench_support::make_censoring_frame();
  return f;
}

constexpr float kScale = float(kFrameWidth + kFrameHeight) / 2 / 1024;

std::vector<SimpleEntry> three_detections() {
  std::vector<SimpleEntry> entries;
  for (int i = 0; i < 3; ++i) {
    SimpleEntry e;
    const float x = 200.0f + float(i) * 560;
    e.rect = Rect{x, 300, x + 300, 660};
    entries.push_back(e);
  }
  return entries;
}

// Two detections at opposite corners: their bounds hold most of the frame.
std::vector<SimpleEntry> two_far_apart() {
  SimpleEntry a, b;
  a.rect = Rect{100, 80, 400, 440};
  b.rect = Rect{1500, 640, 1800, 1000};
  return {a, b};
}

std::vector<SimpleEntry> one_400_detection() {
  SimpleEntry e;
  e.rect = Rect{760, 340, 1160, 740};
  return {e};
}

template <class T>
T shaped(T preset) {
  preset.scale = 1;
  preset.feathering = 4;
  preset.rounding = 10;
  return preset;
}

BarPresetConfig bar() { return shaped(BarPresetConfig{}); }

PixelPresetConfig pixel(PixelType ty, bool accurate_sampling = true) {
  PixelPresetConfig p = shaped(PixelPresetConfig{});
  p.ty = ty;
  p.strength = 20;
  p.density = 1.5f;
  p.channel_colors = 256;
  p.accurate_sampling = accurate_sampling;
  p.color_mode = PixelColorMode::Cmyk;
  return p;
}

BlurPresetConfig blur(BlurType ty, float sigma) {
  BlurPresetConfig p = shaped(BlurPresetConfig{});
  p.ty = ty;
  p.strength = sigma / kScale;
  return p;
}

NoisePresetConfig noise() {
  NoisePresetConfig p = shaped(NoisePresetConfig{});
  p.amount = 0.5f;
  return p;
}

SobelPresetConfig sobel() { return shaped(SobelPresetConfig{}); }

template <class T>
void run(benchmark::State& state, const T& preset, std::vector<SimpleEntry> (*entries)(), bool reverse) {
  Frame& f = frame();
  for (auto _ : state) {
    auto made = create_shaped_censoring_params(preset, "0", entries(), f.state.config, float(kFrameWidth),
                                               float(kFrameHeight), kScale);
    PresetParams params = std::move(*made);
    auto done = reverse ? paint_reverse_censor_with_params(params, f.state, f.context, f.gpu->direct_context(),
                                                           f.surface->canvas(), f.source, 0, f.paint)
                        : paint_censor_with_params(params, f.state, f.context, f.gpu->direct_context(),
                                                   f.surface->canvas(), f.source, 1, f.paint);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

#define EFFECT_BENCH(name, preset)                                                                  \
  void BM_##name##Forward3Detections(benchmark::State& s) { run(s, preset, three_detections, false); } \
  void BM_##name##ReverseFullFrame(benchmark::State& s) { run(s, preset, three_detections, true); }   \
  BENCHMARK(BM_##name##Forward3Detections)->Unit(benchmark::kMillisecond);                            \
  BENCHMARK(BM_##name##ReverseFullFrame)->Unit(benchmark::kMillisecond)

EFFECT_BENCH(Bar, bar());
EFFECT_BENCH(Mosaic, pixel(PixelType::Mosaic));
EFFECT_BENCH(Hexagon, pixel(PixelType::Hexagon));
// One sample per cell instead of up to 10 × 10.
EFFECT_BENCH(MosaicOneSample, pixel(PixelType::Mosaic, false));
EFFECT_BENCH(HexagonOneSample, pixel(PixelType::Hexagon, false));
EFFECT_BENCH(HalftoneCmyk, pixel(PixelType::Halftone));
EFFECT_BENCH(GaussianSigma8, blur(BlurType::Gaussian, 8));
EFFECT_BENCH(GaussianSigma20, blur(BlurType::Gaussian, 20));
EFFECT_BENCH(DiffusionSigma20, blur(BlurType::Diffusion, 20));
EFFECT_BENCH(Noise, noise());
EFFECT_BENCH(Sobel, sobel());

// The Gaussian blur and its bar again, timed by the CPU time of the whole
// process (the software rasteriser's threads included): the work a frame
// asks of a machine without a GPU, which a busy machine's wall time hides.
BENCHMARK(BM_BarForward3Detections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BarReverseFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_GaussianSigma8Forward3Detections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_GaussianSigma8ReverseFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
// Sigma 20 halves three times (an 8 x 8 mean in two passes) where sigma 8
// halves twice: the same frame with one pass more and a smaller picture.
BENCHMARK(BM_GaussianSigma20Forward3Detections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_GaussianSigma20ReverseFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The Gaussian blur over detections far apart, beside the bar over the same:
// a feathered blur works only what its shapes read, not all of their bounds.
void BM_BarForward2FarApart(benchmark::State& s) { run(s, bar(), two_far_apart, false); }
void BM_GaussianSigma8Forward2FarApart(benchmark::State& s) {
  run(s, blur(BlurType::Gaussian, 8), two_far_apart, false);
}
void BM_GaussianSigma20Forward2FarApart(benchmark::State& s) {
  run(s, blur(BlurType::Gaussian, 20), two_far_apart, false);
}
BENCHMARK(BM_BarForward2FarApart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianSigma8Forward2FarApart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianSigma20Forward2FarApart)->Unit(benchmark::kMillisecond);

// The feathered forward Gaussian's read areas blurred by the GPU's passes
// (argument 3 is 0) or on the band threads (1), in one run: sigma 8 or 20
// (argument 1), three detections (argument 2 is 0) or two far apart (1);
// timed by the whole process's CPU time as well.
void BM_GaussianForwardRoute(benchmark::State& s) {
  gfx::detail::set_read_blurs_on_cpu(s.range(2) != 0);
  run(s, blur(BlurType::Gaussian, float(s.range(0))), s.range(1) == 0 ? three_detections : two_far_apart, false);
  gfx::detail::set_read_blurs_on_cpu(true);
}
BENCHMARK(BM_GaussianForwardRoute)
    ->ArgsProduct({{8, 20}, {0, 1}, {0, 1}})
    ->ArgNames({"sigma", "far_apart", "on_cpu"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_BarForward400Detection(benchmark::State& s) { run(s, bar(), one_400_detection, false); }
void BM_HalftoneCmykForward400Detection(benchmark::State& s) {
  run(s, pixel(PixelType::Halftone), one_400_detection, false);
}
BENCHMARK(BM_BarForward400Detection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalftoneCmykForward400Detection)->Unit(benchmark::kMillisecond);

// The halftone by the whole process's CPU time as well: its screens run on
// the band threads, whose work a busy machine's wall time hides.
BENCHMARK(BM_HalftoneCmykForward3Detections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_HalftoneCmykReverseFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
