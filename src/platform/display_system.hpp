#pragma once
// What the program asks of the windowing system about monitors and top-level
// windows: enough to place the overlay on one monitor and to tell whether that
// monitor's taskbar is showing.
//
// Threads: an implementation is used by one thread at a time.

#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenvara::platform {

// Identifies a monitor for as long as it exists (on X11, the RandR monitor's name).
using MonitorId = std::uint64_t;
using WindowId = std::uint64_t;

// Edges in virtual-screen pixels; right and bottom are exclusive.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct MonitorInfo {
  ScreenRect monitor;  // the whole monitor
  ScreenRect work;     // the part not reserved by panels or taskbars
  std::string device_name;
};

// What the shell says about the user's state; the numbers are the shell's own.
enum class NotificationState : std::int32_t {
  NotPresent = 1,
  Busy = 2,
  RunningD3dFullScreen = 3,
  PresentationMode = 4,
  AcceptsNotifications = 5,
  QuietTime = 6,
  App = 7,
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  virtual Result<MonitorInfo> monitor_info(MonitorId monitor) = 0;
  // How many monitors make up the desktop (at least 1).
  virtual std::uint32_t monitor_count() = 0;
  // The monitor the system marks primary; else the one nearest to (0, 0).
  virtual MonitorId primary_monitor() = 0;
  // Refresh rate in hertz of the device's current mode; 0 when it reports none.
  virtual Result<std::uint32_t> display_frequency(const std::string& device_name) = 0;
  // The monitor that contains the point, else the nearest one.
  virtual MonitorId monitor_from_point(std::int32_t x, std::int32_t y) = 0;
  // The monitor that holds most of the window, else the nearest one.
  virtual MonitorId monitor_from_window(WindowId window) = 0;

  virtual Result<NotificationState> user_notification_state() = 0;
  // Calls `visit` for each top-level window, topmost first, until it returns false.
  virtual void enum_windows(const std::function<bool(WindowId)>& visit) = 0;
  virtual std::optional<WindowId> foreground_window() = 0;
  virtual std::string window_class(WindowId window) = 0;
  virtual bool is_window(WindowId window) = 0;
  virtual bool is_window_visible(WindowId window) = 0;
  virtual Result<ScreenRect> window_rect(WindowId window) = 0;
};

// The X server named `display_name` ("" for $DISPLAY). Monitors come from
// RandR; the work area from _NET_WORKAREA; the shell state is always
// AcceptsNotifications, since X11 has no such notion and panels stay visible.
Result<std::unique_ptr<DisplaySystem>> open_x11_display_system(const std::string& display_name = "");

}  // namespace quenvara::platform
