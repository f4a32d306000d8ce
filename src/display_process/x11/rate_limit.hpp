#pragma once
// Lets a repeated failure through to the log at most once per period and
// counts what it held back, so a failure that repeats every frame stays visible
// without flooding the log. Times are passed in, so tests need no clock.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenvara::display_process {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimit(Clock::duration period) : period_(period) {}

  // When the event may be logged now: how many were suppressed since the last one.
  std::optional<std::uint64_t> allow(Clock::time_point now) {
    if (last_ && now - *last_ < period_) {
      ++suppressed_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held_back = suppressed_;
    suppressed_ = 0;
    return held_back;
  }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace quenvara::display_process
