/*
 * Decides, for each detection, whether its box can be painted unchanged on a newer frame than the
 * one it was found on. same_content compares the raw 4-byte pixels under the box in both frames,
 * row by row. detections_to_paint restamps each box whose pixels match with the painted frame's
 * capture time, so carry_forward treats it as current. Every other box is left for carry_forward
 * to move along the motion timeline.
 */
#include "display_process/loop/moving_content.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenvara::display_process {

bool same_content(const CapturedFrame& found_on, const CapturedFrame& painted_on, DisplayRect region,
                  const DetectionRect& box) {
  if (found_on.width != painted_on.width || found_on.height != painted_on.height) return false;
  if (&found_on == &painted_on) return true;
  // The box is in texture pixels; floor and ceil round it outward and the region offset moves it
  // into frame pixels. For example, x 10.4 and width 5.2 with region.x 100 give left 110 and right
  // 116.
  const double left = std::floor(static_cast<double>(box.x)) + region.x;
  const double top = std::floor(static_cast<double>(box.y)) + region.y;
  const double right = std::ceil(static_cast<double>(box.x) + box.width) + region.x;
  const double bottom = std::ceil(static_cast<double>(box.y) + box.height) + region.y;
  // A NaN or infinite edge cannot be compared, so the box counts as changed and is carried
  // forward.
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) return false;
  // Within the texture's place and the frame.
  const double x0 = std::max({left, static_cast<double>(region.x), 0.0});
  const double y0 = std::max({top, static_cast<double>(region.y), 0.0});
  const double x1 = std::min({right, static_cast<double>(region.x) + region.width, static_cast<double>(found_on.width)});
  const double y1 =
      std::min({bottom, static_cast<double>(region.y) + region.height, static_cast<double>(found_on.height)});
  // When clipping to the region and the frame leaves no area, there is nothing to compare, so the
  // box counts as unchanged.
  if (x1 <= x0 || y1 <= y0) return true;  // nothing of it on screen
  const std::size_t stride = std::size_t{found_on.width} * 4;
  const std::size_t needed = stride * found_on.height;
  // Both buffers must hold width*height*4 bytes for the row offsets below to stay inside them;
  // shorter ones count as changed.
  if (found_on.pixels.size() < needed || painted_on.pixels.size() < needed) return false;
  const auto column = static_cast<std::size_t>(x0) * 4;
  const auto bytes = static_cast<std::size_t>(x1 - x0) * 4;
  // The first row that differs by any byte ends the comparison.
  for (auto y = static_cast<std::size_t>(y0); y < static_cast<std::size_t>(y1); ++y) {
    const std::size_t at = y * stride + column;
    if (std::memcmp(found_on.pixels.data() + at, painted_on.pixels.data() + at, bytes) != 0) return false;
  }
  return true;
}

std::vector<Detection> detections_to_paint(std::span<const Detection> detections, const CapturedFrame* found_on,
                                           const CapturedFrame& painted_on, DisplayRect region,
                                           const algorithm::MotionTimeline& timeline) {
  std::vector<Detection> still(detections.begin(), detections.end());
  if (found_on) {
    for (Detection& d : still) {
      // Found on that frame and nothing under it changed since: it is where it was.
      if (d.seen_at == found_on->captured_at && same_content(*found_on, painted_on, region, d.rect)) {
        d.seen_at = painted_on.captured_at;
      }
    }
  }
  // A negative region size is clamped to 0 before being passed as the bounds for carried boxes.
  return algorithm::carry_forward(still, painted_on.captured_at, static_cast<float>(std::max(region.width, 0)),
                                  static_cast<float>(std::max(region.height, 0)), &timeline);
}

}  // namespace quenvara::display_process
