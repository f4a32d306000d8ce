#include "application.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

#include "util/log.hpp"

namespace quenvara {

namespace {

constexpr const char* kTarget = "quenvara";
constexpr const char* kNotifyIconTarget = "quenvara::notify_icon";

// What start-up has made so far, so that a failed step can undo it.
struct StartupState {
  explicit StartupState(const ApplicationHooks& h) : hooks(h) {}

  const ApplicationHooks& hooks;
  ThreadId main_thread_id = 0;
  HeldResource single_instance;
  std::optional<DisplayProcessSender> sender;
  std::optional<DisplayProcessReceiver> receiver;
  std::optional<SharedConfiguration> configuration;
  std::optional<ThreadId> notify_icon_thread_id;
  TaskHandle<void> notify_icon;
  std::optional<ShutdownTrigger> api_shutdown;
  TaskHandle<void> api_server;
  std::optional<MonitorId> monitor;
  std::optional<DisplayCoordinates> display_coordinates;
  bool dwm_attribute_monitor_running = false;
  TaskHandle<void> display_process;

  void stop_dwm_attribute_monitor() {
    if (!dwm_attribute_monitor_running) return;
    dwm_attribute_monitor_running = false;
    hooks.stop_dwm_attribute_monitor();
  }

  void post_quit_to_notify_icon() {
    if (!notify_icon_thread_id) return;
    // Fails only when the notify icon has ended already.
    (void)hooks.post_quit(*notify_icon_thread_id)
        .context("Failed to post Windows quit message to notify icon task thread");
  }

