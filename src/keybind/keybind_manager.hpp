#pragma once
// The keybind registry: keybinds (an exact modifier set plus one scan code)
// with their callbacks, matched against the key events of a global key source.
// Platform-free: the key source turns its platform's events into KeyEvent.

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "configuration/keybind.hpp"
#include "util/error.hpp"

namespace quenvara::keybind {

// Keyboard message kinds, numbered as the design's keyboard hook numbers them.
enum class KeyMessage : std::uint32_t {
  KeyDown = 256,
  KeyUp = 257,
  SysKeyDown = 260,  // a key-down while Alt is held
  SysKeyUp = 261,
};

// Virtual-key codes of the modifier keys; only these take part in matching.
namespace vk {
inline constexpr std::uint32_t kShift = 16;
inline constexpr std::uint32_t kControl = 17;
inline constexpr std::uint32_t kAlt = 18;
inline constexpr std::uint32_t kLeftMeta = 91;
inline constexpr std::uint32_t kRightMeta = 92;
inline constexpr std::uint32_t kLeftShift = 160;
inline constexpr std::uint32_t kRightShift = 161;
inline constexpr std::uint32_t kLeftControl = 162;
inline constexpr std::uint32_t kRightControl = 163;
inline constexpr std::uint32_t kLeftAlt = 164;
inline constexpr std::uint32_t kRightAlt = 165;
}  // namespace vk

struct KeyEvent {
  KeyMessage message = KeyMessage::KeyDown;
  std::uint32_t virtual_key = 0;  // 0 for keys that are not modifiers
  std::uint32_t scan_code = 0;    // set 1, without the 0xE0 prefix
};

// Modifier mask bits of a binding.
inline constexpr std::uint32_t kModifierAlt = 1;
inline constexpr std::uint32_t kModifierCtrl = 2;
inline constexpr std::uint32_t kModifierShift = 4;
inline constexpr std::uint32_t kModifierMeta = 8;

std::uint32_t modifier_mask(const KeybindModifiers& modifiers);

// Returns true to consume the key event. Runs on the key source's thread with
// the manager locked, so it must not call into the manager.
using KeybindCallback = std::function<bool()>;
using KeybindId = std::uint32_t;

class KeybindManager {
 public:
  // Keys are scan codes 0 to 255; anything else (negative keys included) is
  // refused and the callback dropped, leaving the manager unchanged.
  Result<KeybindId> register_keybind(const Keybind& keybind, KeybindCallback callback);

  // Drops every binding and callback; ids keep counting and the pressed
  // modifiers stay as they are.
  void clear();

  // Tracks the modifiers and runs the callbacks of the bindings that match a
  // key-down exactly. Returns true when a callback consumed the event.
  bool handle_key_event(const KeyEvent& event);

  const KeybindModifiers& pressed_modifiers() const { return pressed_modifiers_; }
  std::size_t binding_count() const { return bindings_.size(); }

 private:
  struct Binding {
    std::uint32_t mask = 0;
    std::uint32_t key = 0;
  };

  std::unordered_map<KeybindId, KeybindCallback> callbacks_;
  std::unordered_map<KeybindId, Binding> bindings_;
  KeybindId next_id_ = 1;
  KeybindModifiers pressed_modifiers_;
};

}  // namespace quenvara::keybind
