// libFuzzer target: any text either fails to parse with an error, or parses
// into a value that our writer writes back as text that parses into the same
// value and is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"

using namespace quenvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    (void)parsed.error().to_string();
    return 0;
  }
  const std::string written = json::dump(*parsed);
  auto again = json::parse(written);
  if (!again.ok() || *again != *parsed || json::dump(*again) != written) std::abort();
  return 0;
}
