#pragma once
// The process's async runtime: an Asio io_context run by N worker threads,
// plus a pool of threads for blocking work. Tasks started on either report
// how they ended through a TaskHandle: success, an Error, a panic (an
// exception that escaped the body; its text is panic_text()) or cancellation
// (the runtime shut down before the task could run or finish).
//
// This header stays free of Asio so that it is cheap to include; coroutines,
// timers and async waits live in util/async.hpp.
//
//   Runtime runtime;                                   // workers = hardware threads
//   auto h = runtime.spawn_blocking([] { return do_work(); });   // Result<T>, T or void
//   TaskOutcome<T> out = h.join();                     // or join_for / try_join
//   JoinSet<T> set; set.add(std::move(h)); set.join_next();      // completion order
//
// Dropping a TaskHandle detaches the task; it runs on. Destroying the runtime
// (or shutdown()) waits for every blocking task, then stops and joins the
// workers; async tasks still pending are destroyed and end as Cancelled.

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
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace boost::asio {
class io_context;
}

namespace quenvara {

using TaskId = std::uint64_t;

enum class TaskEnd { Success, Error, Panic, Cancelled };

// How one task ended.
template <class T>
class TaskOutcome {
 public:
  static TaskOutcome finished(TaskId id, Result<T> result) {
    TaskOutcome o(id, result.ok() ? TaskEnd::Success : TaskEnd::Error);
    o.result_.emplace(std::move(result));
    return o;
  }
  static TaskOutcome panicked(TaskId id, std::string text) {
    TaskOutcome o(id, TaskEnd::Panic);
    o.panic_text_ = std::move(text);
    return o;
  }
  static TaskOutcome cancelled(TaskId id) { return TaskOutcome(id, TaskEnd::Cancelled); }

  TaskId task_id() const { return id_; }
  TaskEnd end() const { return end_; }
  bool is_success() const { return end_ == TaskEnd::Success; }
  bool is_error() const { return end_ == TaskEnd::Error; }
  bool is_panic() const { return end_ == TaskEnd::Panic; }
  bool is_cancelled() const { return end_ == TaskEnd::Cancelled; }
  // The body's own result; only for Success and Error.
  bool has_result() const { return result_.has_value(); }

  Result<T>& result() & { return *result_; }
  const Result<T>& result() const& { return *result_; }
  Result<T>&& result() && { return std::move(*result_); }

  // Only for Panic.
  const std::string& panic_text() const { return panic_text_; }

  // Describes a task that did not return: "task 3 panicked with message `boom`"
  // or "task 3 was cancelled"; empty for a task that returned.
  std::string description() const {
    if (end_ == TaskEnd::Panic)
      return "task " + std::to_string(id_) + " panicked with message `" + panic_text_ + "`";
    if (end_ == TaskEnd::Cancelled) return "task " + std::to_string(id_) + " was cancelled";
    return {};
  }

  // The body's result, or for a panic or a cancellation an Error whose
  // message is description().
  Result<T> into_result() && {
    if (result_) return std::move(*result_);
    return Error(description());
  }

 private:
  TaskOutcome(TaskId id, TaskEnd end) : id_(id), end_(end) {}
  TaskId id_;
  TaskEnd end_;
  std::optional<Result<T>> result_;
  std::string panic_text_;
};

namespace detail {

// The value type of a task whose body returns R: Result<T> gives T, anything else itself.
template <class R>
struct TaskValue {
  using type = R;
};
template <class T>
struct TaskValue<Result<T>> {
  using type = T;
};

// Completion shared by a running task and its handle.
class TaskStateBase {
 public:
  explicit TaskStateBase(TaskId id) : id_(id) {}
  TaskId id() const { return id_; }
  bool is_finished() const;
  void wait() const;
  bool wait_for(std::chrono::nanoseconds limit) const;
  // Stores `wake` to be called once when the task ends; returns false (and
  // stores nothing) when it has ended already.
  bool register_waker(std::function<void()> wake);

 protected:
  // Runs `store` under the lock unless already finished, then wakes everyone.
  void complete(const std::function<void()>& store);
  mutable std::mutex mutex_;

 private:
  TaskId id_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
  std::vector<std::function<void()>> wakers_;
};

template <class T>
class TaskState : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  void finish(TaskOutcome<T>&& outcome) {
    complete([&] { outcome_.emplace(std::move(outcome)); });
  }
  // The outcome, once; later calls give nothing.
  std::optional<TaskOutcome<T>> take() {
    std::lock_guard lock(mutex_);
    std::optional<TaskOutcome<T>> out = std::move(outcome_);
    outcome_.reset();
    return out;
  }

