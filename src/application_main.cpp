// The program's own start-up steps and the process around run_application.

#include <cstdio>
#include <exception>
#include <memory>

#include "application.hpp"
#include "environment/crash_dump_registration.hpp"
#include "environment/onnx_environment.hpp"
#include "util/log.hpp"

namespace quenvara {

namespace {

constexpr const char* kTarget = "quenvara";

AppConfiguration default_app_configuration() {
  AppConfiguration configuration;
  configuration.keybinds.exit = Keybind{{false, false, true, true}, 18};                      // ALT + SHIFT + E
  configuration.keybinds.open_saved_frames_folder = Keybind{{false, false, true, true}, 33};  // ALT + SHIFT + F
  configuration.keybinds.save_frame = Keybind{{false, false, true, true}, 31};                // ALT + SHIFT + S
  return configuration;
}

// Until the API server is part of the program: a task that ends when asked to.
TaskHandle<void> start_api_server_stand_in(Runtime& runtime, ApiServerStart start) {
  return runtime.spawn_blocking([shutdown = std::move(start.shutdown)] { shutdown.wait(); });
}

// The error report: the chain, logged and shown on stderr.
void report_unhandled_error(const Error& error) {
  QV_ERROR(kTarget, "{}", error.to_string());
  std::fprintf(stderr, "Quenvara - Error Report\nQuenvara has encountered an unhandled error:\n%s\n",
               error.to_string().c_str());
}

// Runs the application; an error it returns, or a panic that escapes it, is
// logged and reported. Returns the process's exit code.
int async_main(Runtime& runtime, std::shared_ptr<void>& log_guard) {
  ApplicationHooks hooks = default_application_hooks(runtime, log_guard);
  std::optional<Error> failure;
  try {
    auto result = run_application(runtime, hooks);
    if (!result.ok()) failure = std::move(result).error();
  } catch (...) {
    failure = Error(panic_text(std::current_exception())).context("Panic");
  }
  if (!failure) return 0;
  report_unhandled_error(*failure);
  return 1;
}

}  // namespace

ApplicationHooks default_application_hooks(Runtime& runtime, std::shared_ptr<void>& log_guard) {
  (void)log_guard;
  ApplicationHooks hooks;
  hooks.register_crash_dump_helper = register_runtime_exception_helper;
  hooks.create_onnx_environment = create_onnx_environment;
  hooks.set_up_logging = [] { return Result<void>(); };
  hooks.acquire_single_instance = []() -> Result<HeldResource> { return HeldResource(std::make_shared<int>(0)); };
  hooks.load_configuration = []() -> Result<SharedAppConfiguration> {
    return std::make_shared<const AppConfiguration>(default_app_configuration());
  };
  hooks.notify_icon_thread = notify_icon_thread;
  hooks.register_keybinds = [](ThreadId main_thread_id, DisplayProcessSender sender,
                               const AppConfiguration& configuration) {
    return keybind::register_keybinds(
        main_thread_id, [sender = std::move(sender)](DisplayProcessMessage message) { return sender.send(std::move(message)); },
        configuration.keybinds);
  };
  hooks.start_api_server = [&runtime](ApiServerStart start) { return start_api_server_stand_in(runtime, std::move(start)); };
  hooks.create_graphics_environment = []() -> Result<void> {
    QV_TRY(GraphicsEnvironment::get());
    return {};
  };
  hooks.get_adapter_descriptions = get_adapter_descriptions;
  hooks.monitor_count = [] { return std::uint32_t{1}; };
  hooks.monitor_from_point = [](std::int32_t, std::int32_t) { return MonitorId{0}; };
  hooks.select_monitor = []() -> Result<std::optional<MonitorId>> { return std::optional<MonitorId>(MonitorId{0}); };
  hooks.get_display_coordinates = [](MonitorId) { return Result<void>(); };
  hooks.start_dwm_attribute_monitor = [](const AppConfiguration& configuration) {
    return dwm_attribute::start_dwm_attribute_monitor(configuration.windows);
  };
  hooks.stop_dwm_attribute_monitor = dwm_attribute::stop_dwm_attribute_monitor;
  hooks.display_process = display_process;
  return hooks;
}

int application_main() {
  thread_messages::create_queue();
  if (auto installed = install_quit_signal_handlers(); !installed.ok())
    std::fprintf(stderr, "%s\n", installed.error().to_string().c_str());

  auto runtime = Runtime::create();
  if (!runtime.ok()) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().to_string().c_str());
    std::fflush(stderr);
    std::abort();
  }
  std::shared_ptr<void> log_guard;
  const int exit_code = async_main(**runtime, log_guard);
  // Waits for the blocking tasks that still run; they may log until then.
  runtime->reset();
  log_guard.reset();
  return exit_code;
}

}  // namespace quenvara
