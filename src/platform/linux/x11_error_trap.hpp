#pragma once
// The process's one Xlib error handler and the scoped traps that collect the
// errors of chosen requests. Xlib keeps a single process-wide handler, so every
// X11 user of the program (monitors, capture, overlay, keybinds) traps through
// this one; two handlers installed by different modules would break each
// other's traps, whichever came last.
//
// Errors outside a trap are logged and otherwise ignored (never an exit).
// A lost connection is logged; what happens next is the connection's own exit
// handler (see X11Connection).

#include <X11/Xlib.h>

#include <string>

namespace quenvara::platform {

// Installs the handlers and initialises Xlib for threads, once per process.
// Call before the first XOpenDisplay of the process.
void install_x11_error_handlers();

// Records the X protocol errors raised on this thread for one display while it
// exists; traps nest (the innermost trap of the display gets the error). Make
// the requests, then sync() (or XSync / a request with a reply) and ask.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  bool failed() const { return error_code_ != 0; }
  // Waits for the server to answer what was sent; true when it raised no error.
  bool sync();
  // "X error `<text>` on request <major>.<minor>", or empty.
  std::string describe() const;
  // The major opcode of the first request that failed (0: none).
  unsigned char request_code() const { return request_code_; }
  void clear() { error_code_ = 0; }

 private:
  friend int handle_x_error(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  unsigned char error_code_ = 0;
  unsigned char request_code_ = 0;
  unsigned char minor_code_ = 0;
};

int handle_x_error(Display* display, XErrorEvent* event);

}  // namespace quenvara::platform
