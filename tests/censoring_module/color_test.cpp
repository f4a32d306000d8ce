/*
 * Tests how parse_color reads colour text and how the error-returning wrappers report failure.
 * Each parameterised case pairs a text with the expected packed value, or with no value when
 * parsing must fail. The expected values show the packing: alpha sits in the top byte, then red,
 * green and blue. So "#ff800080" gives 0x80FF8000. Text given without an alpha gets 0xFF, fully
 * opaque.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "censoring_module/config.hpp"

namespace quenvara::censoring {
namespace {

// An empty expected means parse_color must return no value for this text.
struct ColorCase {
  std::string text;
  std::optional<std::uint32_t> expected;
};

// GoogleTest calls this to print a parameter in failure output, so a failing case shows its text
// in quotes rather than raw struct bytes.
void PrintTo(const ColorCase& c, std::ostream* os) { *os << '\'' << c.text << '\''; }

class ParseColor : public testing::TestWithParam<ColorCase> {};

TEST_P(ParseColor, GivesTheColourOrNothing) {
  const ColorCase& c = GetParam();
  const auto color = parse_color(c.text);
  if (c.expected) {
    ASSERT_TRUE(color.has_value()) << c.text;
    EXPECT_EQ(color->inner, *c.expected) << c.text;
  } else {
    // The value is printed only when one came back, so the message shows what a wrongly accepted
    // text turned into.
    EXPECT_FALSE(color.has_value()) << c.text << " gave " << (color ? color->inner : 0);
  }
}

// Named so that the tables read as "no colour" instead of a bare std::nullopt.
constexpr std::nullopt_t kNoColor = std::nullopt;

// Accepted: exactly six or eight hex digits after '#', in any case mix. Refused: three or four
// digit short forms, lengths in between, signs, and any white space before or after. A multi-byte
// character is refused even when its byte count would fill a digit pair.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, ParseColor,
    testing::Values(ColorCase{"#FF8000", 0xFFFF8000}, ColorCase{"#ff800080", 0x80FF8000},
                    ColorCase{"#FF000080", 0x80FF0000}, ColorCase{"#00FF00", 0xFF00FF00},
                    ColorCase{"#aBcDeF", 0xFFABCDEF}, ColorCase{"#FFF", kNoColor},
                    ColorCase{"#", kNoColor}, ColorCase{"#FF80001", kNoColor},
                    ColorCase{"#FF8000FF00", kNoColor}, ColorCase{"#GG8000", kNoColor},
                    ColorCase{"#F00", kNoColor}, ColorCase{"#FF00FF0", kNoColor},
                    ColorCase{"#+F8000", kNoColor}, ColorCase{"#FF8000 ", kNoColor},
                    ColorCase{" #FF8000", kNoColor},
                    // "\xc3\xa9" is one two-byte character filling the blue pair.
                    ColorCase{"#FF80\xc3\xa9", kNoColor}, ColorCase{"#FF80\xc3\xa9\x30\x30", kNoColor}));

// Channels are whole numbers from 0 to 255, with an optional plus sign and leading zeros. White
// space may surround each number, including tab, no-break space, ideographic space, line separator
// and U+0085, but not zero-width space. Only lower-case rgb and rgba are accepted. The rgba alpha
// is read as a float, scaled by 255 and rounded: 0.5 gives 0x80, 0.2 gives 0x33, 0.002 gives 1 and
// 0.001 gives 0. It is clamped to 0..1, so NaN and -Infinity give 0 and inf gives 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Functional, ParseColor,
    testing::Values(
        ColorCase{"rgb(255, 128, 0)", 0xFFFF8000}, ColorCase{"rgb( 255 ,128,0 )", 0xFFFF8000},
        ColorCase{"rgb(0, 0, 255)", 0xFF0000FF}, ColorCase{"rgb(+1,+2,+3)", 0xFF010203},
        ColorCase{"rgb(001,002,255)", 0xFF0102FF},
        // Unicode white space: tab, no-break space, ideographic space, line separator.
        ColorCase{"rgb(\t1\xc2\xa0,\xe3\x80\x80" "2,3\xe2\x80\xa8)", 0xFF010203},
        ColorCase{"rgb(256, 0, 0)", kNoColor}, ColorCase{"rgb(-1, 0, 0)", kNoColor},
        ColorCase{"rgb(1, 2)", kNoColor}, ColorCase{"rgb(1, 2, 3, 4)", kNoColor},
        ColorCase{"RGB(1, 2, 3)", kNoColor}, ColorCase{" rgb(1, 2, 3)", kNoColor},
        ColorCase{"rgb(1, 2, 3) ", kNoColor}, ColorCase{"rgb(1,,3)", kNoColor},
        ColorCase{"rgb(1, 2 3, 4)", kNoColor}, ColorCase{"rgb(+, 2, 3)", kNoColor},
        ColorCase{"rgb(1.0, 2, 3)", kNoColor}, ColorCase{"rgb()", kNoColor},
        ColorCase{"rgb(1, 2, 3", kNoColor}, ColorCase{"rgb(1\xc2\x85, 2, 3)", 0xFF010203},
        ColorCase{"rgb(1\xe2\x80\x8b, 2, 3)", kNoColor},  // zero-width space is not white space
        ColorCase{"rgba(0, 0, 0, 0.5)", 0x80000000}, ColorCase{"rgba(255,255,255,0.5)", 0x80FFFFFF},
        ColorCase{"rgba(0, 0, 0, .5)", 0x80000000}, ColorCase{"rgba(0, 0, 0, 5e-1)", 0x80000000},
        ColorCase{"rgba(0, 0, 0, 1)", 0xFF000000}, ColorCase{"rgba(0, 0, 0, 1.)", 0xFF000000},
        ColorCase{"rgba(0, 0, 0, 2)", 0xFF000000}, ColorCase{"rgba(0, 0, 0, -1)", 0x00000000},
        ColorCase{"rgba(0, 0, 0, +0.2)", 0x33000000}, ColorCase{"rgba(0, 0, 0, NaN)", 0x00000000},
        ColorCase{"rgba(0, 0, 0, inf)", 0xFF000000}, ColorCase{"rgba(0, 0, 0, -Infinity)", 0x00000000},
        ColorCase{"rgba(0, 0, 0, 1e50)", 0xFF000000}, ColorCase{"rgba(0, 0, 0, 1e-50)", 0x00000000},
        ColorCase{"rgba(0, 0, 0, 0.001)", 0x00000000}, ColorCase{"rgba(0, 0, 0, 0.002)", 0x01000000},
        ColorCase{"rgba(1, 2, 3)", kNoColor}, ColorCase{"rgba(1, 2, 3, 0.5, 1)", kNoColor},
        ColorCase{"rgba(0, 0, 0, .)", kNoColor}, ColorCase{"rgba(0, 0, 0, )", kNoColor},
        ColorCase{"rgba(0, 0, 0, 0,5)", kNoColor}, ColorCase{"rgba(0, 0, 0, 1e)", kNoColor},
        ColorCase{"rgba(0, 0, 0, 0x1)", kNoColor}, ColorCase{"rgba(0, 0, 0, nan(1))", kNoColor},
        ColorCase{"rgba(0, 0, 0, 1f)", kNoColor}, ColorCase{"rgba()", kNoColor},
        ColorCase{"rgba(", kNoColor}, ColorCase{"", kNoColor}, ColorCase{"blue", kNoColor},
        ColorCase{"red", kNoColor}));

// Both wrappers fail with the same message, whether the text is malformed or empty. On success
// they expose the same inner value that parse_color gives.
TEST(ColorText, WrappersFailWithTheColourText) {
  const auto bad = color_from_string("rgb(1, 2)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "String is not a valid color");
  EXPECT_EQ(color_from_str("").error().to_string(), "String is not a valid color");

  ASSERT_TRUE(color_from_str("#FFFFFF").ok());
  EXPECT_EQ(color_from_str("#FFFFFF")->inner, 0xFFFFFFFFu);
  EXPECT_EQ(color_from_string("#000000")->inner, 0xFF000000u);
}

// Channel accessors read back the bytes in text order, even though alpha is stored in the top
// byte.
TEST(ColorText, ChannelsAndStartValue) {
  const Color c = *parse_color("#11223344");
  EXPECT_EQ(c.red(), 0x11);
  EXPECT_EQ(c.green(), 0x22);
  EXPECT_EQ(c.blue(), 0x33);
  EXPECT_EQ(c.alpha(), 0x44);
  EXPECT_EQ(Color{}.inner, 0xFF000000u) << "colour fields start opaque black";
}

}  // namespace
}  // namespace quenvara::censoring
