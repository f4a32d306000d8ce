#pragma once
// Channels between threads and tasks. Free of Asio; the awaitable forms of
// the receives (async_receive, async_wait) are in util/async.hpp.
//
// - mpsc:      unbounded, many senders, one receiver. Sends never block and
//              fail once the receiver is gone; messages arrive in send order.
// - oneshot:   one value from one sender to one receiver.
// - broadcast: fixed capacity, many senders, many receivers; each receiver
//              sees what was sent after it subscribed; one that falls behind
//              by more than the capacity learns how many it missed, then goes
//              on with the oldest item still kept.
// - shutdown:  a signal that fires when its trigger fires or is destroyed.
//
// Every receiving end offers register_waker(wake): it stores `wake` to be
// called once when the end may have become ready (a message, a value, a
// close) and returns false, storing nothing, when it is ready already.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quenvara {

enum class ReceiveStatus {
  Message,       // `message` holds it
  Empty,         // nothing now (or nothing within the time limit)
  Disconnected,  // nothing now and nothing ever again
};

template <class T>
struct Received {
  ReceiveStatus status;
  std::optional<T> message;
};

namespace detail {
inline void call_all(std::vector<std::function<void()>>& wakers) {
  auto taken = std::move(wakers);
  wakers.clear();
  for (auto& wake : taken) wake();
}

// A sender's hold on its channel's shared state: every copy counts as a
// sender (S::add_sender) until it is destroyed or assigned over
// (S::drop_sender); a moved-from handle holds nothing.
template <class S>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<S> shared) : shared_(std::move(shared)) {}
  SenderHandle(const SenderHandle& other) : shared_(other.shared_) { add_ref(); }
  SenderHandle(SenderHandle&& other) noexcept = default;
  SenderHandle& operator=(const SenderHandle& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      add_ref();
    }
    return *this;
  }
  SenderHandle& operator=(SenderHandle&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~SenderHandle() { release(); }

 protected:
  std::shared_ptr<S> shared_;

 private:
  void add_ref() {
    if (shared_) shared_->add_sender();
  }
  void release() {
    if (!shared_) return;
    shared_->drop_sender();
    shared_.reset();
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------
namespace mpsc {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool receiver_blocked = false;  // lets senders skip the notify when nobody waits
  std::function<void()> waker;

  Received<T> pop_locked() {
    if (!queue.empty()) {
      Received<T> r{ReceiveStatus::Message, std::move(queue.front())};
      queue.pop_front();
      return r;
    }
    return {senders == 0 ? ReceiveStatus::Disconnected : ReceiveStatus::Empty, std::nullopt};
  }
  void wake_locked(std::unique_lock<std::mutex>& lock) {
    auto wake = std::move(waker);
    waker = nullptr;
    bool notify = receiver_blocked;
    lock.unlock();
    if (notify) cv.notify_one();
    if (wake) wake();
  }
  bool ready_locked() const { return !queue.empty() || senders == 0; }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::unique_lock lock(mutex);
    if (--senders == 0) wake_locked(lock);  // the receiver learns it is disconnected
  }
};

template <class T>
class Sender : public detail::SenderHandle<Shared<T>> {
  using detail::SenderHandle<Shared<T>>::shared_;

 public:
  using detail::SenderHandle<Shared<T>>::SenderHandle;

  // Fails, dropping the message, once the receiver is gone.
  Result<void> send(T message) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->receiver_alive) return Error("sending on a closed channel");
    shared_->queue.push_back(std::move(message));
    shared_->wake_locked(lock);
    return {};
  }
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
      taken_ = std::move(other.taken_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  Received<T> try_receive() {
    if (!taken_.empty()) return pop_taken();
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }
  // Blocks for a message; nothing once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    if (!taken_.empty()) return pop_taken().message;
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready_locked()) {
      shared_->receiver_blocked = true;
      shared_->cv.wait(lock, [&] { return shared_->ready_locked(); });
      shared_->receiver_blocked = false;
    }
    return take_locked().message;
  }
  // Blocks at most `limit`; Empty means the time ran out.
  template <class Rep, class Period>
  Received<T> receive_for(std::chrono::duration<Rep, Period> limit) {
    if (!taken_.empty()) return pop_taken();
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready_locked()) {
      shared_->receiver_blocked = true;
      shared_->cv.wait_for(lock, limit, [&] { return shared_->ready_locked(); });
      shared_->receiver_blocked = false;
    }
    return take_locked();
  }
  bool register_waker(std::function<void()> wake) {
    if (!taken_.empty()) return false;
    std::function<void()> replaced;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->ready_locked()) return false;
      replaced = std::exchange(shared_->waker, std::move(wake));
    }
    if (replaced) replaced();  // one receiver: a replaced waiter just re-checks
    return true;
  }

 private:
  Received<T> pop_taken() {
    Received<T> r{ReceiveStatus::Message, std::move(taken_.front())};
    taken_.pop_front();
    return r;
  }
  // Takes everything queued at once, so that a busy receiver locks once per
  // batch rather than once per message.
  Received<T> take_locked() {
    if (shared_->queue.empty()) return shared_->pop_locked();
    taken_.swap(shared_->queue);
    return pop_taken();
  }
  void close() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::function<void()> waker;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
      waker = std::move(shared_->waker);
    }
    taken_.clear();
    shared_.reset();
  }
  std::shared_ptr<Shared<T>> shared_;
  std::deque<T> taken_;  // received in one batch, not yet handed out
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<Shared<T>>();
  shared->senders = 1;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace mpsc

