// One detection step on a 1920 x 1080 frame with the embedded 320 model, whole
// and in two sections, beside the bare network run of the same session, so the
// share of everything around the run shows. The letterbox here is the CPU
// reference; in the program it runs on the GPU.

#include <benchmark/benchmark.h>

#include <vector>

#include "algorithm/byte_tracker.hpp"
#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/onnx_session.hpp"
#include "display_process/inference/sections.hpp"

namespace {

using namespace quenvara;
using namespace quenvara::inference;

struct Scene {
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(1920 * 1080 * 4, 40);
  Scene() {
    for (std::uint32_t y = 300; y < 500; ++y) {
      for (std::uint32_t x = 900; x < 1300; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * 1920 + x) * 4];
        p[0] = 255;
        p[1] = 0;
        p[2] = 0;
      }
    }
  }
  CpuFrame frame() const { return {rgba, 1920, 1080, 1920 * 4}; }
};

std::vector<SectionRect> regions_for(bool sections) {
  if (!sections) return {SectionRect{0, 0, 1920, 1080}};
  return frame_section_grid(1920, 1080, 2, 1, 0.25f).cells;
}

void BM_BareRun320(benchmark::State& state) {
  const bool sections = state.range(0) != 0;
  const Scene scene;
  const auto regions = regions_for(sections);
  auto session = InferenceSession::create(embedded_model_320(), {regions.size(), 4, 4});
  if (!session.ok()) return state.SkipWithError(session.error().to_string().c_str());
  (void)letterbox_regions(scene.frame(), regions, 320, session->batch(), session->input());
  for (auto _ : state) {
    auto output = session->run();
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_BareRun320)->Arg(0)->Arg(1)->ArgNames({"sections"})->Unit(benchmark::kMicrosecond);

void BM_DetectionStep320(benchmark::State& state) {
  const bool sections = state.range(0) != 0;
  const Scene scene;
  const auto regions = regions_for(sections);
  const SectionGrid grid = frame_section_grid(1920, 1080, 2, 1, 0.25f);
  auto session = InferenceSession::create(embedded_model_320(), {regions.size(), 4, 4});
  if (!session.ok()) return state.SkipWithError(session.error().to_string().c_str());
  algorithm::ByteTracker tracker{algorithm::TrackerSettings{}};
  for (auto _ : state) {
    (void)letterbox_regions(scene.frame(), regions, 320, session->batch(), session->input());
    auto lists = run_inference_session(*session, regions, 0.15f, 0.4f);
    const std::vector<Detection> merged =
        sections ? merge_grid_detections(grid, *lists, 0.4f) : (*lists)[0];
    auto tracked = tracker.update(merged);
    benchmark::DoNotOptimize(tracked);
  }
}
BENCHMARK(BM_DetectionStep320)->Arg(0)->Arg(1)->ArgNames({"sections"})->Unit(benchmark::kMicrosecond);

}  // namespace
