/*
 * Answers the main route's JSON messages and carries out configuration changes. Each message is
 * parsed and dispatched on its string "type", and any reply is built as a payload/type object and
 * broadcast to every main-route connection. A change is first tried on a scratch keybind manager.
 * Then, under change_lock, it registers keybinds, updates the window flags and saves the values,
 * and publishes the new record only after all three succeed. A failure puts the published record's
 * keybinds and flags back. These outside effects go through ConfigurationServices.
 */
#include "api/main_route.hpp"

#include <array>
#include <string_view>

#include "configuration/configuration_file.hpp"
#include "configuration/configuration_json.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "keybind/keyboard_hook.hpp"
#include "util/log.hpp"
#include "util/log_repeat.hpp"

namespace quenvara::api {

namespace {

constexpr const char* kTarget = "quenvara";

// nlohmann's default object keeps its keys sorted, so "payload" is written before "type" whichever
// is set first.
std::string reply_text(std::string_view type, nlohmann::json payload) {
  nlohmann::json reply = nlohmann::json::object();
  reply["payload"] = std::move(payload);
  reply["type"] = type;
  return json::dump(reply);
}

keybind::DisplayProcessSender display_process_sender_of(const MainRouteHandler& state) {
  return [sender = state.display_process_sender](DisplayProcessMessage message) {
    return sender.send(std::move(message));
  };
}

// Fails with the text registration would give, before anything is
// unregistered: the scratch manager is thrown away.
Result<void> check_keybinds(const MainRouteHandler& state, const keybind::KeybindSettings& settings) {
  keybind::KeybindManager scratch;
  return keybind::register_keybinds(scratch, state.main_thread_id, display_process_sender_of(state), settings,
                                    keybind::KeybindServices{});
}

Result<void> register_keybinds_of(const MainRouteHandler& state, const ConfigurationValues& values) {
  // Unregistering first makes the new set replace the old one. If registering then fails, no
  // keybinds are active until restore_published registers the published ones again.
  state.services.unregister_keybinds();
  return state.services.register_keybinds(state.main_thread_id, display_process_sender_of(state),
                                          keybind_settings_of(values));
}

// After a failed change: the keybinds and window flags go back to the values
// of the record that stays published.
void restore_published(const MainRouteHandler& state, const ConfigurationValues& published, bool window_flags) {
  // Restore failures are only logged, because the caller is already returning the error that
  // triggered the restore.
  auto keybinds = register_keybinds_of(state, published);
  if (!keybinds.ok())
    QV_ERROR(kTarget, "Failed to restore keybinds of current configuration: {}", keybinds.error().to_string());
  // window_flags is false when keybind registration failed, since the monitor has not been changed
  // yet at that point.
  if (!window_flags) return;
  auto flags = state.services.update_dwm_attribute_monitor(dwm_attribute_settings_of(published));
  if (!flags.ok())
    QV_ERROR(kTarget, "Failed to restore DWM attribute monitor of current configuration: {}",
             flags.error().to_string());
}

// Registers the keybinds, passes the window flags on and saves the values of
// `next`, then publishes it; on a failure the published record stays and so
// do its keybinds and window flags.
Result<void> change_configuration(const MainRouteHandler& state, TrackedConfiguration next,
                                  const SharedConfiguration::Snapshot& published) {
  const ConfigurationValues& values = next.values;
  auto registered = register_keybinds_of(state, values);
  if (!registered.ok()) {
    restore_published(state, published->values, false);
    return std::move(registered).error().context("Failed to register keybinds");
  }
  auto flags = state.services.update_dwm_attribute_monitor(dwm_attribute_settings_of(values));
  if (!flags.ok()) {
    restore_published(state, published->values, true);
    return std::move(flags).error().context("Failed to update DWM attribute monitor with new configuration");
  }
  auto saved = state.services.save_configuration(values);
  if (!saved.ok()) {
    // Keybinds and flags were both applied by now, so both are put back.
    restore_published(state, published->values, true);
    return std::move(saved).error().context("Failed to save config");
  }
  SharedConfiguration shared = state.configuration;  // a handle: copies share the record
  // Publishing comes last, so readers of the shared record never see values whose keybinds, flags
  // or saved file were not applied.
  shared.publish(std::move(next));
  return {};
}

Result<void> set_config(const MainRouteHandler& state, const nlohmann::json& message) {
  // A message without "payload" hands JSON null to the parser.
  static const nlohmann::json kNull;
  const auto payload = message.find("payload");
  QV_TRY_ASSIGN_CTX(ConfigurationValues values,
                    configuration_from_json_value(payload == message.end() ? kNull : *payload),
                    "Failed to parse configuration values from payload for set config message");
  // This check runs before the lock is taken. An unusable keybind set is therefore refused without
  // unregistering the live keybinds and without waiting on another change.
  QV_TRY_CTX(check_keybinds(state, keybind_settings_of(values)), "Failed to register keybinds");

  // The lock spans load to publish. Without it, two set_config calls could both start from the
  // same published record, and the later publish would drop the earlier one's values. The live
  // keybinds and config.bin could also end up coming from different calls.
  std::lock_guard lock(*state.change_lock);
  const SharedConfiguration::Snapshot published = state.configuration.load();
  TrackedConfiguration next = *published;
  apply_configuration(next, values);
  return change_configuration(state, std::move(next), published);
}

Result<void> restore_config(const MainRouteHandler& state, const ApiState& api) {
  const ConfigurationValues defaults = default_configuration();
  // The reply is built from the defaults before the change but sent only after it. If the change
  // fails, QV_TRY returns and nothing is broadcast.
  const std::string reply = reply_text("config", configuration_to_json_value(defaults));
  {
    std::lock_guard lock(*state.change_lock);
    const SharedConfiguration::Snapshot published = state.configuration.load();
    QV_TRY(change_configuration(state, track_configuration(defaults), published));
  }
  broadcast_api_message(api, reply);
  return {};
}

}  // namespace

keybind::KeybindSettings keybind_settings_of(const ConfigurationValues& values) {
  return {values.keybinds_exit, values.keybinds_open_saved_frames_folder, values.keybinds_save_frame};
}

dwm_attribute::DwmAttributeSettings dwm_attribute_settings_of(const ConfigurationValues& values) {
  return {values.windows_disable_transitions, values.windows_enable_icon_representation};
}

ConfigurationServices default_configuration_services() {
  ConfigurationServices services;
  services.unregister_keybinds = [] { keybind::unregister_keybinds(); };
  services.register_keybinds = [](std::uint32_t main_thread_id, keybind::DisplayProcessSender sender,
                                  const keybind::KeybindSettings& settings) {
    return keybind::register_keybinds(main_thread_id, std::move(sender), settings);
  };
  services.update_dwm_attribute_monitor = [](const dwm_attribute::DwmAttributeSettings& settings) {
    return dwm_attribute::update_dwm_attribute_monitor(settings);
  };
  services.save_configuration = [](const ConfigurationValues& values) { return save_configuration(values); };
  return services;
}

std::string execution_providers_reply() {
  std::array<ExecutionProviderInfo, kExecutionProviderCount> providers;
  for (std::size_t i = 0; i < kExecutionProviderCount; ++i) {
    // Casting each index assumes the enum's values run from 0 to kExecutionProviderCount-1, which
    // gives the array in numeric order.
    const auto provider = static_cast<ExecutionProvider>(i);
    providers[i] = {std::string(execution_provider_name(provider)), provider == ExecutionProvider::DirectMl};
  }
  return reply_text("execution_providers", execution_providers_to_json_value(providers));
}

Result<void> handle_main_route_message(const MainRouteHandler& state, const ApiState& api,
                                       std::span<const std::uint8_t> message) {
  QV_CLIENT_INFO(kTarget, "Received message from API client on main route");
  // Views the bytes as text without copying; the view is only valid for this call.
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  QV_TRY_ASSIGN_CTX(nlohmann::json value, json::parse(text), "Failed to parse API message as JSON");

  const auto type = value.is_object() ? value.find("type") : value.end();
  // A message that is not an object with a string "type", such as [1] or {"type":3}, is an error.
  // An object with an unknown type string is only logged and succeeds.
  if (!value.is_object() || type == value.end() || !type->is_string()) return Error("Unknown message type");
  const std::string& name = type->get_ref<const std::string&>();

  if (name == "get_config") {
    // Reads the published snapshot without change_lock, so during a change it returns the record
    // from before that change publishes.
    broadcast_api_message(api, reply_text("config", configuration_to_json_value(state.configuration.load()->values)));
    return {};
  }
  if (name == "set_config") return set_config(state, value);
  if (name == "restore_config") return restore_config(state, api);
  if (name == "get_execution_providers") {
    broadcast_api_message(api, execution_providers_reply());
    return {};
  }
  QV_CLIENT_INFO(kTarget, "Unknown message type");
  return {};
}

ApiMessageHandler make_main_route_handler(MainRouteHandler state) {
  return [state = std::move(state)](const ApiState& api, std::span<const std::uint8_t> message) {
    return handle_main_route_message(state, api, message);
  };
}

std::shared_ptr<const ApiState> create_api_state(MainRouteHandler main_route,
                                                 CensoringModuleRouteHandler censoring_module_route) {
  return create_api_state(make_main_route_handler(std::move(main_route)),
                          make_censoring_module_route_handler(std::move(censoring_module_route)));
}

}  // namespace quenvara::api
