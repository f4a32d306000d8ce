/*
 * Finds label rows by detection class id, either by searching for a matching index or by position,
 * and formats labels for debug output. Both lookups fail with the same message.
 */
#include "censoring_module/label.hpp"

#include <fmt/format.h>

#include "censoring_module/debug_text.hpp"

namespace quenvara::censoring {
namespace {

Error no_class_error(std::uint32_t class_id) {
  return Error(fmt::format(
      "No class with index `{}` found while filtering detections by enabled content", class_id));
}

}  // namespace

void debug_fmt(std::string& out, const Label& label) {
  DebugStruct(out, "Label")
      .field("key", label.key)
      .field("name", label.name)
      .field("plural_name", label.plural_name)
      .field("index", label.index)
      .field("body_part_index", label.body_part_index)
      .field("nude", label.nude)
      .field("erotic", label.erotic)
      .finish();
}

Result<const Label*> find_label(std::span<const Label> labels, std::uint32_t class_id) {
  for (const Label& label : labels) {
    // Negative indices never match, so the unsigned cast cannot turn -1 into a large class id.
    if (label.index >= 0 && static_cast<std::uint32_t>(label.index) == class_id) return &label;
  }
  return no_class_error(class_id);
}

Result<const Label*> label_at(std::span<const Label> labels, std::uint32_t class_id) {
  // The bounds check stops a detector class id from reading past the table; for example, id 5 with
  // 5 rows fails.
  if (class_id >= labels.size()) return no_class_error(class_id);
  return &labels[class_id];
}

}  // namespace quenvara::censoring
