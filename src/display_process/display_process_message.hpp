#pragma once
// Messages to the display process, drained once per frame from its
// unbounded many-to-one channel.

#include <cstdint>
#include <variant>
#include <vector>

namespace quenvara {

// A censoring-module update as it came from the API, decoded on the display thread.
struct UpdateCensoringModule {
  std::vector<std::uint8_t> bytes;
};

// Save the next painted frame (captured and rendered) as PNG files.
struct SaveNextFrame {};

// End the display process.
struct Stop {};

using DisplayProcessMessage = std::variant<UpdateCensoringModule, SaveNextFrame, Stop>;

}  // namespace quenvara
