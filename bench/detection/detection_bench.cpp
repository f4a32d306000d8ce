// Per-call cost of the detection post-processing that runs on every scan:
// decoding plus fusion of a 640 model's output, and one tracker update.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "algorithm/byte_tracker.hpp"
#include "display_process/inference/decode.hpp"
#include "util/random.hpp"

namespace {

using namespace quenvara;

// An 8400-anchor output whose candidates score below the threshold except
// 1,000, clustered around 40 objects the way a detector reports them.
struct SyntheticOutput {
  static constexpr std::int64_t kAnchors = 8400;
  std::vector<std::int64_t> shape{1, 22, kAnchors};
  // Layout is row-major with one row per output channel: entry (row, j) sits at row * 8400 + j.
  // Rows 0 to 3 are the box and rows 4 to 21 are the 18 class scores.
  std::vector<float> data = std::vector<float>(22 * kAnchors, 0.0f);

  SyntheticOutput() {
    // A fixed seed gives every run the same output, so timings are comparable.
    DefaultRandom rng(1);
    const auto at = [&](std::int64_t row, std::int64_t j) -> float& {
      return data[static_cast<std::size_t>(row * kAnchors + j)];
    };
    for (std::int64_t j = 0; j < kAnchors; ++j) {
      // All background class scores stay below 0.1.
      for (int c = 0; c < 18; ++c) at(4 + c, j) = rng.range_f32(0.0f, 0.1f);
      at(0, j) = rng.range_f32(0.0f, 640.0f);
      at(1, j) = rng.range_f32(0.0f, 640.0f);
      at(2, j) = rng.range_f32(10.0f, 80.0f);
      at(3, j) = rng.range_f32(10.0f, 80.0f);
    }
    // Candidates go at every eighth anchor, j = 0, 8, ..., 7992, all below 8400. k % 40 gives each
    // of the 40 objects 25 candidates.
    for (std::int64_t k = 0; k < 1000; ++k) {
      const std::int64_t j = k * 8;
      const std::int64_t object = k % 40;
      at(0, j) = 40.0f + 14.0f * static_cast<float>(object) + rng.range_f32(-3.0f, 3.0f);
      // Rows step 60 px with object % 7. For example, object 9 lands at x ≈ 166 and y ≈ 220,
      // within ±3 px.
      at(1, j) = 100.0f + 10.0f * static_cast<float>(object % 7) * 6.0f + rng.range_f32(-3.0f, 3.0f);
      at(2, j) = 50.0f + rng.range_f32(-2.0f, 2.0f);
      at(3, j) = 60.0f + rng.range_f32(-2.0f, 2.0f);
      // One class per candidate is raised to at least 0.2, above every background score.
      at(4 + static_cast<std::int64_t>(object % 18), j) = rng.range_f32(0.2f, 0.95f);
    }
  }
};

void BM_DecodeAndFuse8400(benchmark::State& state) {
  const SyntheticOutput output;
  const inference::OutputTensorView view{inference::TensorElementType::Float32, output.shape,
                                         output.data};
  // A single section covering the whole frame is passed as a one-element span.
  const SectionRect frame{0, 0, 1920, 1080};
  const inference::DecodeSettings settings{640, 0.15f, 0.4f};
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = inference::decode_output(view, std::span(&frame, 1), settings);
    // The first list is the only section's detections after fusion. Its size from the last
    // iteration becomes the "fused" counter.
    kept = (*result)[0].size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["fused"] = static_cast<double>(kept);
}
BENCHMARK(BM_DecodeAndFuse8400)->Unit(benchmark::kMicrosecond);

// Only candidate decoding runs here; the time difference from BM_DecodeAndFuse8400 is the fusion
// cost.
void BM_DecodeOnly8400(benchmark::State& state) {
  const SyntheticOutput output;
  const inference::OutputTensorView view{inference::TensorElementType::Float32, output.shape,
                                         output.data};
  const SectionRect frame{0, 0, 1920, 1080};
  const inference::DecodeSettings settings{640, 0.15f, 0.4f};
  for (auto _ : state) {
    auto result = inference::decode_candidates(view, std::span(&frame, 1), settings);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DecodeOnly8400)->Unit(benchmark::kMicrosecond);

void BM_TrackerUpdate50(benchmark::State& state) {
  // 50 objects on a grid moving a few pixels per update, so every update
  // matches the full set.
  std::vector<Detection> objects;
  for (int i = 0; i < 50; ++i) {
    Detection d;
    // Objects form a 10 by 5 grid, 180 px apart horizontally and 200 px vertically. The 80 by 120
    // boxes never overlap.
    d.rect = {static_cast<float>(i % 10) * 180.0f, static_cast<float>(i / 10) * 200.0f, 80.0f, 120.0f};
    // Scores rise from 0.5 to 0.941 for i = 49.
    d.score = 0.5f + 0.009f * static_cast<float>(i);
    d.label = i % 18;
    d.group = i % 15;
    objects.push_back(d);
  }
  // The tracker lives across iterations, so every update matches against the tracks the previous
  // one left.
  algorithm::ByteTracker tracker{algorithm::TrackerSettings{}};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    // Back and forth, 2 pixels per update.
    const float dx = (frame++ / 50) % 2 == 0 ? 2.0f : -2.0f;
    for (Detection& d : objects) d.rect.x += dx;
    auto result = tracker.update(objects);
    benchmark::DoNotOptimize(result);
  }
  // The count is read once, after the last update.
  state.counters["tracked"] = static_cast<double>(tracker.tracked().size());
}
BENCHMARK(BM_TrackerUpdate50)->Unit(benchmark::kMicrosecond);

}  // namespace
