// The opening of X connections against a toolkit that grabs the server and
// then waits for Xlib's process-wide lock, as GTK does at start-up and when a
// settings manager appears. Each case runs in a child process, since a
// deadlock cannot be undone in the process that has it.
#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/x11_open.hpp"
#include "support/xvfb.hpp"

namespace quenvara::platform {
namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

// The toolkit's pattern under the opening lock: grab, let another thread try
// to open a connection meanwhile, then touch Xlib's global state and ungrab.
// Exits 0 when both threads got through.
[[noreturn]] void grab_while_another_thread_opens(const std::string& name) {
  Display* toolkit = open_x_display(name);
  if (!toolkit) _exit(2);
  std::atomic<bool> opener_started{false};
  Display* opened = nullptr;
  std::thread opener;
  {
    const std::lock_guard lock(x_connection_opening_mutex());
    XGrabServer(toolkit);
    XSync(toolkit, False);
    opener = std::thread([&] {
      opener_started = true;
      opened = open_x_display(name);
    });
    while (!opener_started) std::this_thread::yield();
    // Time for the opener to get as far as it can while the server is grabbed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const XErrorHandler previous = XSetErrorHandler(ignore_error);
    XSetErrorHandler(previous);
    XUngrabServer(toolkit);
    XSync(toolkit, False);
  }
  opener.join();
  _exit(opened ? 0 : 3);
}

TEST(X11Open, AConnectionOpenedWhileTheToolkitGrabsTheServerWaitsForItsTurn) {
  testing::Xvfb server(320, 240);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) grab_while_another_thread_opens(server.display());

  // A hang guard far beyond what the case needs; a deadlock never ends by itself.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the opener and the grabbing thread deadlocked";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quenvara::platform
