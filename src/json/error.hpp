#pragma once
// Failures of the JSON reader and of the record readers built on it.
//
// A failure found in text carries the position where reading stopped: lines
// count from 1, the column is the number of bytes read on that line. A failure
// found while reading a generic value carries no position.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quenvara::json {

enum class ErrorCode : std::uint8_t {
  Message,  // the text is in ReadError::message
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view error_code_text(ErrorCode code);

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "<message> at line <l> column <c>", or the message alone without a position.
  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }
};

// The JSON value named in "invalid type" and "invalid value" messages.
struct Unexpected {
  enum class Kind : std::uint8_t { Bool, Unsigned, Signed, Float, String, Null, Sequence, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string_view string;

  static Unexpected of_bool(bool b) { Unexpected u; u.kind = Kind::Bool; u.boolean = b; return u; }
  static Unexpected of_unsigned(std::uint64_t v) { Unexpected u; u.kind = Kind::Unsigned; u.unsigned_value = v; return u; }
  static Unexpected of_signed(std::int64_t v) { Unexpected u; u.kind = Kind::Signed; u.signed_value = v; return u; }
  static Unexpected of_float(double v) { Unexpected u; u.kind = Kind::Float; u.float_value = v; return u; }
  static Unexpected of_string(std::string_view s) { Unexpected u; u.kind = Kind::String; u.string = s; return u; }
  static Unexpected of(Kind kind) { Unexpected u; u.kind = kind; return u; }
};

// "integer `5`", "floating point `4.0`", "boolean `true`", "string \"a\"",
// "null", "sequence", "map".
std::string describe(const Unexpected& unexpected);

// Messages without position; the reader that meets them adds it.
ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view field);
ReadError duplicate_field(std::string_view field);
ReadError custom_error(std::string message);

// A text in double quotes with the escapes of a debug rendering: \" \\ \n \r
// \t \0, and \u{..} for other control and invisible characters.
std::string debug_quoted(std::string_view text);

}  // namespace quenvara::json
