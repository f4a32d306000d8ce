/*
 * Keeps bindings and callbacks in two maps under the same id, and matches each key-down against
 * them using modifier state the manager tracks itself from the same event stream. register_keybind
 * fills both maps; handle_key_event updates pressed_modifiers_ on every down and up, then compares
 * the scan code and the exact modifier mask.
 */
#include "keybind/keybind_manager.hpp"

#include <vector>

namespace quenvara::keybind {

// Builds a 4-bit mask: ctrl and shift held give 2 | 4 = 6, so a binding with ctrl alone (mask 2)
// does not match.
std::uint32_t modifier_mask(const KeybindModifiers& modifiers) {
  std::uint32_t mask = 0;
  if (modifiers.alt) mask |= kModifierAlt;
  if (modifiers.ctrl) mask |= kModifierCtrl;
  if (modifiers.shift) mask |= kModifierShift;
  if (modifiers.meta) mask |= kModifierMeta;
  return mask;
}

Result<KeybindId> KeybindManager::register_keybind(const Keybind& keybind, KeybindCallback callback) {
  const auto key = static_cast<std::uint32_t>(keybind.key);
  if (key > 255) return Error("Invalid key code for hotkey");
  const KeybindId id = next_id_++;  // unsigned: wraps at 2^32
  // insert_or_assign means that, once the counter has wrapped, a reused id replaces the older
  // entry instead of failing.
  callbacks_.insert_or_assign(id, std::move(callback));
  bindings_.insert_or_assign(id, Binding{modifier_mask(keybind.modifiers), key});
  return id;
}

void KeybindManager::clear() {
  callbacks_.clear();
  bindings_.clear();
}

namespace {

// The modifier flag a virtual-key code selects, or nullptr.
bool* modifier_flag(KeybindModifiers& modifiers, std::uint32_t virtual_key) {
  switch (virtual_key) {
    case vk::kShift:
    case vk::kLeftShift:
    case vk::kRightShift:
      return &modifiers.shift;
    case vk::kControl:
    case vk::kLeftControl:
    case vk::kRightControl:
      return &modifiers.ctrl;
    case vk::kAlt:
    case vk::kLeftAlt:
    case vk::kRightAlt:
      return &modifiers.alt;
    case vk::kLeftMeta:
    case vk::kRightMeta:
      return &modifiers.meta;
    default:
      return nullptr;
  }
}

}  // namespace

bool KeybindManager::handle_key_event(const KeyEvent& event) {
  switch (event.message) {
    case KeyMessage::KeyDown:
    case KeyMessage::SysKeyDown:
      break;
    case KeyMessage::KeyUp:
    case KeyMessage::SysKeyUp:
      // A release only clears the modifier's flag; it never runs a callback.
      if (bool* flag = modifier_flag(pressed_modifiers_, event.virtual_key)) *flag = false;
      return false;
    default:
      return false;
  }

  // The modifier's own flag is set before matching, so a binding on a
  // modifier key needs that modifier in its mask.
  if (bool* flag = modifier_flag(pressed_modifiers_, event.virtual_key)) *flag = true;
  const std::uint32_t pressed = modifier_mask(pressed_modifiers_);

  // Ids are collected first and the callbacks run afterwards. Order among several matches follows
  // unordered_map iteration and is unspecified, and the first callback that returns true stops the
  // rest.
  std::vector<KeybindId> matching;
  for (const auto& [id, binding] : bindings_) {
    if (binding.key == event.scan_code && binding.mask == pressed) matching.push_back(id);
  }
  for (KeybindId id : matching) {
    auto callback = callbacks_.find(id);
    // An id with no callback is skipped.
    if (callback == callbacks_.end()) continue;
    if (callback->second()) return true;
  }
  return false;
}

}  // namespace quenvara::keybind
