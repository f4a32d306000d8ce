/*
 * Tests Runtime and its tasks. runtime.spawn and runtime.spawn_blocking run plain callables, the
 * latter for blocking work, and the free spawn runs a boost::asio coroutine; each returns a
 * TaskHandle whose join yields a TaskOutcome ending in Success, Error, Panic or Cancelled. The
 * tests cover outcomes for each way of starting, timed waits, JoinSet completion order,
 * Runtime::current, coroutines that sleep and await tasks or channels, and shutdown, after which
 * newly started tasks end as Cancelled.
 */
#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/async.hpp"

namespace quenvara {
namespace {

using namespace std::chrono_literals;

// Wraps a plain callable in a coroutine so the same cases can also start through the free spawn.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_in_coroutine(F body) {
  co_return body();
}

enum class Where { Worker, Blocking, Coroutine };

// Chooses how a case starts; Where::Coroutine breaks out of the switch to reach the free spawn
// below.
template <class F>
TaskHandle<int> start_on(Runtime& runtime, Where where, F body) {
  switch (where) {
    case Where::Worker: return runtime.spawn(body);
    case Where::Blocking: return runtime.spawn_blocking(body);
    case Where::Coroutine: break;
  }
  return spawn(runtime, call_in_coroutine(body));
}

TEST(RuntimeTest, TaskOutcomesReportSuccessErrorAndPanicText) {
  struct Case {
    const char* name;
    std::function<Result<int>()> body;
    TaskEnd end;
    std::string text;  // error chain or panic text
  };
  const Case cases[] = {
      {"value", [] { return Result<int>(7); }, TaskEnd::Success, ""},
      {"error", [] { return Result<int>(Error("inner").context("Failed to run")); }, TaskEnd::Error,
       "Failed to run: inner"},
      {"std exception", []() -> Result<int> { throw std::runtime_error("boom"); }, TaskEnd::Panic, "boom"},
      {"quenvara panic", []() -> Result<int> { panic("Failed to post quit message to main thread"); },
       TaskEnd::Panic, "Failed to post quit message to main thread"},
      {"thrown string", []() -> Result<int> { throw std::string("string text"); }, TaskEnd::Panic,
       "string text"},
      {"thrown int", []() -> Result<int> { throw 42; }, TaskEnd::Panic, "<unknown>"},
  };
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  for (Where where : {Where::Worker, Where::Blocking, Where::Coroutine}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(static_cast<int>(where)));
      auto handle = start_on(runtime, where, c.body);
      TaskId id = handle.id();
      // join consumes the handle, so valid() is false afterwards.
      TaskOutcome<int> outcome = handle.join();
      EXPECT_FALSE(handle.valid());
      EXPECT_EQ(outcome.task_id(), id);
      ASSERT_EQ(outcome.end(), c.end);
      switch (c.end) {
        case TaskEnd::Success: EXPECT_EQ(*outcome.result(), 7); break;
        case TaskEnd::Error: EXPECT_EQ(outcome.result().error().to_string(), c.text); break;
        case TaskEnd::Panic: {
          EXPECT_EQ(outcome.panic_text(), c.text);
          // into_result turns a panic into an Error naming the task id and the panic text in
          // backticks, for instance "task 5 panicked with message `boom`" for task 5.
          Result<int> as_error = std::move(outcome).into_result();
          ASSERT_FALSE(as_error.ok());
          EXPECT_EQ(as_error.error().to_string(),
                    "task " + std::to_string(id) + " panicked with message `" + c.text + "`");
          break;
        }
        case TaskEnd::Cancelled: break;
      }
    }
  }
}

TEST(RuntimeTest, BodiesReturningVoidOrPlainValues) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::atomic<bool> ran{false};
  TaskHandle<void> v = runtime.spawn_blocking([&] { ran = true; });
  EXPECT_TRUE(v.join().is_success());
  EXPECT_TRUE(ran);
  TaskHandle<std::string> s = runtime.spawn([] { return std::string("plain"); });
  EXPECT_EQ(*s.join().result(), "plain");
}

