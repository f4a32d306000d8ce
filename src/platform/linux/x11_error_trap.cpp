/*
 * Routes every Xlib protocol error through handle_x_error, which walks this thread's stack of
 * XErrorTrap objects and records the error in the innermost trap for that display, or logs it when
 * none matches. Traps link themselves in on construction and unlink on destruction, so on each
 * thread they must end in reverse order of creation.
 */
#include "platform/linux/x11_error_trap.hpp"

#include <fmt/format.h>

#include <mutex>

#include "util/log.hpp"

namespace quenvara::platform {
namespace {

constexpr const char* kTarget = "quenvara::platform";

// Innermost live trap of this thread; each trap's outer_ points to the one it replaced.
thread_local XErrorTrap* t_trap = nullptr;

// Xlib's default handler exits the process; returning hands over to the
// connection's exit handler, which X11Connection replaces by marking the loss.
int handle_io_error(Display* display) {
  QV_ERROR(kTarget, "Lost connection to the X server `{}`", DisplayString(display));
  return 0;
}

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = t_trap; trap; trap = trap->outer_) {
    if (trap->display_ == display) {
      // Only the first error is kept; later ones are dropped until clear().
      if (trap->error_code_ == 0) {
        trap->error_code_ = event->error_code;
        trap->request_code_ = event->request_code;
        trap->minor_code_ = event->minor_code;
      }
      return 0;
    }
  }
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  QV_ERROR(kTarget, "Unexpected X error `{}` on request {}.{}", text, event->request_code, event->minor_code);
  return 0;
}

void install_x11_error_handlers() {
  static std::once_flag once;
  // call_once makes any concurrent first callers wait until XInitThreads has run and both handlers
  // are set.
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handle_x_error);
    XSetIOErrorHandler(handle_io_error);
  });
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_trap) {
  install_x11_error_handlers();
  t_trap = this;
}

XErrorTrap::~XErrorTrap() { t_trap = outer_; }

bool XErrorTrap::sync() {
  XSync(display_, False);
  return !failed();
}

std::string XErrorTrap::describe() const {
  if (!failed()) return {};
  char text[256] = {};
  XGetErrorText(display_, error_code_, text, sizeof text);
  return fmt::format("X error `{}` on request {}.{}", text, request_code_, minor_code_);
}

}  // namespace quenvara::platform
