#include "crash_report/crash_report.hpp"

#include "crash_report/crash_message.hpp"
#include "util/thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace quenvara::crash_report {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The helper finds its end of the socket here.
constexpr int kHelperChannelFd = 3;

// Read by the signal handlers: written once, before they are installed.
int g_channel = -1;
pid_t g_pid = 0;
long g_reply_timeout_ms = 0;
std::atomic<bool> g_registered{false};
// The thread that is reporting a crash, 0 while none is.
std::atomic<pid_t> g_reporting_tid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "used inside signal handlers");

std::string errno_text(int error_number) { return std::generic_category().message(error_number); }

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void send_all(int fd, const void* data, std::size_t size, bool& ok) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL: a helper that is gone must not turn the crash into SIGPIPE.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      ok = false;
      return;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// Waits until the helper answers, closes its end, or the time is up.
void wait_for_helper(int fd) {
  const long deadline = monotonic_ms() + g_reply_timeout_ms;
  for (;;) {
    const long left = deadline - monotonic_ms();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    char reply = 0;
    const ssize_t got = ::recv(fd, &reply, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return;  // the answer, end of file or an error: in each case nothing more will come
  }
}

// Default action back, then the same signal again: it stays pending while the
// handler runs and ends the process as soon as the handler returns (a fault
// would also recur on its instruction).
void die_with_default_action(int signal_number) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), current_tid(), signal_number);
}

// Async-signal-safe throughout: no allocation, no locks, no stdio.
void on_fatal_signal(int signal_number, siginfo_t* info, void* raw_context) {
  const pid_t tid = current_tid();
  // A forked child inherits the handlers but not the helper.
  if (::getpid() != g_pid || g_channel < 0) {
    die_with_default_action(signal_number);
    return;
  }
  pid_t expected = 0;
  if (!g_reporting_tid.compare_exchange_strong(expected, tid)) {
    if (expected != tid) {
      // Another thread is reporting; the process ends when it is done. Should
      // it not be, give up after the same bound.
      timespec pause{static_cast<time_t>(g_reply_timeout_ms / 1000 + 1), 0};
      while (::nanosleep(&pause, &pause) < 0 && errno == EINTR) {
      }
    }
    // The reporting thread faulted again inside its own handler: stop here.
    die_with_default_action(signal_number);
    return;
  }

  static CrashMessage message;  // static: the alternate stack stays small
  message = CrashMessage{};
  message.pid = g_pid;
  message.tid = tid;
  message.signal = signal_number;
  if (info) std::memcpy(&message.info, info, sizeof(siginfo_t));
  if (const auto* context = static_cast<const ucontext_t*>(raw_context)) {
    static_assert(sizeof(message.gregs) == sizeof(context->uc_mcontext.gregs));
    std::memcpy(message.gregs, context->uc_mcontext.gregs, sizeof(message.gregs));
    if (context->uc_mcontext.fpregs) {
      static_assert(sizeof(message.fpstate) == sizeof(*context->uc_mcontext.fpregs));
      std::memcpy(message.fpstate, context->uc_mcontext.fpregs, sizeof(message.fpstate));
      message.has_fpstate = 1;
    }
  }
  bool sent = true;
  send_all(g_channel, &message, sizeof(message), sent);
  if (sent) wait_for_helper(g_channel);
  die_with_default_action(signal_number);
}

// The calling (main) thread's stack; every other thread of ours gets its own
// when it starts (util/thread.hpp).
Result<void> install_alternate_stack() {
  if (!install_thread_signal_stack_for_life()) return Error(errno_text(errno)).context("Failed to set the signal stack");
  return ok();
}

// Starts the helper with `channel` as its descriptor 3; returns its pid.
Result<pid_t> spawn_helper(const std::string& helper, int channel) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Error(errno_text(rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Error(errno_text(rc));
  }
  // The helper reads nothing from the terminal, holds none of our other
  // descriptors (a lock held by an inherited descriptor would outlive us),
  // starts with default signal actions and no blocked signals, and sits in
  // its own process group so that a Ctrl+C meant for us leaves it to see us end.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, channel, kHelperChannelFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kHelperChannelFd + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string pid_text = std::to_string(::getpid());
  const std::string fd_text = std::to_string(kHelperChannelFd);
  std::vector<std::string> args = {helper, "--parent-pid", pid_text, "--channel-fd", fd_text};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, helper.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(errno_text(rc)).context(fmt::format("Failed to start {}", helper));
  return pid;
}

Result<void> register_helper(const std::string& helper, std::chrono::milliseconds reply_timeout) {
  if (g_registered.exchange(true)) return Error("The crash-dump helper is already running");
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    g_registered = false;
    return Error(errno_text(errno)).context("Failed to create the crash-dump helper channel");
  }
  // dup2 onto its own number would keep close-on-exec set on the child's end.
  if (ends[1] == kHelperChannelFd) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kHelperChannelFd + 1);
    ::close(ends[1]);
    ends[1] = moved;
  }
  auto pid = spawn_helper(helper, ends[1]);
  ::close(ends[1]);
  if (!pid.ok()) {
    ::close(ends[0]);
    g_registered = false;
    return std::move(pid).error();
  }
  // Under Yama's restricted mode only a named process may trace us. Without
  // Yama the call fails with EINVAL and tracing is allowed anyway.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(*pid), 0, 0, 0);

  g_channel = ends[0];
  g_pid = ::getpid();
  g_reply_timeout_ms = static_cast<long>(reply_timeout.count());

  QV_TRY(install_alternate_stack());
  struct sigaction action{};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The other fatal signals wait while one is handled.
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  for (int s : kFatalSignals) {
    if (::sigaction(s, &action, nullptr) != 0)
      return Error(errno_text(errno)).context(fmt::format("Failed to install the handler of signal {}", s));
  }
  return ok();
}

}  // namespace

Result<std::filesystem::path> runtime_exception_helper_path() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("Failed to get current executable path");
  if (!executable.has_parent_path() || executable.parent_path().empty())
    return Error(fmt::format("{} has no parent folder", executable.string()))
        .context("Failed to get executable parent directory");
  return executable.parent_path() / kRuntimeExceptionHelperFileName;
}

Result<void> register_runtime_exception_module(const std::filesystem::path& helper_path,
                                               std::chrono::milliseconds reply_timeout) {
  const std::string& text = helper_path.native();
  // An argument list cannot carry a NUL character.
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    return Error(fmt::format("the path holds a NUL character at position {}", nul))
        .context(fmt::format("Failed to convert runtime exception helper module path `{}` to wide string", text));
  return register_helper(text, reply_timeout).context("Failed to register WER runtime exception module");
}

}  // namespace quenvara::crash_report