// ---------------------------------------------------------------------------
namespace oneshot {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  std::vector<std::function<void()>> wakers;

  bool ready_locked() const { return value.has_value() || !sender_alive; }
  Received<T> take_locked() {
    if (value) {
      taken = true;
      Received<T> r{ReceiveStatus::Message, std::move(value)};
      value.reset();
      return r;
    }
    return {sender_alive && !taken ? ReceiveStatus::Empty : ReceiveStatus::Disconnected, std::nullopt};
  }
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { finish(std::nullopt); }

  // Consumes the sender; fails, dropping the value, when the receiver is gone.
  Result<void> send(T value) && {
    if (!shared_) return Error("Failed to send on one-shot channel: already sent");
    if (!finish(std::move(value))) return Error("Failed to send on one-shot channel: the receiver is gone");
    return {};
  }
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!shared_) return false;
    auto shared = std::move(shared_);
    std::vector<std::function<void()>> wakers;
    bool delivered = false;
    {
      std::lock_guard lock(shared->mutex);
      if (value && shared->receiver_alive) {
        shared->value = std::move(value);
        delivered = true;
      }
      shared->sender_alive = false;
      wakers.swap(shared->wakers);
    }
    shared->cv.notify_all();
    detail::call_all(wakers);
    return delivered;
  }
  std::shared_ptr<Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  Received<T> try_receive() {
    std::lock_guard lock(shared_->mutex);
    return shared_->take_locked();
  }
  // Blocks for the value; nothing when the sender was dropped without sending.
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->ready_locked(); });
    return shared_->take_locked().message;
  }
  template <class Rep, class Period>
  Received<T> receive_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_for(lock, limit, [&] { return shared_->ready_locked(); });
    return shared_->take_locked();
  }
  bool register_waker(std::function<void()> wake) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ready_locked()) return false;
    shared_->wakers.push_back(std::move(wake));
    return true;
  }

 private:
  void close() {
    if (!shared_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped = std::move(shared_->value);
    }
    shared_.reset();
  }
  std::shared_ptr<Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace oneshot

// ---------------------------------------------------------------------------
namespace broadcast {

enum class Status {
  Message,  // `message` holds the next item
  Empty,    // nothing new now (or within the time limit)
  Lagged,   // `missed` items were overwritten; the next receive gives the oldest kept
  Closed,   // every sender is gone and everything was seen
};

template <class T>
struct Received {
  Status status;
  std::optional<T> message;
  std::uint64_t missed = 0;
};

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  const std::size_t capacity;
  std::deque<T> items;        // items[i] has sequence number `first + i`
  std::uint64_t first = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_receiver = 0;
  std::map<std::uint64_t, std::function<void()>> wakers;

  std::uint64_t end() const { return first + items.size(); }
  bool ready_locked(std::uint64_t position) const { return position < end() || senders == 0; }
  Received<T> next_locked(std::uint64_t& position) {
    if (position < first) {
      std::uint64_t missed = first - position;
      position = first;
      return {Status::Lagged, std::nullopt, missed};
    }
    if (position < end()) {
      Received<T> r{Status::Message, items[position - first], 0};
      ++position;
      return r;
    }
    return {senders == 0 ? Status::Closed : Status::Empty, std::nullopt, 0};
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) {
        for (auto& [id, wake] : wakers) taken.push_back(std::move(wake));
        wakers.clear();
      }
    }
    cv.notify_all();
    detail::call_all(taken);
  }
};

