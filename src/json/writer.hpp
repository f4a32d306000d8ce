#pragma once
// Compact JSON text: numbers in their shortest round-trip form, strings with
// the minimal escapes, objects of a generic value in the byte order of keys.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvara::json {

// Shortest decimal that reads back as the same 32-bit float: plain notation
// from 1e-6 up to below 1e13 (whole numbers end in ".0"), else 1e-7, 1.5e13.
// Infinity and NaN are written as null.
void append_f32(std::string& out, float value);

// The same for 64-bit floats, with plain notation from 1e-5 up to below 1e16.
void append_f64(std::string& out, double value);

// The 64-bit layout for any value, non-finite ones too ("inf", "-inf", "NaN"),
// as messages name numbers.
std::string format_f64_for_message(double value);

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

// A JSON string: quotes, \" \\ \b \f \n \r \t, \u00xx for other bytes below
// 0x20; every other byte as it is.
void append_string(std::string& out, std::string_view text);

// Compact text of a generic value. Non-finite floats and discarded values are
// written as null, binary values as arrays of their bytes.
void append_value(std::string& out, const nlohmann::json& value);
std::string dump(const nlohmann::json& value);

}  // namespace quenvara::json
