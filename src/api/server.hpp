#pragma once
// The local WebSocket server: 127.0.0.1, the main route and the
// censoring-module route, one receive and one forward task per connection.
//
//   auto [task, port] = run_api_server(runtime, api, shutdown_signal);
//   ...  trigger.trigger();  task.join();   // success after the graceful shutdown
//
// Beast stays inside server.cpp; this header is cheap to include.

#include <chrono>
#include <cstdint>
#include <memory>

#include "api/api_state.hpp"
#include "util/channel.hpp"
#include "util/runtime.hpp"

namespace quenvara::api {

inline constexpr std::uint16_t kApiPort = 9455;
// The largest message a client may send on each route; a larger one ends its
// connection with 1009 (message too big). The main route carries JSON requests
// (a whole configuration is about a kilobyte), so no client can make the
// program parse more than this; the censoring-module route carries pictures
// and fonts.
inline constexpr std::size_t kMainRouteMessageLimit = 64 * 1024;
inline constexpr std::size_t kCensoringModuleMessageLimit = 64 * 1024 * 1024;

struct ApiServerOptions {
  // 0 lets the system choose (tests read the bound port from ApiServer).
  std::uint16_t port = kApiPort;
  // At shutdown open connections are closed with 1001 (going away); those
  // that have not finished by then are cut off. Well under the 10 s the
  // supervisor waits for every task.
  std::chrono::milliseconds shutdown_deadline{5000};
  // How long a new connection may take to send its HTTP request.
  std::chrono::milliseconds request_timeout{30000};
};

struct ApiServer {
  // Ends with success after the graceful shutdown; when binding failed it
  // ends with a panic whose text begins "failed to bind to address".
  TaskHandle<void> task;
  std::uint16_t port = 0;  // the bound port; 0 when binding failed
};

// Binds 127.0.0.1 and serves on the runtime's workers until `shutdown` fires
// (or its trigger is dropped).
ApiServer run_api_server(Runtime& runtime, std::shared_ptr<const ApiState> api, ShutdownSignal shutdown,
                         ApiServerOptions options = {});

}  // namespace quenvara::api
