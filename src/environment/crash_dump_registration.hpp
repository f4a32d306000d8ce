#pragma once
// Where the crash-dump helper lives: next to the program's executable. The
// registration records the helper's path for the process; the crash handling
// that starts the helper reads it from here.

#include <filesystem>
#include <optional>

#include "util/error.hpp"

namespace quenvara {

inline constexpr const char* kRuntimeExceptionHelperName = "quenvara_runtime_exception_helper";

// The running program's executable.
Result<std::filesystem::path> current_executable_path();

// The helper's path for an executable at `executable`.
Result<std::filesystem::path> runtime_exception_helper_path(const std::filesystem::path& executable);

// Resolves the helper next to the running executable and records it. Never
// undone. Errors: "Failed to get current executable path", "Failed to get
// executable parent directory".
Result<void> register_runtime_exception_helper();

// The recorded helper path; nothing before a registration.
std::optional<std::filesystem::path> registered_runtime_exception_helper();

}  // namespace quenvara
