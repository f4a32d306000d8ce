/*
 * Builds the grid of overlapping sections for a frame and merges the detections reported per cell
 * into one list. `frame_section_grid` works out a cell size and a per-cell shift so that
 * neighbours overlap, and `section_grid` fills the cells row by row. `merge_grid_detections`
 * merges each row left to right with `merge_section_pair`, then merges the row results top to
 * bottom the same way. Each pair merge splits detections into those reaching the seam and those
 * far from it. It then pairs the near ones by IoU inside the overlap band, and grows the
 * accumulated region to reach the far corner of the next one.
 */
#include "display_process/inference/sections.hpp"

#include <algorithm>
#include <limits>

#include "algorithm/wbf.hpp"
#include "util/numeric.hpp"

namespace quenvara::inference {
namespace {

std::uint32_t whole(float value) { return saturating_cast<std::uint32_t>(value); }

std::uint32_t clamp_u32(std::int64_t value) { return clamp_cast<std::uint32_t>(value); }

// Views a rectangle with the merge axis first, so one procedure serves both axes.
struct AxisRect {
  float start, cross_start, length, cross_length;
};

// For Vertical, a box {x 10, y 40, w 5, h 20} reads as start 40, cross_start 10, length 20,
// cross_length 5.
AxisRect along(const DetectionRect& r, MergeAxis axis) {
  return axis == MergeAxis::Horizontal ? AxisRect{r.x, r.y, r.width, r.height}
                                       : AxisRect{r.y, r.x, r.height, r.width};
}

float region_start(const SectionRect& r, MergeAxis axis) {
  return static_cast<float>(axis == MergeAxis::Horizontal ? r.x : r.y);
}

// The sum is taken in 64 bits, so an x near the top of the 32-bit range plus its width does not
// wrap before the float conversion.
float region_end(const SectionRect& r, MergeAxis axis) {
  const std::uint64_t end = axis == MergeAxis::Horizontal ? std::uint64_t{r.x} + r.width
                                                          : std::uint64_t{r.y} + r.height;
  return static_cast<float>(end);
}

// A box outside the band gets zero width or height, so its IoU with anything is zero; its x or y
// may then lie past the band's far edge.
DetectionRect clip(const DetectionRect& box, float left, float top, float right, float bottom) {
  const float x = std::max(left, box.x);
  const float y = std::max(top, box.y);
  const float w = std::max(std::min(right, box.x + box.width) - x, 0.0f);
  const float h = std::max(std::min(bottom, box.y + box.height) - y, 0.0f);
  return {x, y, w, h};
}

// The result is the union box; on equal scores the label and score come from `a`. `group` comes
// from `a`, which matches `b` because the caller pairs only detections of the same group.
Detection merge_pair(const Detection& a, const Detection& b) {
  Detection m;
  const float left = std::min(a.rect.x, b.rect.x);
  const float top = std::min(a.rect.y, b.rect.y);
  const float right = std::max(a.rect.x + a.rect.width, b.rect.x + b.rect.width);
  const float bottom = std::max(a.rect.y + a.rect.height, b.rect.y + b.rect.height);
  m.rect = {left, top, right - left, bottom - top};
  const Detection& stronger = b.score > a.score ? b : a;
  m.score = stronger.score;
  m.label = stronger.label;
  m.group = a.group;
  return m;
}

}  // namespace

SectionGrid section_grid(std::uint64_t columns, std::uint64_t rows,
                         const std::function<SectionRect(std::uint64_t, std::uint64_t)>& cell) {
  SectionGrid grid;
  grid.columns = columns;
  grid.rows = rows;
  grid.cells.reserve(columns * rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) grid.cells.push_back(cell(c, r));
  }
  return grid;
}

SectionGrid frame_section_grid(std::uint32_t frame_width, std::uint32_t frame_height,
                               std::uint32_t columns, std::uint32_t rows, float overlap) {
  // A grid needs at least one cell each way.
  columns = std::max(columns, 1u);
  rows = std::max(rows, 1u);
  const float cw = static_cast<float>(frame_width) / static_cast<float>(columns);
  const float ch = static_cast<float>(frame_height) / static_cast<float>(rows);
  // Example: width 1920, 3 columns, overlap 0.25 gives cw 640, ox 160 and ax 80. Each cell is 800
  // wide, starting at 0, 560 and 1120, so the last one ends at 1920.
  const std::uint32_t ox = whole(cw * overlap);
  const std::uint32_t oy = whole(ch * overlap);
  // Spreads the overlap so the last cell ends at the frame's edge.
  const float ax = columns == 1 ? 0.0f : static_cast<float>(ox) / static_cast<float>(columns - 1);
  const float ay = rows == 1 ? 0.0f : static_cast<float>(oy) / static_cast<float>(rows - 1);
  // Sums in 64 bits: a huge overlap must not wrap the cell size around.
  const auto width = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(frame_width, std::uint64_t{ox} + whole(cw)));
  const auto height = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(frame_height, std::uint64_t{oy} + whole(ch)));
  return section_grid(columns, rows, [&](std::uint64_t c, std::uint64_t r) {
    const float fc = static_cast<float>(c), fr = static_cast<float>(r);
    // The clamp at 0 matters when the shift per cell exceeds the cell size, as with an overlap far
    // above 1.
    return SectionRect{whole(std::max(cw * fc - fc * ax, 0.0f)),
                       whole(std::max(ch * fr - fr * ay, 0.0f)), width, height};
  });
}