TEST(RuntimeTest, WaitWithTimeLimitReportsUnfinishedTask) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::latch release(1);
  auto handle = runtime.spawn_blocking([&] {
    release.wait();
    return 5;
  });
  // While the task waits on release, the timed and non-blocking checks all report it unfinished
  // and leave the handle valid.
  EXPECT_FALSE(handle.wait_for(1ms));
  EXPECT_FALSE(handle.join_for(1ms).has_value());
  EXPECT_FALSE(handle.try_join().has_value());
  EXPECT_TRUE(handle.valid());
  release.count_down();
  auto outcome = handle.join_for(std::chrono::hours(1));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome->result(), 5);
}

TEST(RuntimeTest, JoinSetYieldsOutcomesInCompletionOrder) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  // Each task waits on its own gate, so the test decides the order in which they finish.
  std::latch gates[3]{std::latch(1), std::latch(1), std::latch(1)};
  JoinSet<int> set;
  std::vector<TaskId> ids;
  for (int i = 0; i < 3; ++i) {
    auto handle = runtime.spawn_blocking([&gates, i]() -> Result<int> {
      gates[i].wait();
      if (i == 1) return Error("second failed");
      if (i == 2) throw std::runtime_error("third panicked");
      return i;
    });
    ids.push_back(handle.id());
    set.add(std::move(handle));
  }
  // The supervisor's order: whichever ends first is handled first.
  for (int i : {2, 0, 1}) {
    // Opening one gate at a time lets only that task finish, so join_next must return it: outcomes
    // come in order 2, 0, 1 although the tasks were added 0, 1, 2.
    gates[i].count_down();
    auto outcome = set.join_next();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->task_id(), ids[i]);
    EXPECT_EQ(outcome->end(), i == 0 ? TaskEnd::Success : i == 1 ? TaskEnd::Error : TaskEnd::Panic);
  }
  EXPECT_TRUE(set.empty());
  // With every outcome taken, join_next returns an empty optional.
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(RuntimeTest, JoinSetTakesTasksThatEndedBeforeBeingAdded) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto handle = runtime.spawn_blocking([] { return 3; });
  // The task has already ended before add, and join_next still yields its outcome.
  handle.wait();
  JoinSet<int> set;
  set.add(std::move(handle));
  auto outcome = set.join_next();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome->result(), 3);
}

TEST(RuntimeTest, BlockingTasksStartedTogetherRunAtTheSameTime) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  // Each round's latch opens only when all three tasks have arrived, so every task must be running
  // at once; a task left queued behind another would never let the round end.
  runtime.spawn_blocking([] {}).join();  // leaves one idle pool thread
  for (int round = 0; round < 20; ++round) {
    // Each task waits for all the others: none may sit queued behind another.
    std::latch all_running(3);
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(runtime.spawn_blocking([&] { all_running.arrive_and_wait(); }));
    for (auto& h : handles) EXPECT_TRUE(h.join().is_success());
  }
}

TEST(RuntimeTest, TasksKnowTheirRuntime) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  // Outside any task current() is null; inside a task from spawn or spawn_blocking it points to
  // the runtime running it.
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(*runtime.spawn([] { return Runtime::current(); }).join().result(), &runtime);
  EXPECT_EQ(*runtime.spawn_blocking([] { return Runtime::current(); }).join().result(), &runtime);
}

boost::asio::awaitable<Result<int>> sleep_then(int value) {
  co_await sleep_for(1ms);
  co_return value;
}

boost::asio::awaitable<Result<int>> join_two(Runtime& runtime) {
  auto a = spawn(runtime, sleep_then(20));
  auto b = spawn(runtime, sleep_then(22));
  // Each task's outcome is awaited in turn; 20 + 22 gives the expected 42.
  auto first = co_await async_join(a);
  auto second = co_await async_join(b);
  co_return *first.result() + *second.result();
}

