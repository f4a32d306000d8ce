#include "display_process/inference/schedulers.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"

namespace quenvara::inference {

MonotonicClock system_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::chrono::nanoseconds minimum_scan_interval(float scan_rate_limit) {
  const std::uint32_t runs_per_second = std::max<std::uint32_t>(saturating_cast<std::uint32_t>(scan_rate_limit), 1);
  return std::chrono::nanoseconds(1'000'000'000LL / runs_per_second);
}

void publish_inference_results(std::vector<Detection>& detections, std::optional<SectionGrid>& sections,
                               std::vector<Detection> result, const AnyInferenceProvider& provider) {
  detections = std::move(result);
  if (const auto* sectional = std::get_if<SectionalInferenceProvider>(&provider)) {
    sections = sectional->grid();
  } else {
    sections.reset();
  }
}

Result<void> set_provider_input(AnyInferenceProvider& provider, InputFrame& frame) {
  return std::visit([&](auto& p) { return p.set_input(frame); }, provider);
}

Result<std::vector<Detection>> run_provider(AnyInferenceProvider& provider) {
  return std::visit([](auto& p) { return p.run(); }, provider);
}

SyncInferenceScheduler::SyncInferenceScheduler(AnyInferenceProvider provider, float scan_rate_limit,
                                               MonotonicClock clock)
    : provider_(std::move(provider)),
      interval_(minimum_scan_interval(scan_rate_limit)),
      clock_(std::move(clock)) {}

Result<void> SyncInferenceScheduler::run(InputFrame& frame, std::vector<Detection>& detections,
                                         std::optional<SectionGrid>& sections) {
  const auto now = clock_();
  if (last_run_ && now - *last_run_ < interval_) return ok();
  QV_TRY_CTX(set_provider_input(provider_, frame), "Failed to set input for inference provider");
  QV_TRY_ASSIGN_CTX(std::vector<Detection> result, run_provider(provider_),
                    "Failed to run inference provider");
  publish_inference_results(detections, sections, std::move(result), provider_);
  last_run_ = now;  // spaced start to start
  return ok();
}

}  // namespace quenvara::inference
