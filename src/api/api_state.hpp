#pragma once
// What every connection of the local WebSocket API shares: the broadcast of
// replies and the message handler of each route. Created once at start-up and
// read-only afterwards, so it needs no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "display_process/display_process_message.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace quenvara::api {

// One reply, sent as a text message to every connection of its route
// (route: "" for the main route, "censoring_module").
struct ApiBroadcast {
  std::string route;
  std::string text;
};

inline constexpr std::size_t kApiBroadcastCapacity = 100;

struct ApiState;

// Handles the bytes of one message; runs on the receive task of the
// connection that got it and may be called from several connections at once.
using ApiMessageHandler = std::function<Result<void>(const ApiState& api, std::span<const std::uint8_t> message)>;

struct ApiState {
  broadcast::Sender<ApiBroadcast> broadcast_sender;
  ApiMessageHandler main_route_handler;
  ApiMessageHandler censoring_module_route_handler;
};

// The channel starts without a receiving end, so replies are dropped until a
// connection subscribes.
std::shared_ptr<const ApiState> create_api_state(ApiMessageHandler main_route_handler,
                                                 ApiMessageHandler censoring_module_route_handler);

// Sends a main-route reply to every main-route connection; with none
// connected the reply is dropped.
void broadcast_api_message(const ApiState& api, std::string_view text);

// The censoring-module route hands each binary message, unread, to the
// display process, which decodes and applies it on its own thread.
struct CensoringModuleRouteHandler {
  mpsc::Sender<DisplayProcessMessage> display_process_sender;
};

Result<void> handle_censoring_module_route_message(const CensoringModuleRouteHandler& state, const ApiState& api,
                                                   std::span<const std::uint8_t> message);

ApiMessageHandler make_censoring_module_route_handler(CensoringModuleRouteHandler state);

}  // namespace quenvara::api
