/*
 * Tests `format_key_code`, which maps scan codes to key names, with 0xE0-prefixed codes for
 * extended keys and "Unknown" for gaps. It also tests `format_keybind`, which writes the set
 * modifiers followed by the key name, all joined by " + ".
 */
#include "key_names/key_names.hpp"

#include <gtest/gtest.h>

namespace quenvara::key_names {
namespace {

// The gaps checked here, such as 0x54, 0x5A, 0x6F and 0xE012, must stay "Unknown" even though
// their neighbours have names.
TEST(KeyNames, NamesByScanCode) {
  struct Case {
    std::uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0x00, "Unknown"},      {0x01, "Esc"},          {0x12, "E"},           {0x1D, "ControlLeft"},
      {0x29, "`"},            {0x2B, "\\"},           {0x39, "Space"},       {0x45, "Pause"},
      {0x53, "NumDecimal"},   {0x54, "Unknown"},      {0x55, "Unknown"},     {0x56, "IntlBackslash"},
      {0x59, "NumEqual"},     {0x5A, "Unknown"},      {0x64, "F13"},         {0x6E, "F23"},
      {0x6F, "Unknown"},      {0x76, "F24"},          {0x7E, "NumComma"},    {0x7F, "Unknown"},
      {0xE010, "MediaTrackPrevious"}, {0xE01D, "ControlRight"}, {0xE045, "NumLock"}, {0xE048, "Up"},
      {0xE05B, "MetaLeft"},   {0xE06D, "MediaSelect"}, {0xE06E, "Unknown"},  {0xE012, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_key_code(c.code), c.name) << std::hex << c.code;
}

// Counts every code from 0 to 0xE0FF, so adding or removing any name changes the total.
TEST(KeyNames, TableHas143NamedCodes) {
  int named = 0;
  for (std::uint32_t code = 0; code <= 0xE0FF; ++code) {
    if (format_key_code(code) != "Unknown") ++named;
  }
  EXPECT_EQ(named, 143);
}

// The modifier flags are ordered ctrl, meta, alt, shift, and they are written in that order. Key
// 18 is 0x12 ("E") and 33 is 0x21 ("F"). A negative key code prints "Unknown".
TEST(KeyNames, FormatsKeybinds) {
  struct Case {
    Keybind keybind;
    const char* text;
  };
  const Case cases[] = {
      {{{false, false, true, true}, 18}, "ALT + SHIFT + E"},  // the default exit keybind
      {{{false, false, true, true}, 33}, "ALT + SHIFT + F"},
      {{{true, true, true, true}, 0x1E}, "CTRL + META + ALT + SHIFT + A"},
      {{{true, false, true, false}, 0x1F}, "CTRL + ALT + S"},
      {{{}, 0x39}, "Space"},
      {{{}, 0x54}, "Unknown"},
      {{{false, true, false, false}, -1}, "META + Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_keybind(c.keybind), c.text);
  EXPECT_EQ(format_keybind_modifiers({}), "");
}

}  // namespace
}  // namespace quenvara::key_names
