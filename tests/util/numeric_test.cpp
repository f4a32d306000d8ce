#include "util/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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
    SCOPED_TRACE(c.in);
    EXPECT_EQ(saturating_cast<std::int32_t>(c.in), c.i32);
    EXPECT_EQ(saturating_cast<std::uint32_t>(c.in), c.u32);
    EXPECT_EQ(saturating_cast<std::uint8_t>(c.in), c.u8);
  }
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint64_t>(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.99f), -2);
}

TEST(RoundTo, HalvesGoAwayFromZero) {
  EXPECT_EQ(round_to<int>(0.5), 1);
  EXPECT_EQ(round_to<int>(-0.5), -1);
  EXPECT_EQ(round_to<int>(1.5), 2);
  EXPECT_EQ(round_to<int>(2.5), 3);
  EXPECT_EQ(round_to<int>(2.4999f), 2);
  EXPECT_EQ(round_to<std::uint8_t>(255.5), 255);
  EXPECT_EQ(round_to<int>(kNaN), 0);
}

TEST(ClampCast, ClampsIntegers) {
  EXPECT_EQ(clamp_cast<std::uint8_t>(-1), 0);
  EXPECT_EQ(clamp_cast<std::uint8_t>(300), 255);
  EXPECT_EQ(clamp_cast<std::int32_t>(std::uint64_t{1} << 40), INT32_MAX);
}

}  // namespace
}  // namespace quenvara
