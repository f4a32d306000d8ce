/*
 * Renders an update decode error and builds its two fixed kinds.
 */
#include "censoring_module/update_decode_error.hpp"

namespace quenvara::censoring {

std::string UpdateDecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  // Pairs print in stored order, innermost first, each as "record.field: ".
  for (const auto& [record, field] : context) {
    text += record;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description;
  return text;
}

UpdateDecodeError enum_decode_error() {
  return UpdateDecodeError{"Failed to convert i32 to enum value: Invalid value for enum", {}};
}

UpdateDecodeError value_decode_error(std::string reason) {
  return UpdateDecodeError{"Failed to convert to value: " + std::move(reason), {}};
}

}  // namespace quenvara::censoring
