#pragma once
// The JSON form of the configuration: the text of config.bin and the generic
// value of the API's replies and set_config payloads.
//
// Both readers accept the record as an object (every key required, other
// keys skipped) or as an array of the 27 values in key order, and return all
// fields or none.

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

#include "configuration/configuration_values.hpp"
#include "util/error.hpp"

namespace quenvara {

struct ExecutionProviderInfo {
  std::string name;
  bool enabled = false;
};

// Reads config.bin's text; a repeated key is refused. The error's text ends in
// " at line <l> column <c>".
Result<ConfigurationValues> configuration_from_json(std::string_view text);

// Reads a value produced by the JSON reader (null for an absent payload).
// Members are met in the byte order of their keys; messages carry no position.
Result<ConfigurationValues> configuration_from_json_value(const nlohmann::json& value);

// The compact text of config.bin: members in key order, 32-bit floats in
// their shortest 32-bit form.
Result<std::string> configuration_to_json(const ConfigurationValues& values);

// The value of the "config" replies: floats widened to 64 bits.
nlohmann::json configuration_to_json_value(const ConfigurationValues& values);

// One {"enabled", "name"} object per entry, in list order.
nlohmann::json execution_providers_to_json_value(std::span<const ExecutionProviderInfo> entries);

}  // namespace quenvara
