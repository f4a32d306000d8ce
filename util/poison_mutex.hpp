#pragma once
// A mutex that owns its value and is poisoned when a panic (any exception)
// leaves a locked section: the value may be half-updated, so every later lock
// attempt panics with the message the caller names.

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace quenvara {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Panics with poisoned_message when an earlier holder panicked.
  Guard lock(std::string_view poisoned_message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) {
      lock.unlock();
      panic(std::string(poisoned_message));
    }
    return Guard(this, std::move(lock));
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quenvara
