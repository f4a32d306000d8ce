#pragma once
// What the display process hands the engine each frame for the debug
// overlays: text lines anchored to corners, the scanning sections, and the
// base sizes, opacities and switches of the overlays. Sizes are in pixels for
// a surface whose width plus height is 2048; the engine scales them.

#include <cstdint>
#include <string>
#include <vector>

#include "censoring_module/geometry.hpp"

namespace quenvara::censoring {

enum class ScreenCorner : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

struct DebugTextLine {
  std::string text;  // UTF-8
  ScreenCorner corner = ScreenCorner::TopLeft;
  friend bool operator==(const DebugTextLine&, const DebugTextLine&) = default;
};

struct DebugEntries {
  std::vector<DebugTextLine> text_lines;  // drawn per corner, in list order
  std::vector<Rect> sections;             // surface pixels
  float font_size = 0;
  float outline_width = 0;
  float text_margin = 0;
  float logo_size = 0;
  float logo_opacity = 0;
  float logo_margin = 0;
  float section_opacity = 0;
  bool show_logo = false;
  bool show_sections = false;
  ScreenCorner logo_corner = ScreenCorner::TopLeft;
  friend bool operator==(const DebugEntries&, const DebugEntries&) = default;
};

}  // namespace quenvara::censoring
