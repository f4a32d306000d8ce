// Per-frame cost of painting detections found on an older frame: 50 tracked
// detections on full-HD frames, their content compared pixel for pixel with
// the frame they were found on, and carried forward where it changed
// (arg 1: every box's content changed; arg 0: none did).
// Run: build/bench/moving_content_bench
#include <benchmark/benchmark.h>

#include "algorithm/byte_tracker.hpp"
#include "display_process/loop/moving_content.hpp"

namespace quenvara::display_process {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<CapturedFrame> full_hd_frame(Clock::time_point at, std::uint8_t fill) {
  auto frame = std::make_shared<CapturedFrame>();
  frame->width = 1920;
  frame->height = 1080;
  frame->pixels.assign(std::size_t{1920} * 1080 * 4, fill);
  frame->captured_at = at;
  return frame;
}

void BM_DetectionsToPaint50(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  const Clock::time_point start{};
  algorithm::ByteTracker tracker{algorithm::TrackerSettings{}};
  std::vector<Detection> published;
  for (int run = 0; run < 4; ++run) {
    std::vector<Detection> found;
    for (int i = 0; i < 50; ++i) {
      Detection d;
      d.rect = {static_cast<float>(i % 10) * 180.0f + 6.0f * static_cast<float>(run),
                static_cast<float>(i / 10) * 200.0f, 80.0f, 120.0f};
      d.score = 0.8f;
      d.label = i % 18;
      found.push_back(d);
    }
    published = *tracker.update(found, start + std::chrono::milliseconds(100 * run));
  }
  const auto found_on = full_hd_frame(start + std::chrono::milliseconds(300), 1);
  const auto painted_on = full_hd_frame(start + std::chrono::milliseconds(450), changed ? 2 : 1);
  algorithm::MotionTimeline timeline;
  for (int k = 0; k <= 15; ++k) timeline.add(start + std::chrono::milliseconds(300 + 10 * k));
  const DisplayRect region{0, 0, 1920, 1080};
  for (auto _ : state) {
    auto painted = detections_to_paint(published, found_on.get(), *painted_on, region, timeline);
    benchmark::DoNotOptimize(painted);
  }
}
BENCHMARK(BM_DetectionsToPaint50)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenvara::display_process
