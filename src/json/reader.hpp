#pragma once
// A pull reader over JSON text, for record readers that map members field by
// field and for the generic value parser (value.hpp).
//
// Every operation returns false after recording the first failure; the
// failure keeps the position where reading stopped. Failures of the record
// rules (missing field, invalid value, ...) are recorded without a position
// and get the position of the reader when the enclosing value is left
// (fix_position), so that their columns match the syntax errors' ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"

namespace quenvara::json {

// Arrays and objects may nest at most this many levels minus one.
inline constexpr std::size_t kDefaultRecursionLimit = 128;

// A number as JSON text classifies it: integers as unsigned or signed 64-bit,
// everything else (fractions, exponents, -0, integers beyond 64 bits) as a
// 64-bit float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  static Number of_unsigned(std::uint64_t v) { Number n; n.kind = Kind::Unsigned; n.unsigned_value = v; return n; }
  static Number of_signed(std::int64_t v) { Number n; n.kind = Kind::Signed; n.signed_value = v; return n; }
  static Number of_float(double v) { Number n; n.kind = Kind::Float; n.float_value = v; return n; }

  Unexpected unexpected() const;
};

// Conversions a record applies to a number; on failure `error` holds the
// message (without position) and false is returned.
bool number_to_u8(const Number& n, std::uint8_t& out, ReadError& error);
bool number_to_u32(const Number& n, std::uint32_t& out, ReadError& error);
bool number_to_i32(const Number& n, std::int32_t& out, ReadError& error);
// The nearest 32-bit float; refused when that is not finite, because a
// non-finite value cannot be written back as a number.
bool number_to_finite_f32(const Number& n, float& out, ReadError& error);

class TextReader {
 public:
  explicit TextReader(std::string_view text, std::size_t recursion_limit = kDefaultRecursionLimit);

  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position() const { return position_of(index_); }              // after the last byte read
  Position peek_position() const { return position_of(index_ < size_ ? index_ + 1 : size_); }

  // Record a failure at position() / peek_position(); both return false.
  bool fail(ErrorCode code);
  bool fail_peek(ErrorCode code);
  // Records a failure of the record rules, without position; returns false.
  bool fail_with(ReadError error);
  // Gives a failure without position the current position; returns false.
  bool fix_position();

  int peek() const { return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1; }
  void eat_char() { ++index_; }
  // Eats white space; returns the next byte (not eaten) or -1 at the end.
  int parse_whitespace() {
    while (index_ < size_) {
      const char c = data_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return -1;
  }

  // Entering an array or object (its bracket not yet eaten) counts against the
  // recursion limit.
  bool enter_container();
  void leave_container() { ++remaining_depth_; }

  enum class Next : std::uint8_t { Item, End, Failed };
  // Moves to the next element of an array whose '[' was eaten; at Item the
  // reader stands on the element's first byte.
  Next next_element(bool& first);
  // Moves to the next member of an object whose '{' was eaten; at Item `key`
  // holds the key with escapes resolved, valid until the next string is read.
  Next next_key(bool& first, std::string_view& key);
  bool parse_object_colon();
  // The closing bracket after a visit. With `report` false the visit has
  // failed already: the bytes are consumed the same way, the earlier failure
  // stays, and false is returned.
  bool end_seq(bool report = true);
  bool end_map(bool report = true);
  // Only white space may remain.
  bool end();

  // After the first letter of null, true or false.
  bool parse_ident(std::string_view rest);
  // At the first digit (a leading '-' already eaten).
  bool parse_number(bool positive, Number& out);
  // After the opening quote; escapes resolved, UTF-8 checked.
  bool parse_string(std::string_view& out);
  // Skips one value of any depth without recursion and without checking its
  // strings' UTF-8.
  bool ignore_value();
  // Records "invalid type: <the value here>, expected <expected>" after reading
  // that value; always returns false.
  bool peek_invalid_type(std::string_view expected);

  // Typed values, white space before them skipped.
  bool deserialize_number(Number& out, std::string_view expected);
  bool deserialize_bool(bool& out);
  bool deserialize_u8(std::uint8_t& out);
  bool deserialize_u32(std::uint32_t& out);
  bool deserialize_i32(std::int32_t& out);
  bool deserialize_finite_f32(float& out);

  // A record read as an array (visit_seq) or an object (visit_map), each
  // called after the opening bracket; anything else is an invalid type.
  template <class SeqVisitor, class MapVisitor>
  bool deserialize_struct(std::string_view expected, SeqVisitor&& visit_seq, MapVisitor&& visit_map) {
    const int c = parse_whitespace();
    if (c < 0) return fail_peek(ErrorCode::EofWhileParsingValue);
    bool ok;
    if (c == '[') {
      if (!enter_container()) return false;
      eat_char();
      const bool visited = visit_seq();
      ok = end_seq(visited) && visited;
      leave_container();
    } else if (c == '{') {
      if (!enter_container()) return false;
      eat_char();
      const bool visited = visit_map();
      ok = end_map(visited) && visited;
      leave_container();
    } else {
      ok = peek_invalid_type(expected);
    }
    return ok || fix_position();
  }

 private:
  Position position_of(std::size_t index) const;
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(std::uint32_t& out);
  bool ignore_string();
  bool ignore_number();
  bool ignore_exponent();

  const char* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  std::int64_t remaining_depth_;
  std::string scratch_;
  std::vector<char> frames_;  // open brackets while skipping
  ReadError error_;
};

}  // namespace quenvara::json
