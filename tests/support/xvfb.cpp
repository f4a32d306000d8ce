/*
 * Starts a private Xvfb server for a test and stops it again. The constructor walks the display
 * numbers from first to last, skips any whose lock file exists in /tmp, and calls try_start for
 * each remaining one; the first number whose server reports itself ready becomes display_ and its
 * process id is kept in pid_. try_start spawns the server with its standard output and error sent
 * to /dev/null and reads the display number the server writes into a pipe. The destructor
 * terminates and reaps the process it started.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace quenvara::testing {
namespace {

// Starts Xvfb on display `number` and waits until it is ready: with -displayfd
// the server writes its number once it accepts clients, and the pipe ends
// without a number when it gives up (for instance, the display is taken).
pid_t try_start(int number, int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETFD, 0);  // the server inherits the write end
  const std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-displayfd", std::to_string(fds[1])};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  std::string reply;
  char buffer[32];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.find('\n') != std::string::npos) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  // An empty reply or one naming another number means this display was not taken, so the process
  // is killed and reaped before trying the next number.
  if (reply.empty() || std::stoi(reply) != number) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

Xvfb::Xvfb(int width, int height, int first_display, int last_display) {
  for (int number = first_display; number <= last_display; ++number) {
    // A lock file means another server already holds this number, so no process is spawned for it.
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    pid_ = try_start(number, width, height);
    if (pid_ > 0) {
      display_ = ":" + std::to_string(number);
      return;
    }
  }
  throw std::runtime_error("could not start Xvfb on any display from :" + std::to_string(first_display) + " to :" +
                           std::to_string(last_display));
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace quenvara::testing
