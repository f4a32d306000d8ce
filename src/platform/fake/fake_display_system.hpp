/*
 * Implements DisplaySystem over public fields that a test fills in and edits between calls:
 * monitors keyed by id, windows in topmost-first order, and optional foreground and primary
 * values. Failures are scripted per query as Result values or the info_fails flag, and each
 * enum_windows call bumps enumerations. No other state is kept, so every call reflects the fields
 * as they are at that moment.
 */
#pragma once
// A scripted display system for tests: monitors and top-level windows are
// plain data; failures are injected per query; enumerations are counted.

#include "platform/display_system.hpp"

#include <map>
#include <vector>

namespace quenvara::platform {

class FakeDisplaySystem final : public DisplaySystem {
 public:
  struct Monitor {
    MonitorInfo info;
    // Defaults to 60 Hz; putting an Error here makes display_frequency fail for this monitor's
    // device name.
    Result<std::uint32_t> frequency = std::uint32_t{60};
    bool info_fails = false;
  };
  struct Window {
    WindowId id = 0;
    std::string window_class;
    MonitorId monitor = 0;
    bool visible = true;
    // Cleared to simulate a destroyed window: every query then treats the id as unknown, though
    // the entry keeps its place.
    bool exists = true;
    // Returned as-is by window_rect for a live window, so a test can script an Error.
    Result<ScreenRect> rect = ScreenRect{};
  };

  std::map<MonitorId, Monitor> monitors;
  std::vector<Window> windows;  // topmost first
  std::optional<WindowId> foreground;
  // Unset: primary_monitor falls back to monitor_from_point(0, 0).
  std::optional<MonitorId> primary;
  Result<NotificationState> notification_state = NotificationState::AcceptsNotifications;
  int enumerations = 0;

  Result<MonitorInfo> monitor_info(MonitorId monitor) override;
  Result<std::uint32_t> display_frequency(const std::string& device_name) override;
  std::uint32_t monitor_count() override { return static_cast<std::uint32_t>(monitors.size()); }
  MonitorId primary_monitor() override { return primary ? *primary : monitor_from_point(0, 0); }
  MonitorId monitor_from_point(std::int32_t x, std::int32_t y) override;
  MonitorId monitor_from_window(WindowId window) override;
  Result<NotificationState> user_notification_state() override { return notification_state; }
  void enum_windows(const std::function<bool(WindowId)>& visit) override;
  std::optional<WindowId> foreground_window() override { return foreground; }
  std::string window_class(WindowId window) override;
  bool is_window(WindowId window) override;
  bool is_window_visible(WindowId window) override;
  Result<ScreenRect> window_rect(WindowId window) override;

 private:
  // The pointer refers into windows and is valid only until that vector is changed.
  const Window* find(WindowId window) const;
};

}  // namespace quenvara::platform
