// The text form of colours. Parsing is byte-exact and locale independent.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "censoring_module/config.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

// Digit values of the hexadecimal characters, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  // Every byte starts at -1, so any byte outside 0-9, a-f and A-F, including every byte from 0x80
  // upward, reads as no digit; the table is built at compile time.
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

// Casting through unsigned char keeps bytes above 0x7F from becoming negative indexes where char
// is signed: byte 0xE9 reads entry 233 and yields -1.
int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// Reads text[at] and text[at + 1] unchecked, so the caller guarantees at + 1 < text.size(); "7f"
// gives 7 * 16 + 15 = 127.
std::optional<std::uint8_t> hex_pair(std::string_view text, std::size_t at) {
  const int high = hex_digit(text[at]);
  const int low = hex_digit(text[at + 1]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

// The caller has already seen the '#', so lengths 7 and 9 mean six or eight hex digits. Pairs at
// offsets 1, 3 and 5 are red, green and blue, and offset 7 is alpha, which otherwise stays 255:
// "#FF000080" gives argb(0x80, 0xFF, 0x00, 0x00), and "#fff" fails on length.
std::optional<Color> parse_hex(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  const auto r = hex_pair(text, 1);
  const auto g = hex_pair(text, 3);
  const auto b = hex_pair(text, 5);
  std::optional<std::uint8_t> a = 255;
  if (text.size() == 9) a = hex_pair(text, 7);
  // A bad pair anywhere among the three or four fails the whole text.
  if (!r || !g || !b || !a) return std::nullopt;
  return Color::argb(*a, *r, *g, *b);
}

// The largest listed code point, 0x3000, fits in three UTF-8 bytes, which is why white_space_at
// decodes no longer sequences.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts at `at`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
  // A two-byte lead (110xxxxx) followed by a continuation byte (10xxxxxx): C2 A0 decodes to (0x02
  // << 6) | 0x20 = 0xA0 and counts as 2 bytes.
  if ((b0 & 0xE0) == 0xC0 && at + 1 < s.size() && (byte(at + 1) & 0xC0) == 0x80) {
    const char32_t c = ((b0 & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu);
    return is_unicode_white_space(c) ? 2 : 0;
  }
  // Three-byte form: E3 80 80 decodes to (0x3 << 12) | 0 | 0 = 0x3000 and counts as 3 bytes.
  if ((b0 & 0xF0) == 0xE0 && at + 2 < s.size() && (byte(at + 1) & 0xC0) == 0x80 &&
      (byte(at + 2) & 0xC0) == 0x80) {
    const char32_t c = ((b0 & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
    return is_unicode_white_space(c) ? 3 : 0;
  }
  // Truncated sequences, stray continuation bytes and four-byte leads count as no white space,
  // which stops trimming there.
  return 0;
}

// Start of the white-space character that ends just before `end`, or `end`.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // White space is at most three bytes long; try each possible start.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    // Shortest first: for text ending in E3 80 80, lengths 1 and 2 land on continuation bytes and
    // give 0, while length 3 matches. The bound length <= end keeps end - length from wrapping.
    if (white_space_at(s, end - length) == length) return end - length;
  }
  return end;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = white_space_before(s, end);
    // start < begin means the character found overlaps bytes the front scan already took;
    // all-white-space input ends with begin == end and yields an empty view.
    if (start == end || start < begin) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// A decimal whole number 0 to 255: digits with an optional leading "+".
std::optional<std::uint8_t> parse_channel(std::string_view s) {
  // Only '+' is stripped; a '-' then fails the digit test, and "" or a lone "+" fail here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps long inputs from overflowing: "0255" gives 255, and "256"
    // fails at its third digit.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Only `a` is folded, so `b` must be lowercase, as every call below passes it.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal order of magnitude of a valid, non-zero number text without sign:
// the power of ten of its first significant digit.
long long decimal_order(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The non-zero precondition guarantees a significant digit exists. "123.4" has point 3 and first
  // 0, so order 2; "0.005" has point 1 and first 4, so order -3.
  const std::size_t first = mantissa.find_first_of("123456789");
  long long order = first < point ? static_cast<long long>(point - first - 1)
                                  : -static_cast<long long>(first - point);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
    long long value = 0;
    // The caller has already validated these digits; capping at 10^9 on each step keeps long
    // exponents from overflowing. "1.5e40" gives 0 + 40 = 40.
    for (char c : exponent) value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
    order += negative ? -value : value;
  }
  return order;
}

// A decimal floating-point number: an optional sign, digits with an optional
// point (at least one digit on either side), an optional exponent; or inf,
// infinity, nan in any case. Rounded correctly to single precision.
std::optional<float> parse_decimal_float(std::string_view s) {
  bool negative = false;
  // std::from_chars accepts no leading '+', so the sign is removed here and applied to the result.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (equals_ignoring_ascii_case(s, "nan")) return NAN;

  // `digits` counts both sides of the point, so "5." and ".5" pass while "." alone fails.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Trailing bytes such as the 'f' of "1.0f" fail here.
  if (i != s.size()) return std::nullopt;

  float value = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  if (result.ptr != s.data() + s.size()) return std::nullopt;
  // For example, "1e39" has order 39 and becomes infinity, while "1e-50" has order -50 and becomes
  // 0.
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it over- or underflows.
    value = decimal_order(s) > 0 ? INFINITY : 0.0f;
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  // Negating last turns "-1e39" into -infinity and "-1e-50" into -0.0.
  return negative ? -value : value;
}

// "r, g, b" or "r, g, b, a" between the parentheses; `with_alpha` chooses.
std::optional<Color> parse_functional(std::string_view inner, bool with_alpha) {
  std::string_view pieces[4];
  std::size_t count = 0;
  const std::size_t wanted = with_alpha ? 4 : 3;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    // This is checked before storing, so pieces is never written past its end: with three wanted,
    // "1,2,3,4" holds three pieces when the loop reaches the fourth and fails.
    if (count == wanted) return std::nullopt;  // too many pieces
    pieces[count++] = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                        : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Too few pieces, as in "1,2", fail here; an empty piece, as in "1,,3", fails later in
  // parse_channel.
  if (count != wanted) return std::nullopt;

  // Each piece is trimmed on its own, so "rgb( 1 , 2 , 3 )" is accepted even though the whole text
  // is never trimmed.
  const auto r = parse_channel(trim_white_space(pieces[0]));
  const auto g = parse_channel(trim_white_space(pieces[1]));
  const auto b = parse_channel(trim_white_space(pieces[2]));
  if (!r || !g || !b) return std::nullopt;
  std::uint8_t alpha = 255;
  if (with_alpha) {
    // Alpha is a fraction: 0.5 scales to 127.5 and rounds to 128, and 2 scales to 510 and clamps
    // to 255.
    const auto a = parse_decimal_float(trim_white_space(pieces[3]));
    if (!a) return std::nullopt;
    // Halves away from zero, clamped to 0..255, NaN to 0.
    alpha = round_to<std::uint8_t>(*a * 255.0f);
  }
  return Color::argb(alpha, *r, *g, *b);
}

}  // namespace

std::optional<Color> parse_color(std::string_view text) {
  // A leading '#' commits to the hex form, so a bad hex tail never falls through to the functional
  // forms.
  if (text.starts_with('#')) return parse_hex(text);
  if (text.size() > 4 && text.starts_with("rgba(") && text.ends_with(')')) {
    // The inner text leaves out "rgba(" and the final ')'; "rgba()" yields an empty inner of one
    // piece and fails.
    return parse_functional(text.substr(5, text.size() - 6), true);
  }
  // A text that starts with "rgb(" and ends with ')' has at least five bytes, since byte 3 is '(',
  // so size - 5 never wraps.
  if (text.starts_with("rgb(") && text.ends_with(')')) {
    return parse_functional(text.substr(4, text.size() - 5), false);
  }
  return std::nullopt;
}

Result<Color> color_from_str(std::string_view text) {
  if (const auto color = parse_color(text)) return *color;
  return Error("String is not a valid color");
}

Result<Color> color_from_string(std::string text) { return color_from_str(text); }

// The value prints in decimal, so opaque black gives "Color { inner: Color(4278190080) }".
void debug_fmt(std::string& out, const Color& color) {
  out += "Color { inner: Color(";
  out += std::to_string(color.inner);
  out += ") }";
}

}  // namespace quenvara::censoring
