#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"

namespace quenvara {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error_number) { return std::generic_category().message(error_number); }

// A folder (not a link to one) of this user that no one else may write to.
bool is_private_folder(const fs::path& folder, mode_t forbidden_bits) {
  struct stat status{};
  if (::lstat(folder.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & forbidden_bits) == 0;
}

}  // namespace

Result<fs::path> single_instance_lock_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (is_private_folder(runtime, S_IWGRP | S_IWOTH)) return fs::path(runtime);
  }
  const char* temp = std::getenv("TMPDIR");
  const fs::path base = temp && *temp == '/' ? fs::path(temp) : fs::path("/tmp");
  const fs::path folder = base / fmt::format("quenvara-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(errno_text(errno)).context(fmt::format("Failed to create {}", folder.string()));
  // Someone else may have made it first: only a folder nobody else can enter will do.
  if (!is_private_folder(folder, S_IRWXG | S_IRWXO))
    return Error(fmt::format("{} is not a private folder of this user", folder.string()));
  return folder;
}

fs::path single_instance_lock_path(const fs::path& folder, std::string_view name) {
  const auto slash = name.rfind('\\');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return folder / fmt::format("{}.lock", last);
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    SingleInstanceGuard old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ < 0) return;
  // Closing the last descriptor releases the lock. The file stays: removing it
  // would let a later instance lock a new file while another holds the old one.
  if (::close(fd_) != 0) {
    const Error error = Error(errno_text(errno)).context("Failed to close single app instance mutex");
    QV_ERROR("quenvara", "While dropping single app instance guard: {}", error.to_string());
  }
}

Result<std::optional<SingleInstanceGuard>> acquire_single_instance_guard(std::string_view name) {
  QV_TRY_ASSIGN(const fs::path folder, single_instance_lock_folder());
  const fs::path path = single_instance_lock_path(folder, name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional(SingleInstanceGuard(fd));

  const int lock_error = errno;
  const int close_rc = ::close(fd);
  const int close_error = errno;
  if (lock_error != EWOULDBLOCK) return Error(errno_text(lock_error));
  if (close_rc != 0) return Error(errno_text(close_error)).context("Failed to close single app instance mutex");
  return std::optional<SingleInstanceGuard>();
}

}  // namespace quenvara
