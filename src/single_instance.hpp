#pragma once
// One instance of the program per user on this machine. The lock is an
// abstract Unix socket named after the mutex name (and the user id): it is
// held while the socket is open and the kernel releases it when the process
// ends, however it ends. Created and released on the main thread.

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
  explicit SingleInstanceGuard(int socket) : socket_(socket) {}
  int socket_ = -1;
};

// The guard, or nullopt when another instance holds the lock. A failure to
// create the lock is the system error (the caller adds "Failed to create
// single app instance mutex"); a failure to let go of the lock found taken is
// "Failed to close single app instance mutex" over the system error.
// Tests pass their own names so that they do not meet a running program.
Result<std::optional<SingleInstanceGuard>> acquire_single_instance_guard(
    std::string_view name = kSingleInstanceMutexName);

}  // namespace quenvara
