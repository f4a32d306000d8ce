/*
 * Turns floats, integers, booleans and strings into the fixed debug text form used by the record
 * printers. Floats go through general_debug_text, which takes the shortest round-trip digits from
 * std::to_chars and lays them out as a plain decimal or in exponent form by magnitude. Strings are
 * walked one UTF-8 sequence at a time through decode_utf8, so escapes and replacement characters
 * are decided per code point rather than per byte.
 */
#include "censoring_module/debug_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quenvara::censoring {
namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero value,
// from the scientific form of std::to_chars (locale independent):
// value = 0.d1d2..dn * 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

template <class F>
Digits shortest_digits(F magnitude) {
  char buffer[64];
  // Scientific format without a precision gives the shortest digits that read back as the same F,
  // so a float keeps float-length digits; 64 chars hold any such text.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                    std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars does not accept a leading plus, so it is stripped; a leading minus and leading
  // zeros parse as they are.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Converts d.ddd e X into 0.dddd times 10 to the X + 1: for 123.45 the text 1.2345e+02 gives
  // digits 12345 and point 3.
  d.point = exponent + 1;
  return d;
}

template <class F>
std::string general_debug_text(F value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  // signbit is true for negative zero too, so -0.0 prints as -0.0; NaN has already returned and
  // never carries a sign.
  if (std::signbit(value)) out += '-';
  const F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return out + "inf";
  if (magnitude == 0) return out + "0.0";

  const Digits d = shortest_digits(magnitude);
  // Magnitudes in [1e-4, 1e16) print as plain decimals; 1e16 and above, or below 1e-4, switch to
  // exponent form.
  const bool decimal = magnitude >= static_cast<F>(1e-4) && magnitude < static_cast<F>(1e16);
  if (decimal) {
    const int n = static_cast<int>(d.digits.size());
    // A point at or below zero means leading zeros: 0.5 has digits 5 and point 0, giving 0.5;
    // 0.001 has point -2, giving 0.001.
    if (d.point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.point), '0');
      out += d.digits;
    } else if (d.point >= n) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.point - n), '0');
      out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(d.point));
      out += '.';
      out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
  }
  // Exponent form: 1.5e-5 has digits 15 and point -4, giving 1.5e-5 with no padding of the
  // exponent.
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length,
// or length 0 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // Takes the lead byte's payload bits and the smallest code point this length may encode, which
    // later rejects overlong forms such as C0 80.
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text counts as invalid instead of reading past the end.
  if (i + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong encodings, values past U+10FFFF and UTF-16 surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

}  // namespace

std::string float_debug_text(float value) { return general_debug_text(value); }

std::string string_debug_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (length == 0) {
      // Not UTF-8 (texts from the wire are checked before they get here).
      out += "\\u{fffd}";
      // Only one byte is skipped, so each invalid byte gets its own replacement escape and
      // decoding resumes at the next byte.
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Any other code point is copied as its original bytes.
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

void debug_fmt(std::string& out, bool value) { out += value ? "true" : "false"; }
void debug_fmt(std::string& out, float value) { out += general_debug_text(value); }
void debug_fmt(std::string& out, double value) { out += general_debug_text(value); }
// std::to_string promotes the 8-bit types to int, so they print as numbers rather than characters.
void debug_fmt(std::string& out, std::int8_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::uint8_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::int16_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::uint16_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::int32_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::uint32_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::int64_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void debug_fmt(std::string& out, const std::string& value) { out += string_debug_text(value); }
void debug_fmt(std::string& out, std::string_view value) { out += string_debug_text(value); }

}  // namespace quenvara::censoring
