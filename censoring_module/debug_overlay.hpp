#pragma once
// Debug overlays drawn on top of the censors: text lines in the corners, the
// sections detection scans, and the program's logo.

#include <cstdint>
#include <string>
#include <vector>

#include "censoring_module/geometry.hpp"
#include "censoring_module/gfx_fwd.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

enum class ScreenCorner : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

struct DebugTextLine {
  std::string text;  // UTF-8
  ScreenCorner corner = ScreenCorner::TopLeft;
};

// Sizes are base sizes for a 1024 x 1024 surface; the overlay scales them by
// (surface width + surface height) / 2 / 1024.
struct DebugEntries {
  std::vector<DebugTextLine> text_lines;  // in the order the paint step produced them
  std::vector<Rect> sections;             // surface pixels
  float font_size = 0;
  float outline_width = 0;
  float text_margin = 0;
  float logo_size = 0;  // longer side
  float logo_opacity = 0;
  float logo_margin = 0;
  float section_opacity = 0;
  bool show_logo = false;
  bool show_sections = false;
  ScreenCorner logo_corner = ScreenCorner::TopRight;
};

// Sections (when shown), then the logo (when shown), then the text lines.
// Fails with "Logo image could not be loaded" when the logo is shown but the
// embedded picture did not decode.
Result<void> paint_debug_entries(gfx::Surface& surface, DebugEntries entries);

// Alpha byte of an opacity: trunc(clamp(opacity, 0, 1) * 255); NaN gives 0.
std::uint8_t opacity_alpha(float opacity);

}  // namespace quenvara::censoring
