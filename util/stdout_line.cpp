#include "util/stdout_line.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <mutex>
#include <string>

namespace quenvara {
namespace {

// Our own writers take turns, so the check for room stays true until the write.
std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes with SIGPIPE held back on this thread; a SIGPIPE the write raised is
// taken off the thread's pending set before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  if (written < 0 && !was_pending) {
    const timespec none{0, 0};
    (void)sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

bool write_stdout_line(std::string_view line) {
  std::string text(line.substr(0, PIPE_BUF - 1));
  text += '\n';
  std::lock_guard lock(stdout_mutex());
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  // Room for at least one atomic write (PIPE_BUF bytes) on a pipe; ready at
  // once for files; a terminal held by flow control is not ready.
  if (::poll(&out, 1, 0) != 1 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(out.revents & POLLOUT)) {
    return false;
  }
  return write_without_sigpipe(STDOUT_FILENO, text.data(), text.size()) == ssize_t(text.size());
}

}  // namespace quenvara
