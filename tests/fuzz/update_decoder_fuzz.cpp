// libFuzzer target: decoding any bytes ends in an Update or a decode error,
// never in a crash, a sanitizer report or memory out of proportion to the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "censoring_module/config.hpp"
#include "censoring_module/update.hpp"

using namespace quenvara::censoring;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Update update;
  if (const auto error = decode_update({data, size}, update)) {
    (void)error->to_string();
  } else if (update.config_update) {
    ModuleConfig config;
    merge_partial_config(config, update.config_update->modified_config);
    std::uint64_t index = static_cast<std::uint64_t>(config.bar_configuration.selected_preset_index);
    (void)get_preset_config(config, CensorType::Black, index);
    (void)parse_censor_type(config.censor_type);
  }
  // The same bytes as colour text.
  (void)parse_color(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
