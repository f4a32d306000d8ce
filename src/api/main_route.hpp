#pragma once
// The main route's JSON messages: get_config, set_config, restore_config and
// get_execution_providers. The handler is the only writer of the shared
// configuration; every reply goes to all main-route clients.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "api/api_state.hpp"
#include "configuration/configuration_values.hpp"
#include "configuration/tracked_configuration.hpp"
#include "dwm_attribute/dwm_attribute_monitor.hpp"
#include "keybind/keybind_actions.hpp"
#include "util/error.hpp"

namespace quenvara::api {

// What a configuration change does outside the record; the defaults act on
// the process-wide keybinds, window monitor and config.bin, tests put fakes here.
struct ConfigurationServices {
  std::function<void()> unregister_keybinds;
  std::function<Result<void>(std::uint32_t main_thread_id, keybind::DisplayProcessSender sender,
                             const keybind::KeybindSettings& settings)>
      register_keybinds;
  std::function<Result<void>(const dwm_attribute::DwmAttributeSettings& settings)> update_dwm_attribute_monitor;
  std::function<Result<void>(const ConfigurationValues& values)> save_configuration;
};

ConfigurationServices default_configuration_services();

struct MainRouteHandler {
  mpsc::Sender<DisplayProcessMessage> display_process_sender;
  SharedConfiguration configuration;
  std::uint32_t main_thread_id = 0;
  ConfigurationServices services = default_configuration_services();
  // Changes from different connections run one at a time, so the keybinds,
  // the window flags and config.bin always hold the published record's values.
  std::shared_ptr<std::mutex> change_lock = std::make_shared<std::mutex>();
};

Result<void> handle_main_route_message(const MainRouteHandler& state, const ApiState& api,
                                       std::span<const std::uint8_t> message);

ApiMessageHandler make_main_route_handler(MainRouteHandler state);

// The ApiState of the running program.
std::shared_ptr<const ApiState> create_api_state(MainRouteHandler main_route,
                                                 CensoringModuleRouteHandler censoring_module_route);

// {"payload":[...],"type":"execution_providers"}: the three providers in
// number order, only DirectML enabled.
std::string execution_providers_reply();

keybind::KeybindSettings keybind_settings_of(const ConfigurationValues& values);
dwm_attribute::DwmAttributeSettings dwm_attribute_settings_of(const ConfigurationValues& values);

}  // namespace quenvara::api
