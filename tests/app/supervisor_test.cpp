/*
 * Tests of supervisor_task, which waits on the notify, API and display task handles and, as each
 * one ends, logs its outcome and posts one quit message to the given main-thread id. GatedTask
 * lets a test decide when each blocking task ends and how. PostRecorder forwards every post into a
 * channel, so the test can wait for each post in turn. The tests replace post_quit, the retry
 * delay, main_loop_running and exit_process in SupervisorOptions to observe failures without
 * ending the test process.
 */
#include "supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "util/channel.hpp"

namespace quenvara {
namespace {

using ::testing::ElementsAre;

// A task that ends as told once its gate opens.
struct GatedTask {
  ShutdownTrigger gate;
  TaskHandle<void> handle;
};

enum class Ending { Success, Failure, Panic };

// The task blocks until its trigger fires, then ends with success, with an error wrapped in
// display-task context, or with a panic carrying the text.
GatedTask gated_task(Runtime& runtime, Ending ending, std::string text) {
  auto [trigger, signal] = shutdown_signal();
  // signal is re-bound by an init-capture because a structured binding cannot be captured by name
  // in C++17.
  auto handle = runtime.spawn_blocking([signal = signal, ending, text]() -> Result<void> {
    signal.wait();
    if (ending == Ending::Failure) return Error(text).context("While running display process task");
    if (ending == Ending::Panic) panic(text);
    return {};
  });
  return {std::move(trigger), std::move(handle)};
}

// Records the quit posts and lets the test wait for each.
struct PostRecorder {
  mpsc::Sender<ThreadId> sender;
  mpsc::Receiver<ThreadId> receiver;
  static PostRecorder make() {
    auto [s, r] = mpsc::channel<ThreadId>();
    return {std::move(s), std::move(r)};
  }
  std::function<Result<void>(ThreadId)> post() {
    // The sender is copied into the lambda, so the returned function stays usable after the
    // recorder is moved. The result of send becomes the result of the post.
    return [sender = sender](ThreadId id) -> Result<void> { return sender.send(id); };
  }
};

// Three tasks that end one after another in the order given by the test;
// the supervisor logs and keeps what each end says.
TEST(SupervisorTask, ReportsEndsInCompletionOrderAndKeepsTheFirstFailure) {
  testing::LogCapture capture;
  Runtime runtime;
  auto notify = gated_task(runtime, Ending::Success, "");
  auto api = gated_task(runtime, Ending::Panic, "socket gone");
  auto display = gated_task(runtime, Ending::Failure, "undecodable update");
  auto posts = PostRecorder::make();
  SupervisorOptions options;
  options.post_quit = posts.post();

  auto supervisor = runtime.spawn_blocking(
      [tasks = SupervisedTasks{std::move(notify.handle), std::move(api.handle), std::move(display.handle)},
       options]() mutable { return supervisor_task(std::move(tasks), 77, options); });

  // Each end is answered by one quit message to the main thread before the next task ends.
  display.gate.trigger();
  EXPECT_EQ(posts.receiver.receive(), std::optional<ThreadId>(77));
  notify.gate.trigger();
  EXPECT_EQ(posts.receiver.receive(), std::optional<ThreadId>(77));
  api.gate.trigger();
  EXPECT_EQ(posts.receiver.receive(), std::optional<ThreadId>(77));

  // Display failed first, so its error is the one kept, even though the API task panicked later.
  auto outcome = supervisor.join();
  ASSERT_TRUE(outcome.is_error());
  EXPECT_EQ(outcome.result().error().to_string(),
            "Task returned error: While running display process task: undecodable update");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "Task returned error: While running display process task: undecodable update");
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[1].message, "Task returned success");
  EXPECT_THAT(lines[2].message, ::testing::MatchesRegex("Task panicked: task [0-9]+ panicked with message `socket gone`"));
  EXPECT_EQ(lines[2].level, log::Level::Error);
  for (const auto& line : lines) EXPECT_THAT(line.spans, ElementsAre("supervisor_task"));
}

