#pragma once
// Log lines caused by what clients send, kept from flooding the log. Of
// identical lines (same level, target and text) the first is written at once;
// the ones that follow within the interval are counted, and when the interval
// has passed one line tells how many there were. At most `max_lines` distinct
// lines are written per interval; the others are counted together.
//
// Counts belong to the sink they were written to: when another sink is
// installed, counting starts afresh.
//
// Thread: any; one lock guards the counts. Targets must outlive the filter
// (they are the modules' literal names).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "util/log.hpp"

namespace quenvara::log {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatFilter(Clock::duration interval = std::chrono::seconds(10), std::size_t max_lines = 20,
                        std::function<Clock::time_point()> now = &Clock::now);
  ~RepeatFilter();  // writes what is still counted
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  // Writes the line, or counts it.
  void log(Level level, std::string_view target, std::string message);
  // Writes the counts of the intervals that have passed.
  void flush();

 private:
  struct Count {
    Clock::time_point since;
    std::size_t repeats = 0;  // after the line that was written
  };
  using Key = std::tuple<Level, std::string_view, std::string>;

  void flush_locked(Clock::time_point now, bool all);
  void write_repeats(const Key& key, const Count& count);

  const Clock::duration interval_;
  const std::size_t max_lines_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<Key, Count> counts_;
  Clock::time_point window_start_{};
  std::size_t lines_in_window_ = 0;
  std::size_t left_out_ = 0;  // distinct lines over the cap in this window
  std::uint64_t sink_generation_ = 0;  // of the sink the counted lines went to
};

// The process's filter for lines about clients' messages.
RepeatFilter& client_message_log();

}  // namespace quenvara::log

// Like QV_LOG, through the client-message filter.
#define QV_CLIENT_LOG(level, target, ...)                                                      \
  do {                                                                                         \
    if (::quenvara::log::enabled(level))                                                       \
      ::quenvara::log::client_message_log().log(level, target, ::fmt::format(__VA_ARGS__));    \
  } while (0)
#define QV_CLIENT_ERROR(target, ...) QV_CLIENT_LOG(::quenvara::log::Level::Error, target, __VA_ARGS__)
#define QV_CLIENT_INFO(target, ...) QV_CLIENT_LOG(::quenvara::log::Level::Info, target, __VA_ARGS__)