TEST(RuntimeTest, CoroutinesSleepAndAwaitOtherTasks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto outcome = block_on(runtime, join_two(runtime));
  ASSERT_TRUE(outcome.is_success());
  EXPECT_EQ(*outcome.result(), 42);
}

boost::asio::awaitable<Result<std::uint64_t>> sum_messages(mpsc::Receiver<std::uint64_t> receiver) {
  std::uint64_t sum = 0;
  while (auto message = co_await async_receive(receiver)) sum += *message;
  co_return sum;
}

TEST(RuntimeTest, CoroutineReceivesFromChannelUntilSendersAreGone) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = mpsc::channel<std::uint64_t>();
  auto task = spawn(runtime, sum_messages(std::move(rx)));
  std::thread producer([tx = std::move(tx)] {
    for (std::uint64_t i = 1; i <= 10000; ++i) ASSERT_TRUE(tx.send(i).ok());
  });
  producer.join();
  auto outcome = task.join();
  ASSERT_TRUE(outcome.is_success());
  // The sum of 1 to 10000 is 10000 × 10001 / 2 = 50005000.
  EXPECT_EQ(*outcome.result(), 10000ull * 10001 / 2);
}

boost::asio::awaitable<void> wait_for_signal(ShutdownSignal signal) { co_await async_wait(signal); }

TEST(RuntimeTest, ShutdownWaitsForBlockingTasksAndCancelsParkedCoroutines) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
  auto [trigger, signal] = shutdown_signal();
  // This coroutine waits on a signal that is not triggered before shutdown, so shutdown must
  // cancel it.
  auto parked = spawn(*runtime, wait_for_signal(signal));
  auto sleeping = spawn(*runtime, sleep_then(1));
  std::latch release(1);
  std::atomic<bool> blocking_done{false};
  auto blocking = runtime->spawn_blocking([&] {
    release.wait();
    blocking_done = true;
  });

  // shutdown runs on another thread because it waits for the blocking task, which finishes only
  // after release is counted down on this thread.
  std::thread stopper([&] { runtime->shutdown(); });
  release.count_down();
  stopper.join();

  EXPECT_TRUE(blocking_done);
  EXPECT_TRUE(blocking.join().is_success());
  EXPECT_TRUE(parked.join().is_cancelled());
  // The short sleep may or may not have finished before shutdown.
  auto slept = sleeping.join();
  EXPECT_TRUE(slept.is_success() || slept.is_cancelled());
  // After shutdown, a new task is reported Cancelled whichever way it is started.
  EXPECT_TRUE(runtime->spawn_blocking([] { return 1; }).join().is_cancelled());
  EXPECT_TRUE(runtime->spawn([] { return 1; }).join().is_cancelled());
  EXPECT_TRUE(spawn(*runtime, sleep_then(1)).join().is_cancelled());
  // The trigger outlives the runtime; firing it now must not touch the dead io_context.
  trigger.trigger();
  runtime.reset();
}

TEST(RuntimeTest, BlockingTasksMayStartMoreWorkDuringShutdown) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::latch release(1);
  auto outer = runtime.spawn_blocking([&]() -> Result<int> {
    release.wait();
    // During shutdown a running blocking task can still reach the runtime and start work that
    // completes: 2 from the blocking task plus 3 from the coroutine gives 5.
    auto inner = Runtime::current()->spawn_blocking([] { return 2; });
    auto coroutine = spawn(*Runtime::current(), sleep_then(3));
    return *inner.join().result() + *coroutine.join().result();
  });
  std::thread stopper([&] { runtime.shutdown(); });
  release.count_down();
  stopper.join();
  EXPECT_EQ(*outer.join().result(), 5);
}

}  // namespace
}  // namespace quenvara
