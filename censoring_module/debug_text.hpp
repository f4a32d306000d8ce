#pragma once
// Debug texts of the engine's records. They appear inside error messages
// ("Failed to paint censor with params `..`"), so their layout is fixed:
//   Record { field: value, other: value }   (a record without fields: Record)
//   [a, b]   {key: value}   None   Some(value)   "text"
// Floats print in their shortest round-trip form: 1.0, 0.5, 1e16, 1.5e-5.
//
// Every printable type offers `void debug_fmt(std::string& out, const T&)`;
// records declare theirs beside themselves so the templates below find them.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenvara::censoring {

// Shortest text that reads back as the same 32-bit float, in the record form:
// decimal with at least one digit after the point for magnitudes in [1e-4, 1e16)
// and for zero; exponent form ("1e16", "1.5e-5") otherwise; "inf", "-inf", "NaN".
std::string float_debug_text(float value);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string string_debug_text(std::string_view text);

void debug_fmt(std::string& out, bool value);
void debug_fmt(std::string& out, float value);
void debug_fmt(std::string& out, double value);
void debug_fmt(std::string& out, std::int8_t value);
void debug_fmt(std::string& out, std::uint8_t value);
void debug_fmt(std::string& out, std::int16_t value);
void debug_fmt(std::string& out, std::uint16_t value);
void debug_fmt(std::string& out, std::int32_t value);
void debug_fmt(std::string& out, std::uint32_t value);
void debug_fmt(std::string& out, std::int64_t value);
void debug_fmt(std::string& out, std::uint64_t value);
void debug_fmt(std::string& out, const std::string& value);
void debug_fmt(std::string& out, std::string_view value);

template <class T>
void debug_fmt(std::string& out, const std::vector<T>& values);
template <class T, std::size_t N>
void debug_fmt(std::string& out, const std::array<T, N>& values);
template <class T>
void debug_fmt(std::string& out, const std::optional<T>& value);
template <class T>
void debug_fmt(std::string& out, const std::shared_ptr<T>& value);
template <class K, class V, class H, class E, class A>
void debug_fmt(std::string& out, const std::unordered_map<K, V, H, E, A>& map);

template <class T>
void debug_fmt(std::string& out, const std::vector<T>& values) {
  out += '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    debug_fmt(out, value);
  }
  out += ']';
}

template <class T, std::size_t N>
void debug_fmt(std::string& out, const std::array<T, N>& values) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    debug_fmt(out, values[i]);
  }
  out += ']';
}

template <class T>
void debug_fmt(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_fmt(out, *value);
  out += ')';
}

// Shared records print as the record they point to; an empty pointer, which
// no engine path produces, as None.
template <class T>
void debug_fmt(std::string& out, const std::shared_ptr<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  debug_fmt(out, *value);
}

template <class K, class V, class H, class E, class A>
void debug_fmt(std::string& out, const std::unordered_map<K, V, H, E, A>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    debug_fmt(out, key);
    out += ": ";
    debug_fmt(out, value);
  }
  out += '}';
}

// Writes "Name { a: 1, b: 2 }", or "Name" when no field is added.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  DebugStruct(const DebugStruct&) = delete;
  DebugStruct& operator=(const DebugStruct&) = delete;

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ";
    debug_fmt(out_, value);
    return *this;
  }

  void finish() {
    if (has_fields_) out_ += " }";
  }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// Writes "Name(value)": tuple records and variants holding one value.
template <class T>
void debug_tuple(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  debug_fmt(out, value);
  out += ')';
}

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  debug_fmt(out, value);
  return out;
}

}  // namespace quenvara::censoring
