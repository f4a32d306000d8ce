#pragma once
// A log sink for the tray tests: keeps "LEVEL message" lines and lets a test
// wait for one of them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace quenvara::notify_icon {

class WaitableLog : public log::Sink {
 public:
  void write(const log::Event& event) override {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(event.level)) + " " + event.message);
    }
    changed_.notify_all();
  }
  // Waits for a line; the limit only keeps a broken build from hanging.
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return contains_locked(line); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  bool contains_locked(const std::string& line) {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace quenvara::notify_icon
