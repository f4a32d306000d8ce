#pragma once
// The program's spine: start-up in a fixed order, the main thread's message
// loop, and the orderly shutdown of the supervised tasks. Every step is
// reached through ApplicationHooks, so that tests can put a failing or
// recording step in place of a real one.
//
// Threads: run_application runs on the main thread, which owns the message
// queue that the exit keybind, the supervisor and the quit signals post to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "configuration/configuration_values.hpp"
#include "configuration/tracked_configuration.hpp"
#include "display_coordinates.hpp"
#include "display_process/display_process_message.hpp"
#include "display_process/render/render_provider.hpp"
#include "environment/graphics_environment.hpp"
#include "platform/display_system.hpp"
#include "supervisor.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace quenvara {

inline constexpr const char* kAppVersion = "v1.1.1";
inline constexpr std::chrono::milliseconds kSupervisorWaitLimit{10000};

using DisplayProcessSender = mpsc::Sender<DisplayProcessMessage>;
using DisplayProcessReceiver = mpsc::Receiver<DisplayProcessMessage>;
using MonitorId = platform::MonitorId;
using RenderProviderBox = std::unique_ptr<display_process::RenderProvider>;

// A resource held until the last pointer to it goes (the single-instance lock).
using HeldResource = std::shared_ptr<void>;

// What the API server is started with.
struct ApiServerStart {
  DisplayProcessSender sender;
  SharedConfiguration configuration;
  ThreadId main_thread_id = 0;
  ShutdownSignal shutdown;  // fires when the server is to shut down gracefully
};

struct ApplicationHooks {
  // Start-up steps, in the order they run. Errors carry their own context
  // unless start-up adds one (see application.cpp).
  std::function<Result<void>()> register_crash_dump_helper;
  std::function<Result<void>()> create_onnx_environment;
  // Sets up the log file; the caller keeps the writer guard.
  std::function<Result<void>()> set_up_logging;
  // The single-instance lock; null when another instance holds it.
  std::function<Result<HeldResource>()> acquire_single_instance;
  std::function<Result<ConfigurationValues>()> load_configuration;
  // The notify icon's body on its blocking-pool thread: it sends the thread's
  // id first, then runs until a quit message reaches that thread.
  std::function<Result<void>(oneshot::Sender<ThreadId>, DisplayProcessSender)> notify_icon_thread;
  std::function<Result<void>(ThreadId, DisplayProcessSender, const ConfigurationValues&)> register_keybinds;
  std::function<TaskHandle<void>(ApiServerStart)> start_api_server;
  std::function<Result<void>()> create_graphics_environment;
  std::function<Result<std::vector<GraphicsAdapterDescription>>()> get_adapter_descriptions;
  std::function<Result<std::uint32_t>()> monitor_count;
  std::function<MonitorId(std::int32_t x, std::int32_t y)> monitor_from_point;
  // Lets the user pick one of several monitors; nothing when cancelled.
  std::function<Result<std::optional<MonitorId>>()> select_monitor;
  std::function<Result<DisplayCoordinates>(MonitorId)> get_display_coordinates;
  std::function<Result<void>(const ConfigurationValues&)> start_dwm_attribute_monitor;
  std::function<void()> stop_dwm_attribute_monitor;
  // The overlay over the work rectangle, made on the main thread and handed
  // to the display process; null hook: no overlay (the display body gets null).
  std::function<Result<RenderProviderBox>(const DisplayCoordinates&)> create_render_provider;
  // The display process's body on its blocking-pool thread; runs until it
  // receives Stop.
  std::function<Result<void>(DisplayProcessReceiver, SharedConfiguration, MonitorId, RenderProviderBox)>
      display_process;

  // Main loop and shutdown.
  std::function<Result<thread_messages::Message>()> get_message = thread_messages::get_message;
  std::function<Result<void>(ThreadId)> post_quit = post_quit_message;
  std::chrono::milliseconds supervisor_wait_limit = kSupervisorWaitLimit;
  // Ends the process at once (the two unconditional exits); must not return.
  std::function<void(int)> exit_process;
  SupervisorOptions supervisor;
};

// Where the program meets its surroundings.
struct ProgramSettings {
  std::string display_name;         // the X display; "" for $DISPLAY
  std::uint16_t api_port = api::kApiPort;  // the local WebSocket API's port
};

// The API port from QUENVARA_API_PORT when it holds a port number (tests run
// the program beside others), else the standard one.
ProgramSettings program_settings_from_environment();

// The program's own steps. `log_guard` is where set_up_logging keeps the log
// writer, which must outlive run_application.
ApplicationHooks default_application_hooks(Runtime& runtime, std::shared_ptr<void>& log_guard,
                                           const ProgramSettings& settings = {});

// Runs start-up, the message loop and the shutdown; on the calling thread,
// which becomes the main thread.
Result<void> run_application(Runtime& runtime, const ApplicationHooks& hooks);

// Stand-ins for the notify icon and the display process with their contract
// (tests use them): the notify icon hands back its thread's id and waits for a
// quit message; the display process drains its channel until Stop.
Result<void> stand_in_notify_icon_thread(oneshot::Sender<ThreadId> thread_id_sender, DisplayProcessSender sender);
Result<void> stand_in_display_process(DisplayProcessReceiver receiver, SharedConfiguration configuration,
                                      MonitorId monitor,
                             RenderProviderBox render_provider);

// The blocking-pool bodies: the span and the task's error context around the above.
using NotifyIconBody = std::function<Result<void>(oneshot::Sender<ThreadId>, DisplayProcessSender)>;
using DisplayProcessBody =
    std::function<Result<void>(DisplayProcessReceiver, SharedConfiguration, MonitorId, RenderProviderBox)>;
Result<void> notify_icon_task(const NotifyIconBody& body, oneshot::Sender<ThreadId> thread_id_sender,
                              DisplayProcessSender sender);
Result<void> display_process_task(const DisplayProcessBody& body, DisplayProcessReceiver receiver,
                                  SharedConfiguration configuration, MonitorId monitor,
                                  RenderProviderBox render_provider);

// SIGINT and SIGTERM post a quit message to the calling thread's queue, which
// the calling thread serves (its message loop reads the signals' pipe).
Result<void> install_quit_signal_handlers();

// The process: the runtime, the application with its error report, the exit
// code. 0 after an ordinary end, non-zero after an unhandled error.
int application_main();

}  // namespace quenvara
