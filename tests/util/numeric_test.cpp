/*
 * Tests the conversions in util/numeric. saturating_cast truncates toward zero, clamps to the
 * target type's range and turns NaN into 0; round_to rounds halves away from zero and saturates
 * the same way. floor_to_int and ceil_to_int are checked against saturating_cast of std::floor and
 * std::ceil over edge values, and clamp_cast clamps between integer types.
 */
#include "util/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

namespace quenvara {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SaturatingCast, TruncatesTowardZeroAndSaturates) {
  struct Case {
    double in;
    std::int32_t i32;
    std::uint32_t u32;
    std::uint8_t u8;
  };
  // Examples from the table: -0.5 truncates to 0 for every type, 256.0 saturates only for uint8,
  // 3e9 fits uint32 but saturates int32, and 2147483647.5 truncates to 2147483647.
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {1.9, 1, 1, 1},
      {-1.9, -1, 0, 0},
      {-0.5, 0, 0, 0},
      {255.99, 255, 255, 255},
      {256.0, 256, 256, 255},
      {kNaN, 0, 0, 0},
      {kInf, INT32_MAX, UINT32_MAX, 255},
      {-kInf, INT32_MIN, 0, 0},
      {3e9, INT32_MAX, 3000000000u, 255},
      {5e9, INT32_MAX, UINT32_MAX, 255},
      {-3e9, INT32_MIN, 0, 0},
      {2147483647.5, INT32_MAX, 2147483647u, 255},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the input value to any failure message inside the loop.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(saturating_cast<std::int32_t>(c.in), c.i32);
    EXPECT_EQ(saturating_cast<std::uint32_t>(c.in), c.u32);
    EXPECT_EQ(saturating_cast<std::uint8_t>(c.in), c.u8);
  }
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint64_t>(std::numeric_limits<float>::quiet_NaN()), 0u);
  // Float inputs follow the same rule: -2.99f truncates to -2.
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.99f), -2);
}

TEST(RoundTo, HalvesGoAwayFromZero) {
  EXPECT_EQ(round_to<int>(0.5), 1);
  EXPECT_EQ(round_to<int>(-0.5), -1);
  EXPECT_EQ(round_to<int>(1.5), 2);
  EXPECT_EQ(round_to<int>(2.5), 3);
  EXPECT_EQ(round_to<int>(2.4999f), 2);
  // 255.5 rounds to 256, which then saturates to 255.
  EXPECT_EQ(round_to<std::uint8_t>(255.5), 255);
  EXPECT_EQ(round_to<int>(kNaN), 0);
}

// The fast floor and ceiling must give exactly what the saturating cast of
// std::floor / std::ceil gives: at the limits, NaN, signed zeros, the last
// fractional floats and around every power of two up to the int range.
TEST(FloorCeilToInt, EqualSaturatingCastOfFloorAndCeil) {
  constexpr float kF = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f, -0.0f, 0.5f, -0.5f, 1e-30f, -1e-30f, 0.99999994f, -0.99999994f,
                               std::numeric_limits<float>::quiet_NaN(), kF, -kF,
                               std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()};
  for (int e = 0; e <= 40; ++e) {
    for (const float sign : {1.0f, -1.0f}) {
      // p is plus or minus 2 to the power e; e runs to 40, past the int range at 31, so saturation
      // is covered too.
      const float p = sign * std::ldexp(1.0f, e);
      float below = p, above = p;
      // Each pass adds the current floats below and above p and a value half a unit beyond below
      // in the sign's direction, then moves below and above one float further out.
      for (int k = 0; k < 3; ++k) {
        values.push_back(below);
        values.push_back(above);
        values.push_back(below + sign * 0.5f);
        below = std::nextafter(below, -kF);
        above = std::nextafter(above, kF);
      }
    }
  }
  // Steps of 0.125 are exact in float, so the loop covers every eighth from -300 to 300 without
  // drift.
  for (float v = -300.0f; v <= 300.0f; v += 0.125f) values.push_back(v);
  for (const float v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(floor_to_int(v), saturating_cast<int>(std::floor(v)));
    EXPECT_EQ(ceil_to_int(v), saturating_cast<int>(std::ceil(v)));
  }
}

TEST(ClampCast, ClampsIntegers) {
  EXPECT_EQ(clamp_cast<std::uint8_t>(-1), 0);
  EXPECT_EQ(clamp_cast<std::uint8_t>(300), 255);
  // 2 to the power 40 exceeds the int32 range, so the result clamps to INT32_MAX.
  EXPECT_EQ(clamp_cast<std::int32_t>(std::uint64_t{1} << 40), INT32_MAX);
}

}  // namespace
}  // namespace quenvara
