/*
 * Runs the X11 display system against a private Xvfb server of 1280 by 720, covering its monitor,
 * work area, refresh rate, taskbar answer, window queries and the error when the display cannot be
 * opened. One server serves the whole suite. Each test opens its own Xlib client connection,
 * through which it sets root-window properties and creates windows, while the system under test
 * reads them on a separate connection. XSync after each change makes sure the server has it before
 * the other connection asks.
 */
#include "display_coordinates.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace quenvara {

// gtest printers for the two rectangle types, each kept in its type's namespace so
// argument-dependent lookup finds it.
void PrintTo(const DisplayRect& r, std::ostream* out) {
  *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace platform {
void PrintTo(const ScreenRect& r, std::ostream* out) {
  *out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}
}  // namespace platform
namespace {

using platform::ScreenRect;

class X11Display : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::Xvfb>(1280, 720); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    client_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(client_, nullptr);
    root_ = DefaultRootWindow(client_);
    auto system = platform::open_x11_display_system(server_->display());
    ASSERT_TRUE(system.ok()) << system.error().to_string();
    system_ = std::move(*system);
  }
  // The server outlives each test, so root properties set by one test are deleted here to keep
  // them from reaching the next.
  void TearDown() override {
    XDeleteProperty(client_, root_, XInternAtom(client_, "_NET_WORKAREA", False));
    XDeleteProperty(client_, root_, XInternAtom(client_, "_NET_CURRENT_DESKTOP", False));
    XDeleteProperty(client_, root_, XInternAtom(client_, "_NET_ACTIVE_WINDOW", False));
    XCloseDisplay(client_);
  }

  // Xlib takes format 32 property data as an array of long, one value per element, whatever the
  // size of long.
  void set_cardinals(const char* name, Atom type, std::vector<long> values) {
    XChangeProperty(client_, root_, XInternAtom(client_, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(client_, False);
  }

  static std::unique_ptr<testing::Xvfb> server_;
  Display* client_ = nullptr;
  ::Window root_ = 0;
  std::unique_ptr<platform::DisplaySystem> system_;
};

std::unique_ptr<testing::Xvfb> X11Display::server_;

TEST_F(X11Display, MonitorIsTheScreenWithAVisibleTaskbarAndNoRateFromAModelessServer) {
  const auto monitor = system_->monitor_from_point(0, 0);
  auto coordinates = get_display_coordinates(*system_, monitor);
  ASSERT_TRUE(coordinates.ok()) << coordinates.error().to_string();
  EXPECT_EQ(coordinates->coordinates, (DisplayRect{0, 0, 1280, 720}));
  // No window manager publishes a work area: the whole monitor.
  EXPECT_EQ(coordinates->work_coordinates, (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(coordinates->frequency, 0u);  // Xvfb's mode has no pixel clock
  // A point far outside the screen still maps to the nearest monitor, which here is the only one.
  EXPECT_EQ(system_->monitor_from_point(5000, -300), monitor);  // nearest

  auto visible = is_taskbar_visible(*system_, monitor);
  ASSERT_TRUE(visible.ok());
  EXPECT_TRUE(*visible);
}

TEST_F(X11Display, WorkAreaOfTheCurrentDesktopIsClippedToTheMonitor) {
  struct Case {
    const char* name;
    std::vector<long> areas;
    std::vector<long> current_desktop;
    DisplayRect expected;
  };
  // _NET_WORKAREA holds x, y, width, height for each desktop, and _NET_CURRENT_DESKTOP picks which
  // four to use. The chosen area is clipped to the monitor, so x -100 to 1400 becomes 0 to 1280.
  // Desktop 5, with only one area, falls back to the first. An area wholly outside leaves the
  // whole monitor. Properties persist from case to case, so the last case still has desktop 5 set.
  const Case cases[] = {
      {"panel at the top", {0, 30, 1280, 690}, {}, {0, 30, 1280, 690}},
      {"reaching past the monitor", {-100, 0, 1500, 700}, {}, {0, 0, 1280, 700}},
      {"second desktop", {0, 30, 1280, 690, 40, 0, 1240, 720}, {1}, {40, 0, 1240, 720}},
      {"desktop without an area", {0, 30, 1280, 690}, {5}, {0, 30, 1280, 690}},
      {"outside the monitor", {2000, 0, 100, 100}, {}, {0, 0, 1280, 720}},
  };
  const auto monitor = system_->monitor_from_point(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cardinals("_NET_WORKAREA", XA_CARDINAL, c.areas);
    if (!c.current_desktop.empty()) set_cardinals("_NET_CURRENT_DESKTOP", XA_CARDINAL, c.current_desktop);
    auto coordinates = get_display_coordinates(*system_, monitor);
    ASSERT_TRUE(coordinates.ok()) << coordinates.error().to_string();
    EXPECT_EQ(coordinates->work_coordinates, c.expected);
    EXPECT_EQ(coordinates->coordinates, (DisplayRect{0, 0, 1280, 720}));
  }
}

TEST_F(X11Display, AnswersWindowQueriesAndSurvivesWindowsThatAreGone) {
  const ::Window window = XCreateSimpleWindow(client_, root_, 10, 20, 300, 200, 0, 0, 0);
  // window_class reports the second field, the class (QuenvaraProbe), not the instance name.
  XClassHint hint{const_cast<char*>("probe"), const_cast<char*>("QuenvaraProbe")};
  XSetClassHint(client_, window, &hint);
  XMapWindow(client_, window);
  // The root's _NET_ACTIVE_WINDOW is what foreground_window reports.
  set_cardinals("_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(window)});

  std::vector<platform::WindowId> seen;
  system_->enum_windows([&](platform::WindowId w) {
    seen.push_back(w);
    return true;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), window);  // topmost first
  EXPECT_EQ(system_->foreground_window(), platform::WindowId{window});
  EXPECT_EQ(system_->window_class(window), "QuenvaraProbe");
  EXPECT_TRUE(system_->is_window(window));
  EXPECT_TRUE(system_->is_window_visible(window));
  auto rect = system_->window_rect(window);
  ASSERT_TRUE(rect.ok());
  // window_rect gives edges: right is 10 + 300 = 310, bottom is 20 + 200 = 220.
  EXPECT_EQ(*rect, (ScreenRect{10, 20, 310, 220}));
  EXPECT_EQ(system_->monitor_from_window(window), system_->monitor_from_point(0, 0));

  XUnmapWindow(client_, window);
  XSync(client_, False);
  EXPECT_FALSE(system_->is_window_visible(window));

  // After destruction every query still returns: false, an empty class, or an error result.
  XDestroyWindow(client_, window);
  XSync(client_, False);
  EXPECT_FALSE(system_->is_window(window));
  EXPECT_FALSE(system_->is_window_visible(window));
  EXPECT_EQ(system_->window_class(window), "");
  EXPECT_FALSE(system_->window_rect(window).ok());
}

// Opening fails on a malformed display name, and the message quotes that name.
TEST(X11DisplayOpen, FailsWithTheDisplayName) {
  auto system = platform::open_x11_display_system(":not-a-display");
  ASSERT_FALSE(system.ok());
  EXPECT_EQ(system.error().to_string(), "Failed to open X display \":not-a-display\"");
}

}  // namespace
}  // namespace quenvara
