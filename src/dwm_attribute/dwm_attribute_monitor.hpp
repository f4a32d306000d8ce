#pragma once
// Keeps transitions off and iconic representation on for the desktop's
// top-level windows while it runs, and sets what it forced back to FALSE at
// every update and when it stops.

#include <optional>
#include <unordered_map>

#include "dwm_attribute/desktop_windows.hpp"
#include "util/error.hpp"
#include "util/poison_mutex.hpp"

namespace quenvara::dwm_attribute {

// The two window flags of the configuration.
struct DwmAttributeSettings {
  bool disable_transitions = true;
  bool enable_iconic_representation = true;
};

// What was forced on one window (attempted: a failed call counts as forced).
struct ForcedDwmAttributes {
  bool transitions_disabled = false;
  bool iconic_representation = false;
};

// A running monitor.
struct DwmAttributeMonitor {
  std::unordered_map<WindowHandle, ForcedDwmAttributes> windows;
  HookHandle show_hook = 0;
  HookHandle destroy_hook = 0;
  bool disable_transitions = false;
  bool enable_iconic_representation = false;
};

// Class-name fragments of the shell's thumbnail, task-switcher, taskbar and
// launcher windows, in the order they are tried.
inline constexpr const char* kShellClassFragments[] = {
    "TaskListThumbnailWnd", "ThumbnailClass",    "TaskbarThumbnailWnd",
    "MultitaskingViewFrame", "TaskSwitcherWnd",  "AltTabFrame",
    "TaskbarFrame",          "ImmersiveLauncher", "Windows.UI.Core.CoreWindow",
};

// The slot that holds at most one running monitor over one desktop.
// Start, stop and the event callbacks run on the thread whose message loop
// serves the hooks (the main thread); update may come from any thread.
class DwmAttributeMonitorSlot {
 public:
  explicit DwmAttributeMonitorSlot(DesktopWindows& desktop);
  ~DwmAttributeMonitorSlot();
  DwmAttributeMonitorSlot(const DwmAttributeMonitorSlot&) = delete;
  DwmAttributeMonitorSlot& operator=(const DwmAttributeMonitorSlot&) = delete;

  // Fails with "DWM attribute monitor is already running" when it runs.
  Result<void> start(const DwmAttributeSettings& settings);
  // Does nothing when the monitor is not running.
  Result<void> update(const DwmAttributeSettings& settings);
  // Unhooks and restores; does nothing when the monitor is not running.
  void stop();
  bool running();

  // The hooks' callbacks; they let nothing escape (a panic ends the process).
  void on_window_shown(const WindowEvent& event);
  void on_window_destroyed(const WindowEvent& event);

 private:
  void apply_dwm_attributes(WindowHandle window, DwmAttributeMonitor& monitor);
  void restore_dwm_attributes(DwmAttributeMonitor& monitor);
  Result<void> apply_to_all_windows(DwmAttributeMonitor& monitor);
  void release(DwmAttributeMonitor& monitor);

  DesktopWindows& desktop_;
  PoisonMutex<std::optional<DwmAttributeMonitor>> slot_;
};

// The process-wide monitor over this platform's desktop.
Result<void> start_dwm_attribute_monitor(const DwmAttributeSettings& settings);
Result<void> update_dwm_attribute_monitor(const DwmAttributeSettings& settings);
void stop_dwm_attribute_monitor();

}  // namespace quenvara::dwm_attribute
