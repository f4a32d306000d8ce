#include "display_process/x11/x11_connection.hpp"

#include <fmt/format.h>

#include <mutex>

#include "util/log.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process";

thread_local XErrorTrap* t_trap = nullptr;

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = t_trap; trap; trap = trap->outer_) {
    if (trap->display_ == display) {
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

namespace {

// Xlib's default handler exits the process; returning hands over to the
// connection's exit handler, which ours replace by marking the loss.
int handle_io_error(Display* display) {
  QV_ERROR(kTarget, "Lost connection to the X server `{}`", DisplayString(display));
  return 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handle_x_error);
    XSetIOErrorHandler(handle_io_error);
  });
}

}  // namespace

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
  install_handlers();
  std::unique_ptr<X11Connection> connection(new X11Connection());
  connection->display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!connection->display_) {
    const char* shown = name.empty() ? XDisplayName(nullptr) : name.c_str();
    return Error(fmt::format("Failed to open X display `{}`", shown ? shown : ""));
  }
  XSetIOErrorExitHandler(connection->display_, &X11Connection::on_io_error_exit, connection.get());
  return connection;
}

X11Connection::~X11Connection() {
  // Closing a dead connection only frees client memory.
  if (display_) XCloseDisplay(display_);
}

void X11Connection::on_io_error_exit(Display*, void* self) {
  // Returning (instead of exiting) makes Xlib fail every later request.
  static_cast<X11Connection*>(self)->lost_.store(true, std::memory_order_release);
}

Result<void> X11Connection::check() const {
  if (lost()) return Error("Lost connection to the X server");
  return ok();
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_trap) {
  install_handlers();
  t_trap = this;
}

XErrorTrap::~XErrorTrap() { t_trap = outer_; }

std::string XErrorTrap::describe() const {
  if (!failed()) return {};
  char text[256] = {};
  XGetErrorText(display_, error_code_, text, sizeof text);
  return fmt::format("X error `{}` on request {}.{}", text, request_code_, minor_code_);
}

}  // namespace quenvara::display_process
