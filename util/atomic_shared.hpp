#pragma once
// A shared pointer that one thread can replace while others read it:
// readers take a snapshot (a shared_ptr of their own) and never see a torn
// or freed object; a writer never waits for readers to finish with theirs.
//
// The pointer sits behind a mutex held only to copy or exchange it (one
// reference-count change). std::atomic<std::shared_ptr> would be lock-free in
// name only here: GCC 12's version also spins on a lock bit, and releases it
// with relaxed ordering after reading, which is a data race under the memory
// model (ThreadSanitizer reports it).

#include <memory>
#include <mutex>
#include <utility>

namespace quenvara {

template <class T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    // The old object is released outside the lock: its destructor may be slow.
    swap(std::move(value));
  }
  // Stores `value` and returns what was there.
  std::shared_ptr<T> swap(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace quenvara
