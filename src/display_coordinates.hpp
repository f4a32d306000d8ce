#pragma once
// The geometry of the monitor the program covers: the monitor rectangle (what
// capture delivers), the work rectangle (what the overlay covers and the
// display process copies out of each frame) and the refresh rate.

#include "platform/display_system.hpp"
#include "util/error.hpp"

#include <cstdint>

namespace quenvara {

struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  static DisplayRect from(const platform::ScreenRect& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

struct DisplayCoordinates {
  DisplayRect coordinates;       // the monitor
  DisplayRect work_coordinates;  // the part the overlay covers
  std::uint32_t frequency = 0;   // hertz; 0 when unknown
  friend bool operator==(const DisplayCoordinates&, const DisplayCoordinates&) = default;
};

// With a visible taskbar the work rectangle leaves it uncovered; with a hidden
// one (full-screen program, presentation) the whole monitor is covered except a
// 2-pixel strip along the taskbar's edge.
Result<DisplayCoordinates> get_display_coordinates(platform::DisplaySystem& system, platform::MonitorId monitor);

Result<bool> is_taskbar_visible(platform::DisplaySystem& system, platform::MonitorId monitor);

// The search of is_taskbar_visible over the top-level windows.
struct TaskbarSearch {
  bool found = false;
  platform::WindowId window = 0;
  platform::MonitorId monitor = 0;
};

// Per window: records a taskbar window of the searched monitor and returns
// false to end the enumeration; true to go on.
bool find_taskbar_window(platform::DisplaySystem& system, platform::WindowId window, TaskbarSearch& search);

}  // namespace quenvara
