#pragma once
// Bytes built into the program.

#include <cstdint>
#include <span>

namespace quenvara::assets {

// Noto Sans Regular, TrueType.
std::span<const std::uint8_t> default_font();

// The 400 by 400 logo, PNG.
std::span<const std::uint8_t> logo_png();

}  // namespace quenvara::assets
