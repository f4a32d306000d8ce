#pragma once
// Generic JSON values: nlohmann::json as the value type (objects ordered by
// the bytes of their keys, the last of a repeated key kept), read and
// described by our own code.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "util/error.hpp"

namespace quenvara::json {

struct ParseOptions {
  // Arrays and objects may nest at most recursion_limit - 1 levels deep.
  std::size_t recursion_limit = kDefaultRecursionLimit;
};

// One JSON value surrounded by optional white space. Integers become unsigned
// (or signed when negative) numbers, everything else with a fraction or an
// exponent a float. The error's text ends in " at line <l> column <c>".
Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options = {});

// The same, with the error kept apart from its position.
bool parse(std::string_view text, nlohmann::json& out, ReadError& error, const ParseOptions& options = {});

// Reads one value at the reader's position.
bool read_value(TextReader& reader, nlohmann::json& out);

// What messages call the value: "integer `5`", "map", ...; strings are viewed,
// not copied.
Unexpected unexpected_of(const nlohmann::json& value);

// The number held by a value, if it is one.
std::optional<Number> number_of(const nlohmann::json& value);

}  // namespace quenvara::json
