#pragma once
// The desktop as the window-attribute monitor sees it on Linux: X11 has no
// counterpart of the two compositor attributes, so there is nothing to force.

#include "dwm_attribute/desktop_windows.hpp"

namespace quenvara::dwm_attribute {

// Finds no windows and sets no hooks; says so once, when the monitor starts.
class LinuxDesktopWindows : public DesktopWindows {
 public:
  HookHandle set_event_hook(std::uint32_t event_min, std::uint32_t event_max, WindowEventCallback callback) override;
  void unhook(HookHandle hook) override;
  Result<void> enumerate_windows(const std::function<void(WindowHandle)>& visit) override;
  bool is_window(WindowHandle window) override;
  bool is_tool_window(WindowHandle window) override;
  Result<void> set_attribute(WindowHandle window, DwmAttribute attribute, bool value) override;
  std::optional<std::string> class_name(WindowHandle window) override;
};

}  // namespace quenvara::dwm_attribute
