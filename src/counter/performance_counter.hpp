#pragma once
// Timings of the display process's frame loop: how long each stage of a frame
// takes, frames per second, and how old a captured frame is when its
// presentation ends. Figures are recomputed at most once a second over the
// frames of the last 5 seconds.
// Thread: the display-process thread only; no lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string_view>

namespace quenvara::counter {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock steady_monotonic_clock();

// The stages of a frame in loop order.
enum class PerformanceStage : std::uint8_t { Capture = 0, Copy = 1, Infer = 2, Paint = 3, Render = 4 };
inline constexpr PerformanceStage kPerformanceStages[] = {PerformanceStage::Capture, PerformanceStage::Copy,
                                                          PerformanceStage::Infer, PerformanceStage::Paint,
                                                          PerformanceStage::Render};

// "Capture", "Copy", "Infer", "Paint", "Render".
std::string_view performance_stage_name(PerformanceStage stage);

struct FrameTiming {
  std::map<PerformanceStage, std::chrono::steady_clock::duration> stage_durations;
  std::chrono::steady_clock::time_point ended_at;
  std::chrono::steady_clock::duration latency{};
};

// Whole microseconds of a duration; a negative one counts as 0.
std::int64_t whole_microseconds(std::chrono::steady_clock::duration duration);

class PerformanceCounter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit PerformanceCounter(MonotonicClock clock = steady_monotonic_clock());

  // Closes the stage in progress and starts `stage`.
  void mark_stage(PerformanceStage stage);
  // Closes the frame in progress; the time until the next Copy counts as the
  // next frame's Capture stage.
  void end_frame(TimePoint captured_at);
  // Recomputes the figures when at least a second has passed since the last time.
  void update_statistics();

  double fps = 0;
  double latency = 0;       // mean, milliseconds
  double fps_low = 0;       // 1% low
  double latency_high = 0;  // 1% high, milliseconds
  std::map<PerformanceStage, double> stage_means;  // milliseconds
  std::map<PerformanceStage, double> stage_highs;  // milliseconds

  const std::deque<FrameTiming>& frames() const { return frames_; }

  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::chrono::seconds kUpdateInterval{1};

 private:
  void close_stage(TimePoint now);

  MonotonicClock clock_;
  std::deque<FrameTiming> frames_;
  TimePoint last_update_;
  TimePoint stage_started_at_;
  std::map<PerformanceStage, std::chrono::steady_clock::duration> stage_durations_;
  PerformanceStage current_stage_ = PerformanceStage::Capture;
};

}  // namespace quenvara::counter
