#pragma once
// Coroutine side of the runtime (Asio awaitables); include only where
// coroutines are written, Asio headers are heavy.
//
//   TaskHandle<T> h = spawn(runtime, body());   // body(): awaitable<Result<T>>, awaitable<T> or awaitable<void>
//   co_await sleep_for(100ms);
//   auto outcome = co_await async_join(h);
//   std::optional<M> m = co_await async_receive(mpsc_receiver);   // nothing: disconnected
//   co_await async_wait(shutdown);                                 // ShutdownSignal
//
// Waits park the coroutine without holding a thread. A coroutine parked when
// the runtime shuts down is destroyed, and its task ends as Cancelled.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/channel.hpp"
#include "util/runtime.hpp"

namespace quenvara {

namespace detail {

// A suspended coroutine's completion handler, type-erased.
class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  virtual void resume() = 0;  // posts the handler to its executor
};

template <class Handler>
class ParkedHandler final : public ParkedOp {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  void resume() override {
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, std::move(handler_));
  }

 private:
  Handler handler_;
};

// Keeps `op` with the io_context and returns a function that resumes it once;
// the function does nothing after the io_context is gone.
std::function<void()> park(boost::asio::execution_context& context, std::unique_ptr<ParkedOp> op);

// Suspends until `waitable.register_waker` calls back (at once when it is ready).
template <class Waitable>
boost::asio::awaitable<void> until_ready(Waitable& waitable) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&waitable, &context](auto handler) {
        using H = decltype(handler);
        auto wake = park(context, std::make_unique<ParkedHandler<H>>(std::move(handler)));
        if (!waitable.register_waker(wake)) wake();
      },
      boost::asio::use_awaitable);
}

// `guard` is a parameter, so it lives in the coroutine frame from the start:
// destroying the frame before the end, started or not, cancels the task.
template <class T, class R>
boost::asio::awaitable<void> run_async_task(CancelOnDrop<T> guard, boost::asio::awaitable<R> body) {
  TaskState<T>& state = guard.state();
  std::optional<TaskOutcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(body);
      outcome.emplace(TaskOutcome<T>::finished(state.id(), Result<void>{}));
    } else {
      outcome.emplace(TaskOutcome<T>::finished(state.id(), Result<T>(co_await std::move(body))));
    }
  } catch (...) {
    outcome.emplace(TaskOutcome<T>::panicked(state.id(), panic_text(std::current_exception())));
  }
  state.finish(std::move(*outcome));
}

}  // namespace detail

// Starts a coroutine on the runtime's workers.
template <class R>
TaskHandle<typename detail::TaskValue<R>::type> spawn(Runtime& runtime, boost::asio::awaitable<R> body) {
  using T = typename detail::TaskValue<R>::type;
  auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
  auto start = std::make_shared<boost::asio::awaitable<void>>(
      detail::run_async_task<T, R>(detail::CancelOnDrop<T>(state), std::move(body)));
  // Through post() so that a runtime already shut down cancels the task
  // instead of touching a destroyed io_context.
  runtime.post([&runtime, start]() mutable {
    boost::asio::co_spawn(runtime.io_context(), std::move(*start), boost::asio::detached);
  });
  return TaskHandle<T>(std::move(state));
}

// Runs a coroutine on the runtime and blocks the calling thread (which must
// not be one of the runtime's workers) until it ends.
template <class R>
TaskOutcome<typename detail::TaskValue<R>::type> block_on(Runtime& runtime, boost::asio::awaitable<R> body) {
  return spawn(runtime, std::move(body)).join();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits for the task's end without blocking a worker and takes its outcome.
template <class T>
boost::asio::awaitable<TaskOutcome<T>> async_join(TaskHandle<T>& handle) {
  co_await detail::until_ready(handle);
  co_return handle.join();
}

// The next message; nothing once every sender is gone and the queue is empty.
template <class T>
boost::asio::awaitable<std::optional<T>> async_receive(mpsc::Receiver<T>& receiver) {
  for (;;) {
    auto received = receiver.try_receive();
    if (received.status == ReceiveStatus::Message) co_return std::move(received.message);
    if (received.status == ReceiveStatus::Disconnected) co_return std::nullopt;
    co_await detail::until_ready(receiver);
  }
}

// The value; nothing when the sender was dropped without sending.
template <class T>
boost::asio::awaitable<std::optional<T>> async_receive(oneshot::Receiver<T>& receiver) {
  for (;;) {
    auto received = receiver.try_receive();
    if (received.status != ReceiveStatus::Empty) co_return std::move(received.message);
    co_await detail::until_ready(receiver);
  }
}

// A message, a lag or the close; never Empty.
template <class T>
boost::asio::awaitable<broadcast::Received<T>> async_receive(broadcast::Receiver<T>& receiver) {
  for (;;) {
    auto received = receiver.try_receive();
    if (received.status != broadcast::Status::Empty) co_return received;
    co_await detail::until_ready(receiver);
  }
}

inline boost::asio::awaitable<void> async_wait(const ShutdownSignal& signal) {
  while (!signal.is_fired()) co_await detail::until_ready(signal);
}

}  // namespace quenvara
