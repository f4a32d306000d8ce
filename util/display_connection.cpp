/*
 * Hands out one process-wide mutex, created once on first call.
 */
#include "util/display_connection.hpp"

namespace quenvara {

std::mutex& display_connection_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace quenvara
