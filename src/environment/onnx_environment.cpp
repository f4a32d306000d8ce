/*
 * Creates the process's ONNX Runtime environment in a function-local static built on the first
 * call of either public function, with the runtime's log lines routed into the application log.
 * The cell keeps either the created environment or the failure text. create_onnx_environment
 * returns that stored failure on every call, and onnx_environment hands out the stored pointer,
 * which stays null after a failure.
 */
#include "environment/onnx_environment.hpp"

#include <onnxruntime_c_api.h>

#include <optional>
#include <string>

#include "util/log.hpp"

namespace quenvara {

namespace {

constexpr const char* kTarget = "onnxruntime";

// Maps the runtime's severity onto our levels: verbose goes to trace, and fatal is logged as
// error. Null strings from the runtime become empty ones before emit sees them. The enabled check
// comes first, so messages at disabled levels never build their fields.
void log_from_runtime(void*, OrtLoggingLevel severity, const char* category, const char* logid,
                      const char* code_location, const char* message) {
  log::Level level = log::Level::Trace;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: level = log::Level::Trace; break;
    case ORT_LOGGING_LEVEL_INFO: level = log::Level::Info; break;
    case ORT_LOGGING_LEVEL_WARNING: level = log::Level::Warn; break;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: level = log::Level::Error; break;
  }
  if (!log::enabled(level)) return;
  log::emit(level, kTarget, message ? message : "",
            {{"category", category ? category : ""},
             {"logid", logid ? logid : ""},
             {"location", code_location ? code_location : ""}});
}

struct Environment {
  OrtEnv* env = nullptr;
  std::optional<Error> error;
};

const Environment& environment_cell() {
  // Never destroyed: sessions may still be released while the process ends.
  static const Environment* cell = [] {
    auto* e = new Environment();
    const OrtApiBase* base = OrtGetApiBase();
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
      e->error = Error(std::string("ONNX Runtime does not offer API version ") + std::to_string(ORT_API_VERSION));
      return e;
    }
    // The level argument is the runtime's own threshold, so only warnings and worse reach
    // log_from_runtime.
    OrtStatus* status =
        api->CreateEnvWithCustomLogger(log_from_runtime, nullptr, ORT_LOGGING_LEVEL_WARNING, "quenvara", &e->env);
    if (status) {
      e->error = Error(api->GetErrorMessage(status));
      api->ReleaseStatus(status);
      // Reset after a failure, so onnx_environment reports null rather than whatever the call left
      // behind.
      e->env = nullptr;
    }
    return e;
  }();
  return *cell;
}

}  // namespace

Result<void> create_onnx_environment() {
  const Environment& cell = environment_cell();
  if (cell.error) return *cell.error;
  return {};
}

OrtEnv* onnx_environment() { return environment_cell().env; }

}  // namespace quenvara
