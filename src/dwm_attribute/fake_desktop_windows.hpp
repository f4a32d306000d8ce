#pragma once
// An in-memory desktop for tests: windows with class names and attributes,
// hooks that receive the events the test emits, and injectable failures.

#include <map>
#include <vector>

#include "dwm_attribute/desktop_windows.hpp"

namespace quenvara::dwm_attribute {

class FakeDesktopWindows : public DesktopWindows {
 public:
  struct SetCall {
    WindowHandle window;
    DwmAttribute attribute;
    bool value;
    friend bool operator==(const SetCall&, const SetCall&) = default;
  };

  // A window that exists from now on; no event is emitted.
  WindowHandle add_window(std::string class_name, bool tool_window = false);
  // The same, then the creation event.
  WindowHandle create_window(std::string class_name, bool tool_window = false);
  void show_window(WindowHandle window);
  // The window is gone, then the destruction event.
  void destroy_window(WindowHandle window);
  // Delivers an event to every hook whose range holds it.
  void emit(const WindowEvent& event);

  // The attribute's current value; nothing when it was never set.
  std::optional<bool> attribute(WindowHandle window, DwmAttribute attribute) const;
  const std::vector<SetCall>& set_calls() const { return set_calls_; }
  void clear_set_calls() { set_calls_.clear(); }
  std::size_t hook_count() const { return hooks_.size(); }

  // The next enumerations fail after visiting this many windows.
  void fail_enumeration_after(std::optional<std::size_t> visited) { fail_after_ = visited; }
  // Every set call is recorded, then fails.
  void fail_attribute_sets(bool fail) { fail_sets_ = fail; }
  // The next enumeration panics (a programming error under the monitor's lock).
  void panic_on_next_enumeration() { panic_next_ = true; }

  HookHandle set_event_hook(std::uint32_t event_min, std::uint32_t event_max, WindowEventCallback callback) override;
  void unhook(HookHandle hook) override;
  Result<void> enumerate_windows(const std::function<void(WindowHandle)>& visit) override;
  bool is_window(WindowHandle window) override;
  bool is_tool_window(WindowHandle window) override;
  Result<void> set_attribute(WindowHandle window, DwmAttribute attribute, bool value) override;
  std::optional<std::string> class_name(WindowHandle window) override;

 private:
  struct Window {
    std::string class_name;
    bool tool_window = false;
    std::map<DwmAttribute, bool> attributes;
  };
  struct Hook {
    std::uint32_t event_min;
    std::uint32_t event_max;
    WindowEventCallback callback;
  };

  std::map<WindowHandle, Window> windows_;  // creation order, like a z-order walk
  std::map<HookHandle, Hook> hooks_;
  std::vector<SetCall> set_calls_;
  WindowHandle next_window_ = 0x10010;
  HookHandle next_hook_ = 1;
  std::optional<std::size_t> fail_after_;
  bool fail_sets_ = false;
  bool panic_next_ = false;
};

}  // namespace quenvara::dwm_attribute
