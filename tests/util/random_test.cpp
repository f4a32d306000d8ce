/*
 * Tests the draws RandomSource derives from next_u32. Scripted replays a fixed list of 32-bit
 * values, throwing through at() past its end, and counts how many were drawn; DefaultRandom with a
 * fixed seed drives the range and distribution checks.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace quenvara {
namespace {

class Scripted final : public RandomSource {
 public:
  explicit Scripted(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  std::uint32_t next_u32() override { return values_.at(index_++); }
  std::size_t draws() const { return index_; }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t index_ = 0;
};

TEST(RandomSource, UnitDrawUsesTheTop24Bits) {
  // unit divides the top 24 bits by 2 to the power 24: all ones gives 16777215/16777216, the top
  // bit alone gives 0.5, and 0xFF gives 0.
  Scripted r({0u, 0xFFFFFFFFu, 0x80000000u, 0x000000FFu});
  EXPECT_EQ(r.unit(), 0.0f);
  EXPECT_EQ(r.unit(), 16777215.0f / 16777216.0f);
  EXPECT_EQ(r.unit(), 0.5f);
  EXPECT_EQ(r.unit(), 0.0f);  // the low 8 bits are dropped
}

TEST(RandomSource, ChanceHoldsWhenPIsGreaterThanTheDraw) {
  Scripted r({0x80000000u, 0x80000000u, 0u, 0u});
  EXPECT_FALSE(r.chance(0.5f));  // 0.5 is not greater than 0.5
  EXPECT_TRUE(r.chance(0.50001f));
  EXPECT_FALSE(r.chance(0.0f));
  EXPECT_TRUE(r.chance(1e-9f));
  // Even chance(0.0f) draws a value, so four calls use four values.
  EXPECT_EQ(r.draws(), 4u);
}

TEST(RandomSource, RangesStayInsideAndCoverTheirValues) {
  DefaultRandom r(7);
  std::vector<int> seen(5, 0);
  for (int i = 0; i < 10000; ++i) {
    const auto v = r.range_u32(10, 15);
    ASSERT_GE(v, 10u);
    // The upper bound is exclusive: range_u32(10, 15) yields 10 to 14.
    ASSERT_LT(v, 15u);
    ++seen[v - 10];
    const auto s = r.range_i32(-3, 2);
    ASSERT_GE(s, -3);
    ASSERT_LT(s, 2);
  }
  // 10000 draws over five values expect about 2000 each; 1500 only rules out a value that is
  // rarely or never drawn.
  for (int count : seen) EXPECT_GT(count, 1500);
  // Equal bounds return that bound.
  EXPECT_EQ(r.range_u32(4, 4), 4u);
}

TEST(RandomSource, StandardNormalHasUnitDeviation) {
  DefaultRandom r(11);
  const int n = 200000;
  double sum = 0, sum_sq = 0;
  for (int i = 0; i < n; ++i) {
    const double v = r.standard_normal();
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    sum_sq += v * v;
  }
  const double mean = sum / n;
  const double var = sum_sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(var, 1.0, 0.02);
}

TEST(ThreadRng, EachThreadHasItsOwnGenerator) {
  RandomSource* here = &thread_rng();
  RandomSource* there = nullptr;
  std::thread([&] { there = &thread_rng(); }).join();
  EXPECT_NE(here, there);
  EXPECT_EQ(here, &thread_rng());
}

}  // namespace
}  // namespace quenvara
