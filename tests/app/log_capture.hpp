/*
 * A LogCapture installs its own sink through log::set_sink and keeps the sink it replaced, which
 * the destructor puts back. Nested captures therefore restore correctly only when they are
 * destroyed in reverse order. Events are appended under the sink's mutex, and lines() returns a
 * copy, so callers read the lines without holding the lock.
 */
#pragma once
// Collects the log events of a test (message and span names), in order.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace quenvara::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::string> spans;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = log::set_sink(sink_); }
  ~LogCapture() { log::set_sink(previous_); }

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }
  // The messages of the target "quenvara", in order.
  std::vector<std::string> app_messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.target == "quenvara") out.push_back(line.message);
    return out;
  }

 private:
  struct Sink : log::Sink {
    void write(const log::Event& event) override {
      // Only the span names are kept, in the event's own order. The line is built before the lock
      // is taken, so the lock covers only the append.
      Line line{event.level, std::string(event.target), event.message, {}};
      for (const auto& span : event.spans) line.spans.push_back(span.name);
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace quenvara::testing