  // Lets every started task end and releases what start-up holds, in the
  // order that leaves no task running after run_application returns. The
  // handles are dropped, not aborted: each task ends on its own signal.
  void undo() {
    stop_dwm_attribute_monitor();
    api_server = TaskHandle<void>();
    api_shutdown.reset();  // dropping the trigger starts the server's graceful shutdown
    post_quit_to_notify_icon();
    notify_icon = TaskHandle<void>();
    configuration.reset();
    sender.reset();
    receiver.reset();
    single_instance.reset();
  }
};

enum class StartupEnd {
  Started,          // every task runs; the message loop comes next
  EndedNormally,    // another instance runs, or the monitor selection was cancelled
};

Result<StartupEnd> start_up(Runtime& runtime, StartupState& s) {
  const ApplicationHooks& hooks = s.hooks;

  // Logging does not exist yet: these two fail into the error report only.
  QV_TRY(hooks.register_crash_dump_helper());
  QV_TRY_CTX(hooks.create_onnx_environment(), "Error creating ORT environment");

  QV_TRY(hooks.set_up_logging());
  QV_INFO(kTarget, "App version {}", kAppVersion);
  QV_INFO(kTarget, "App compiled for machines with any GPU");

  QV_TRY_ASSIGN_CTX(s.single_instance, hooks.acquire_single_instance(), "Failed to create single app instance mutex");
  if (!s.single_instance) {
    QV_INFO(kTarget, "Another app instance is already running, exiting");
    return StartupEnd::EndedNormally;
  }

  {
    auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
    s.sender.emplace(std::move(sender));
    s.receiver.emplace(std::move(receiver));
  }
  QV_TRY_ASSIGN_CTX(auto values, hooks.load_configuration(), "Failed to load configuration");
  s.configuration.emplace(track_configuration(values));

  {
    auto [id_sender, id_receiver] = oneshot::channel<ThreadId>();
    s.notify_icon = runtime.spawn_blocking(
        [body = hooks.notify_icon_thread, id_sender = std::move(id_sender), sender = *s.sender]() mutable {
          return notify_icon_task(body, std::move(id_sender), std::move(sender));
        });
    auto id = id_receiver.receive();
    if (!id) return Error("Failed to receive notify icon task thread ID");
    s.notify_icon_thread_id = *id;
  }

  QV_TRY_CTX(hooks.register_keybinds(s.main_thread_id, *s.sender, s.configuration->load()->values),
             "Failed to register keybinds");

  {
    auto [trigger, signal] = shutdown_signal();
    s.api_shutdown.emplace(std::move(trigger));
    s.api_server = hooks.start_api_server(ApiServerStart{*s.sender, *s.configuration, s.main_thread_id, signal});
  }

  QV_INFO(kTarget, "Creating D3D11 environment");
  QV_TRY(hooks.create_graphics_environment());
  QV_TRY_ASSIGN_CTX(auto adapters, hooks.get_adapter_descriptions(), "Failed to get D3D11 adapters descriptions");
  QV_INFO(kTarget, "Enumerating all `{}` D3D11 adapter(s):", adapters.size());
  for (const auto& adapter : adapters) QV_INFO(kTarget, "{}", format_adapter_line(adapter));

  QV_TRY_ASSIGN(const std::uint32_t monitor_count, hooks.monitor_count());
  if (monitor_count < 2) {
    QV_INFO(kTarget, "Single monitor detected, skipping monitor selection");
    s.monitor = hooks.monitor_from_point(0, 0);
  } else {
    QV_TRY_ASSIGN_CTX(auto selected, hooks.select_monitor(), "Failed to start display selection");
    // Cancelled: the caller's undo stops the API server and the notify icon.
    if (!selected) {
      QV_INFO(kTarget, "Monitor selection was cancelled, exiting");
      return StartupEnd::EndedNormally;
    }
    s.monitor = *selected;
  }

  QV_TRY_ASSIGN_CTX(s.display_coordinates, hooks.get_display_coordinates(*s.monitor),
                    "Failed to get selected display coordinates");

  QV_TRY_CTX(hooks.start_dwm_attribute_monitor(s.configuration->load()->values),
             "Failed to start DWM attribute monitoring");
  s.dwm_attribute_monitor_running = true;

  RenderProviderBox render_provider;
  if (hooks.create_render_provider) {
    QV_TRY_ASSIGN_CTX(render_provider, hooks.create_render_provider(*s.display_coordinates),
                      "Failed to create render provider");
  }

  s.display_process = runtime.spawn_blocking(
      [body = hooks.display_process, receiver = std::move(*s.receiver), configuration = *s.configuration,
       monitor = *s.monitor, render_provider = std::move(render_provider)]() mutable {
        return display_process_task(body, std::move(receiver), std::move(configuration), monitor,
                                    std::move(render_provider));
      });
  s.receiver.reset();
  return StartupEnd::Started;
}

// Ends with a quit message; an error when the queue cannot be read.
Result<void> run_message_loop(const ApplicationHooks& hooks) {
  QV_INFO(kTarget, "Entering Windows message handling loop");
  for (;;) {
    auto message = hooks.get_message();
    if (!message.ok()) return std::move(message).error().context("Error getting Windows message");
    if (message->kind == thread_messages::MessageKind::Quit) {
      QV_INFO(kTarget, "Received Windows quit message");
      return {};
    }
    // Other messages address windows of this thread; none listens yet.
  }
}

[[noreturn]] void exit_unconditionally(const ApplicationHooks& hooks, int code) {
  if (hooks.exit_process) hooks.exit_process(code);
  exit_process_now(code);
}

// Signals every task to return: Stop to the display process, the API
// server's graceful shutdown, a quit message to the notify icon. Failures
// only mean that a task has ended already.
void signal_tasks_to_return(StartupState& s) {
  (void)s.sender->send(Stop{});
  s.api_shutdown->trigger();
  s.post_quit_to_notify_icon();
}

Result<void> shut_down(StartupState& s, TaskHandle<void> supervisor) {
  const ApplicationHooks& hooks = s.hooks;
  QV_INFO(kTarget, "Signaling all tasks to return");
  signal_tasks_to_return(s);
  QV_INFO(kTarget, "Waiting for supervisor task");
  auto outcome = supervisor.join_for(hooks.supervisor_wait_limit);
  if (!outcome) {
    QV_ERROR(kTarget, "Supervisor task did not return in a reasonable time, unconditionally exiting");
    exit_unconditionally(hooks, 1);
  }
  if (outcome->is_panic() || outcome->is_cancelled()) {
    QV_ERROR(kTarget, "Supervisor task panicked, unconditionally exiting: {}", outcome->description());
    exit_unconditionally(hooks, 1);
  }
  Result<void> result = std::move(*outcome).result();
  if (result.ok()) {
    QV_INFO(kTarget, "Supervisor task returned success");
    QV_INFO(kTarget, "Exiting");
  }
  s.stop_dwm_attribute_monitor();
  s.single_instance.reset();
  return std::move(result).context("Supervisor task returned error");
}

// The message queue cannot be read: nothing will end the loop's tasks any
// more, so they are signalled as at shutdown, and the process can end once
// the error has been reported.
Result<void> abandon_after_loop_failure(StartupState& s, TaskHandle<void> supervisor, Error error) {
  signal_tasks_to_return(s);
  supervisor = TaskHandle<void>();
  s.stop_dwm_attribute_monitor();
  s.sender.reset();
  s.api_shutdown.reset();
  s.single_instance.reset();
  return error;
}

// ---------------------------------------------------------------------------
// Quit signals: the handler only writes to a pipe (all it may do there); the
// main thread's message loop reads the pipe and posts itself a quit message.

int g_signal_pipe_write = -1;

extern "C" void on_quit_signal(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] auto written = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

Result<void> stand_in_notify_icon_thread(oneshot::Sender<ThreadId> thread_id_sender, DisplayProcessSender sender) {
  // The queue exists before the id is handed out, so a quit message posted to
  // the id from then on is kept, even one that comes before anything else.
  thread_messages::create_queue();
  struct QueueRelease {
    ~QueueRelease() { thread_messages::destroy_queue(); }  // pool threads are reused
  } release;
  if (!std::move(thread_id_sender).send(thread_messages::current_thread_id()).ok())
    QV_WARN(kNotifyIconTarget, "Receiver for thread ID has unexpectedly been dropped before thread ID could be sent");
  (void)sender;  // held, never used, until the icon goes
  for (;;) {
    auto message = thread_messages::get_message();
    if (!message.ok()) return std::move(message).error().context("Failed to get Windows message");
    if (message->kind == thread_messages::MessageKind::Quit) return {};
  }
}

Result<void> stand_in_display_process(DisplayProcessReceiver receiver, SharedConfiguration, MonitorId,
                                      RenderProviderBox) {
  while (auto message = receiver.receive())
    if (std::holds_alternative<Stop>(*message)) return {};
  return {};  // every sender is gone: nothing could ever stop it later
}

Result<void> notify_icon_task(const NotifyIconBody& body, oneshot::Sender<ThreadId> thread_id_sender,
                              DisplayProcessSender sender) {
  log::Span span("notify_icon_task");
  return body(std::move(thread_id_sender), std::move(sender))
      .context("While running notify icon task");
}

Result<void> display_process_task(const DisplayProcessBody& body, DisplayProcessReceiver receiver,
                                  SharedConfiguration configuration, MonitorId monitor,
                                  RenderProviderBox render_provider) {
  log::Span span("display_process_task");
  return body(std::move(receiver), std::move(configuration), monitor, std::move(render_provider))
      .context("While running display process task");
}

Result<void> run_application(Runtime& runtime, const ApplicationHooks& hooks) {
  thread_messages::create_queue();
  StartupState s(hooks);
  s.main_thread_id = thread_messages::current_thread_id();

  auto started = start_up(runtime, s);
  if (!started.ok()) {
    s.undo();
    return std::move(started).error();
  }
  if (*started == StartupEnd::EndedNormally) {
    s.undo();
    return {};
  }

  SupervisorOptions supervisor_options = hooks.supervisor;
  auto main_loop_running = supervisor_options.main_loop_running;
  main_loop_running->store(true);
  SupervisedTasks tasks{std::move(s.notify_icon), std::move(s.api_server), std::move(s.display_process)};
  TaskHandle<void> supervisor = runtime.spawn_blocking(
      [tasks = std::move(tasks), main = s.main_thread_id, supervisor_options]() mutable -> Result<void> {
        return run_supervisor(std::move(tasks), main, std::move(supervisor_options));
      });

  auto loop = run_message_loop(hooks);
  main_loop_running->store(false);
  if (!loop.ok()) return abandon_after_loop_failure(s, std::move(supervisor), std::move(loop).error());
  return shut_down(s, std::move(supervisor));
}

Result<void> install_quit_signal_handlers() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_signal_pipe_write >= 0) return Error("Quit signal handlers are already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error(std::strerror(errno)).context("Failed to create quit signal pipe");
  g_signal_pipe_write = fds[1];
  const int read_fd = fds[0];
  thread_messages::create_queue();
  const ThreadId owner = thread_messages::current_thread_id();
  thread_messages::add_fd_source(read_fd, [read_fd, owner] {
    unsigned char buffer[64];
    ssize_t count = 0;
    int signal_number = 0;
    while ((count = ::read(read_fd, buffer, sizeof buffer)) > 0) signal_number = buffer[count - 1];
    QV_INFO(kTarget, "Received quit signal {}", sigabbrev_np(signal_number) ? sigabbrev_np(signal_number) : "");
    (void)thread_messages::post_quit(owner);
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM})
    if (::sigaction(signal_number, &action, nullptr) != 0)
      return Error(std::strerror(errno)).context("Failed to install quit signal handler");
  return {};
}

}  // namespace quenvara
