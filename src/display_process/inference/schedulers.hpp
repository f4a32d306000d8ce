#pragma once
// Scheduling of detection runs: at most scan-rate-limit runs per second,
// spaced start to start, publishing the tracked detections and the section grid.

#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "display_process/inference/providers.hpp"

namespace quenvara::inference {

using AnyInferenceProvider = std::variant<InferenceProvider, SectionalInferenceProvider>;

// Reads the monotonic clock; injectable so tests step time by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock system_monotonic_clock();

// One second over the rate limit's whole-number part, truncated to whole
// nanoseconds. A limit below 1 (NaN included) counts as 1, so runs never stop.
std::chrono::nanoseconds minimum_scan_interval(float scan_rate_limit);

// Replaces the published list with the result, and the published grid with
// the provider's when it is sectional and has one.
void publish_inference_results(std::vector<Detection>& detections, std::optional<SectionGrid>& sections,
                               std::vector<Detection> result, const AnyInferenceProvider& provider);

Result<void> set_provider_input(AnyInferenceProvider& provider, InputFrame& frame);
Result<std::vector<Detection>> run_provider(AnyInferenceProvider& provider);

// Runs inside the frame loop, on the display thread.
class SyncInferenceScheduler {
 public:
  SyncInferenceScheduler(AnyInferenceProvider provider, float scan_rate_limit,
                         MonotonicClock clock = system_monotonic_clock());

  // Runs when the interval since the last run's start has passed (always the
  // first time); otherwise the published results stay as they are.
  Result<void> run(InputFrame& frame, std::vector<Detection>& detections,
                   std::optional<SectionGrid>& sections);

  void set_scan_rate_limit(float scan_rate_limit) { interval_ = minimum_scan_interval(scan_rate_limit); }
  std::chrono::nanoseconds interval() const { return interval_; }
  AnyInferenceProvider& provider() { return provider_; }

 private:
  AnyInferenceProvider provider_;
  std::chrono::nanoseconds interval_;
  MonotonicClock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_run_;
};

}  // namespace quenvara::inference
