#pragma once
// What the window-attribute monitor needs of the desktop: its top-level
// windows, two compositor attributes on them and window events.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace quenvara::dwm_attribute {

using WindowHandle = std::uint64_t;

enum class DwmAttribute : std::uint32_t {
  TransitionsForceDisabled = 3,   // no open/close/minimise animations
  ForceIconicRepresentation = 7,  // thumbnails show an icon, not live content
};

// Window events, numbered as the design's window-event hooks number them.
inline constexpr std::uint32_t kEventObjectCreate = 0x8000;
inline constexpr std::uint32_t kEventObjectDestroy = 0x8001;
inline constexpr std::uint32_t kEventObjectShow = 0x8002;
inline constexpr std::int32_t kObjectIdWindow = 0;
inline constexpr std::int32_t kChildIdSelf = 0;

struct WindowEvent {
  std::uint32_t event = 0;
  WindowHandle window = 0;
  std::int32_t object_id = kObjectIdWindow;
  std::int32_t child_id = kChildIdSelf;
};

using WindowEventCallback = std::function<void(const WindowEvent&)>;
using HookHandle = std::uint64_t;

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // Events event_min..event_max of other processes' windows, delivered on the
  // calling thread while it runs its message loop. 0 when no hook was set.
  virtual HookHandle set_event_hook(std::uint32_t event_min, std::uint32_t event_max,
                                    WindowEventCallback callback) = 0;
  virtual void unhook(HookHandle hook) = 0;

  // Calls visit for every top-level window, hidden ones included, until the
  // enumeration ends or fails.
  virtual Result<void> enumerate_windows(const std::function<void(WindowHandle)>& visit) = 0;

  virtual bool is_window(WindowHandle window) = 0;
  virtual bool is_tool_window(WindowHandle window) = 0;
  virtual Result<void> set_attribute(WindowHandle window, DwmAttribute attribute, bool value) = 0;
  // The window's class name, nothing when it cannot be read.
  virtual std::optional<std::string> class_name(WindowHandle window) = 0;
};

}  // namespace quenvara::dwm_attribute
