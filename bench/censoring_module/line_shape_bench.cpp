// The Line layout for one body part's detections, every frame: scattered
// detections (no three on a line, the search's worst case) and detections
// along one diagonal (found at once).
#include <benchmark/benchmark.h>

#include <vector>

#include "censoring_module/censoring/line_shape.hpp"

namespace {

using quenvara::censoring::LineItem;
using quenvara::censoring::Rect;
using quenvara::censoring::SimpleEntry;

std::vector<LineItem> items(int n, bool on_a_line) {
  std::vector<LineItem> out;
  for (int i = 0; i < n; ++i) {
    const float x = on_a_line ? 60 + 60.0f * float(i) : 60 + float((i * 373) % 1800);
    const float y = on_a_line ? 40 + 33.0f * float(i) : 60 + float((i * 211 + (i * i) % 97) % 960);
    SimpleEntry e;
    e.rect = Rect{x - 30, y - 30, x + 30, y + 30};
    e.label.key = "FEMALEBREASTEXPOSED";
    out.push_back(LineItem{{e}, e.rect});
  }
  return out;
}

void run(benchmark::State& state, bool on_a_line) {
  const auto base = items(static_cast<int>(state.range(0)), on_a_line);
  for (auto _ : state) {
    auto entries = quenvara::censoring::create_line_entries(base, 1, 2, 0, 1920, 1080);
    benchmark::DoNotOptimize(entries.data());
  }
}

void BM_CreateLineEntriesScattered(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_CreateLineEntriesScattered)->Arg(4)->Arg(6)->Arg(8)->Arg(12)->Arg(30)->Unit(benchmark::kMicrosecond);

void BM_CreateLineEntriesOnALine(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CreateLineEntriesOnALine)->Arg(4)->Arg(8)->Arg(12)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace
