#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace quenvara::display_process {

// One captured picture of the monitor rectangle: RGBA8, rows top to bottom,
// no padding (stride = width * 4), alpha always 255. Immutable once published;
// shared between the latest-frame slot and the display loop.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When the grab finished (not when the screen changed).
  std::chrono::steady_clock::time_point captured_at;
};

}  // namespace quenvara::display_process