SectionDetections merge_section_pair(const SectionDetections& accumulated,
                                     const SectionDetections& next, MergeAxis axis,
                                     float merge_threshold) {
  const float next_start = region_start(next.region, axis);
  const float accumulated_end = region_end(accumulated.region, axis);

  SectionDetections out;
  std::vector<const Detection*> near_a, near_b;
  for (const Detection& d : accumulated.detections) {
    const AxisRect r = along(d.rect, axis);
    // An accumulated detection counts as near when its far edge reaches the next region's start.
    if (next_start <= r.start + r.length) {
      near_a.push_back(&d);
    } else {
      out.detections.push_back(d);
    }
  }
  for (const Detection& d : next.detections) {
    // A next-side detection counts as near when it starts at or before the accumulated region's
    // far edge.
    if (along(d.rect, axis).start <= accumulated_end) {
      near_b.push_back(&d);
    } else {
      out.detections.push_back(d);
    }
  }

  // The band where the two regions overlap, in frame coordinates.
  const float band_left = static_cast<float>(next.region.x);
  const float band_top = static_cast<float>(next.region.y);
  const float band_right = region_end(accumulated.region, MergeAxis::Horizontal);
  const float band_bottom = region_end(accumulated.region, MergeAxis::Vertical);
  const auto clipped = [&](const Detection* d) {
    return clip(d->rect, band_left, band_top, band_right, band_bottom);
  };
  std::vector<DetectionRect> clipped_b;
  clipped_b.reserve(near_b.size());
  for (const Detection* d : near_b) clipped_b.push_back(clipped(d));

  // Marks next-side detections already merged, so each one joins at most one accumulated
  // detection.
  std::vector<char> taken(near_b.size(), 0);
  for (const Detection* a : near_a) {
    const DetectionRect ca = clipped(a);
    std::size_t chosen = near_b.size();
    // `best` follows the highest IoU seen, even below the threshold, so `chosen` ends as the best
    // candidate only if that candidate meets the threshold. On ties the earlier one wins, and an
    // overlap of 0 never merges, even at a threshold of 0.
    float best = 0.0f;
    for (std::size_t k = 0; k < near_b.size(); ++k) {
      if (taken[k] || near_b[k]->group != a->group) continue;
      const float overlap = algorithm::iou(ca, clipped_b[k]);
      if (overlap > best) {
        best = overlap;
        if (overlap >= merge_threshold) chosen = k;
      }
    }
    if (chosen < near_b.size()) {
      out.detections.push_back(merge_pair(*a, *near_b[chosen]));
      taken[chosen] = 1;
    } else {
      out.detections.push_back(*a);
    }
  }
  for (std::size_t k = 0; k < near_b.size(); ++k) {
    if (!taken[k]) out.detections.push_back(*near_b[k]);
  }

  const SectionRect& ra = accumulated.region;
  const SectionRect& rb = next.region;
  // The merged region keeps the accumulated origin. Its size reaches the next region's far corner,
  // computed signed and clamped into the 32-bit range.
  out.region = {ra.x, ra.y,
                clamp_u32(std::int64_t{rb.x} + rb.width - std::int64_t{ra.x}),
                clamp_u32(std::int64_t{rb.y} + rb.height - std::int64_t{ra.y})};
  return out;
}

SectionDetections merge_section_detections(std::span<const SectionDetections> sections,
                                           MergeAxis axis, float merge_threshold) {
  if (sections.empty()) return {};
  SectionDetections accumulated = sections.front();
  for (std::size_t i = 1; i < sections.size(); ++i) {
    accumulated = merge_section_pair(accumulated, sections[i], axis, merge_threshold);
  }
  return accumulated;
}

std::vector<Detection> merge_grid_detections(const SectionGrid& grid,
                                             std::span<const std::vector<Detection>> per_cell,
                                             float merge_threshold) {
  std::vector<SectionDetections> row_results;
  const std::size_t columns = static_cast<std::size_t>(grid.columns);
  // With 0 columns the row loop below would never advance `start`.
  if (columns == 0) return {};
  for (std::size_t start = 0; start < grid.cells.size(); start += columns) {
    std::vector<SectionDetections> row;
    // If the cell count is not a multiple of `columns`, the last row is shorter.
    for (std::size_t i = start; i < std::min(start + columns, grid.cells.size()); ++i) {
      row.push_back({i < per_cell.size() ? per_cell[i] : std::vector<Detection>{}, grid.cells[i]});
    }
    // Each row result carries its merged region, which the vertical pass uses to find the seam
    // between rows.
    row_results.push_back(merge_section_detections(row, MergeAxis::Horizontal, merge_threshold));
  }
  return merge_section_detections(row_results, MergeAxis::Vertical, merge_threshold).detections;
}

}  // namespace quenvara::inference
