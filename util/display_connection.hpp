#pragma once
// Opening a display-server connection and setting up the desktop toolkit take
// turns, process-wide. The toolkit grabs the server while it sets up and then
// needs Xlib's global lock; a connection being opened on another thread holds
// that lock while it waits for the server, which the grab holds off: neither
// would ever go on.

#include <mutex>

namespace quenvara {

std::mutex& display_connection_mutex();

}  // namespace quenvara
