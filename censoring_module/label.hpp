#pragma once
// Rows of the label table: one per class the detector reports.

#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"

namespace quenvara::censoring {

struct Label {
  std::string key;  // upper case without separators, e.g. "FEMALEBREASTEXPOSED"
  std::string name;
  std::string plural_name;
  std::int32_t index = 0;  // label id, matched against detection classes
  std::int32_t body_part_index = 0;
  bool nude = false;
  bool erotic = false;
  friend bool operator==(const Label&, const Label&) = default;
};

void debug_fmt(std::string& out, const Label& label);

// The first label whose index equals `class_id`, or the error
// "No class with index `<id>` found while filtering detections by enabled content".
Result<const Label*> find_label(std::span<const Label> labels, std::uint32_t class_id);

// The label at position `class_id` of the table (the table keeps row i at
// index i, so this is the same row find_label gives); a position past the
// table fails with the same text instead of reading out of range.
Result<const Label*> label_at(std::span<const Label> labels, std::uint32_t class_id);

}  // namespace quenvara::censoring
