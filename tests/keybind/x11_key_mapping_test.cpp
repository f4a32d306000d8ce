/*
 * Checks key_event_from_x11, which turns an X key press or release into a KeyEvent. A press gives
 * KeyDown and a release gives KeyUp, the scan code is the keyboard's set-one code, and only
 * modifier keys get a virtual key. Keycodes with no scan code yield no event.
 */
#include "keybind/x11_key_source.hpp"

#include <gtest/gtest.h>

namespace quenvara::keybind {
namespace {

TEST(X11KeyMapping, KeycodesBecomeSetOneScanCodesAndModifierCodes) {
  struct Case {
    const char* key;
    bool pressed;
    std::uint32_t x_keycode;
    KeyMessage message;
    std::uint32_t virtual_key;
    std::uint32_t scan;
  };
  // Some keys share a scan code, such as NumLock and Pause, or the two controls and the two alts,
  // where only the virtual key tells left from right; the two metas differ in scan code as well.
  const Case cases[] = {
      {"Esc", true, 9, KeyMessage::KeyDown, 0, 0x01},
      {"E", true, 26, KeyMessage::KeyDown, 0, 0x12},
      {"E", false, 26, KeyMessage::KeyUp, 0, 0x12},
      {"F12", true, 96, KeyMessage::KeyDown, 0, 0x58},
      {"NumLock", true, 77, KeyMessage::KeyDown, 0, 0x45},
      {"ShiftLeft", true, 50, KeyMessage::KeyDown, vk::kLeftShift, 0x2A},
      {"ShiftRight", true, 62, KeyMessage::KeyDown, vk::kRightShift, 0x36},
      {"ControlLeft", true, 37, KeyMessage::KeyDown, vk::kLeftControl, 0x1D},
      {"ControlRight", true, 105, KeyMessage::KeyDown, vk::kRightControl, 0x1D},
      {"AltLeft", false, 64, KeyMessage::KeyUp, vk::kLeftAlt, 0x38},
      {"AltRight", true, 108, KeyMessage::KeyDown, vk::kRightAlt, 0x38},
      {"MetaLeft", true, 133, KeyMessage::KeyDown, vk::kLeftMeta, 0x5B},
      {"MetaRight", true, 134, KeyMessage::KeyDown, vk::kRightMeta, 0x5C},
      {"NumEnter", true, 104, KeyMessage::KeyDown, 0, 0x1C},
      {"Up", true, 111, KeyMessage::KeyDown, 0, 0x48},
      {"Del", true, 119, KeyMessage::KeyDown, 0, 0x53},
      {"Pause", true, 127, KeyMessage::KeyDown, 0, 0x45},
      {"PrintScreen", true, 107, KeyMessage::KeyDown, 0, 0x37},
      {"F13", true, 191, KeyMessage::KeyDown, 0, 0x64},
      {"F24", true, 202, KeyMessage::KeyDown, 0, 0x76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto event = key_event_from_x11(c.pressed, c.x_keycode);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->message, c.message);
    EXPECT_EQ(event->virtual_key, c.virtual_key);
    EXPECT_EQ(event->scan_code, c.scan);
  }
}

TEST(X11KeyMapping, KeysWithoutScanCodeAreDropped) {
  // X keycodes are evdev codes plus 8: keycode 0 has no evdev code at all, and keycode 8 is evdev
  // 0.
  EXPECT_FALSE(key_event_from_x11(true, 0).has_value());
  EXPECT_FALSE(key_event_from_x11(true, 8).has_value());          // evdev 0, KEY_RESERVED
  EXPECT_FALSE(key_event_from_x11(true, 8 + 240).has_value());    // KEY_UNKNOWN
  EXPECT_FALSE(key_event_from_x11(true, 8 + 0x1d0).has_value());  // KEY_FN
}

}  // namespace
}  // namespace quenvara::keybind
