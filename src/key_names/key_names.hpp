#pragma once
// Display texts of keybinds: "ALT + SHIFT + E".

#include <cstdint>
#include <string>
#include <string_view>

#include "configuration/keybind.hpp"

namespace quenvara::key_names {

// The name of a set-1 scan code; extended keys are written 0xE0 followed by
// the code byte (0xE01D is the right control key). "Unknown" when unnamed.
std::string_view format_key_code(std::uint32_t scan_code);

// "CTRL", "META", "ALT", "SHIFT" (in that order) joined by " + "; empty when none is held.
std::string format_keybind_modifiers(const KeybindModifiers& modifiers);

// The modifiers' text, " + " and the key's name; the key's name alone without modifiers.
std::string format_keybind(const Keybind& keybind);

}  // namespace quenvara::key_names
