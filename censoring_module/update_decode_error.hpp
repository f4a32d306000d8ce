#pragma once
// The failure of decoding a censoring-module update message: a description
// and the (record, field) pairs that lead to the failing field, innermost first.

#include <string>
#include <utility>
#include <vector>

namespace quenvara::censoring {

struct UpdateDecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> context;  // innermost first

  // Adds the pair of an enclosing field on the way out.
  UpdateDecodeError& push(std::string record, std::string field) {
    context.emplace_back(std::move(record), std::move(field));
    return *this;
  }

  // "failed to decode Protobuf message: Record.field: Outer.field: description"
  std::string to_string() const;

  friend bool operator==(const UpdateDecodeError&, const UpdateDecodeError&) = default;
};

// An enumeration field holds a number outside its values.
UpdateDecodeError enum_decode_error();
// A field's value did not convert (a colour text that is no colour).
UpdateDecodeError value_decode_error(std::string reason);

}  // namespace quenvara::censoring
