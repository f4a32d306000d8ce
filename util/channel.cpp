/*
 * Implements the shutdown signal: a trigger and its signal copies share a fired flag, a condition
 * variable and a waker list. Firing sets the flag once under the mutex, then wakes blocked waiters
 * and calls the drained wakers outside it.
 */
#include "util/channel.hpp"

namespace quenvara {

struct ShutdownTrigger::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool fired = false;
  std::vector<std::function<void()>> wakers;

  void fire() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex);
      // Only the first firing acts, so a destructor that runs after trigger() does nothing.
      if (fired) return;
      fired = true;
      // Wakers run after unlocking, so one may query the signal without deadlocking.
      taken.swap(wakers);
    }
    cv.notify_all();
    detail::call_all(taken);
  }
};

ShutdownTrigger& ShutdownTrigger::operator=(ShutdownTrigger&& other) noexcept {
  if (this != &other) {
    // Assigning over a live trigger fires its old signal, as destruction would.
    if (shared_) shared_->fire();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ShutdownTrigger::~ShutdownTrigger() {
  if (shared_) shared_->fire();
}

void ShutdownTrigger::trigger() {
  if (shared_) shared_->fire();
}

bool ShutdownSignal::is_fired() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fired;
}

void ShutdownSignal::wait() const {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->fired; });
}

bool ShutdownSignal::wait_for_ns(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->fired; });
}

bool ShutdownSignal::register_waker(std::function<void()> wake) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->fired) return false;
  shared_->wakers.push_back(std::move(wake));
  return true;
}

std::pair<ShutdownTrigger, ShutdownSignal> shutdown_signal() {
  auto shared = std::make_shared<ShutdownTrigger::Shared>();
  return {ShutdownTrigger(shared), ShutdownSignal(shared)};
}

}  // namespace quenvara
