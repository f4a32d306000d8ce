#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace gfx::detail {

// Values kept by the bytes they were made from (a key and its hash), the
// most recently used first, within a count and a byte budget (the keys'
// bytes and the sizes the values are kept with); the oldest go first. A
// value larger than a quarter of the budget is not kept. Safe to use from
// any thread.
template <class T>
class KeptByKey {
 public:
  KeptByKey(size_t max_count, size_t max_bytes) : max_count_(max_count), max_bytes_(max_bytes) {}

  // The value kept under `key` (whose hash is `hash`), made the most
  // recently used; none when nothing is kept under it.
  std::optional<T> find(uint64_t hash, const std::vector<uint8_t>& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash != hash || it->key != key) continue;
      if (it != entries_.begin()) {
        Entry front = std::move(*it);
        entries_.erase(it);
        entries_.push_front(std::move(front));
      }
      return entries_.front().value;
    }
    return std::nullopt;
  }

  // Keeps `value` (`bytes` its size besides the key) under `key`, in place
  // of whatever was kept under it.
  void keep(uint64_t hash, std::vector<uint8_t> key, T value, size_t bytes) {
    bytes += key.size();
    if (bytes > max_bytes_ / 4) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash == hash && it->key == key) {
        bytes_ -= it->bytes;
        entries_.erase(it);
        break;
      }
    }
    entries_.push_front(Entry{hash, std::move(key), std::move(value), bytes});
    bytes_ += bytes;
    while (!entries_.empty() && (entries_.size() > max_count_ || bytes_ > max_bytes_)) {
      bytes_ -= entries_.back().bytes;
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    uint64_t hash = 0;
    std::vector<uint8_t> key;
    T value;
    size_t bytes = 0;
  };
  const size_t max_count_, max_bytes_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
};

}  // namespace gfx::detail
