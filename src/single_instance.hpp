#pragma once
// One instance of the program per user on this machine. The lock is an
// advisory lock (flock) on a file in the user's private runtime folder
// ($XDG_RUNTIME_DIR, else a folder of ours only the user can enter): another
// user can neither take nor block it, and the kernel releases it when the
// process ends, however it ends. Created and released on the main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quenvara {

inline constexpr std::string_view kSingleInstanceMutexName = "Global\\Quenvara_SingleInstance";

class SingleInstanceGuard {
 public:
  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Releases the lock; a failure is logged ("While dropping single app
  // instance guard: ..."), not returned.
  ~SingleInstanceGuard();

 private:
  friend Result<std::optional<SingleInstanceGuard>> acquire_single_instance_guard(std::string_view name);
  explicit SingleInstanceGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The folder of the lock file: $XDG_RUNTIME_DIR when it is set to a folder of
// this user that nobody else may write to; otherwise "quenvara-<uid>" in
// $TMPDIR (or /tmp), created with mode 0700 and refused unless it is a real
// folder of this user with that mode.
Result<std::filesystem::path> single_instance_lock_folder();

// The lock file for a lock name: the name's last part after a backslash,
// then ".lock".
std::filesystem::path single_instance_lock_path(const std::filesystem::path& folder, std::string_view name);

// The guard, or nullopt when another instance holds the lock. A failure to
// create the lock is the system error (the caller adds "Failed to create
// single app instance mutex"); a failure to let go of the lock found taken is
// "Failed to close single app instance mutex" over the system error.
// Tests pass their own names so that they do not meet a running program.
Result<std::optional<SingleInstanceGuard>> acquire_single_instance_guard(
    std::string_view name = kSingleInstanceMutexName);

}  // namespace quenvara
