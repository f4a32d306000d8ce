/*
 * Produces compact JSON text. Floats go through std::to_chars' shortest scientific form, which
 * append_shortest splits into digits and a decimal exponent and append_layout rewrites in plain or
 * exponent notation. Integers use to_chars directly, strings are escaped byte by byte, and
 * append_value walks a generic value recursively, calling these helpers for each leaf.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quenvara::json {
namespace {

// Lays out a shortest digit string d1..dn with value 0.d1..dn * 10^kk, the way
// our files and replies write floats: plain notation while kk is in
// (min_kk, max_kk], exponent notation otherwise.
void append_layout(std::string& out, bool negative, const char* digits, int length, int kk,
                   int min_kk, int max_kk) {
  // The sign and digits are built here first, then appended in one call.
  char buf[64];
  char* p = buf;
  if (negative) *p++ = '-';
  const int k = kk - length;
  // Whole number: the digits, kk - length zeros, then ".0". Digits "15" with kk 3 give "150.0".
  if (0 <= k && kk <= max_kk) {
    std::memcpy(p, digits, length);
    p += length;
    for (int i = length; i < kk; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  } else if (0 < kk && kk <= max_kk) {
    std::memcpy(p, digits, kk);
    p += kk;
    *p++ = '.';
    std::memcpy(p, digits + kk, length - kk);
    p += length - kk;
  } else if (min_kk < kk && kk <= 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = kk; i < 0; ++i) *p++ = '0';
    std::memcpy(p, digits, length);
    p += length;
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, length - 1);
      p += length - 1;
    }
    *p++ = 'e';
    p = std::to_chars(p, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, p);
}

// Splits std::to_chars' shortest scientific form "d.ddde[+-]xx" into digits and kk.
template <class Float>
void append_shortest(std::string& out, Float value, int min_kk, int max_kk) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign is taken apart and the magnitude formatted, so the digit scan below never meets a
  // '-'.
  const bool negative = std::signbit(value);
  // Zero is written directly, keeping the sign of -0.0.
  if (value == 0) {
    out += negative ? "-0.0" : "0.0";
    return;
  }
  char sci[48];
  // Without a precision, to_chars in scientific format gives the shortest digits that read back as
  // the same value of this type, such as "1.5e+13".
  auto end = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific).ptr;
  char digits[32];
  int length = 0;
  const char* p = sci;
  digits[length++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[length++] = *p++;
  }
  ++p;  // 'e'
  int exponent = 0;
  if (*p == '+') ++p;
  std::from_chars(p, end, exponent);
  // d.ddd × 10^e equals 0.dddd × 10^(e+1), hence kk = exponent + 1: "1.5e+13" gives exponent 13
  // and kk 14.
  append_layout(out, negative, digits, length, exponent + 1, min_kk, max_kk);
}

}  // namespace

// kk in (-6, 13]: 1e-6 has kk -5 and stays plain, 1e-7 has kk -6 and takes an exponent.
void append_f32(std::string& out, float value) { append_shortest(out, value, -6, 13); }

void append_f64(std::string& out, double value) { append_shortest(out, value, -5, 16); }

std::string format_f64_for_message(double value) {
  // Non-finite values are named here because append_f64 would write them as null.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_f64(out, value);
  return out;
}

void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // start marks the first byte not yet copied, so runs that need no escape are appended in one
  // piece.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through untouched, so UTF-8 sequences are copied as they are.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

void append_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // Recursion follows the value's nesting depth, one call per level.
  switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += value.get_ref<const bool&>() ? "true" : "false"; return;
    case Type::number_integer: append_i64(out, value.get_ref<const std::int64_t&>()); return;
    case Type::number_unsigned: append_u64(out, value.get_ref<const std::uint64_t&>()); return;
    case Type::number_float: append_f64(out, value.get_ref<const double&>()); return;
    case Type::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      // Members come out in the iteration order of object_t.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Type::binary: {
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_u64(out, byte);
      }
      out += ']';
      return;
    }
  }
}

std::string dump(const nlohmann::json& value) {
  std::string out;
  // Only an initial capacity; the string still grows as needed.
  out.reserve(256);
  append_value(out, value);
  return out;
}

}  // namespace quenvara::json
