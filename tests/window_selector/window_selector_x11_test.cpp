// The selection window on a private X server with two monitors side by side.

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_messages.hpp"
#include "window_selector/window_selector.hpp"
#include "app/log_capture.hpp"
#include "support/xvfb.hpp"

// Passed to posix_spawnp, so xdotool inherits the DISPLAY that the fixture sets.
extern char** environ;

namespace quenvara::window_selector {
namespace {

namespace tm = thread_messages;

// Runs xdotool from PATH with the given arguments and waits for it to finish. The null-terminated
// argv points into `all`, which outlives the spawn. Returns the exit status, or −1 when spawning
// fails or the child did not exit normally.
int run_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A snapshot of the selector window's attributes, taken by the helper thread.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool override_redirect = false;
  bool viewable = false;
};

// Gives each test a private X server whose 1600 × 600 screen is split into two 800 × 600 RandR
// monitors, LEFT at x 0 and RIGHT at x 800. DISPLAY points at the server, so xdotool and the code
// under test connect to it.
class SelectorOnTwoMonitors : public ::testing::Test {
 protected:
  SelectorOnTwoMonitors() : server_(1600, 600, 600, 699) {
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    display_ = XOpenDisplay(server_.display().c_str());
    if (!display_) throw std::runtime_error("cannot open the test display");
    root_ = DefaultRootWindow(display_);
    // Left monitor on the screen's output, right one beside it.
    XRRScreenResources* resources = XRRGetScreenResources(display_, root_);
    XRRMonitorInfo* left = XRRAllocateMonitor(display_, 1);
    left->name = XInternAtom(display_, "LEFT", False);
    left->x = 0, left->y = 0, left->width = 800, left->height = 600, left->mwidth = 200, left->mheight = 150;
    left->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display_, root_, left);
    XRRMonitorInfo* right = XRRAllocateMonitor(display_, 0);
    right->name = XInternAtom(display_, "RIGHT", False);
    right->x = 800, right->y = 0, right->width = 800, right->height = 600, right->mwidth = 200, right->mheight = 150;
    XRRSetMonitor(display_, root_, right);
    XFree(left);
    XFree(right);
    XRRFreeScreenResources(resources);
    // Waits until the monitors exist on the server, before any test opens its own connection and
    // queries them.
    XSync(display_, False);
  }
  ~SelectorOnTwoMonitors() override { XCloseDisplay(display_); }

  ::Window make_window(int x, int y, int width, int height, bool map = true) {
    // Override-redirect windows bypass any window manager and keep their exact geometry.
    // XMapRaised puts each new window on top of the earlier ones; with map false, the window
    // exists but stays unmapped.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window w = XCreateWindow(display_, root_, x, y, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &attributes);
    if (map) XMapRaised(display_, w);
    XSync(display_, False);
    return w;
  }

  // Waits until the selection window is up; the limit only keeps a broken
  // build from hanging. Uses a connection of its own: it runs on a helper thread.
  static std::optional<std::pair<::Window, Geometry>> wait_for_selector(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    std::optional<std::pair<::Window, Geometry>> found;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the top-level windows every 10 ms for a viewable one of class kWindowClass. The helper
    // therefore acts only once the window is mapped, not merely created.
    while (!found && std::chrono::steady_clock::now() < give_up) {
      for (::Window w : top_levels(d)) {
        XClassHint hint{};
        if (!XGetClassHint(d, w, &hint)) continue;
        const bool ours = hint.res_class && std::strcmp(hint.res_class, kWindowClass) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes a{};
        if (ours && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
          found.emplace(w, Geometry{a.x, a.y, a.width, a.height, a.override_redirect != 0, true});
      }
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(d);
    return found;
  }

  // Returns the root's direct children, bottom to top as XQueryTree reports them, or an empty list
  // when the query fails.
  static std::vector<::Window> top_levels(Display* d) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    std::vector<::Window> result;
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count))
      result.assign(children, children + count);
    if (children) XFree(children);
    return result;
  }

  // Matches by class alone, mapped or not, so false means the selector window was destroyed and
  // not just unmapped.
  bool selector_window_exists() {
    for (::Window w : top_levels(display_)) {
      XClassHint hint{};
      if (!XGetClassHint(display_, w, &hint)) continue;
      const bool ours = hint.res_class && std::strcmp(hint.res_class, kWindowClass) == 0;
      XFree(hint.res_name);
      XFree(hint.res_class);
      if (ours) return true;
    }
    return false;
  }

  // Starts before the constructor body opens display_, and stops only after the destructor body
  // has closed it.
  testing::Xvfb server_;
  Display* display_ = nullptr;
  ::Window root_ = 0;
};

TEST_F(SelectorOnTwoMonitors, CoversTheVirtualScreenAndEscapeCancels) {
  auto displays = platform::open_x11_display_system(server_.display());
  ASSERT_TRUE(displays.ok());
  // Runs concurrently because select_monitor blocks this thread until the selection ends. The
  // helper presses Escape only once the window is up.
  auto helper = std::async(std::launch::async, [name = server_.display()] {
    auto seen = wait_for_selector(name);
    if (seen) run_xdotool({"key", "Escape"});
    return seen;
  });

  auto result = select_monitor(**displays, server_.display());
  auto seen = helper.get();
  ASSERT_TRUE(seen.has_value());
  const Geometry& g = seen->second;
  // The window starts at the origin and covers the whole 1600 × 600 virtual screen across both
  // monitors.
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.width, 1600);
  EXPECT_EQ(g.height, 600);
  EXPECT_TRUE(g.override_redirect);

  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_FALSE(selector_window_exists());  // gone before the call returned
}

