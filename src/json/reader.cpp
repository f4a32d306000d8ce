/*
 * Reads JSON text from a borrowed buffer, step by step. Callers walk containers with next_element
 * or next_key, read scalars with the deserialize_* methods, close containers with end_seq or
 * end_map, and close the document with end. Every step returns false on failure and leaves a
 * ReadError in error_, with its line and column worked out from the index only then. A string
 * comes back as a view into the input when it has no escapes, and into scratch_ otherwise, so such
 * a view lasts only until the next string is parsed. ignore_value skips a whole value with its own
 * bracket stack instead of recursion.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quenvara::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes cp as 1 to 4 bytes; U+20AC becomes E2 82 AC. Callers pass at most 0x10FFFF, which is the
// largest value a surrogate pair can combine to.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass U+10FFFF, so
    // these lead bytes are refused.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // The second-byte bounds reject overlong three-byte forms (E0 needs A0 or more) and the
      // surrogates U+D800 to U+DFFF (ED allows at most 9F).
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // F0 needs 90 or more to rule out overlong four-byte forms, and F4 allows at most 8F to stay
      // within U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    i += len;
  }
  return true;
}

// The bytes that stop the fast scan inside a string: the closing quote, an escape, or a raw
// control character.
bool needs_attention_in_string(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::of_unsigned(unsigned_value);
    case Kind::Signed: return Unexpected::of_signed(signed_value);
    case Kind::Float: return Unexpected::of_float(float_value);
  }
  return {};
}

namespace {

// Fits a parsed number into Int. An integer out of range is an invalid value: 300 for u8 gives
// "invalid value: integer `300`, expected u8". Any float is an invalid type, even one with no
// fraction such as 1.0.
template <class Int>
bool number_to_int(const Number& n, Int& out, std::string_view name, ReadError& error) {
  using Limits = std::numeric_limits<Int>;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // The bound is compared as uint64, so a sign-mixed comparison never happens.
      if (n.unsigned_value <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<Int>(n.unsigned_value);
        return true;
      }
      break;
    case Number::Kind::Signed:
      if (n.signed_value >= static_cast<std::int64_t>(Limits::min()) &&
          (n.signed_value < 0 || static_cast<std::uint64_t>(n.signed_value) <= static_cast<std::uint64_t>(Limits::max()))) {
        out = static_cast<Int>(n.signed_value);
        return true;
      }
      break;
    case Number::Kind::Float:
      error = invalid_type(n.unexpected(), name);
      return false;
  }
  error = invalid_value(n.unexpected(), name);
  return false;
}

}  // namespace

bool number_to_u8(const Number& n, std::uint8_t& out, ReadError& error) { return number_to_int(n, out, "u8", error); }
bool number_to_u32(const Number& n, std::uint32_t& out, ReadError& error) { return number_to_int(n, out, "u32", error); }
bool number_to_i32(const Number& n, std::int32_t& out, ReadError& error) { return number_to_int(n, out, "i32", error); }

// Integers are always accepted and rounded to the nearest float. A float is narrowed first and
// refused only when the narrowing gives a non-finite result: 1e39 is finite as a double but
// infinite as a float.
bool number_to_finite_f32(const Number& n, float& out, ReadError& error) {
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<float>(n.unsigned_value); return true;
    case Number::Kind::Signed: out = static_cast<float>(n.signed_value); return true;
    case Number::Kind::Float: break;
  }
  const float f = static_cast<float>(n.float_value);
  if (!std::isfinite(f)) {
    error = invalid_value(n.unexpected(), "a finite f32");
    return false;
  }
  out = f;
  return true;
}

// The limit is kept signed, so a decrement past zero can still be seen.
TextReader::TextReader(std::string_view text, std::size_t recursion_limit)
    : data_(text.data()), size_(text.size()), remaining_depth_(static_cast<std::int64_t>(recursion_limit)) {}

TextReader::Position TextReader::position_of(std::size_t index) const {
  std::size_t start_of_line = 0;
  for (std::size_t i = index; i > 0; --i) {
    if (data_[i - 1] == '\n') {
      start_of_line = i;
      break;
    }
  }
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i)
    if (data_[i] == '\n') ++line;
  return {line, index - start_of_line};
}

// fail and fail_peek differ only in the position they record. Both return false, so callers can
// return their result directly.
bool TextReader::fail(ErrorCode code) {
  const auto p = position();
  error_ = ReadError{std::string(error_code_text(code)), p.line, p.column};
  return false;
}

bool TextReader::fail_peek(ErrorCode code) {
  const auto p = peek_position();
  error_ = ReadError{std::string(error_code_text(code)), p.line, p.column};
  return false;
}

bool TextReader::fail_with(ReadError error) {
  error_ = std::move(error);
  return false;
}

// Adds a position to an error made without one, such as invalid_type, and keeps a position that is
// already there. It always returns false.
bool TextReader::fix_position() {
  if (!error_.has_position()) {
    const auto p = position();
    error_.line = p.line;
    error_.column = p.column;
  }
  return false;
}

bool TextReader::enter_container() {
  // The counter is decremented before the test: a limit of 1 fails at the first container, and a
  // limit of 2 admits one.
  if (--remaining_depth_ <= 0) return fail_peek(ErrorCode::RecursionLimitExceeded);
  return true;
}

// first is true before the first element and is cleared here; from then on a comma is required
// between elements. End does not consume the ']', which is left for end_seq. Item leaves the
// element's first character unread.
TextReader::Next TextReader::next_element(bool& first) {
  int c = parse_whitespace();
  if (c == ']') return Next::End;
  if (c == ',' && !first) {
    eat_char();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(ErrorCode::ExpectedListCommaOrEnd);
      return Next::Failed;
    }
    first = false;
  } else {
    fail_peek(ErrorCode::EofWhileParsingList);
    return Next::Failed;
  }
  // A ']' right after a comma is a trailing comma, as in "[1,]".
  if (c == ']') {
    fail_peek(ErrorCode::TrailingComma);
    return Next::Failed;
  }
  if (c < 0) {
    fail_peek(ErrorCode::EofWhileParsingValue);
    return Next::Failed;
  }
  return Next::Item;
}

// The same protocol as next_element, for objects, but it also reads the key. The colon is left to
// parse_object_colon, and the key's view lasts only until the next string.
TextReader::Next TextReader::next_key(bool& first, std::string_view& key) {
  int c = parse_whitespace();
  if (c == '}') return Next::End;
  if (c == ',' && !first) {
    eat_char();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(ErrorCode::ExpectedObjectCommaOrEnd);
      return Next::Failed;
    }
    first = false;
  } else {
    fail_peek(ErrorCode::EofWhileParsingObject);
    return Next::Failed;
  }
  if (c == '"') {
    eat_char();
    return parse_string(key) ? Next::Item : Next::Failed;
  }
  if (c == '}') fail_peek(ErrorCode::TrailingComma);
  else if (c >= 0) fail_peek(ErrorCode::KeyMustBeAString);
  else fail_peek(ErrorCode::EofWhileParsingValue);
  return Next::Failed;
}

bool TextReader::parse_object_colon() {
  const int c = parse_whitespace();
  if (c == ':') {
    eat_char();
    return true;
  }
  return fail_peek(c >= 0 ? ErrorCode::ExpectedColon : ErrorCode::EofWhileParsingObject);
}

// With report false it returns false in every case and records nothing, but it still eats a
// closing ']' or a ','.
bool TextReader::end_seq(bool report) {
  const int c = parse_whitespace();
  if (c == ']') {
    eat_char();
    return report;
  }
  ErrorCode code;
  if (c == ',') {
    eat_char();
    // After a comma, ']' means "[1,]". Anything else means the text has more elements than the
    // caller read.
    code = parse_whitespace() == ']' ? ErrorCode::TrailingComma : ErrorCode::TrailingCharacters;
  } else {
    code = c >= 0 ? ErrorCode::TrailingCharacters : ErrorCode::EofWhileParsingList;
  }
  return report ? fail_peek(code) : false;
}

bool TextReader::end_map(bool report) {
  const int c = parse_whitespace();
  if (c == '}') {
    eat_char();
    return report;
  }
  // Any comma counts as a trailing comma here, without looking at what follows it, unlike end_seq.
  const ErrorCode code = c == ',' ? ErrorCode::TrailingComma
                         : c >= 0 ? ErrorCode::TrailingCharacters
                                  : ErrorCode::EofWhileParsingObject;
  return report ? fail_peek(code) : false;
}

// Only whitespace may follow the document.
bool TextReader::end() {
  if (parse_whitespace() >= 0) return fail_peek(ErrorCode::TrailingCharacters);
  return true;
}

// The caller has eaten the first letter. The mismatching byte is eaten too, so the error's column
// lies past it; "tru" at the end of input is EofWhileParsingValue.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == size_) return fail(ErrorCode::EofWhileParsingValue);
    if (data_[index_++] != expected) return fail(ErrorCode::ExpectedSomeIdent);
  }
  return true;
}

// The caller eats a minus sign and passes positive. A 64-bit significand and the magnitude are
// tracked while scanning. A plain integer that fits becomes Unsigned or Signed. Anything else is
// parsed again from start by from_chars, and that text never holds the sign.
bool TextReader::parse_number(bool positive, Number& out) {
  const std::size_t start = index_;
  if (index_ == size_) return fail(ErrorCode::EofWhileParsingValue);
  const int first = static_cast<unsigned char>(data_[index_++]);
  std::uint64_t significand = 0;
  bool overflow = false;      // the integer does not fit 64 bits
  bool nonzero = false;       // some digit is not 0
  // "123" gives 3. "0.001" gives 0 from the leading zero, then -2 after the two zeros of the
  // fraction.
  std::int64_t magnitude = 0; // decimal exponent of the leading digit, plus one
  if (first == '0') {
    // A leading zero may not be followed by a digit, as in "01".
    if (is_digit(peek())) return fail_peek(ErrorCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(first - '0');
    magnitude = 1;
    for (int c; is_digit(c = peek()); ++index_) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (!overflow) {
        // significand * 10 + digit fits only if significand <= (max - digit) / 10. After an
        // overflow, digits still raise magnitude, and from_chars reads them all;
        // 18446744073709551616 becomes a float.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else significand = significand * 10 + digit;
      }
      ++magnitude;
    }
  } else {
    return fail(ErrorCode::InvalidNumber);
  }

  bool is_float = false;
  if (peek() == '.') {
    eat_char();
    const std::size_t fraction_start = index_;
    for (int c; is_digit(c = peek()); ++index_) {
      if (!nonzero) {
        if (c == '0') --magnitude;
        else nonzero = true;
      }
    }
    // At least one digit must follow '.'. "1." fails with EofWhileParsingValue at the end of input
    // and with InvalidNumber otherwise.
    if (index_ == fraction_start)
      return fail_peek(index_ < size_ ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue);
    is_float = true;
  }

  std::int64_t exponent = 0;
  if (peek() == 'e' || peek() == 'E') {
    eat_char();
    bool positive_exponent = true;
    if (peek() == '+') {
      eat_char();
    } else if (peek() == '-') {
      eat_char();
      positive_exponent = false;
    }
    if (index_ == size_) return fail(ErrorCode::EofWhileParsingValue);
    const int c0 = static_cast<unsigned char>(data_[index_++]);
    if (!is_digit(c0)) return fail(ErrorCode::InvalidNumber);
    std::int32_t e = c0 - '0';
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    for (int c; is_digit(c = peek());) {
      eat_char();
      const int digit = c - '0';
      // Checks, before multiplying, that e * 10 + digit stays within int32.
      if (e >= max / 10 && (e > max / 10 || digit > max % 10)) {
        // An exponent beyond 32 bits: an error upwards, zero downwards.
        if (nonzero && positive_exponent) return fail(ErrorCode::NumberOutOfRange);
        while (is_digit(peek())) eat_char();
        // A huge negative exponent, or any exponent on all-zero digits, gives a signed zero after
        // the rest of the digits are eaten.
        out = Number::of_float(positive ? 0.0 : -0.0);
        return true;
      }
      e = e * 10 + digit;
    }
    exponent = positive_exponent ? e : -static_cast<std::int64_t>(e);
    is_float = true;
  }

  if (!is_float && !overflow) {
    if (positive) {
      out = Number::of_unsigned(significand);
    } else if (significand == 0) {
      out = Number::of_float(-0.0);
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out = Number::of_signed(static_cast<std::int64_t>(0 - significand));
    } else {
      // Negative integers below int64's range become floats, such as -10000000000000000000.
      out = Number::of_float(-static_cast<double>(significand));
    }
    return true;
  }
  // All-zero digits with any exponent give an exact signed zero without calling from_chars.
  if (!nonzero) {
    out = Number::of_float(positive ? 0.0 : -0.0);
    return true;
  }
  double value = 0.0;
  const auto result = std::from_chars(data_ + start, data_ + index_, value);
  if (result.ec == std::errc::result_out_of_range) {
    // magnitude + exponent > 0 means the value is at least 1, so out of range is an overflow and
    // an error. Otherwise it is an underflow: 1e-400 gives 1 - 400 = -399, and the value becomes
    // 0.
    if (magnitude + exponent > 0) return fail(ErrorCode::NumberOutOfRange);
    value = 0.0;  // below the smallest subnormal
  }
  out = Number::of_float(positive ? value : -value);
  return true;
}

// Always consumes four bytes, even when one is not hex, so the error's column lies after them. v &
// 0xf keeps a -1 from spoiling n before ok is checked. "00e9" gives 0xE9.
bool TextReader::decode_hex_escape(std::uint32_t& out) {
  if (size_ - index_ < 4) {
    index_ = size_;
    return fail(ErrorCode::EofWhileParsingString);
  }
  std::uint32_t n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(data_[index_ + i]));
    ok = ok && v >= 0;
    n = (n << 4) | static_cast<std::uint32_t>(v & 0xf);
  }
  index_ += 4;
  if (!ok) return fail(ErrorCode::InvalidEscape);
  out = n;
  return true;
}

bool TextReader::parse_unicode_escape() {
  std::uint32_t n;
  if (!decode_hex_escape(n)) return false;
  // A trailing surrogate with no leading one is reported under the same code as a lone leading
  // one.
  if (n >= 0xdc00 && n <= 0xdfff) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
  if (n < 0xd800 || n > 0xdbff) {
    push_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ == size_) return fail(ErrorCode::EofWhileParsingString);
    if (data_[index_++] != expected) return fail(ErrorCode::UnexpectedEndOfHexEscape);
  }
  std::uint32_t n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xdc00 || n2 > 0xdfff) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
  push_utf8(scratch_, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
  return true;
}

// The caller has eaten the backslash; the decoded character goes to scratch_.
bool TextReader::parse_escape() {
  if (index_ == size_) return fail(ErrorCode::EofWhileParsingString);
  const char c = data_[index_++];
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail(ErrorCode::InvalidEscape);
  }
}

// The caller has eaten the opening quote. While no escape is met, the result is a view into the
// input. After the first escape, the plain chunks and the decoded escapes build up in scratch_.
// UTF-8 is checked only after the closing quote, so that error's position lies after the string.
bool TextReader::parse_string(std::string_view& out) {
  scratch_.clear();
  bool copied = false;
  std::size_t start = index_;
  for (;;) {
    while (index_ < size_ && !needs_attention_in_string(static_cast<unsigned char>(data_[index_]))) ++index_;
    if (index_ == size_) return fail(ErrorCode::EofWhileParsingString);
    const char c = data_[index_];
    if (c == '"') {
      if (copied) {
        scratch_.append(data_ + start, index_ - start);
        out = scratch_;
      } else {
        out = std::string_view(data_ + start, index_ - start);
      }
      ++index_;
      if (!valid_utf8(reinterpret_cast<const unsigned char*>(out.data()), out.size()))
        return fail(ErrorCode::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      scratch_.append(data_ + start, index_ - start);
      copied = true;
      ++index_;
      if (!parse_escape()) return false;
      start = index_;
      continue;
    }
    // The control character is eaten before failing, so the column points past it.
    ++index_;
    return fail(ErrorCode::ControlCharacterWhileParsingString);
  }
}

bool TextReader::ignore_string() {
  for (;;) {
    while (index_ < size_ && !needs_attention_in_string(static_cast<unsigned char>(data_[index_]))) ++index_;
    if (index_ == size_) return fail(ErrorCode::EofWhileParsingString);
    const char c = data_[index_++];
    if (c == '"') return true;
    if (c != '\\') return fail(ErrorCode::ControlCharacterWhileParsingString);
    if (index_ == size_) return fail(ErrorCode::EofWhileParsingString);
    switch (data_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint32_t ignored;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return fail(ErrorCode::InvalidEscape);
    }
  }
}

// Called with 'e' or 'E' still unread; an exponent sign is optional.
bool TextReader::ignore_exponent() {
  eat_char();
  if (peek() == '+' || peek() == '-') eat_char();
  // Unlike parse_number, the end of input here is an invalid number.
  if (!is_digit(peek())) {
    if (index_ < size_) eat_char();
    return fail(ErrorCode::InvalidNumber);
  }
  while (is_digit(peek())) eat_char();
  return true;
}

// Checks the shape of a number without computing it, so it never raises NumberOutOfRange. The
// caller eats a leading minus.
bool TextReader::ignore_number() {
  const int first = peek();
  if (first >= 0) eat_char();
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(ErrorCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat_char();
  } else {
    return fail(ErrorCode::InvalidNumber);
  }
  if (peek() == '.') {
    eat_char();
    if (!is_digit(peek())) return fail_peek(ErrorCode::InvalidNumber);
    while (is_digit(peek())) eat_char();
  }
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return true;
}

// Each turn of the outer loop reads one scalar or one opening bracket. The inner loop then eats
// commas and closing brackets, and in an object, the next key and colon come before the next turn.
// frames_ replaces recursion and leaves remaining_depth_ untouched.
bool TextReader::ignore_value() {
  frames_.clear();
  for (;;) {
    const int c = parse_whitespace();
    if (c < 0) return fail_peek(ErrorCode::EofWhileParsingValue);
    bool opened = false;
    switch (c) {
      case 'n': eat_char(); if (!parse_ident("ull")) return false; break;
      case 't': eat_char(); if (!parse_ident("rue")) return false; break;
      case 'f': eat_char(); if (!parse_ident("alse")) return false; break;
      case '-': eat_char(); if (!ignore_number()) return false; break;
      case '"': eat_char(); if (!ignore_string()) return false; break;
      case '[':
      case '{':
        eat_char();
        frames_.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (!is_digit(c)) return fail_peek(ErrorCode::ExpectedSomeValue);
        if (!ignore_number()) return false;
    }
    // A scalar outside any container ends the skip.
    if (!opened && frames_.empty()) return true;

    // After an opened bracket: its end or its first member. After a complete
    // value: a comma, or the end of the enclosing brackets one after another.
    bool accept_comma = !opened;
    for (;;) {
      const int d = parse_whitespace();
      const char frame = frames_.back();
      if (d == ',' && accept_comma) {
        eat_char();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat_char();
        frames_.pop_back();
        if (frames_.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (d < 0)
        return fail_peek(frame == '[' ? ErrorCode::EofWhileParsingList : ErrorCode::EofWhileParsingObject);
      if (accept_comma)
        return fail_peek(frame == '[' ? ErrorCode::ExpectedListCommaOrEnd : ErrorCode::ExpectedObjectCommaOrEnd);
      // Reached only right after an opening bracket that is not closed at once; the first member
      // is read next.
      break;
    }

    // In an object, a key and a colon come before each value. "{1" fails here with
    // KeyMustBeAString.
    if (frames_.back() == '{') {
      const int k = parse_whitespace();
      if (k < 0) return fail_peek(ErrorCode::EofWhileParsingObject);
      if (k != '"') return fail_peek(ErrorCode::KeyMustBeAString);
      eat_char();
      if (!ignore_string()) return false;
      const int colon = parse_whitespace();
      if (colon < 0) return fail_peek(ErrorCode::EofWhileParsingObject);
      if (colon != ':') return fail_peek(ErrorCode::ExpectedColon);
      eat_char();
    }
  }
}

// Reads an offending scalar in full, so the message can name it, then records invalid_type with a
// position added. Brackets are named but not consumed. A 5 where a boolean is wanted gives
// "invalid type: integer `5`, expected a boolean".
bool TextReader::peek_invalid_type(std::string_view expected) {
  ReadError error;
  // peek does not skip whitespace; both callers skip it first.
  switch (const int c = peek()) {
    case 'n':
      eat_char();
      if (!parse_ident("ull")) return false;
      error = invalid_type(Unexpected::of(Unexpected::Kind::Null), expected);
      break;
    case 't':
    case 'f':
      eat_char();
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      error = invalid_type(Unexpected::of_bool(c == 't'), expected);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      if (c == '-') eat_char();
      Number n;
      if (!parse_number(c != '-', n)) return false;
      error = invalid_type(n.unexpected(), expected);
      break;
    }
    case '"': {
      eat_char();
      std::string_view s;
      if (!parse_string(s)) return false;
      error = invalid_type(Unexpected::of_string(s), expected);
      break;
    }
    case '[': error = invalid_type(Unexpected::of(Unexpected::Kind::Sequence), expected); break;
    case '{': error = invalid_type(Unexpected::of(Unexpected::Kind::Map), expected); break;
    default: return fail_peek(ErrorCode::ExpectedSomeValue);
  }
  fail_with(std::move(error));
  return fix_position();
}

// Anything that cannot start a number becomes an invalid type named by expected, or a syntax error
// when it cannot start a value.
bool TextReader::deserialize_number(Number& out, std::string_view expected) {
  const int c = parse_whitespace();
  if (c < 0) return fail_peek(ErrorCode::EofWhileParsingValue);
  if (c == '-') {
    eat_char();
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return peek_invalid_type(expected);
}

bool TextReader::deserialize_bool(bool& out) {
  const int c = parse_whitespace();
  if (c < 0) return fail_peek(ErrorCode::EofWhileParsingValue);
  if (c == 't' || c == 'f') {
    eat_char();
    if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  return peek_invalid_type("a boolean");
}

namespace {

// A conversion error carries no position; fix_position adds the reader's current one.
template <class T, class Convert>
bool deserialize_converted(TextReader& reader, T& out, std::string_view name, Convert convert) {
  Number n;
  if (!reader.deserialize_number(n, name)) return false;
  ReadError error;
  if (convert(n, out, error)) return true;
  reader.fail_with(std::move(error));
  return reader.fix_position();
}

}  // namespace

bool TextReader::deserialize_u8(std::uint8_t& out) { return deserialize_converted(*this, out, "u8", number_to_u8); }
bool TextReader::deserialize_u32(std::uint32_t& out) { return deserialize_converted(*this, out, "u32", number_to_u32); }
bool TextReader::deserialize_i32(std::int32_t& out) { return deserialize_converted(*this, out, "i32", number_to_i32); }
bool TextReader::deserialize_finite_f32(float& out) {
  return deserialize_converted(*this, out, "f32", number_to_finite_f32);
}

}  // namespace quenvara::json