TEST(SupervisorTask, AllTasksSucceeding) {
  testing::LogCapture capture;
  Runtime runtime;
  auto posts = PostRecorder::make();
  SupervisorOptions options;
  options.post_quit = posts.post();
  SupervisedTasks tasks{runtime.spawn_blocking([] {}), runtime.spawn_blocking([] {}),
                        runtime.spawn_blocking([] {})};

  EXPECT_TRUE(supervisor_task(std::move(tasks), 5, options).ok());
  EXPECT_THAT(capture.messages(), ElementsAre("Task returned success", "Task returned success",
                                              "Task returned success", "All tasks returned success"));
  // try_receive does not block, so all three posts, one per task and each for id 5, must already
  // be queued.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(posts.receiver.try_receive().message, std::optional<ThreadId>(5));
}

TEST(SupervisorTask, APanicIsAFailureToo) {
  testing::LogCapture capture;
  Runtime runtime;
  SupervisorOptions options;
  // The post always succeeds, because this test checks only the outcome.
  options.post_quit = [](ThreadId) { return Result<void>(); };
  SupervisedTasks tasks{runtime.spawn_blocking([] { panic("boom"); }), runtime.spawn_blocking([] {}),
                        runtime.spawn_blocking([] {})};

  auto result = supervisor_task(std::move(tasks), 5, options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Task panicked");
  EXPECT_THAT(result.error().root_cause(), ::testing::HasSubstr("panicked with message `boom`"));
  auto messages = capture.messages();
  // After any failure the summary line is not written.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "All tasks returned success"), 0);
}

struct ExitCalled {
  int code;
};

// The main thread still waits in its loop but cannot be reached: after the
// retries the process ends rather than staying half shut down.
TEST(SupervisorTask, UnreachableMainThreadIsRetriedThenEndsTheProcess) {
  testing::LogCapture capture;
  Runtime runtime;
  int attempts = 0;
  SupervisorOptions options;
  options.post_quit = [&attempts](ThreadId) -> Result<void> {
    ++attempts;
    return Error("Thread `5` has no message queue");
  };
  options.post_retry_delay = std::chrono::milliseconds(0);
  // exit_process throws instead of ending the process, so control returns to the catch below
  // carrying the exit code.
  options.exit_process = [](int code) { throw ExitCalled{code}; };
  SupervisedTasks tasks{runtime.spawn_blocking([] {}), runtime.spawn_blocking([] {}),
                        runtime.spawn_blocking([] {})};

  try {
    (void)supervisor_task(std::move(tasks), 5, options);
    FAIL() << "the process was not ended";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.code, 1);
  }
  // post_quit ran exactly post_attempts times before the process was ended.
  EXPECT_EQ(attempts, options.post_attempts);
  EXPECT_EQ(capture.lines().back().message,
            "Failed to post quit message to main thread: Thread `5` has no message queue");
}

// Once the main thread has left its loop it needs no more quit messages, so a
// failing post changes nothing.
TEST(SupervisorTask, FailedPostAfterTheLoopEndedIsHarmless) {
  Runtime runtime;
  SupervisorOptions options;
  options.post_quit = [](ThreadId) -> Result<void> { return Error("no queue"); };
  // Marking the main loop as ended makes the failing posts harmless, so exit_process is not called
  // and the result is success.
  options.main_loop_running->store(false);
  options.exit_process = [](int code) { throw ExitCalled{code}; };
  SupervisedTasks tasks{runtime.spawn_blocking([] {}), runtime.spawn_blocking([] {}),
                        runtime.spawn_blocking([] {})};

  EXPECT_TRUE(supervisor_task(std::move(tasks), 5, options).ok());
}

TEST(PostQuitMessage, ReachesAThreadWithAQueueAndFailsWithoutOne) {
  // The calling thread needs its own queue before it can receive the posted quit message.
  thread_messages::create_queue();
  const ThreadId me = thread_messages::current_thread_id();
  ASSERT_TRUE(post_quit_message(me).ok());
  auto message = thread_messages::get_message();
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->kind, thread_messages::MessageKind::Quit);

  ThreadId gone = 0;
  // This thread creates a queue and then ends, which leaves an id whose thread is gone, so a post
  // to it fails.
  std::thread([&gone] {
    thread_messages::create_queue();
    gone = thread_messages::current_thread_id();
  }).join();
  EXPECT_FALSE(post_quit_message(gone).ok());
}

}  // namespace
}  // namespace quenvara
