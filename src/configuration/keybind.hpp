#pragma once
// A global keybind: exactly this set of modifiers plus one key (scan code, set 1).

#include <cstdint>

namespace quenvara {

struct KeybindModifiers {
  bool ctrl = false;
  bool meta = false;
  bool alt = false;
  bool shift = false;
  friend bool operator==(const KeybindModifiers&, const KeybindModifiers&) = default;
};

struct Keybind {
  KeybindModifiers modifiers;
  std::int32_t key = 0;
  friend bool operator==(const Keybind&, const Keybind&) = default;
};

}  // namespace quenvara
