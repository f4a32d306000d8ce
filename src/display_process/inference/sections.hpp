#pragma once
// The grid of overlapping sections that sectional inference cuts a frame
// into, and the merge of the detections that neighbouring sections both report.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "display_process/inference/detection.hpp"

namespace quenvara::inference {

// Calls `cell(column, row)` for every row from the top and, within it, every
// column from the left.
SectionGrid section_grid(std::uint64_t columns, std::uint64_t rows,
                         const std::function<SectionRect(std::uint64_t, std::uint64_t)>& cell);

// The grid for a frame: `columns` x `rows` cells, neighbours overlapping by
// about `overlap` of a cell, the last ones ending at the frame's edge when the
// divisions are exact. A count of 0 is taken as 1.
SectionGrid frame_section_grid(std::uint32_t frame_width, std::uint32_t frame_height,
                               std::uint32_t columns, std::uint32_t rows, float overlap);

// Detections of one section, or of several merged ones, with their region.
struct SectionDetections {
  std::vector<Detection> detections;
  SectionRect region;
};

enum class MergeAxis { Horizontal, Vertical };

// Merges `next` into `accumulated`, which lies before it on `axis`. Pairs of
// the same group that overlap across the seam by at least `merge_threshold`
// (IoU of the boxes clipped to the overlap band) become one detection covering
// both. Output order: the accumulated side's far detections, the next side's
// far ones, the accumulated side's near ones (merged or not), the next side's
// near ones left over.
SectionDetections merge_section_pair(const SectionDetections& accumulated,
                                     const SectionDetections& next, MergeAxis axis,
                                     float merge_threshold);

// Merges a line of sections (a row along Horizontal, a column of row results
// along Vertical) from first to last. An empty line gives an empty result.
SectionDetections merge_section_detections(std::span<const SectionDetections> sections,
                                           MergeAxis axis, float merge_threshold);

// Merges every row of the grid left to right, then the rows top to bottom.
// `per_cell` holds one list per cell in grid order; missing lists count as empty.
std::vector<Detection> merge_grid_detections(const SectionGrid& grid,
                                             std::span<const std::vector<Detection>> per_cell,
                                             float merge_threshold);

}  // namespace quenvara::inference