 private:
  std::optional<TaskOutcome<T>> outcome_;
};

// Ends the task as Cancelled when the work that should run it is destroyed
// without having finished it. Move-only: only one owner reports.
template <class T>
class CancelOnDrop {
 public:
  explicit CancelOnDrop(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept : state_(std::move(other.state_)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop() {
    if (state_) state_->finish(TaskOutcome<T>::cancelled(state_->id()));
  }
  TaskState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

// Runs a body and records how it ended; an escaping exception becomes a panic.
// The body (and what it captured) is released before the end is reported, so
// whoever sees the end also sees its resources gone.
template <class T, class Fn>
void run_task_body(TaskState<T>& state, std::shared_ptr<Fn>& body) {
  using R = std::invoke_result_t<Fn&>;
  std::optional<TaskOutcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      (*body)();
      outcome.emplace(TaskOutcome<T>::finished(state.id(), Result<void>{}));
    } else {
      outcome.emplace(TaskOutcome<T>::finished(state.id(), Result<T>((*body)())));
    }
  } catch (...) {
    outcome.emplace(TaskOutcome<T>::panicked(state.id(), panic_text(std::current_exception())));
  }
  body.reset();
  state.finish(std::move(*outcome));
}

TaskId next_task_id();

}  // namespace detail

// The caller's view of a task. Move-only; dropping it detaches the task.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  TaskId id() const { return state_->id(); }
  bool is_finished() const { return state_->is_finished(); }
  void wait() const { state_->wait(); }
  // True when the task ended within the limit.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) const {
    return state_->wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
  }

  // Waits for the end and takes the outcome; the handle becomes invalid.
  TaskOutcome<T> join() {
    state_->wait();
    return take();
  }
  // The outcome when the task ends within the limit, else nothing (the
  // handle stays valid).
  template <class Rep, class Period>
  std::optional<TaskOutcome<T>> join_for(std::chrono::duration<Rep, Period> limit) {
    if (!wait_for(limit)) return std::nullopt;
    return take();
  }
  // Non-blocking: the outcome when the task has ended.
  std::optional<TaskOutcome<T>> try_join() {
    if (!state_->is_finished()) return std::nullopt;
    return take();
  }

  bool register_waker(std::function<void()> wake) { return state_->register_waker(std::move(wake)); }

 private:
  TaskOutcome<T> take() {
    auto state = std::move(state_);
    auto outcome = state->take();
    if (!outcome) panic("Task outcome was already taken");
    return std::move(*outcome);
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Collects task handles and yields their outcomes in the order the tasks end.
template <class T>
class JoinSet {
 public:
  JoinSet() : core_(std::make_shared<Core>()) {}

  void add(TaskHandle<T> handle) {
    std::uint64_t slot = next_slot_++;
    auto wake = [core = core_, slot] {
      {
        std::lock_guard lock(core->mutex);
        core->ready.push_back(slot);
      }
      core->cv.notify_all();
    };
    if (!handle.register_waker(wake)) wake();
    handles_.emplace(slot, std::move(handle));
  }

  std::size_t size() const { return handles_.size(); }
  bool empty() const { return handles_.empty(); }

  // Blocks until one of the tasks ends and returns its outcome; nothing when
  // the set is empty.
  std::optional<TaskOutcome<T>> join_next() {
    if (handles_.empty()) return std::nullopt;
    std::uint64_t slot;
    {
      std::unique_lock lock(core_->mutex);
      core_->cv.wait(lock, [&] { return !core_->ready.empty(); });
      slot = core_->ready.front();
      core_->ready.pop_front();
    }
    auto it = handles_.find(slot);
    TaskOutcome<T> outcome = it->second.join();
    handles_.erase(it);
    return outcome;
  }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::uint64_t> ready;
  };
  std::shared_ptr<Core> core_;
  std::map<std::uint64_t, TaskHandle<T>> handles_;
  std::uint64_t next_slot_ = 0;
};

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per hardware thread
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10000};  // idle blocking threads end after this
};

class Runtime {
 public:
  // Throws std::system_error when a worker thread cannot be started.
  explicit Runtime(RuntimeOptions options = {});
  // Like the constructor, with the failure as an Error.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Waits for every blocking task (new ones may still start meanwhile), then
  // stops and joins the workers and destroys what is still queued on them.
  // Idempotent. Must not be called from one of the runtime's own threads.
  void shutdown();

  // Valid until shutdown(); I/O objects made on it must be gone by then.
  boost::asio::io_context& io_context();
  std::size_t worker_count() const;

  // The runtime whose worker or blocking thread the caller is on, else null.
  static Runtime* current();

  // Runs `fn` on a worker thread. Returns false (and destroys `fn` unrun)
  // when it cannot run: after shutdown, or when no thread could be started.
  bool post(std::function<void()> fn);
  // Runs `fn` on a blocking-pool thread, starting one when none is idle.
  bool post_blocking(std::function<void()> fn);

  // Runs a body on a worker thread. The body returns Result<T>, T or void;
  // it must not block for long (use spawn_blocking).
  template <class F>
  auto spawn(F&& body) {
    return start(std::forward<F>(body), false);
  }
  // Runs a body on the blocking pool.
  template <class F>
  auto spawn_blocking(F&& body) {
    return start(std::forward<F>(body), true);
  }

 private:
  template <class F>
  auto start(F&& body, bool blocking) {
    using Fn = std::decay_t<F>;
    using T = typename detail::TaskValue<std::invoke_result_t<Fn&>>::type;
    auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
    auto guard = std::make_shared<detail::CancelOnDrop<T>>(state);
    auto fn = std::make_shared<Fn>(std::forward<F>(body));
    std::function<void()> work = [guard, fn]() mutable {
      if (fn) detail::run_task_body(guard->state(), fn);
    };
    if (blocking)
      post_blocking(std::move(work));
    else
      post(std::move(work));
    return TaskHandle<T>(std::move(state));
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvara
