// The whole display loop at 1920x1080 on a private Xvfb (software GL): X11
// capture, copy into the shared texture, detection (the embedded model as
// configured by default, or none), painting (the censoring engine's black
// bars), presentation in the overlay. A window changes colour as fast as the
// server takes it, so frames keep coming. Reports frames per second and
// the mean capture-to-present latency as the loop's own counter measures them.
// Run: build/bench/display_loop_bench
#include <benchmark/benchmark.h>

#include "loop_support.hpp"

namespace quenvara::display_process {
namespace {

void BM_DisplayLoop(benchmark::State& state) {
  LoopFigures figures;
  for (auto _ : state) {
    // Two statistics windows: the figures then cover frames of a settled loop.
    figures = measure_display_loop(state.range(0) != 0, std::chrono::seconds(7));
  }
  if (!figures.error.empty()) return state.SkipWithError(figures.error.c_str());
  state.counters["fps"] = figures.fps;
  state.counters["fps_1pct_low"] = figures.fps_low;
  state.counters["latency_ms"] = figures.latency;
  state.counters["latency_1pct_high_ms"] = figures.latency_high;
  state.SetLabel(figures.stages);
}
BENCHMARK(BM_DisplayLoop)->ArgName("detection")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quenvara::display_process
