// The halftone's CPU work alone (no GL): the four CMYK screens, or the one
// simple screen, over a full-HD desktop-like region at the effects bench's
// preset (strength 20, density 1.5). Wall time and the process's CPU time
// over all threads, so the cost of the dots shows apart from how many cores
// happen to be free.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "../support/full_hd_frame.hpp"
#include "censoring_module/censoring/halftone_pixel.hpp"

namespace {

using namespace quenvara::censoring;
using bench_support::kFrameHeight;
using bench_support::kFrameWidth;

const std::vector<std::uint8_t>& frame_pixels() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(std::size_t(kFrameWidth) * kFrameHeight * 4);
    bench_support::desktop_like_picture()->read_pixels(gfx::ImageInfo::make_rgba_premul(kFrameWidth, kFrameHeight),
                                                       p.data(), std::size_t(kFrameWidth) * 4, 0, 0);
    return p;
  }();
  return pixels;
}

void run(benchmark::State& state, bool accurate, bool cmyk, bool wide_dots = true) {
  set_halftone_wide_dots(wide_dots);
  const float w = float(kFrameWidth), h = float(kFrameHeight);
  const float s = (w + h) / 2 / 1024;
  PixelPresetConfig preset;
  preset.ty = PixelType::Halftone;
  preset.strength = 20;
  preset.density = 1.5f;
  preset.accurate_sampling = accurate;
  const gfx::Rect rect{0, 0, w, h};
  const HalftoneScreen screen = halftone_screen(preset, s, rect, w, h);
  const HalftoneRegion region = halftone_region(rect, screen.r, w, h);
  const HalftoneColors colors = halftone_colors(preset);
  for (auto _ : state) {
    auto out = halftone_pixels(frame_pixels(), screen.r, screen.pitch, region, rect, colors, accurate, cmyk);
    benchmark::DoNotOptimize(out.data());
  }
  set_halftone_wide_dots(true);
}

void BM_HalftonePixelsCmykFullFrame(benchmark::State& s) { run(s, true, true); }
void BM_HalftonePixelsCmykOneSampleFullFrame(benchmark::State& s) { run(s, false, true); }
// The CMYK dots four pixels at a time, as on a processor without AVX2.
void BM_HalftonePixelsCmykFourAtATimeFullFrame(benchmark::State& s) { run(s, true, true, false); }
void BM_HalftonePixelsSimpleFullFrame(benchmark::State& s) { run(s, true, false); }
BENCHMARK(BM_HalftonePixelsCmykFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HalftonePixelsCmykOneSampleFullFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_HalftonePixelsCmykFourAtATimeFullFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_HalftonePixelsSimpleFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
