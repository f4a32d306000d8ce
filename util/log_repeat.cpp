/*
 * Sits in front of emit for lines that repeat. log takes the lock and clears all state if the sink
 * generation changed. It then runs flush_locked, which writes summaries for keys whose interval
 * has passed and one warning for lines left out when the window ends. Finally it counts a repeat,
 * counts a line over the cap, or emits and records the line. The clock is injected.
 */
#include "util/log_repeat.hpp"

#include <fmt/format.h>

namespace quenvara::log {

RepeatFilter::RepeatFilter(Clock::duration interval, std::size_t max_lines, std::function<Clock::time_point()> now)
    : interval_(interval), max_lines_(max_lines), now_(std::move(now)) {}

RepeatFilter::~RepeatFilter() {
  const std::lock_guard lock(mutex_);
  // all = true writes every pending count, whatever its age.
  flush_locked(now_(), true);
}

void RepeatFilter::write_repeats(const Key& key, const Count& count) {
  // A line seen only once gets no summary.
  if (count.repeats == 0) return;
  // Whole seconds, truncated: a 1500 ms interval reports "in 1 s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  emit(std::get<0>(key), std::get<1>(key),
       fmt::format("{} (repeated {} more times in {} s)", std::get<2>(key), count.repeats, seconds));
}

void RepeatFilter::flush_locked(Clock::time_point now, bool all) {
  for (auto it = counts_.begin(); it != counts_.end();) {
    // Each key's interval starts at its written line: seen at t=3 with a 10 s interval, it is
    // summarised at the first call at or after t=13 and erased, so the next identical line is
    // written anew.
    if (all || now - it->second.since >= interval_) {
      write_repeats(it->first, it->second);
      it = counts_.erase(it);
    } else {
      ++it;
    }
  }
  // The default window start lies far in the past, so the first call opens a window at its own
  // time.
  if (all || now - window_start_ >= interval_) {
    if (left_out_ > 0) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
      emit(Level::Warn, "quenvara::log",
           fmt::format("{} more distinct lines about clients' messages were left out of the log in {} s", left_out_,
                       seconds));
    }
    window_start_ = now;
    lines_in_window_ = 0;
    left_out_ = 0;
  }
}

void RepeatFilter::log(Level level, std::string_view target, std::string message) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  // Counts meant for the previous sink are dropped without a summary.
  if (const std::uint64_t generation = sink_generation(); generation != sink_generation_) {
    counts_.clear();
    window_start_ = now;
    lines_in_window_ = 0;
    left_out_ = 0;
    sink_generation_ = generation;
  }
  // Runs before the lookup, so an expired key is summarised and the same line is then written as a
  // new first.
  flush_locked(now, false);
  Key key{level, target, std::move(message)};
  if (const auto it = counts_.find(key); it != counts_.end()) {
    ++it->second.repeats;
    return;
  }
  // With max_lines 20, the 21st distinct line is not stored, so each of its repeats counts as left
  // out again.
  if (lines_in_window_ >= max_lines_) {
    ++left_out_;
    return;
  }
  ++lines_in_window_;
  emit(level, target, std::get<2>(key));
  counts_.emplace(std::move(key), Count{now, 0});
}

void RepeatFilter::flush() {
  const std::lock_guard lock(mutex_);
  flush_locked(now_(), false);
}

RepeatFilter& client_message_log() {
  // Lives as long as the process: it may be used until the last thread ends.
  static RepeatFilter* filter = new RepeatFilter();
  return *filter;
}

}  // namespace quenvara::log
