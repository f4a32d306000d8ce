#pragma once
// Helpers shared by the inference tests: frames in memory with coloured
// rectangles, a log capture, and a run-task spawner whose runs wait for the
// test to let them go.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/providers.hpp"
#include "display_process/inference/schedulers.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace quenvara::inference::test {

struct RgbaFrame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;
  RgbaFrame(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgba(std::size_t{w} * h * 4, 0) {
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
            std::uint8_t b) {
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      for (std::uint32_t x = x0; x < x0 + w; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
    }
  }
  CpuFrame view() const { return {rgba, width, height, std::size_t{width} * 4}; }
};

// Collects "LEVEL message" lines of the inference target while installed.
class LogCapture : public log::Sink {
 public:
  void write(const log::Event& event) override {
    if (event.target != "quenvara::display_process::inference") return;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(event.level)) + " " + event.message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  std::size_t count(const std::vector<std::string>& lines, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<LogCapture>()), previous_(log::set_sink(sink_)) {}
  ~ScopedLogCapture() { log::set_sink(previous_); }
  LogCapture& operator*() { return *sink_; }
  LogCapture* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<LogCapture> sink_;
  std::shared_ptr<log::Sink> previous_;
};

// Runs go to the runtime's blocking pool but start only when released, and
// the test can wait until a run has ended (its handle reports finished).
class GatedRuns {
 public:
  explicit GatedRuns(Runtime& runtime) : runtime_(runtime), state_(std::make_shared<State>()) {}

  RunTaskSpawner spawner() {
    return [&runtime = runtime_, state = state_](AsyncRunTask task) {
      auto handle = runtime.spawn_blocking([state, task = std::move(task)]() mutable {
        {
          std::unique_lock lock(state->mutex);
          state->cv.wait(lock, [&] { return state->released > 0; });
          --state->released;
        }
        auto result = task();
        std::lock_guard lock(state->mutex);
        ++state->bodies_done;
        return result;
      });
      {
        std::lock_guard lock(state->mutex);
        ++state->started;
      }
      auto ended = [state] {
        std::lock_guard lock(state->mutex);
        ++state->ended;
        state->cv.notify_all();
      };
      if (!handle.register_waker(ended)) ended();
      return handle;
    };
  }
  // Lets one run go and waits until its task has ended.
  void release_one_and_wait() {
    std::unique_lock lock(state_->mutex);
    const int target = state_->ended + 1;
    ++state_->released;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->ended >= target; });
  }
  void release_one() {
    std::lock_guard lock(state_->mutex);
    ++state_->released;
    state_->cv.notify_all();
  }
  int started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }
  // Runs whose body has returned (counted before the task reports its end).
  int bodies_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->bodies_done;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    int released = 0;
    int started = 0;
    int ended = 0;
    int bodies_done = 0;
  };
  Runtime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace quenvara::inference::test
