#pragma once
// Every X connection of the program is opened through open_x_display.
//
// GTK (the tray's toolkit) grabs the X server and then installs its error
// handler, which waits for Xlib's process-wide lock. XOpenDisplay holds that
// lock while it waits for the server to answer, and the grab holds the answer
// back: the two threads deadlock. So the opening of a connection and GTK's X
// work (its start-up, and each dispatch of its events, where it grabs again
// when a settings manager appears) take turns under one process-wide lock.
// Thread: any; the lock is recursive, so a holder may open a connection.

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace quenvara::platform {

// Held by whoever opens an X connection or lets GTK touch the X server.
std::recursive_mutex& x_connection_opening_mutex();

// XOpenDisplay under the lock, after the process's X error handlers are in
// place. name empty: the DISPLAY environment variable. Null when it fails.
Display* open_x_display(const std::string& name);

}  // namespace quenvara::platform
