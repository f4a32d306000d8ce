/*
 * Tests the JSON reader's parse errors, number typing, object key handling, depth limit and the
 * non-recursive skipper. Each error case is checked by comparing the full error string, including
 * the reported position, so any wording or column change breaks it. Successful parses are compared
 * through `dump`, which ties these tests to the writer's output format.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace quenvara::json {
namespace {

// Returns either "ok: " plus the compact dump or the error text. This lets one string comparison
// check success, content and error message together.
std::string parse_error(std::string_view text, std::size_t limit = kDefaultRecursionLimit) {
  auto value = parse(text, ParseOptions{limit});
  return value.ok() ? "ok: " + dump(*value) : value.error().to_string();
}

TEST(Parse, SyntaxErrorsWithPositions) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1,\r\n2,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Integers without sign, fraction or exponent become unsigned up to 2^64 - 1. With a minus sign
// they become signed down to -2^63. Anything beyond those ranges, any fraction or exponent, and
// "-0" become floats. Underflow gives zero of the matching sign, and floats are written with ".0"
// or in exponent form.
TEST(Parse, NumbersAreClassifiedAsIntegersOrFloats) {
  using Type = nlohmann::json::value_t;
  const struct {
    const char* text;
    Type type;
    const char* written;
  } cases[] = {
      {"0", Type::number_unsigned, "0"},
      {"18446744073709551615", Type::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Type::number_float, "1.8446744073709552e19"},
      {"-1", Type::number_integer, "-1"},
      {"-9223372036854775808", Type::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Type::number_float, "-9.223372036854776e18"},
      {"-0", Type::number_float, "-0.0"},
      {"4.0", Type::number_float, "4.0"},
      {"1E2", Type::number_float, "100.0"},
      {"1e-400", Type::number_float, "0.0"},
      {"-1e-400", Type::number_float, "-0.0"},
      {"0e99999999999", Type::number_float, "0.0"},
      {"1e-99999999999", Type::number_float, "0.0"},
      {"4.9e-324", Type::number_float, "5e-324"},
      {"1.7976931348623157e308", Type::number_float, "1.7976931348623157e308"},
      {"0.000001e308", Type::number_float, "1e302"},
      {"123456789012345678901234567890e-29", Type::number_float, "1.2345678901234567"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(dump(*value), c.written) << c.text;
  }
}

TEST(Parse, ObjectsKeepTheLastOfARepeatedKeyInByteOrder) {
  EXPECT_EQ(parse_error(R"({"b":1,"a":2,"b":[3],"B":0,"\u0061":4})"), R"(ok: {"B":0,"a":4,"b":[3]})");
  EXPECT_EQ(parse_error(" \t\r\n[\"\\ud83d\\ude00\\u00e9\\/\"] \n"), "ok: [\"\xf0\x9f\x98\x80\xc3\xa9/\"]");
}

// Depth must stay below the limit: the default takes 127 nested lists and fails on the 128th
// opening bracket. With a limit of 3, two levels parse and the third container, at column 7, is
// refused.
TEST(Parse, RecursionLimitCountsNestedContainers) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_error(nested(127)), "ok: " + nested(127));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error("[{\"a\":[1]}]", 3), "recursion limit exceeded at line 1 column 7");
  EXPECT_EQ(parse_error("[{\"a\":1}]", 3), "ok: [{\"a\":1}]");
}

// Reports "ok" only when a value was skipped and nothing but the end followed it; otherwise it
// returns the error the reader recorded.
std::string ignore(std::string_view text) {
  TextReader reader(text);
  if (reader.ignore_value() && reader.end()) return "ok";
  return reader.take_error().to_string();
}

// 200000 levels would exceed any recursion limit, so skipping must track depth without recursion;
// an unclosed run still reports EOF in the list.
TEST(IgnoreValue, SkipsAnyDepthWithoutRecursion) {
  const std::string deep = std::string(200000, '[') + "{\"k\":[1,\"x\",{}]}" + std::string(200000, ']');
  EXPECT_EQ(ignore(deep), "ok");
  EXPECT_EQ(ignore(std::string(200000, '[')), "EOF while parsing a list at line 1 column 200000");
}

// The skipper reports some faults differently from `parse`: a trailing comma shows up as "expected
// value" or "key must be a string", and a lone "-" or "1." as "invalid number" rather than EOF.
TEST(IgnoreValue, ReportsMalformedValues) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"1e999", "ok"},  // skipped numbers are not converted
      {"[1,{\"a\":[true,null,\"\\u00e9\"]}]", "ok"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace quenvara::json