template <class T>
class Receiver;

template <class T>
class Sender : public detail::SenderHandle<Shared<T>> {
  using detail::SenderHandle<Shared<T>>::shared_;

 public:
  using detail::SenderHandle<Shared<T>>::SenderHandle;

  // Returns how many receivers will see the item; fails, dropping it, when
  // there are none.
  Result<std::size_t> send(T item) const {
    std::vector<std::function<void()>> wakers;
    std::size_t receivers;
    {
      std::lock_guard lock(shared_->mutex);
      receivers = shared_->receivers;
      if (receivers == 0) return Error("Failed to send on broadcast channel: no receiver");
      shared_->items.push_back(std::move(item));
      if (shared_->items.size() > shared_->capacity) {
        shared_->items.pop_front();
        ++shared_->first;
      }
      for (auto& [id, wake] : shared_->wakers) wakers.push_back(std::move(wake));
      shared_->wakers.clear();
    }
    shared_->cv.notify_all();
    detail::call_all(wakers);
    return receivers;
  }

  // A new receiver that sees only items sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    id_ = shared_->next_receiver++;
    position_ = shared_->end();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
      id_ = other.id_;
      position_ = other.position_;
    }
    return *this;
  }
  ~Receiver() { close(); }

  Received<T> try_receive() {
    std::lock_guard lock(shared_->mutex);
    return shared_->next_locked(position_);
  }
  template <class Rep, class Period>
  Received<T> receive_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_for(lock, limit, [&] { return shared_->ready_locked(position_); });
    return shared_->next_locked(position_);
  }
  // Blocks until there is a message, a lag or the close.
  Received<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->ready_locked(position_); });
    return shared_->next_locked(position_);
  }
  bool register_waker(std::function<void()> wake) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ready_locked(position_)) return false;
    shared_->wakers[id_] = std::move(wake);
    return true;
  }

 private:
  void close() {
    if (!shared_) return;
    std::function<void()> waker;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      auto it = shared_->wakers.find(id_);
      if (it != shared_->wakers.end()) {
        waker = std::move(it->second);
        shared_->wakers.erase(it);
      }
      // With nobody left to read them, kept items would only reach later
      // subscribers, who must not see them.
      if (shared_->receivers == 0) {
        shared_->first = shared_->end();
        shared_->items.clear();
      }
    }
    shared_.reset();
  }
  std::shared_ptr<Shared<T>> shared_;
  std::uint64_t id_ = 0;
  std::uint64_t position_ = 0;
};

// A channel keeping the last `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<Shared<T>>(capacity);
  shared->senders = 1;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace broadcast

// ---------------------------------------------------------------------------
// A one-time signal for graceful shutdown: fires when the trigger fires or is
// destroyed, so a forgotten trigger cannot leave a waiter hanging.
class ShutdownSignal;

class ShutdownTrigger {
 public:
  ShutdownTrigger(ShutdownTrigger&&) noexcept = default;
  ShutdownTrigger& operator=(ShutdownTrigger&& other) noexcept;
  ~ShutdownTrigger();
  void trigger();

 private:
  struct Shared;
  friend class ShutdownSignal;
  friend std::pair<ShutdownTrigger, ShutdownSignal> shutdown_signal();
  explicit ShutdownTrigger(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Copyable; every copy sees the same signal.
class ShutdownSignal {
 public:
  bool is_fired() const;
  void wait() const;
  // True when the signal fired within the limit.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) const {
    return wait_for_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
  }
  bool register_waker(std::function<void()> wake) const;

 private:
  friend std::pair<ShutdownTrigger, ShutdownSignal> shutdown_signal();
  explicit ShutdownSignal(std::shared_ptr<ShutdownTrigger::Shared> shared) : shared_(std::move(shared)) {}
  bool wait_for_ns(std::chrono::nanoseconds limit) const;
  std::shared_ptr<ShutdownTrigger::Shared> shared_;
};

std::pair<ShutdownTrigger, ShutdownSignal> shutdown_signal();

}  // namespace quenvara
