/*
 * Captures nothing itself but measures a monitor: its rectangle, its refresh rate and the work
 * rectangle the overlay should cover. get_display_coordinates reads the monitor information and
 * frequency, then asks is_taskbar_visible, and trims the work rectangle differently depending on
 * the answer. is_taskbar_visible trusts the platform's notification state when it is decisive.
 * Otherwise it enumerates the top-level windows through find_taskbar_window to find this monitor's
 * taskbar, and treats it as hidden when a visible foreground window spans that whole monitor.
 */
#include "display_coordinates.hpp"

#include <string_view>

namespace quenvara {
namespace {

using platform::NotificationState;
using platform::ScreenRect;

// Pixels left uncovered along the taskbar's edge while the taskbar is hidden.
constexpr std::int32_t kHiddenTaskbarStrip = 2;

// The monitor minus the strip along the edge where the work area was reserved.
DisplayRect work_rect_with_hidden_taskbar(const ScreenRect& monitor, const ScreenRect& work) {
  // Only the first edge that differs is trimmed, checked left, right, top, bottom. Example:
  // monitor (0,0)-(1920,1080) with work (0,0)-(1920,1040) differs only at the bottom, giving x 0,
  // y 0, 1920 by 1078. When the work area equals the monitor, the full monitor comes back
  // untrimmed.
  DisplayRect rect = DisplayRect::from(monitor);
  if (work.left != monitor.left) {
    rect.x += kHiddenTaskbarStrip;
    rect.width -= kHiddenTaskbarStrip;
  } else if (work.right != monitor.right) {
    rect.width -= kHiddenTaskbarStrip;
  } else if (work.top != monitor.top) {
    rect.y += kHiddenTaskbarStrip;
    rect.height -= kHiddenTaskbarStrip;
  } else if (work.bottom != monitor.bottom) {
    rect.height -= kHiddenTaskbarStrip;
  }
  return rect;
}

// Inclusive on every edge, so a rectangle equal to the monitor counts as covering it.
bool covers(const ScreenRect& outer, const ScreenRect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

}  // namespace

bool find_taskbar_window(platform::DisplaySystem& system, platform::WindowId window, TaskbarSearch& search) {
  // A window must match both a taskbar class and the searched monitor. Returning false on the
  // first match stops the enumeration, so search.window holds that first taskbar.
  const std::string window_class = system.window_class(window);
  if ((window_class == "Shell_TrayWnd" || window_class == "Shell_SecondaryTrayWnd") &&
      system.monitor_from_window(window) == search.monitor) {
    search.window = window;
    search.found = true;
    return false;
  }
  return true;
}

Result<bool> is_taskbar_visible(platform::DisplaySystem& system, platform::MonitorId monitor) {
  QV_TRY_ASSIGN_CTX(const NotificationState state, system.user_notification_state(),
                    "Failed to query user notification state");
  // These states settle the answer without looking at any window.
  switch (state) {
    case NotificationState::NotPresent:
    case NotificationState::RunningD3dFullScreen:
    case NotificationState::PresentationMode:
      return false;
    case NotificationState::AcceptsNotifications:
    case NotificationState::QuietTime:
    case NotificationState::App:
      return true;
    default:
      break;  // busy, or a state this program does not know: look at the windows
  }

  TaskbarSearch search{.monitor = monitor};
  system.enum_windows([&](platform::WindowId window) { return find_taskbar_window(system, window, search); });
  // Without a taskbar window on this monitor there is nothing to show, so the result is false
  // rather than an error.
  if (!search.found) return false;

  if (const auto foreground = system.foreground_window()) {
    const std::string foreground_class = system.window_class(*foreground);
    // The desktop itself never counts as a window covering the monitor.
    if (foreground_class != "WorkerW" && foreground_class != "WorkerA" && system.is_window(*foreground) &&
        system.is_window_visible(*foreground)) {
      auto taskbar_monitor = system.monitor_info(system.monitor_from_window(search.window));
      // Failing to read the taskbar's monitor counts as hidden. A failing window_rect, by
      // contrast, is returned as an error.
      if (!taskbar_monitor.ok()) return false;
      QV_TRY_ASSIGN_CTX(const ScreenRect foreground_rect, system.window_rect(*foreground),
                        "Failed to get foreground window rectangle when checking taskbar visibility");
      // A foreground window spanning the taskbar's whole monitor hides it.
      if (covers(foreground_rect, taskbar_monitor->monitor)) return false;
    }
  }
  // With no covering foreground window, the taskbar window's own visibility decides.
  return system.is_window_visible(search.window);
}

Result<DisplayCoordinates> get_display_coordinates(platform::DisplaySystem& system, platform::MonitorId monitor) {
  QV_TRY_ASSIGN_CTX(const platform::MonitorInfo info, system.monitor_info(monitor), "Failed to get monitor information");
  QV_TRY_ASSIGN_CTX(const std::uint32_t frequency, system.display_frequency(info.device_name),
                    "Failed to get display settings");
  QV_TRY_ASSIGN_CTX(const bool taskbar_visible, is_taskbar_visible(system, monitor),
                    "Failed to determine if taskbar window is visible");
  // A visible taskbar keeps the reserved work area; a hidden one leaves all but the strip covered.
  return DisplayCoordinates{
      .coordinates = DisplayRect::from(info.monitor),
      .work_coordinates =
          taskbar_visible ? DisplayRect::from(info.work) : work_rect_with_hidden_taskbar(info.monitor, info.work),
      .frequency = frequency,
  };
}

}  // namespace quenvara
