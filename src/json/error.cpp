/*
 * Builds the human-readable messages of reader failures. error_code_text gives the fixed text of a
 * syntax failure, and describe names an offending value. The invalid_* and field helpers wrap that
 * name into a ReadError without a position, which the reader adds later. debug_quoted renders an
 * offending string with control and invisible characters escaped, using decode_utf8 and
 * shown_escaped to decide character by character.
 */
#include "json/error.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace quenvara::json {

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    // Message has no fixed text; the caller supplies it in ReadError::message.
    case ErrorCode::Message: return "";
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::ExpectedDoubleQuote: return "expected `\"`";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string ReadError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Decodes one UTF-8 sequence starting at i and moves i past it. The lead byte gives the number of
// continuation bytes and how many of its own bits to keep. For C3 A9: extra 1, cp = 0x03, then
// (0x03 << 6) | 0x29 = 0xE9. Continuation bytes are not checked, and the loop stops at the end of
// the text, so a cut-off sequence gives a shorter value.
std::uint32_t decode_utf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : b0 >= 0xc0 ? 1 : 0;
  std::uint32_t cp = extra == 3 ? b0 & 0x07 : extra == 2 ? b0 & 0x0f : extra == 1 ? b0 & 0x1f : b0;
  ++i;
  for (; extra > 0 && i < text.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  return cp;
}

// Characters that a debug rendering shows escaped although they are not
// ASCII controls: C1 controls, combining marks, invisible format characters.
bool shown_escaped(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || (cp >= 0x300 && cp <= 0x36f) ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII bytes are handled one at a time. Other bytes go through decode_utf8, so a multibyte
    // character is judged and copied as a whole.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    const std::size_t start = i;
    const std::uint32_t cp = decode_utf8(text, i);
    if (shown_escaped(cp)) out += fmt::format("\\u{{{:x}}}", cp);
    else out.append(text.substr(start, i - start));
  }
  out += '"';
  return out;
}

std::string describe(const Unexpected& u) {
  using Kind = Unexpected::Kind;
  switch (u.kind) {
    case Kind::Bool: return fmt::format("boolean `{}`", u.boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", u.unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", u.signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", format_f64_for_message(u.float_value));
    case Kind::String: return "string " + debug_quoted(u.string);
    case Kind::Null: return "null";
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
  }
  // Reached only for a kind outside the enumerators.
  return "";
}

ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  // invalid_type(Unexpected::of_bool(true), "u8") gives "invalid type: boolean `true`, expected
  // u8".
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

ReadError missing_field(std::string_view field) { return {fmt::format("missing field `{}`", field)}; }

ReadError duplicate_field(std::string_view field) { return {fmt::format("duplicate field `{}`", field)}; }

ReadError custom_error(std::string message) { return {std::move(message)}; }

}  // namespace quenvara::json
