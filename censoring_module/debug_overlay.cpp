#include "censoring_module/debug_overlay.hpp"

#include <cmath>

#include "util/numeric.hpp"

namespace quenvara::censoring {

std::uint8_t opacity_alpha(float opacity) {
  const float clamped = std::fmin(std::fmax(opacity, 0.0f), 1.0f);
  return saturating_cast<std::uint8_t>(clamped * 255.0f);
}

Result<void> paint_debug_entries(gfx::Surface&, DebugEntries) { return Error("Debug overlays are not available yet"); }

}  // namespace quenvara::censoring
