/*
 * Backs the test desktop with ordered maps of windows and hooks keyed by handle, plus a log of
 * every set call. Window changes update the map first, then emit delivers the matching event, so
 * callbacks see the new state. Enumeration, set_attribute and class_name read the same map; the
 * fail and panic flags inject failures into them.
 */
#include "dwm_attribute/fake_desktop_windows.hpp"

#include <fmt/format.h>

namespace quenvara::dwm_attribute {

WindowHandle FakeDesktopWindows::add_window(std::string class_name, bool tool_window) {
  const WindowHandle handle = next_window_;
  // Handles go up by 0x10 from 0x10010, so the first two windows are 0x10010 and 0x10020, and map
  // order equals creation order.
  next_window_ += 0x10;
  windows_[handle] = Window{std::move(class_name), tool_window, {}};
  return handle;
}

WindowHandle FakeDesktopWindows::create_window(std::string class_name, bool tool_window) {
  const WindowHandle handle = add_window(std::move(class_name), tool_window);
  emit({kEventObjectCreate, handle, kObjectIdWindow, kChildIdSelf});
  return handle;
}

void FakeDesktopWindows::show_window(WindowHandle window) {
  emit({kEventObjectShow, window, kObjectIdWindow, kChildIdSelf});
}

void FakeDesktopWindows::destroy_window(WindowHandle window) {
  windows_.erase(window);
  emit({kEventObjectDestroy, window, kObjectIdWindow, kChildIdSelf});
}

void FakeDesktopWindows::emit(const WindowEvent& event) {
  // Matching callbacks are copied first, so a callback that hooks or unhooks cannot invalidate the
  // loop over hooks_.
  std::vector<WindowEventCallback> receivers;
  for (const auto& [handle, hook] : hooks_) {
    if (event.event >= hook.event_min && event.event <= hook.event_max) receivers.push_back(hook.callback);
  }
  for (const auto& receiver : receivers) receiver(event);
}

std::optional<bool> FakeDesktopWindows::attribute(WindowHandle window, DwmAttribute attribute) const {
  auto found = windows_.find(window);
  if (found == windows_.end()) return std::nullopt;
  auto value = found->second.attributes.find(attribute);
  if (value == found->second.attributes.end()) return std::nullopt;
  return value->second;
}

HookHandle FakeDesktopWindows::set_event_hook(std::uint32_t event_min, std::uint32_t event_max,
                                              WindowEventCallback callback) {
  const HookHandle handle = next_hook_++;
  hooks_[handle] = Hook{event_min, event_max, std::move(callback)};
  return handle;
}

void FakeDesktopWindows::unhook(HookHandle hook) { hooks_.erase(hook); }

Result<void> FakeDesktopWindows::enumerate_windows(const std::function<void(WindowHandle)>& visit) {
  if (panic_next_) {
    panic_next_ = false;
    panic("window enumeration panicked");
  }
  // Handles are copied before visiting, so a visit that adds or removes windows does not disturb
  // the iteration.
  std::vector<WindowHandle> handles;
  for (const auto& [handle, window] : windows_) handles.push_back(handle);
  std::size_t visited = 0;
  for (WindowHandle handle : handles) {
    // With fail_after_ at 2 and three windows, two are visited and the error is returned before
    // the third. fail_after_ stays set, so every later enumeration fails the same way.
    if (fail_after_ && visited == *fail_after_) return Error("Access is denied. (os error 5)");
    visit(handle);
    ++visited;
  }
  return ok();
}

bool FakeDesktopWindows::is_window(WindowHandle window) { return windows_.count(window) != 0; }

bool FakeDesktopWindows::is_tool_window(WindowHandle window) {
  auto found = windows_.find(window);
  return found != windows_.end() && found->second.tool_window;
}

Result<void> FakeDesktopWindows::set_attribute(WindowHandle window, DwmAttribute attribute, bool value) {
  // The call is logged before any failure check, so failed sets appear in set_calls too.
  set_calls_.push_back({window, attribute, value});
  if (fail_sets_) return Error("The parameter is incorrect. (os error 87)");
  auto found = windows_.find(window);
  if (found == windows_.end()) return Error(fmt::format("Invalid window handle {:x}", window));
  found->second.attributes[attribute] = value;
  return ok();
}

std::optional<std::string> FakeDesktopWindows::class_name(WindowHandle window) {
  auto found = windows_.find(window);
  if (found == windows_.end()) return std::nullopt;
  return found->second.class_name;
}

}  // namespace quenvara::dwm_attribute
