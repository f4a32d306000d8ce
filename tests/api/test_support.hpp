/*
 * Provides the fixtures the server tests share. ScopedLog installs a CapturedLog as the global log
 * sink at trace level for the lifetime of one test, then puts the previous sink back. TestServer
 * runs the API server on its own four-thread runtime, keeps the shutdown trigger, and stops and
 * joins the server in stop() or, at the latest, in its destructor.
 */
#pragma once
// Shared by the server tests: a captured log and a server on a free port.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "util/log.hpp"

namespace quenvara::api::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturedLog : public log::Sink {
 public:
  // Locked because log events come from the server's worker threads while the test thread reads.
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({event.level, std::string(event.target), event.message});
  }
  // Returns a copy, so callers iterate without holding the lock while new lines keep arriving.
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(log::Level level, std::string_view target, std::string_view message) {
    for (const auto& line : lines())
      if (line.level == level && line.target == target && line.message == message) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

class ScopedLog {
 public:
  // log_ is declared before previous_ and is therefore initialized first, so set_sink receives the
  // new sink rather than a null pointer.
  ScopedLog() : log_(std::make_shared<CapturedLog>()), previous_(log::set_sink(log_)) {
    log::set_max_level(log::Level::Trace);
  }
  ~ScopedLog() {
    // The max level is set to Info whatever it was before this log was installed.
    log::set_max_level(log::Level::Info);
    log::set_sink(previous_);
  }
  CapturedLog& operator*() const { return *log_; }
  CapturedLog* operator->() const { return log_.get(); }

 private:
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<log::Sink> previous_;
};

// A server on a port of the system's choosing; stop() fires the shutdown.
class TestServer {
 public:
  // Port 0 lets the system choose a free port; port() reports the one actually bound.
  TestServer(std::shared_ptr<const ApiState> api, ApiServerOptions options = {.port = 0})
      : runtime_(RuntimeOptions{.worker_threads = 4}), api_(std::move(api)) {
    auto [trigger, signal] = shutdown_signal();
    trigger_.emplace(std::move(trigger));
    server_ = run_api_server(runtime_, api_, std::move(signal), options);
  }
  ~TestServer() {
    // Skips the trigger and join when stop() already ran and left the task invalid.
    if (server_.task.valid()) stop();
  }
  std::uint16_t port() const { return server_.port; }
  const ApiState& api() const { return *api_; }
  TaskOutcome<void> stop() {
    trigger_->trigger();
    return server_.task.join();
  }

 private:
  // Declared first, so it is destroyed last, after the server handle and trigger that belong to
  // it.
  Runtime runtime_;
  std::shared_ptr<const ApiState> api_;
  // Optional because the trigger only exists once shutdown_signal() has run in the constructor
  // body.
  std::optional<ShutdownTrigger> trigger_;
  ApiServer server_;
};

}  // namespace quenvara::api::testing