// The target spans x 700 to 1100, with 100 pixels on the left monitor and 300 on the right. The
// click at (750, 150) lies inside all three windows and on the left monitor. The final checks
// therefore show that the monitor comes from the window's larger share, not from the pointer.
TEST_F(SelectorOnTwoMonitors, ClickChoosesTheWindowUnderThePointerAndTheMonitorHoldingMostOfIt) {
  // Spans both monitors, most of it on the right one.
  const ::Window target = make_window(700, 100, 400, 200);
  // Above it: a click-through window and a hidden one, both never chosen.
  const ::Window click_through = make_window(650, 50, 300, 300);
  // Setting zero rectangles with ShapeSet leaves an empty input shape, so pointer events pass
  // through this window.
  XShapeCombineRectangles(display_, click_through, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  // Created last, so it stacks on top, but it is never mapped.
  make_window(650, 50, 300, 300, false);
  XSync(display_, False);

  auto helper = std::async(std::launch::async, [name = server_.display()] {
    auto seen = wait_for_selector(name);
    if (seen) run_xdotool({"mousemove", "750", "150", "click", "1"});
    return seen.has_value();
  });
  WindowSelector state;
  auto result = window_selector(state, server_.display());
  ASSERT_TRUE(helper.get());

  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, static_cast<WindowId>(target));
  EXPECT_FALSE(state.active.load());
  // After the selection the state is reset: no longer active and holding no window.
  EXPECT_EQ(state.window, 0u);
  EXPECT_FALSE(selector_window_exists());

  auto displays = platform::open_x11_display_system(server_.display());
  ASSERT_TRUE(displays.ok());
  const auto right = (*displays)->monitor_from_point(1200, 300);
  EXPECT_NE(right, (*displays)->monitor_from_point(750, 150));
  EXPECT_EQ((*displays)->monitor_from_window(**result), right);
}

// A bare window manager leaves no window under an empty stretch of desktop:
// the click names the monitor under the pointer instead of cancelling.
TEST_F(SelectorOnTwoMonitors, AClickOnEmptyRootChoosesTheMonitorUnderThePointer) {
  // A window on the left monitor, away from the click.
  make_window(100, 100, 200, 200);
  // Made before the selection starts, so the message the selection logs is captured.
  testing::LogCapture capture;
  auto displays = platform::open_x11_display_system(server_.display());
  ASSERT_TRUE(displays.ok());
  const auto left = (*displays)->monitor_from_point(100, 100);
  const auto right = (*displays)->monitor_from_point(1200, 300);
  ASSERT_NE(left, right);

  auto helper = std::async(std::launch::async, [name = server_.display()] {
    auto seen = wait_for_selector(name);
    if (seen) run_xdotool({"mousemove", "1200", "300", "click", "1"});
    return seen.has_value();
  });
  auto result = select_monitor(**displays, server_.display());
  ASSERT_TRUE(helper.get());

  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, right);
  EXPECT_FALSE(selector_window_exists());
  bool logged = false;
  for (const auto& line : capture.lines())
    logged = logged || line.message == "No window under the pointer at (1200, 300), taking the monitor there";
  EXPECT_TRUE(logged);
}

TEST_F(SelectorOnTwoMonitors, AQuitPostedToTheThreadEndsTheSelectionAsACancel) {
  const tm::ThreadId self = tm::current_thread_id();
  // The queue must exist before the helper posts to it. The selection runs on this thread and, as
  // the last check shows, takes the quit from this queue instead of leaving it there.
  tm::create_queue();
  auto helper = std::async(std::launch::async, [name = server_.display(), self] {
    auto seen = wait_for_selector(name);
    return seen.has_value() && tm::post_quit(self).ok();
  });
  WindowSelector state;
  auto result = window_selector(state, server_.display());
  ASSERT_TRUE(helper.get());

  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_FALSE(state.active.load());
  EXPECT_FALSE(selector_window_exists());
  EXPECT_EQ(tm::peek_message(), std::nullopt);  // the quit was consumed
}

// Refused before any window is made, and the refusal leaves the flag set.
TEST_F(SelectorOnTwoMonitors, AStateAlreadySelectingIsRefusedWithoutAWindow) {
  WindowSelector state;
  state.active = true;
  auto result = window_selector(state, server_.display());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Selection is already active");
  EXPECT_TRUE(state.active.load());
  EXPECT_FALSE(selector_window_exists());
}

// Opening this display fails, and the state stays inactive, so a failed start does not block the
// next selection.
TEST(SelectorWithoutServer, AnUnreachableDisplayIsAWindowCreationFailure) {
  WindowSelector state;
  auto result = window_selector(state, ":599999");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Failed to create window: Failed to open X display");
  EXPECT_FALSE(state.active.load());
}

}  // namespace
}  // namespace quenvara::window_selector
