#include "single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"

namespace quenvara {
namespace {

std::string errno_text(int error_number) { return std::generic_category().message(error_number); }

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    SingleInstanceGuard old(std::move(*this));
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (socket_ < 0) return;
  if (::close(socket_) != 0) {
    const Error error = Error(errno_text(errno)).context("Failed to close single app instance mutex");
    QV_ERROR("quenvara", "While dropping single app instance guard: {}", error.to_string());
  }
}

Result<std::optional<SingleInstanceGuard>> acquire_single_instance_guard(std::string_view name) {
  // Abstract names live in their own namespace (a leading NUL byte), need no
  // file and vanish with the last descriptor.
  const std::string abstract_name = fmt::format("{}.{}", name, ::getuid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (abstract_name.size() + 1 > sizeof address.sun_path) return Error(errno_text(ENAMETOOLONG));
  std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return std::optional(SingleInstanceGuard(fd));

  const int bind_error = errno;
  const int close_rc = ::close(fd);
  const int close_error = errno;
  if (bind_error != EADDRINUSE) return Error(errno_text(bind_error));
  if (close_rc != 0) return Error(errno_text(close_error)).context("Failed to close single app instance mutex");
  return std::optional<SingleInstanceGuard>();
}

}  // namespace quenvara
