/*
 * Resolves the running executable through the /proc/self/exe link and places the helper name in
 * its directory. The resulting path is stored in a mutex-guarded, never-freed slot that readers
 * copy from.
 */
#include "environment/crash_dump_registration.hpp"

#include <mutex>
#include <system_error>

namespace quenvara {

namespace {

struct Registration {
  std::mutex mutex;
  std::optional<std::filesystem::path> helper;
};

Registration& registration() {
  static auto* slot = new Registration();  // read until the process ends
  return *slot;
}

}  // namespace

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("Failed to get current executable path");
  return path;
}

Result<std::filesystem::path> runtime_exception_helper_path(const std::filesystem::path& executable) {
  // A path with no parent, or a root such as `/` whose parent is itself, has no directory to hold
  // the helper.
  if (!executable.has_parent_path() || executable.parent_path() == executable)
    return Error(std::string("The path `") + executable.string() + "` has no parent directory")
        .context("Failed to get executable parent directory");
  return executable.parent_path() / kRuntimeExceptionHelperName;
}

Result<void> register_runtime_exception_helper() {
  QV_TRY_ASSIGN(auto executable, current_executable_path());
  QV_TRY_ASSIGN(auto helper, runtime_exception_helper_path(executable));
  auto& slot = registration();
  std::lock_guard lock(slot.mutex);
  // A second registration overwrites the first.
  slot.helper = std::move(helper);
  return {};
}

std::optional<std::filesystem::path> registered_runtime_exception_helper() {
  auto& slot = registration();
  std::lock_guard lock(slot.mutex);
  // Returns a copy taken under the lock.
  return slot.helper;
}

}  // namespace quenvara
