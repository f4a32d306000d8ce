#pragma once
// The global key source on X11: XInput2 raw key events of the master
// keyboards, selected on the root window, turned into KeyEvent.
//
// Raw events only observe the keyboard: the source cannot consume a key, so
// the result of a handler is ignored and every key still reaches the focused
// window. Raw events carry no auto-repeat, so a held key fires once.
//
// One thread owns a source: it reads the connection when its file
// descriptor is readable (process_pending), and the handler runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "keybind/keybind_manager.hpp"
#include "util/error.hpp"

namespace quenvara::keybind {

// Linux input-event code (X keycode - 8) to scan-code set 1 without the 0xE0
// prefix; nothing for keys that have no set-1 code.
std::optional<std::uint32_t> evdev_to_scan_code(std::uint32_t evdev_code);

// The virtual-key code of a modifier key, 0 for other keys.
std::uint32_t evdev_to_virtual_key(std::uint32_t evdev_code);

// The key event of an X keycode, or nothing when the key has no scan code.
std::optional<KeyEvent> key_event_from_x11(bool pressed, std::uint32_t x_keycode);

class X11KeySource {
 public:
  using Handler = std::function<void(const KeyEvent&)>;

  // Opens its own connection to display_name (DISPLAY when null) and selects
  // the raw key events; fails without a display or without XInput2.
  static Result<std::unique_ptr<X11KeySource>> open(Handler handler, const char* display_name = nullptr);

  ~X11KeySource();
  X11KeySource(const X11KeySource&) = delete;
  X11KeySource& operator=(const X11KeySource&) = delete;

  // The connection's file descriptor; readable when events may be pending.
  int fd() const;

  // Reads every pending event and hands each key event to the handler.
  void process_pending();

 private:
  struct Connection;
  explicit X11KeySource(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace quenvara::keybind
