/*
 * Opens an Xlib display through the platform opener and installs an I/O-error exit handler.
 * Instead of letting Xlib end the process, the handler sets an atomic flag that lost() and check()
 * read later.
 */
#include "display_process/x11/x11_connection.hpp"

#include <fmt/format.h>

#include "platform/linux/x11_open.hpp"

namespace quenvara::display_process {

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
  std::unique_ptr<X11Connection> connection(new X11Connection());
  connection->display_ = platform::open_x_display(name);
  if (!connection->display_) {
    // With no name given, XDisplayName(nullptr) reports the display Xlib tried, so the error names
    // it; a null result prints as empty.
    const char* shown = name.empty() ? XDisplayName(nullptr) : name.c_str();
    return Error(fmt::format("Failed to open X display `{}`", shown ? shown : ""));
  }
  // The handler receives the heap object's address, which stays the same after the unique_ptr is
  // returned.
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

}  // namespace quenvara::display_process
