/*
 * Tests the JSON writer's float formatting, string escaping and compact dumping. `append_f32` and
 * `append_f64` write the shortest text that reads back as the same value, and `dump` writes
 * objects with keys in byte order and no spaces; the last test parses text and checks that `dump`
 * reproduces it byte for byte.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/value.hpp"

namespace quenvara::json {
namespace {

// Both helpers start from an empty string, so the result is exactly what the append function
// wrote.
std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

// 32-bit values print in plain decimal from 1e-6 up to below 1e13 and in exponent form outside
// that range (1e-7, 1e13). Whole numbers get ".0", and infinities and NaN are written as null.
TEST(FloatLayout, ThirtyTwoBitShortestForm) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {60.0f, "60.0"},          {1000.0f, "1000.0"},      {0.0f, "0.0"},
      {-0.0f, "-0.0"},          {0.25f, "0.25"},          {0.4f, "0.4"},
      {0.15f, "0.15"},          {0.02f, "0.02"},          {-1.5f, "-1.5"},
      {1e-6f, "0.000001"},      {1e-7f, "1e-7"},          {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"}, {9999999e6f, "9999999000000.0"}, {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},      {3.4028235e38f, "3.4028235e38"},  {-3.4028235e38f, "-3.4028235e38"},
      {1e-45f, "1e-45"},        {123.456f, "123.456"},    {16777216.0f, "16777216.0"},
      {inf, "null"},            {-inf, "null"},           {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

// The 64-bit limits differ: plain decimal from 1e-5 up to below 1e16, so 1e-6 and 1e16 use
// exponents. A float widened to double prints every digit the double needs, as with 0.15f giving
// 0.15000000596046448.
TEST(FloatLayout, SixtyFourBitShortestFormShowsWidenedFloats) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {static_cast<double>(0.15f), "0.15000000596046448"},
      {static_cast<double>(0.4f), "0.4000000059604645"},
      {static_cast<double>(0.24f), "0.23999999463558197"},
      {static_cast<double>(0.28f), "0.2800000011920929"},
      {static_cast<double>(0.02f), "0.019999999552965164"},
      {60.0, "60.0"},
      {-0.0, "-0.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {4.0, "4.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(StringEscapes, OnlyQuotesBackslashesAndControlsAreEscaped) {
  std::string out;
  append_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

// Keys are sorted bytewise ("B" before "a") and an infinite double is written as null.
TEST(Dump, CompactWithObjectsInByteOrderOfKeys) {
  nlohmann::json value = nlohmann::json::object();
  value["type"] = "config";
  value["payload"] = {{"b", nlohmann::json::array({1, -2, 0.5, nullptr, true})}, {"B", 1e300}, {"a", "x"}};
  value["payload"]["inf"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dump(value),
            R"({"payload":{"B":1e300,"a":"x","b":[1,-2,0.5,null,true],"inf":null},"type":"config"})");
}

// Covers the integer extremes, negative zero, an exponent float and an escaped NUL, all of which
// must read back and write out unchanged.
TEST(Dump, ReadsBackToTheSameValue) {
  const char* text =
      R"({"a":[1,-9223372036854775808,18446744073709551615,-0.0,1.5e-7,"\u0000\"é"],"b":{},"c":[]})";
  auto value = parse(text);
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  EXPECT_EQ(dump(*value), text);
}

}  // namespace
}  // namespace quenvara::json
