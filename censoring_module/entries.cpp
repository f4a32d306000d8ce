/*
 * Formats entries for debug output and provides two helpers over lists of detections: a copy of a
 * span of entries and the rectangle that bounds them.
 */
#include "censoring_module/entries.hpp"

#include <cmath>

#include "censoring_module/debug_text.hpp"

namespace quenvara::censoring {

void debug_fmt(std::string& out, const SimpleEntry& entry) {
  DebugStruct(out, "SimpleEntry")
      .field("rect", entry.rect)
      .field("label", entry.label)
      .field("score", entry.score)
      .field("object_id", entry.object_id)
      .finish();
}

void debug_fmt(std::string& out, const CensoringParamsEntry& entry) {
  DebugStruct(out, "CensoringParamsEntry")
      .field("rect", entry.rect)
      .field("scaled_caption_value", entry.scaled_caption_value())
      .field("orig_entries", entry.orig_entries())
      .finish();
}

// Each SimpleEntry is copied by value, so the result shares nothing with the input span.
std::vector<SimpleEntry> clone_entries(std::span<const SimpleEntry> entries) {
  return std::vector<SimpleEntry>(entries.begin(), entries.end());
}

Rect entries_bounding_rect(std::span<const SimpleEntry> entries) {
  if (entries.empty()) return Rect{0, 0, 0, 0};
  Rect bounds = entries.front().rect;
  // The first rect is the starting value. For example, (0, 0, 10, 10) and (5, -2, 20, 8) give (0,
  // -2, 20, 10); a NaN in the first rect is replaced by the next number.
  for (const SimpleEntry& entry : entries.subspan(1)) {
    // fmin and fmax let a number win over NaN on either side.
    bounds.left = std::fmin(bounds.left, entry.rect.left);
    bounds.top = std::fmin(bounds.top, entry.rect.top);
    bounds.right = std::fmax(bounds.right, entry.rect.right);
    bounds.bottom = std::fmax(bounds.bottom, entry.rect.bottom);
  }
  return bounds;
}

}  // namespace quenvara::censoring
