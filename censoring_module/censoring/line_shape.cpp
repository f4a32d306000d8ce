// Interim Line layout until the band search is built: each item is covered
// by its own upright rectangle (its scaled bounding box with border and
// feather margins), drawn through the angled mask that Line entries use, so
// a Line preset still covers every detection.

#include "censoring_module/censoring/line_shape.hpp"

namespace quenvara::censoring {

std::vector<ShapedCensoringParamsEntry> create_line_entries(std::vector<LineItem> items, float s, float bw, float f,
                                                            float, float) {
  std::vector<ShapedCensoringParamsEntry> out;
  out.reserve(items.size());
  for (auto& item : items) {
    ShapedCensoringParamsEntry entry =
        shaped_entry_from_rect(item.rect, s, Shape::Rectangle, bw, f, std::move(item.orig_entries));
    const Rect mask = *entry.mask_rect.rect();
    entry.mask_rect = MaskRect(AngledRect{mask.center_x(), mask.center_y(), mask.width(), mask.height(), 0});
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quenvara::censoring
