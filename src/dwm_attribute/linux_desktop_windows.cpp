/*
 * Implements the desktop as empty: no hooks, no windows and no class names, and every attribute
 * set fails. The monitor therefore starts, updates and stops without touching anything.
 */
#include "dwm_attribute/linux_desktop_windows.hpp"

#include "util/log.hpp"

namespace quenvara::dwm_attribute {

HookHandle LinuxDesktopWindows::set_event_hook(std::uint32_t event_min, std::uint32_t, WindowEventCallback) {
  // Each start sets its create/show hook first: the one place to say it once per start.
  if (event_min == kEventObjectCreate) {
    QV_INFO("quenvara::dwm_attribute", "Window attributes are not available on this platform");
  }
  // 0 is the interface's value for "no hook was set"; unhook ignores whatever it is given.
  return 0;
}

void LinuxDesktopWindows::unhook(HookHandle) {}

Result<void> LinuxDesktopWindows::enumerate_windows(const std::function<void(WindowHandle)>&) { return ok(); }

bool LinuxDesktopWindows::is_window(WindowHandle) { return false; }

bool LinuxDesktopWindows::is_tool_window(WindowHandle) { return false; }

Result<void> LinuxDesktopWindows::set_attribute(WindowHandle, DwmAttribute, bool) {
  return Error("Window attributes are not available on this platform");
}

std::optional<std::string> LinuxDesktopWindows::class_name(WindowHandle) { return std::nullopt; }

}  // namespace quenvara::dwm_attribute
