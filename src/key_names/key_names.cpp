/*
 * Turns numeric key codes and modifier flags into readable names. A constant table sorted by code
 * is searched by binary search, with "Unknown" for codes it lacks. format_keybind_modifiers joins
 * the held modifiers in a fixed order, and format_keybind appends the key's name to them with the
 * same " + " separator.
 */
#include "key_names/key_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quenvara::key_names {

namespace {

struct KeyName {
  std::uint32_t code;
  std::string_view name;
};

// Sorted by code, so a lookup is a binary search.
constexpr auto kKeyNames = std::to_array<KeyName>({
    {0x01, "Esc"},           {0x02, "1"},
    {0x03, "2"},             {0x04, "3"},
    {0x05, "4"},             {0x06, "5"},
    {0x07, "6"},             {0x08, "7"},
    {0x09, "8"},             {0x0A, "9"},
    {0x0B, "0"},             {0x0C, "-"},
    {0x0D, "="},             {0x0E, "Backspace"},
    {0x0F, "Tab"},           {0x10, "Q"},
    {0x11, "W"},             {0x12, "E"},
    {0x13, "R"},             {0x14, "T"},
    {0x15, "Y"},             {0x16, "U"},
    {0x17, "I"},             {0x18, "O"},
    {0x19, "P"},             {0x1A, "["},
    {0x1B, "]"},             {0x1C, "Enter"},
    {0x1D, "ControlLeft"},   {0x1E, "A"},
    {0x1F, "S"},             {0x20, "D"},
    {0x21, "F"},             {0x22, "G"},
    {0x23, "H"},             {0x24, "J"},
    {0x25, "K"},             {0x26, "L"},
    {0x27, ";"},             {0x28, "'"},
    {0x29, "`"},             {0x2A, "ShiftLeft"},
    {0x2B, "\\"},            {0x2C, "Z"},
    {0x2D, "X"},             {0x2E, "C"},
    {0x2F, "V"},             {0x30, "B"},
    {0x31, "N"},             {0x32, "M"},
    {0x33, ","},             {0x34, "."},
    {0x35, "/"},             {0x36, "ShiftRight"},
    {0x37, "NumMultiply"},   {0x38, "AltLeft"},
    {0x39, "Space"},         {0x3A, "CapsLock"},
    {0x3B, "F1"},            {0x3C, "F2"},
    {0x3D, "F3"},            {0x3E, "F4"},
    {0x3F, "F5"},            {0x40, "F6"},
    {0x41, "F7"},            {0x42, "F8"},
    {0x43, "F9"},            {0x44, "F10"},
    {0x45, "Pause"},         {0x46, "ScrollLock"},
    {0x47, "Num7"},          {0x48, "Num8"},
    {0x49, "Num9"},          {0x4A, "NumSubtract"},
    {0x4B, "Num4"},          {0x4C, "Num5"},
    {0x4D, "Num6"},          {0x4E, "NumAdd"},
    {0x4F, "Num1"},          {0x50, "Num2"},
    {0x51, "Num3"},          {0x52, "Num0"},
    {0x53, "NumDecimal"},    {0x56, "IntlBackslash"},
    {0x57, "F11"},           {0x58, "F12"},
    {0x59, "NumEqual"},      {0x64, "F13"},
    {0x65, "F14"},           {0x66, "F15"},
    {0x67, "F16"},           {0x68, "F17"},
    {0x69, "F18"},           {0x6A, "F19"},
    {0x6B, "F20"},           {0x6C, "F21"},
    {0x6D, "F22"},           {0x6E, "F23"},
    {0x70, "KanaMode"},      {0x73, "IntlRo"},
    {0x76, "F24"},           {0x79, "Convert"},
    {0x7B, "NonConvert"},    {0x7D, "IntlYen"},
    {0x7E, "NumComma"},      {0xE010, "MediaTrackPrevious"},
    {0xE019, "MediaTrackNext"}, {0xE01C, "NumEnter"},
    {0xE01D, "ControlRight"}, {0xE020, "AudioVolumeMute"},
    {0xE021, "LaunchApp2"},  {0xE022, "MediaPlayPause"},
    {0xE024, "MediaStop"},   {0xE02E, "VolumeDown"},
    {0xE030, "VolumeUp"},    {0xE032, "BrowserHome"},
    {0xE035, "NumDivide"},   {0xE037, "PrintScreen"},
    {0xE038, "AltRight"},    {0xE045, "NumLock"},
    {0xE047, "Home"},        {0xE048, "Up"},
    {0xE049, "PageUp"},      {0xE04B, "Left"},
    {0xE04D, "Right"},       {0xE04F, "End"},
    {0xE050, "Down"},        {0xE051, "PageDown"},
    {0xE052, "Ins"},         {0xE053, "Del"},
    {0xE05B, "MetaLeft"},    {0xE05C, "MetaRight"},
    {0xE05D, "ContextMenu"}, {0xE05E, "Power"},
    {0xE065, "BrowserSearch"}, {0xE066, "BrowserFavorites"},
    {0xE067, "BrowserRefresh"}, {0xE068, "BrowserStop"},
    {0xE069, "BrowserForward"}, {0xE06A, "BrowserBack"},
    {0xE06B, "LaunchApp1"},  {0xE06C, "LaunchMail"},
    {0xE06D, "MediaSelect"},
});

// lower_bound below depends on this order, so an entry added out of order fails the build; a
// repeated code still passes, and a lookup would find the first of the copies.
static_assert(std::is_sorted(kKeyNames.begin(), kKeyNames.end(),
                             [](const KeyName& a, const KeyName& b) { return a.code < b.code; }));

}  // namespace

// lower_bound gives the first entry whose code is not below scan_code, and a code in a gap of the
// table gets "Unknown": 0x54 lands on 0x56, which differs. The returned view refers to the static
// table, so it stays valid.
std::string_view format_key_code(std::uint32_t scan_code) {
  auto it = std::lower_bound(kKeyNames.begin(), kKeyNames.end(), scan_code,
                             [](const KeyName& entry, std::uint32_t code) { return entry.code < code; });
  if (it == kKeyNames.end() || it->code != scan_code) return "Unknown";
  return it->name;
}

std::string format_keybind_modifiers(const KeybindModifiers& modifiers) {
  // The order here is the output order, whatever the order of the fields: ctrl and shift held give
  // "CTRL + SHIFT"; no modifier gives an empty string.
  const std::pair<bool, std::string_view> names[] = {
      {modifiers.ctrl, "CTRL"}, {modifiers.meta, "META"}, {modifiers.alt, "ALT"}, {modifiers.shift, "SHIFT"}};
  std::string text;
  for (const auto& [held, name] : names) {
    if (!held) continue;
    // The separator goes only between names, never before the first.
    if (!text.empty()) text += " + ";
    text += name;
  }
  return text;
}

std::string format_keybind(const Keybind& keybind) {
  // key is converted to the table's 32-bit code type before the lookup.
  const std::string_view key = format_key_code(static_cast<std::uint32_t>(keybind.key));
  std::string modifiers = format_keybind_modifiers(keybind.modifiers);
  // Without modifiers the result is the key name alone, with no leading separator.
  if (modifiers.empty()) return std::string(key);
  modifiers += " + ";
  // A ctrl binding of code 0x1E reads "CTRL + A"; an unlisted code gives e.g. "ALT + Unknown".
  modifiers += key;
  return modifiers;
}

}  // namespace quenvara::key_names
