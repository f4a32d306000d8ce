/*
 * Opens X connections only after the error handlers are installed and while the shared recursive
 * lock is held, so an opening never overlaps GTK's X work.
 */
#include "platform/linux/x11_open.hpp"

#include "platform/linux/x11_error_trap.hpp"

namespace quenvara::platform {

std::recursive_mutex& x_connection_opening_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

Display* open_x_display(const std::string& name) {
  install_x11_error_handlers();
  const std::lock_guard lock(x_connection_opening_mutex());
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

}  // namespace quenvara::platform
