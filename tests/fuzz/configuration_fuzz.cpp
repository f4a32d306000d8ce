// libFuzzer target: config.bin's text and the API's payloads. Any text is
// either refused with an error or read into values that are written back as
// text that reads into the same values; the generic value path agrees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configuration/configuration_json.hpp"
#include "json/value.hpp"

using namespace quenvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = configuration_from_json(text);
  if (auto value = json::parse(text); value.ok()) {
    auto from_value = configuration_from_json_value(*value);
    // Both readers take the same records; the value path has no repeated keys
    // (the last one wins), so it may accept what the text reader refuses.
    if (values.ok() && (!from_value.ok() || !(*from_value == *values))) std::abort();
    if (from_value.ok()) (void)configuration_to_json_value(*from_value);
  }
  if (!values.ok()) {
    (void)values.error().to_string();
    return 0;
  }
  auto written = configuration_to_json(*values);
  if (!written.ok()) std::abort();
  auto again = configuration_from_json(*written);
  if (!again.ok() || !(*again == *values)) std::abort();
  return 0;
}
