#pragma once
// Owned Xlib connections. Xlib's default reaction to a dead server is to exit
// the process; a connection opened here records the loss instead, so its user
// can end with an error. Thread: a connection is used by the thread that owns
// its user (Xlib itself is initialised thread-safe).

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/linux/x11_error_trap.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

class X11Connection {
 public:
  // name empty: the DISPLAY environment variable.
  static Result<std::unique_ptr<X11Connection>> open(const std::string& name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* get() const { return display_; }
  // True once Xlib has reported an I/O error: every later request is void.
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // "Lost connection to the X server" when lost, otherwise success.
  Result<void> check() const;

 private:
  X11Connection() = default;
  static void on_io_error_exit(Display*, void* self);

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

using platform::XErrorTrap;

}  // namespace quenvara::display_process
