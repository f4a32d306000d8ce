// The program's own start-up steps and the process around run_application.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "api/main_route.hpp"
#include "api/server.hpp"
#include "application.hpp"
#include "configuration/configuration_file.hpp"
#include "configuration/folders.hpp"
#include "display_process/inference/onnx_session.hpp"
#include "display_process/loop/display_process.hpp"
#include "dwm_attribute/dwm_attribute_monitor.hpp"
#include "notify_icon/notify_icon.hpp"
#include "window_selector/window_selector.hpp"
#include "crash_report/crash_report.hpp"
#include "error_report.hpp"
#include "keybind/keybind_actions.hpp"
#include "logging.hpp"
#include "platform/message_dialog.hpp"
#include "single_instance.hpp"
#include "util/log.hpp"

namespace quenvara {

namespace {

// Logging target for the messages of this file.
constexpr const char* kTarget = "quenvara";

// The API state with its two route handlers, and the server on the runtime's workers.
TaskHandle<void> start_api_server(Runtime& runtime, ApiServerStart start, std::uint16_t port) {
  // The main route gets the display-process sender, the shared configuration and the main thread's
  // id; the censoring-module route gets only the sender.
  api::MainRouteHandler main_route{start.sender, start.configuration, start.main_thread_id};
  auto state = api::create_api_state(std::move(main_route), api::CensoringModuleRouteHandler{start.sender});
  api::ApiServerOptions options;
  options.port = port;
  // Only the task is kept and the bound port is dropped, so a failed bind shows up solely as the
  // task's panic when the supervisor joins it.
  return api::run_api_server(runtime, std::move(state), std::move(start.shutdown), options).task;
}

// The X display's monitors, opened on first use by the main thread, which is
// the only one that asks during start-up.
class StartupDisplay {
 public:
  explicit StartupDisplay(std::string display_name) : display_name_(std::move(display_name)) {}

  // Opens the display on the first call and reuses it afterwards; a failed open leaves system_
  // null, so the next call tries again. The returned pointer is owned here and stays valid as long
  // as this object lives.
  Result<platform::DisplaySystem*> get() {
    if (!system_) {
      auto opened = platform::open_x11_display_system(display_name_);
      if (!opened.ok()) return std::move(opened).error();
      system_ = std::move(*opened);
    }
    return system_.get();
  }

 private:
  std::string display_name_;
  std::unique_ptr<platform::DisplaySystem> system_;
};

}  // namespace

ProgramSettings program_settings_from_environment() {
  ProgramSettings settings;
  // The variable must be consumed entirely by strtol and name a port from 1 to 65535: "9500" gives
  // 9500, while "9500x", "0" or "70000" leave the default 9455.
  if (const char* text = std::getenv("QUENVARA_API_PORT")) {
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && port > 0 && port <= 65535) settings.api_port = static_cast<std::uint16_t>(port);
  }
  return settings;
}

