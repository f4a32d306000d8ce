#pragma once
// Crash reporting for the program: a helper process, started at launch, that
// writes a minidump of this process when it dies of a fatal signal.
//
// Registration starts quenvara_runtime_exception_helper with an argument list,
// keeps a socket to it, lets it trace this process and installs handlers for
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT to run on the crashing thread's
// alternate signal stack (the calling thread gets one here, every other thread
// of ours when it starts, see util/thread.hpp). A
// handler sends the crashing thread's id, the signal information and the
// thread's registers to the helper, waits (bounded) until the helper has
// finished with the process, then restores the default action and re-raises,
// so the process still ends with the original signal. The registration is
// never undone; when the program exits normally the helper sees the socket
// close and exits too.

#include <chrono>
#include <filesystem>

#include "util/error.hpp"

namespace quenvara::crash_report {

inline constexpr const char* kRuntimeExceptionHelperFileName = "quenvara_runtime_exception_helper";

// The helper beside the running executable: <executable's folder>/quenvara_runtime_exception_helper.
// Errors: "Failed to get current executable path", "Failed to get executable parent directory".
Result<std::filesystem::path> runtime_exception_helper_path();

// Starts the helper at `helper_path` and installs the fatal-signal handlers.
// A path holding a NUL character fails with "Failed to convert runtime
// exception helper module path `<path>` to wide string"; every other failure
// (a second registration included) with "Failed to register WER runtime
// exception module" over the cause. `reply_timeout` bounds how long a crashing
// thread waits for the helper.
Result<void> register_runtime_exception_module(const std::filesystem::path& helper_path,
                                               std::chrono::milliseconds reply_timeout = std::chrono::seconds(60));

}  // namespace quenvara::crash_report
