#pragma once
// The Line shape: detections of one body part lying on a line share a band
// across the canvas.

#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/geometry.hpp"

namespace quenvara::censoring {

// One detection, or the members of a cluster with their bounding rectangle.
struct LineItem {
  std::vector<SimpleEntry> orig_entries;
  Rect rect;
};

// The entries of the Line shape for the items; s is the preset's scale, bw
// the border width and f the feathering in canvas pixels, width and height
// the canvas size. Every entry carries an angled mask.
std::vector<ShapedCensoringParamsEntry> create_line_entries(std::vector<LineItem> items, float s, float bw, float f,
                                                            float width, float height);

}  // namespace quenvara::censoring
