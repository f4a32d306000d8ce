#pragma once
// Rectangle helpers for the monitor rectangle the capture grabs and the work
// rectangle the overlay covers (root-window, that is virtual-screen, pixels).

#include <algorithm>
#include <cstdint>

#include "display_coordinates.hpp"

namespace quenvara::display_process {

// The overlap of two rectangles; empty (width or height 0) when they do not meet.
// Computed in 64 bits so rectangles near the limits of int32 do not overflow.
inline DisplayRect intersect(const DisplayRect& a, const DisplayRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), 0, 0};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
          static_cast<std::int32_t>(bottom - top)};
}

}  // namespace quenvara::display_process
