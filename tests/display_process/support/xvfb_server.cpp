/*
 * Starts a private Xvfb as a child process and supports tests that talk to it. start tries display
 * numbers 400 to 599 and skips any number that has a socket or lock file. It spawns Xvfb on the
 * first free number and polls until the socket appears and the lock file names the child's pid.
 * Each spawned child gets the parent's environment with DISPLAY replaced. wait_until polls every 5
 * ms; it drives both server startup and TestWindow's event waits. The server ends with SIGTERM in
 * the destructor, or with SIGKILL plus removal of its leftover files in kill_now.
 */
#include "support/xvfb_server.hpp"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

// The process environment, copied into each child by environment_with_display.
extern char** environ;

namespace quenvara::test {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// argv and envp point into the caller's strings, which stay alive until posix_spawnp returns, and
// each array ends with the null the call requires. With quiet set, the child's stdout and stderr
// go to /dev/null. posix_spawnp looks argv[0] up in PATH. Returns -1 if the spawn failed.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Drops every existing DISPLAY entry and appends the given one, so the child sees exactly one. For
// example, a parent with DISPLAY=:0 and display ":401" gives a child with DISPLAY=:401 only.
std::vector<std::string> environment_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// Reads the first integer in /tmp/.X<number>-lock. Returns false when the file is missing, holds
// no number, or holds another process's pid.
bool lock_holds_pid(int number, pid_t pid) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long value = 0;
  return lock >> value && value == pid;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string& why,
                                                const std::vector<std::string>& extra_arguments) {
  // For example, 640 and 480 give "640x480x24".
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  for (int number = 400; number < 600; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    // Leftover files from an earlier server also make the number count as taken.
    if (exists(socket) || exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    const std::string name = ":" + std::to_string(number);
    std::vector<std::string> arguments = {"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp", "+extension", "Composite"};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    const pid_t pid = spawn(arguments,
                            environment_with_display(name), true);
    if (pid < 0) {
      why = "Xvfb could not be started";
      return nullptr;
    }
    // Another process may have taken the number meanwhile: then our server exits.
    bool exited = false;
    // The poll ends in one of two ways. Either the child has exited, in which case WNOHANG reaps
    // it without blocking, or the socket exists and the lock holds this child's pid. The pid check
    // rules out a socket made by another server that took the same number.
    const bool up = wait_until(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            return true;
          }
          return exists(socket) && lock_holds_pid(number, pid);
        },
        std::chrono::seconds(30));
    // The child is already reaped, so the loop simply tries the next number.
    if (exited) continue;
    if (!up) {
      // Killed and reaped so that no zombie or orphan server outlives the failed start.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      why = "Xvfb did not come up within 30 s";
      return nullptr;
    }
    return std::unique_ptr<XvfbServer>(new XvfbServer(name, pid));
  }
  why = "no free display number between :400 and :599";
  return nullptr;
}

// pid_ becomes -1 so that the destructor later does nothing. name_ is ":<number>", and substr(1)
// drops the colon, so ":401" gives "401".
void XvfbServer::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // A killed server leaves its lock file and socket behind; every later search
  // would skip the number, and runs would creep into the numbers of other tests.
  const std::string number = name_.substr(1);
  unlink(("/tmp/.X" + number + "-lock").c_str());
  unlink(("/tmp/.X11-unix/X" + number).c_str());
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  // SIGTERM lets Xvfb shut down by itself; the waitpid blocks until it has exited.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// Blocks until the program ends. Returns -1 if it could not be spawned, if the wait failed, or if
// it ended by a signal rather than by exiting.
int run_with_display(const std::string& display, const std::vector<std::string>& args) {
  const pid_t pid = spawn(args, environment_with_display(display), false);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The condition is checked before the deadline, so even a zero limit evaluates it once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void prepare_x_test_process() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // With SIGPIPE ignored, a write to the socket of a killed server returns an error instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
}

TestWindow::TestWindow(const std::string& display, int x, int y, int width, int height, std::uint32_t rgb,
                       long extra_events)
    : width_(width), height_(height) {
  // If the connection fails, display_ stays null and window_ stays 0, and the destructor skips
  // cleanup.
  display_ = XOpenDisplay(display.c_str());
  if (!display_) return;
  const Window root = DefaultRootWindow(display_);
  window_ = XCreateSimpleWindow(display_, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                0, rgb);
  // StructureNotifyMask is needed for the MapNotify wait below; extra_events adds whatever a test
  // later waits for with wait_for_event.
  XSelectInput(display_, window_, StructureNotifyMask | extra_events);
  XMapWindow(display_, window_);
  XEvent event;
  // XWindowEvent blocks until a structure event arrives and discards ones that are not MapNotify,
  // so the fill below is drawn on a window that is already mapped.
  do {
    XWindowEvent(display_, window_, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  fill(rgb);
}

TestWindow::~TestWindow() {
  if (!display_) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

// A new GC is made for each call. XSync waits until the server has processed the fill, so a screen
// read right after it sees the new colour.
void TestWindow::fill(std::uint32_t rgb) {
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XFillRectangle(display_, window_, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  XFreeGC(display_, gc);
  XSync(display_, False);
}

bool TestWindow::wait_for_event(int type, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        XEvent event;
        // Each poll drains every pending event, and events of other types or for other windows are
        // discarded rather than kept for later waits.
        while (XPending(display_) > 0) {
          XNextEvent(display_, &event);
          if (event.type == type && event.xany.window == window_) return true;
        }
        return false;
      },
      limit);
}

std::uint32_t screen_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  // 0xdeadbeef is above 0xffffff, so it can never equal a pixel masked to 24 bits below.
  if (!image) return 0xdeadbeef;
  const std::uint32_t pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffffu;
  XDestroyImage(image);
  return pixel;
}

}  // namespace quenvara::test
