#include "supervisor.hpp"

#include <cstdlib>
#include <optional>
#include <thread>

#include "util/log.hpp"

namespace quenvara {

namespace {

constexpr const char* kTarget = "quenvara";

// Wakes the main thread's loop. A post that fails while the loop still waits
// would leave the program running with a task gone, so after the retries the
// process ends instead of hanging half shut down.
void wake_main_thread(ThreadId main_thread_id, const SupervisorOptions& options) {
  const int attempts = options.post_attempts < 1 ? 1 : options.post_attempts;
  std::optional<Error> failure;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.post_retry_delay);
    auto posted = options.post_quit(main_thread_id);
    if (posted.ok()) return;
    if (!options.main_loop_running->load()) return;
    failure = std::move(posted).error();
  }
  QV_ERROR(kTarget, "{}",
           std::move(*failure).context("Failed to post quit message to main thread").to_string());
  if (options.exit_process)
    options.exit_process(1);
  else
    exit_process_now(1);
}

}  // namespace

Result<void> post_quit_message(ThreadId thread_id) { return thread_messages::post_quit(thread_id); }

Result<void> supervisor_task(SupervisedTasks tasks, ThreadId main_thread_id, const SupervisorOptions& options) {
  log::Span span("supervisor_task");
  JoinSet<void> set;
  set.add(std::move(tasks.notify_icon));
  set.add(std::move(tasks.api_server));
  set.add(std::move(tasks.display_process));

  std::optional<Error> first_error;
  while (auto outcome = set.join_next()) {
    std::optional<Error> failure;
    if (outcome->is_success()) {
      QV_INFO(kTarget, "Task returned success");
    } else if (outcome->is_error()) {
      failure = std::move(*outcome).result().error().context("Task returned error");
    } else {
      // A panic, or a task the runtime dropped before it could end.
      failure = Error(outcome->description()).context("Task panicked");
    }
    if (failure) {
      QV_ERROR(kTarget, "{}", failure->to_string());
      if (!first_error) first_error = std::move(failure);
    }
    wake_main_thread(main_thread_id, options);
  }

  if (first_error) return std::move(*first_error);
  QV_INFO(kTarget, "All tasks returned success");
  return {};
}

Result<void> run_supervisor(SupervisedTasks tasks, ThreadId main_thread_id, SupervisorOptions options) {
  return supervisor_task(std::move(tasks), main_thread_id, options);
}

void exit_process_now(int exit_code) {
  // Lines already queued for the log file may be lost; stderr is unbuffered.
  std::_Exit(exit_code);
}

}  // namespace quenvara
