#pragma once
// A shared pointer that one thread can replace while others read it:
// readers take a snapshot (a shared_ptr of their own) and never see a torn
// or freed object.

#include <atomic>
#include <memory>
#include <utility>

namespace quenvara {

template <class T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<T> value) { value_.store(std::move(value), std::memory_order_release); }
  // Stores `value` and returns what was there.
  std::shared_ptr<T> swap(std::shared_ptr<T> value) {
    return value_.exchange(std::move(value), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace quenvara