ApplicationHooks default_application_hooks(Runtime& runtime, std::shared_ptr<void>& log_guard,
                                           const ProgramSettings& settings) {
  ApplicationHooks hooks;
  hooks.register_crash_dump_helper = []() -> Result<void> {
    QV_TRY_ASSIGN(auto helper, crash_report::runtime_exception_helper_path());
    return crash_report::register_runtime_exception_module(helper);
  };
  hooks.create_onnx_environment = inference::ensure_onnx_environment;
  // log_guard is captured by reference, so the caller's pointer must outlive every call of this
  // hook; the writer guard moves into it as a type-erased shared pointer.
  hooks.set_up_logging = [&log_guard]() -> Result<void> {
    QV_TRY_ASSIGN(auto guard, set_up_logging(logs_folder_path()));
    log_guard = std::make_shared<LogWriterGuard>(std::move(guard));
    return {};
  };
  hooks.acquire_single_instance = []() -> Result<HeldResource> {
    QV_TRY_ASSIGN(auto guard, acquire_single_instance_guard());
    // An empty resource means another instance holds the lock, and start-up then ends normally
    // instead of failing.
    if (!guard) return HeldResource();
    return HeldResource(std::make_shared<SingleInstanceGuard>(std::move(*guard)));
  };
  hooks.load_configuration = [] { return load_configuration(); };
  hooks.notify_icon_thread = notify_icon::notify_icon_thread;
  // The sender is copied into the send callback, so the display-process channel stays open for as
  // long as keybind registration holds that callback.
  hooks.register_keybinds = [](ThreadId main_thread_id, DisplayProcessSender sender, const ConfigurationValues& values) {
    return keybind::register_keybinds(
        main_thread_id,
        [sender = std::move(sender)](DisplayProcessMessage message) { return sender.send(std::move(message)); },
        api::keybind_settings_of(values));
  };
  hooks.start_api_server = [&runtime, port = settings.api_port](ApiServerStart start) {
    return start_api_server(runtime, std::move(start), port);
  };
  hooks.create_graphics_environment = []() -> Result<void> {
    QV_TRY(GraphicsEnvironment::get());
    return {};
  };
  hooks.get_adapter_descriptions = get_adapter_descriptions;

  // The four display hooks share this one object, so start-up opens a single X connection; only
  // the main thread calls them, and there is no locking.
  auto display = std::make_shared<StartupDisplay>(settings.display_name);
  hooks.monitor_count = [display]() -> Result<std::uint32_t> {
    QV_TRY_ASSIGN_CTX(auto* system, display->get(), "Failed to get the number of monitors");
    return system->monitor_count();
  };
  hooks.monitor_from_point = [display](std::int32_t x, std::int32_t y) -> MonitorId {
    // If opening fails here, monitor 0 is returned rather than an error, because this hook cannot
    // report one.
    auto system = display->get();  // opened by monitor_count just before
    return system.ok() ? (*system)->monitor_from_point(x, y) : MonitorId{0};
  };
  hooks.select_monitor = [display, name = settings.display_name]() -> Result<std::optional<MonitorId>> {
    QV_TRY_ASSIGN(auto* system, display->get());
    return window_selector::select_monitor(*system, name);
  };
  hooks.get_display_coordinates = [display](MonitorId monitor) -> Result<DisplayCoordinates> {
    QV_TRY_ASSIGN(auto* system, display->get());
    return quenvara::get_display_coordinates(*system, monitor);
  };
  hooks.start_dwm_attribute_monitor = [](const ConfigurationValues& values) {
    return dwm_attribute::start_dwm_attribute_monitor(api::dwm_attribute_settings_of(values));
  };
  hooks.stop_dwm_attribute_monitor = dwm_attribute::stop_dwm_attribute_monitor;
  hooks.create_render_provider = [name = settings.display_name](const DisplayCoordinates& coordinates) {
    return display_process::create_render_target_window(coordinates.work_coordinates, name);
  };
  hooks.display_process = [&runtime, name = settings.display_name](DisplayProcessReceiver receiver,
                                                                   SharedConfiguration configuration,
                                                                   MonitorId monitor, RenderProviderBox overlay) {
    display_process::DisplayProcessOptions options;
    options.display_name = name;
    options.runtime = &runtime;
    // The display thread reads the monitor through a connection of its own.
    auto system = std::make_shared<std::unique_ptr<platform::DisplaySystem>>();
    options.display_coordinates = [system, name, monitor]() -> Result<DisplayCoordinates> {
      if (!*system) {
        QV_TRY_ASSIGN(*system, platform::open_x11_display_system(name));
      }
      return quenvara::get_display_coordinates(**system, monitor);
    };
    // Without an overlay the display process does not start; the body returns this error, which
    // becomes the task's error.
    if (!overlay) return Result<void>(Error("No overlay window for the display process"));
    return display_process::run_display_process(std::move(overlay), std::move(receiver), std::move(configuration),
                                                std::move(options));
  };
  // The supervisor gets the same exit function, so both of the unconditional exits end the process
  // the same way.
  hooks.exit_process = [](int code) { exit_process_unconditionally(code); };
  hooks.supervisor.exit_process = hooks.exit_process;
  return hooks;
}

int application_main() {
  // The main thread's message queue comes first. A failure to install the signal handlers is only
  // printed, and the program runs on without SIGINT and SIGTERM handling.
  thread_messages::create_queue();
  if (auto installed = install_quit_signal_handlers(); !installed.ok())
    std::fprintf(stderr, "%s\n", installed.error().to_string().c_str());

  // Without a runtime no task can run, so the process aborts after flushing the message to stderr.
  auto runtime = Runtime::create();
  if (!runtime.ok()) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().to_string().c_str());
    std::fflush(stderr);
    std::abort();
  }

  // Held until the error report is done and every blocking task has ended.
  std::shared_ptr<void> log_guard;
  int exit_code = 0;
  {
    // The hooks borrow the runtime and log_guard, and both outlive this block.
    ApplicationHooks hooks = default_application_hooks(**runtime, log_guard, program_settings_from_environment());
    auto dialog = platform::make_message_dialog();
    // The exit code is whatever run_reporting_unhandled_errors returns; it is expected to show an
    // error through the dialog, using the logs folder, before returning.
    exit_code = run_reporting_unhandled_errors([&] { return run_application(**runtime, hooks); },
                                               [] { return logs_folder_path(); }, *dialog);
    // Dropping the runtime waits for the blocking tasks that still run.
    runtime->reset();
  }
  // The log writer is released only after the runtime reset has waited for the blocking tasks, so
  // messages logged while they end still reach the log file.
  log_guard.reset();
  return exit_code;
}

}  // namespace quenvara
