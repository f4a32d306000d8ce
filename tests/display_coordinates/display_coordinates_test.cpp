/*
 * Checks how get_display_coordinates and is_taskbar_visible read a FakeDisplaySystem: the monitor
 * and work rectangles, the refresh rate, the taskbar's visibility, and the error text when a query
 * fails. Each test builds the fake with one_monitor, which places the monitor under test at
 * kMonitor and a second one to its right. The test then edits the fake's windows, foreground
 * window, notification state or failures before the call. The fake counts window enumerations, so
 * the tests can tell the notification states answered directly from those that search the windows.
 */
#include "display_coordinates.hpp"
#include "platform/fake/fake_display_system.hpp"

#include <gtest/gtest.h>

namespace quenvara {

// Lets gtest print a DisplayRect as (x, y, width, height) in failure messages; gtest finds it by
// argument-dependent lookup, so it must sit in the type's namespace.
void PrintTo(const DisplayRect& r, std::ostream* out) {
  *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
namespace {

using platform::FakeDisplaySystem;
using platform::NotificationState;
using platform::ScreenRect;

constexpr platform::MonitorId kMonitor = 1;
constexpr platform::MonitorId kOtherMonitor = 2;
// ScreenRect holds edges (left, top, right, bottom), unlike DisplayRect's origin and size, so this
// is a 1920 by 1080 monitor at the origin.
constexpr ScreenRect kFullHd{0, 0, 1920, 1080};

// Only kMonitor gets a frequency (144, checked below). The other monitor spans x 1920 to 3840,
// giving the taskbar searches a second monitor whose windows must be ignored.
FakeDisplaySystem one_monitor(ScreenRect monitor, ScreenRect work, NotificationState state) {
  FakeDisplaySystem system;
  system.monitors[kMonitor] = {.info = {monitor, work, "DISPLAY1"}, .frequency = std::uint32_t{144}};
  system.monitors[kOtherMonitor] = {.info = {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, "DISPLAY2"}};
  system.notification_state = state;
  return system;
}

TEST(DisplayCoordinates, WorkRectangleFollowsTheTaskbarEdgeAndVisibility) {
  struct Case {
    const char* name;
    ScreenRect monitor;
    ScreenRect work;
    NotificationState state;
    DisplayRect expected_work;
  };
  // When the taskbar is visible the work area is passed through. When it is hidden, the monitor
  // rectangle is used less 2 pixels on the edge where the work area was short: bottom gives 1080 -
  // 2 = 1078 high, and left gives x 2 and 1918 wide. A work area equal to the monitor (auto-hide)
  // loses nothing. The negative cases show the conversion from edges to size: right 0 - left -1920
  // gives width 1920, and bottom 840 - top -200 gives height 1040.
  const Case cases[] = {
      {"bottom, visible", kFullHd, {0, 0, 1920, 1040}, NotificationState::AcceptsNotifications, {0, 0, 1920, 1040}},
      {"bottom, hidden", kFullHd, {0, 0, 1920, 1040}, NotificationState::PresentationMode, {0, 0, 1920, 1078}},
      {"left, hidden", kFullHd, {48, 0, 1920, 1080}, NotificationState::RunningD3dFullScreen, {2, 0, 1918, 1080}},
      {"right, hidden", kFullHd, {0, 0, 1872, 1080}, NotificationState::NotPresent, {0, 0, 1918, 1080}},
      {"top, hidden", kFullHd, {0, 40, 1920, 1080}, NotificationState::PresentationMode, {0, 2, 1920, 1078}},
      {"auto-hide, hidden", kFullHd, kFullHd, NotificationState::PresentationMode, {0, 0, 1920, 1080}},
      {"negative position, visible", {-1920, -200, 0, 880}, {-1920, -200, 0, 840}, NotificationState::QuietTime,
       {-1920, -200, 1920, 1040}},
      {"negative position, hidden", {-1920, -200, 0, 880}, {-1920, -200, 0, 840}, NotificationState::NotPresent,
       {-1920, -200, 1920, 1078}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = one_monitor(c.monitor, c.work, c.state);
    auto result = get_display_coordinates(system, kMonitor);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // The monitor rectangle comes through unchanged, whatever the taskbar does.
    EXPECT_EQ(result->coordinates, DisplayRect::from(c.monitor));
    EXPECT_EQ(result->work_coordinates, c.expected_work);
    EXPECT_EQ(result->frequency, 144u);
  }
}

// These six states settle visibility on their own; zero enumerations proves no window was looked
// at.
TEST(TaskbarVisibility, CommonStatesAnswerWithoutLookingAtWindows) {
  const std::pair<NotificationState, bool> cases[] = {
      {NotificationState::NotPresent, false},          {NotificationState::RunningD3dFullScreen, false},
      {NotificationState::PresentationMode, false},    {NotificationState::AcceptsNotifications, true},
      {NotificationState::QuietTime, true},            {NotificationState::App, true},
  };
  for (const auto& [state, visible] : cases) {
    auto system = one_monitor(kFullHd, {0, 0, 1920, 1040}, state);
    auto result = is_taskbar_visible(system, kMonitor);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, visible) << static_cast<int>(state);
    EXPECT_EQ(system.enumerations, 0);
  }
}

// Busy, the default state here, and an unknown state make the code enumerate windows exactly once.
// It looks for a taskbar window on kMonitor and checks whether the foreground window covers the
// whole monitor.
TEST(TaskbarVisibility, OtherStatesLookAtTheTaskbarAndTheForegroundWindow) {
  using Window = FakeDisplaySystem::Window;
  const Window taskbar{.id = 10, .window_class = "Shell_TrayWnd", .monitor = kMonitor};
  const Window full_screen{.id = 20, .window_class = "Game", .monitor = kMonitor, .rect = ScreenRect{0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::optional<platform::WindowId> foreground;
    bool expected;
    NotificationState state = NotificationState::Busy;
    bool monitor_info_fails = false;
  };
  Window hidden_taskbar = taskbar;
  hidden_taskbar.visible = false;
  Window other_monitors_taskbar = taskbar;
  other_monitors_taskbar.monitor = kOtherMonitor;
  Window secondary = taskbar;
  secondary.window_class = "Shell_SecondaryTrayWnd";
  Window maximised = full_screen;
  maximised.rect = ScreenRect{0, 0, 1920, 1040};
  Window larger = full_screen;
  larger.rect = ScreenRect{-8, -8, 1928, 1088};
  Window desktop = full_screen;
  desktop.window_class = "WorkerW";
  Window invisible = full_screen;
  invisible.visible = false;

  // A taskbar counts only on kMonitor and only if shown, under either class name. A visible
  // foreground window as large as the monitor or larger hides it. A maximised window 1040 high, a
  // WorkerW desktop window, an invisible window or a foreground id that no longer exists does not
  // hide it. The last two cases expect false, not an error, for an unknown state and for a failing
  // monitor lookup.
  const Case cases[] = {
      {"no taskbar at all", {}, std::nullopt, false},
      {"only another monitor's taskbar", {other_monitors_taskbar}, std::nullopt, false},
      {"taskbar, nothing in front", {taskbar}, std::nullopt, true},
      {"secondary taskbar", {secondary}, std::nullopt, true},
      {"taskbar not shown", {hidden_taskbar}, std::nullopt, false},
      {"full-screen window in front", {full_screen, taskbar}, full_screen.id, false},
      {"window larger than the monitor", {larger, taskbar}, larger.id, false},
      {"maximised window in front", {maximised, taskbar}, maximised.id, true},
      {"desktop in front", {desktop, taskbar}, desktop.id, true},
      {"desktop in front, taskbar not shown", {desktop, hidden_taskbar}, desktop.id, false},
      {"invisible full-screen window", {invisible, taskbar}, invisible.id, true},
      {"foreground window already gone", {taskbar}, full_screen.id, true},
      {"unknown state", {full_screen, taskbar}, full_screen.id, false, static_cast<NotificationState>(0)},
      {"taskbar monitor lookup fails", {full_screen, taskbar}, full_screen.id, false, NotificationState::Busy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = one_monitor(kFullHd, {0, 0, 1920, 1040}, c.state);
    system.windows = c.windows;
    system.foreground = c.foreground;
    // info_fails makes the fake's monitor query for kMonitor fail, which the last case needs.
    system.monitors[kMonitor].info_fails = c.monitor_info_fails;
    auto result = is_taskbar_visible(system, kMonitor);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(*result, c.expected);
    // Every case here enumerates exactly once, including those with no taskbar or a failing
    // lookup.
    EXPECT_EQ(system.enumerations, 1);
  }
}

// find_taskbar_window serves as the enumeration callback: it records the taskbar in search and
// returns false to stop. Window 1 is on the other monitor and is passed over; window 2 ends the
// walk, so window 3 is never visited.
TEST(TaskbarVisibility, SearchStopsAtTheFirstTaskbarOfTheMonitor) {
  auto system = one_monitor(kFullHd, kFullHd, NotificationState::Busy);
  system.windows = {{.id = 1, .window_class = "Shell_TrayWnd", .monitor = kOtherMonitor},
                    {.id = 2, .window_class = "Shell_SecondaryTrayWnd", .monitor = kMonitor},
                    {.id = 3, .window_class = "Shell_TrayWnd", .monitor = kMonitor}};
  TaskbarSearch search{.monitor = kMonitor};
  std::vector<platform::WindowId> visited;
  system.enum_windows([&](platform::WindowId w) {
    visited.push_back(w);
    return find_taskbar_window(system, w, search);
  });
  EXPECT_TRUE(search.found);
  EXPECT_EQ(search.window, 2u);
  EXPECT_EQ(visited, (std::vector<platform::WindowId>{1, 2}));
}

// Each failure is wrapped with the step that hit it, joined as "outer: inner". A failure inside
// the taskbar check gets a second prefix from get_display_coordinates.
TEST(DisplayCoordinates, FailuresCarryTheirContext) {
  struct Case {
    const char* name;
    std::function<void(FakeDisplaySystem&)> break_it;
    std::string expected;
  };
  const Case cases[] = {
      {"monitor", [](FakeDisplaySystem& s) { s.monitors[kMonitor].info_fails = true; },
       "Failed to get monitor information: no such monitor"},
      {"settings", [](FakeDisplaySystem& s) { s.monitors[kMonitor].frequency = Error("device gone"); },
       "Failed to get display settings: device gone"},
      {"notification state", [](FakeDisplaySystem& s) { s.notification_state = Error("Unspecified error"); },
       "Failed to determine if taskbar window is visible: Failed to query user notification state: "
       "Unspecified error"},
      {"foreground rectangle",
       [](FakeDisplaySystem& s) {
         // Busy forces the window search, so the foreground rectangle is read and its error comes
         // out.
         s.notification_state = NotificationState::Busy;
         s.windows = {{.id = 20, .window_class = "Game", .monitor = kMonitor, .rect = Error("Access is denied.")},
                      {.id = 10, .window_class = "Shell_TrayWnd", .monitor = kMonitor}};
         s.foreground = 20;
       },
       "Failed to determine if taskbar window is visible: Failed to get foreground window rectangle when checking "
       "taskbar visibility: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = one_monitor(kFullHd, {0, 0, 1920, 1040}, NotificationState::AcceptsNotifications);
    c.break_it(system);
    auto result = get_display_coordinates(system, kMonitor);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace quenvara
