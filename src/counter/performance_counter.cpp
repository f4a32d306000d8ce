/*
 * Times the stages of each frame with an injectable clock and derives rolling figures from them.
 * mark_stage closes the running stage and opens the next. end_frame stores the frame's stage
 * durations and its capture-to-end latency in a deque, then starts a new Capture stage.
 * update_statistics runs at most once per kUpdateInterval: it drops frames that ended more than
 * kWindow ago, then recomputes fps, mean latency, the 1% figures and the per-stage means and
 * highs. Every duration is clamped to zero or more.
 */
#include "counter/performance_counter.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

namespace quenvara::counter {
namespace {

using Duration = std::chrono::steady_clock::duration;

Duration non_negative(Duration d) { return d < Duration::zero() ? Duration::zero() : d; }

// The mean of the largest hundredth of the samples (at least one), in whole
// microseconds by integer division. Sorts `samples`; they must not be empty.
std::int64_t worst_hundredth_mean(std::vector<std::int64_t>& samples) {
  std::sort(samples.begin(), samples.end(), std::greater<>());
  // 250 samples average the 2 largest; 50 samples take only the largest.
  const std::size_t d = std::max<std::size_t>(1, samples.size() / 100);
  const std::int64_t sum = std::accumulate(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(d),
                                           std::int64_t{0});
  // Integer division truncates: 7 and 8 µs give 7.
  return sum / static_cast<std::int64_t>(d);
}

double mean(const std::vector<std::int64_t>& samples) {
  const std::int64_t sum = std::accumulate(samples.begin(), samples.end(), std::int64_t{0});
  // The callers only pass samples that are not empty: latencies has one per frame, and stage
  // samples are checked first.
  return static_cast<double>(sum) / static_cast<double>(samples.size());
}

}  // namespace

MonotonicClock steady_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::string_view performance_stage_name(PerformanceStage stage) {
  switch (stage) {
    case PerformanceStage::Capture: return "Capture";
    case PerformanceStage::Copy: return "Copy";
    case PerformanceStage::Infer: return "Infer";
    case PerformanceStage::Paint: return "Paint";
    case PerformanceStage::Render: return "Render";
  }
  return "Unknown";
}

std::int64_t whole_microseconds(Duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(non_negative(duration)).count();
}

PerformanceCounter::PerformanceCounter(MonotonicClock clock) : clock_(std::move(clock)) {
  // Both start at construction, so the first Capture stage is measured from here and the first
  // update waits a second.
  last_update_ = stage_started_at_ = clock_();
}

void PerformanceCounter::close_stage(TimePoint now) {
  // A stage marked twice in one frame keeps only its last duration.
  stage_durations_[current_stage_] = non_negative(now - stage_started_at_);
}

void PerformanceCounter::mark_stage(PerformanceStage stage) {
  const TimePoint now = clock_();
  close_stage(now);
  current_stage_ = stage;
  stage_started_at_ = now;
}

void PerformanceCounter::end_frame(TimePoint captured_at) {
  const TimePoint now = clock_();
  close_stage(now);
  frames_.push_back(FrameTiming{std::move(stage_durations_), now, non_negative(now - captured_at)});
  // Clearing the moved-from map leaves it in a known empty state for the next frame.
  stage_durations_.clear();
  stage_started_at_ = now;
  current_stage_ = PerformanceStage::Capture;
}

void PerformanceCounter::update_statistics() {
  const TimePoint now = clock_();
  if (now - last_update_ < kUpdateInterval) return;
  last_update_ = now;

  while (!frames_.empty() && now - frames_.front().ended_at > kWindow) frames_.pop_front();

  stage_means.clear();
  stage_highs.clear();
  if (frames_.empty()) {
    fps = latency = fps_low = latency_high = 0;
  } else {
    const double window_seconds = std::chrono::duration<double>(kWindow).count();
    // Divides by the full 5 s even when the counter has run for less: 120 frames after 2 s give
    // 24.
    fps = static_cast<double>(frames_.size()) / window_seconds;

    std::vector<std::int64_t> intervals;
    intervals.reserve(frames_.size());
    // n frames give n - 1 intervals between their end times, so a single frame leaves fps_low at
    // 0.
    for (std::size_t i = 1; i < frames_.size(); ++i)
      intervals.push_back(whole_microseconds(frames_[i].ended_at - frames_[i - 1].ended_at));
    std::vector<std::int64_t> latencies;
    latencies.reserve(frames_.size());
    for (const auto& frame : frames_) latencies.push_back(whole_microseconds(frame.latency));

    latency = mean(latencies) / 1000.0;
    // In floating point: worst intervals of 0 µs give infinity, not a division fault.
    fps_low = intervals.empty() ? 0.0 : 1'000'000.0 / static_cast<double>(worst_hundredth_mean(intervals));
    latency_high = static_cast<double>(worst_hundredth_mean(latencies)) / 1000.0;
  }

  for (PerformanceStage stage : kPerformanceStages) {
    std::vector<std::int64_t> samples;
    for (const auto& frame : frames_) {
      if (auto it = frame.stage_durations.find(stage); it != frame.stage_durations.end())
        samples.push_back(whole_microseconds(it->second));
    }
    // A stage missing from every frame in the window reports 0 rather than being left out of the
    // maps.
    if (samples.empty()) {
      stage_means[stage] = 0;
      stage_highs[stage] = 0;
      continue;
    }
    stage_means[stage] = mean(samples) / 1000.0;
    stage_highs[stage] = static_cast<double>(worst_hundredth_mean(samples)) / 1000.0;
  }
}

}  // namespace quenvara::counter
