#pragma once
// Supervision of the program's three long-running tasks (notify icon, API
// server, display process): their ends are logged in the order they happen,
// and each end wakes the main thread's message loop with a quit message, so
// that the end of any one task shuts the whole program down.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/thread_messages.hpp"

namespace quenvara {

using ThreadId = thread_messages::ThreadId;

// Posts a quit message to the thread's queue; fails when it has none (the
// thread never made one, or has ended).
Result<void> post_quit_message(ThreadId thread_id);

// The supervised tasks, in the order the supervisor receives them.
struct SupervisedTasks {
  TaskHandle<void> notify_icon;
  TaskHandle<void> api_server;
  TaskHandle<void> display_process;
};

struct SupervisorOptions {
  std::function<Result<void>(ThreadId)> post_quit = post_quit_message;
  // Cleared by the main thread once it has left its message loop; a quit
  // message that cannot be posted after that is not needed any more.
  std::shared_ptr<std::atomic<bool>> main_loop_running = std::make_shared<std::atomic<bool>>(true);
  // A post that fails while the loop still runs is tried this many times in
  // all, with the delay between tries; then the program cannot be shut down
  // in order any more, so the process ends through exit_process(1).
  int post_attempts = 5;
  std::chrono::milliseconds post_retry_delay{200};
  std::function<void(int)> exit_process;  // empty: end the process at once
};

// Waits for the tasks in completion order, logging "Task returned success",
// "Task returned error: ..." or "Task panicked: ..." and posting a quit message
// to the main thread after each. Returns success when no task failed, else the
// first failure (a panic counts as one). Blocks the calling thread; runs in
// the span `supervisor_task`.
Result<void> supervisor_task(SupervisedTasks tasks, ThreadId main_thread_id, const SupervisorOptions& options = {});

// The supervisor's blocking-pool body.
Result<void> run_supervisor(SupervisedTasks tasks, ThreadId main_thread_id, SupervisorOptions options = {});

// Ends the process at once with the exit code, without any clean-up beyond
// giving the log a moment to reach the disk.
[[noreturn]] void exit_process_now(int exit_code);

}  // namespace quenvara
