/*
 * Builds the read-only state that API connections share, and the censoring-module route's handler.
 * create_api_state keeps only the sending end of a reply broadcast channel. broadcast_api_message
 * posts main-route replies on it without waiting. The censoring-module handler forwards each
 * binary message to the display process over that process's own channel.
 */
#include "api/api_state.hpp"

#include "api/routes.hpp"
#include "util/log.hpp"
#include "util/log_repeat.hpp"

namespace quenvara::api {

std::shared_ptr<const ApiState> create_api_state(ApiMessageHandler main_route_handler,
                                                 ApiMessageHandler censoring_module_route_handler) {
  auto [sender, receiver] = broadcast::channel<ApiBroadcast>(kApiBroadcastCapacity);
  // `receiver` goes out of scope here: sends fail until a connection subscribes.
  return std::make_shared<const ApiState>(
      ApiState{std::move(sender), std::move(main_route_handler), std::move(censoring_module_route_handler)});
}

void broadcast_api_message(const ApiState& api, std::string_view text) {
  // A failed send means nobody is listening; the reply is dropped.
  (void)api.broadcast_sender.send(ApiBroadcast{std::string(kMainRoute), std::string(text)});
}

Result<void> handle_censoring_module_route_message(const CensoringModuleRouteHandler& state, const ApiState&,
                                                   std::span<const std::uint8_t> message) {
  QV_CLIENT_INFO("quenvara", "Received message from API client on censoring module route");
  // The span only lives for this call, so the bytes are copied into an owned vector before they
  // cross to the display process. A failed send comes back as the handler's error.
  auto sent = state.display_process_sender.send(
      UpdateCensoringModule{std::vector<std::uint8_t>(message.begin(), message.end())});
  if (!sent.ok())
    return std::move(sent).error().context("Failed to send update censoring module message to display processing task");
  return {};
}

ApiMessageHandler make_censoring_module_route_handler(CensoringModuleRouteHandler state) {
  return [state = std::move(state)](const ApiState& api, std::span<const std::uint8_t> message) {
    return handle_censoring_module_route_message(state, api, message);
  };
}

}  // namespace quenvara::api
