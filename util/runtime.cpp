#include "util/runtime.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <list>
#include <system_error>
#include <thread>

#include "util/async.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quenvara {

namespace detail {

TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool TaskStateBase::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskStateBase::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return finished_; });
}

bool TaskStateBase::wait_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return finished_; });
}

bool TaskStateBase::register_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  wakers_.push_back(std::move(wake));
  return true;
}

void TaskStateBase::complete(const std::function<void()>& store) {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    store();
    finished_ = true;
    wakers.swap(wakers_);
  }
  cv_.notify_all();
  for (auto& wake : wakers) wake();
}

// Coroutines parked by park() on one io_context. When the io_context goes
// away the parked handlers are destroyed (which unwinds their coroutines) and
// later wakes do nothing, so a channel that outlives the runtime never posts
// into a dead io_context.
class ParkingService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  struct Core {
    std::mutex mutex;
    bool closed = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::unique_ptr<ParkedOp>> ops;
  };

  explicit ParkingService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), core_(std::make_shared<Core>()) {}

  std::shared_ptr<Core> core() const { return core_; }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::unique_ptr<ParkedOp>> ops;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      ops.swap(core_->ops);
    }
    // Destroyed outside the lock: unwinding coroutines may wake other parked ones.
    ops.clear();
  }

  std::shared_ptr<Core> core_;
};

std::function<void()> park(boost::asio::execution_context& context, std::unique_ptr<ParkedOp> op) {
  auto core = boost::asio::use_service<ParkingService>(context).core();
  std::uint64_t key;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) return [] {};
    key = core->next++;
    core->ops.emplace(key, std::move(op));
  }
  return [core, key] {
    std::lock_guard lock(core->mutex);
    if (core->closed) return;
    auto it = core->ops.find(key);
    if (it == core->ops.end()) return;
    auto parked = std::move(it->second);
    core->ops.erase(it);
    // Posted under the lock so that shutdown cannot slip in between.
    parked->resume();
  };
}

}  // namespace detail

namespace {

thread_local Runtime* current_runtime = nullptr;

constexpr const char* kTarget = "quenvara::util";

// Threads for blocking work, started on demand and ended after idling.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : owner_(owner), max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

  bool post(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    join_exited(lock);
    queue_.push_back(std::move(fn));
    // Idle threads that have not woken yet still count in idle_, and each
    // takes one queued item; beyond that, a new thread is needed, or a long
    // task would wait behind another one.
    if (queue_.size() <= idle_) {
      work_cv_.notify_one();
    } else if (alive_ < max_threads_) {
      ++alive_;
      try {
        threads_.push_back(start_thread([this] { thread_main(); }));
      } catch (const std::system_error& e) {
        --alive_;
        QV_ERROR(kTarget, "Failed to start a blocking-pool thread: {}", e.what());
        // With no thread at all the work could never run.
        if (alive_ == 0) {
          auto dropped = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          return false;
        }
      }
    }
    return true;
  }

  // Lets idle threads end, waits until every queued and running task is done
  // (tasks may add more meanwhile), then refuses new work.
  void drain() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return alive_ == 0 && queue_.empty(); });
    closed_ = true;
    std::list<std::thread> threads;
    threads.swap(threads_);
    exited_.clear();
    lock.unlock();
    for (auto& t : threads) t.join();
  }

 private:
  void thread_main() {
    current_runtime = owner_;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (closing_) break;
        ++idle_;
        bool woke = work_cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || closing_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    --alive_;
    exited_.push_back(std::this_thread::get_id());
    done_cv_.notify_all();
  }

  // Reaps threads that ended after idling.
  void join_exited(std::unique_lock<std::mutex>& lock) {
    if (exited_.empty()) return;
    std::vector<std::thread> finished;
    for (auto id : exited_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          finished.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
      }
    }
    exited_.clear();
    lock.unlock();
    for (auto& t : finished) t.join();
    lock.lock();
  }

  Runtime* owner_;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

struct Runtime::Impl {
  Impl(Runtime* owner, const RuntimeOptions& options)
      : io(std::make_unique<boost::asio::io_context>()),
        guard(boost::asio::make_work_guard(*io)),
        blocking(owner, options.max_blocking_threads, options.blocking_keep_alive) {}

  std::unique_ptr<boost::asio::io_context> io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
  BlockingPool blocking;
  std::mutex state_mutex;  // guards `stopped` against post()
  bool stopped = false;
  std::once_flag shutdown_once;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(this, options)) {
  std::size_t count = options.worker_threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i < count; ++i) {
      impl_->workers.push_back(start_thread([this] {
        current_runtime = this;
        for (;;) {
          try {
            impl_->io->run();
            return;
          } catch (...) {
            // A raw handler threw; the worker stays in service.
            QV_ERROR(kTarget, "Unhandled exception on a runtime worker: {}",
                     panic_text(std::current_exception()));
          }
        }
      }));
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  try {
    return std::make_unique<Runtime>(options);
  } catch (const std::exception& e) {
    return Error(e.what()).context("Failed to start the runtime's threads");
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (current_runtime == this) panic("Runtime shut down from one of its own threads");
  std::call_once(impl_->shutdown_once, [&] {
    // Blocking tasks may still need the workers, so those run until the pool is drained.
    impl_->blocking.drain();
    {
      std::lock_guard lock(impl_->state_mutex);
      impl_->stopped = true;
    }
    impl_->guard.reset();
    impl_->io->stop();
    for (auto& t : impl_->workers) t.join();
    // Destroys the handlers still queued, which ends their tasks as Cancelled.
    impl_->io.reset();
  });
}

boost::asio::io_context& Runtime::io_context() { return *impl_->io; }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

Runtime* Runtime::current() { return current_runtime; }

bool Runtime::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->state_mutex);
    if (!impl_->stopped) {
      boost::asio::post(*impl_->io, std::move(fn));
      return true;
    }
  }
  fn = nullptr;  // outside the lock: may end a task as Cancelled
  return false;
}

bool Runtime::post_blocking(std::function<void()> fn) {
  if (impl_->blocking.post(std::move(fn))) return true;
  return false;
}

}  // namespace quenvara
