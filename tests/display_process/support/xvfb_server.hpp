#pragma once
// A private Xvfb for one test process, on the first free display number from
// :400 up, plus the small X helpers the display tests share.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenvara::test {

class XvfbServer {
 public:
  // Empty pointer (and a message in `why`) when no server could be started.
  // `extra_arguments` go to Xvfb after ours (e.g. "-extension", "MIT-SHM").
  static std::unique_ptr<XvfbServer> start(int width, int height, std::string& why,
                                           const std::vector<std::string>& extra_arguments = {});
  ~XvfbServer();

  const std::string& display_name() const { return name_; }
  // Ends the server now (to test a lost connection).
  void kill_now();

 private:
  XvfbServer(std::string name, pid_t pid) : name_(std::move(name)), pid_(pid) {}
  std::string name_;
  pid_t pid_;
};

// Runs a program (looked up in PATH) with DISPLAY set; returns its exit status, -1 if it did not run.
int run_with_display(const std::string& display, const std::vector<std::string>& args);

// Polls `condition` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Prepares the process for the X tests: software GL, no SIGPIPE death when a
// server goes away under a connection.
void prepare_x_test_process();

// A plain window of one colour on a connection of its own.
class TestWindow {
 public:
  TestWindow(const std::string& display, int x, int y, int width, int height, std::uint32_t rgb,
             long extra_events = 0);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  void fill(std::uint32_t rgb);
  // True once an event of `type` has reached the window within `limit`.
  bool wait_for_event(int type, std::chrono::milliseconds limit = std::chrono::seconds(30));
  Window id() const { return window_; }
  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_, height_;
};

// The colour (0xRRGGBB) at a point of the screen as the server shows it.
std::uint32_t screen_pixel(Display* display, int x, int y);

}  // namespace quenvara::test
