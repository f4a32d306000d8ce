#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "censoring_module/math_util.hpp"

namespace quenvara::censoring {
namespace {

TEST(FitLine, FitsAlongTheWiderSpreadAxis) {
  const float inf = INFINITY;
  const struct {
    const char* name;
    std::vector<float> xs, ys;
    FittedLine expected;
  } table[] = {
      {"diagonal, equal spread: y on x", {0, 10}, {0, 10}, {0, 0, 1}},
      {"steep: x on y", {0, 1}, {0, 10}, {0, 0, 10}},
      {"vertical", {5, 5}, {0, 10}, {5, 0, inf}},
      {"horizontal", {0, 10}, {5, 5}, {0, 5, 0}},
      {"equal points", {3, 3}, {4, 4}, {3, 4, 0}},
      {"single point", {7}, {2}, {7, 2, 0}},
      {"three points on y = 2x + 1", {0, 1, 2}, {1, 3, 5}, {0, 1, 2}},
  };
  for (const auto& row : table) {
    const FittedLine line = fit_line(row.xs, row.ys);
    EXPECT_FLOAT_EQ(line.x0, row.expected.x0) << row.name;
    EXPECT_FLOAT_EQ(line.y0, row.expected.y0) << row.name;
    EXPECT_FLOAT_EQ(line.slope, row.expected.slope) << row.name;
  }
  // A flat fit of x on y gives +infinity, never -infinity.
  EXPECT_EQ(fit_line(std::vector<float>{5, 5, 5}, std::vector<float>{9, 0, 3}).slope, inf);
}

TEST(FitLine, ShortAndEmptyInputsStayInBounds) {
  const std::vector<float> xs{0, 10, 20};
  const std::vector<float> ys{0, 10};
  const FittedLine line = fit_line(xs, ys);  // only the common two points are read
  EXPECT_FLOAT_EQ(line.slope, 1.0f);
  EXPECT_EQ(fit_line({}, {}), (FittedLine{0, 0, 0}));
}

// Returns the scripted 32-bit draws in order.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}
  std::uint32_t next_u32() override { return draws_.at(next_++); }
  std::size_t used() const { return next_; }

 private:
  std::vector<std::uint32_t> draws_;
  std::size_t next_ = 0;
};

TEST(WeightedRandomIndex, PicksByRunningSumAgainstTheScaledDraw) {
  const float nan = NAN;
  const struct {
    std::vector<float> weights;
    std::uint32_t draw;
    std::size_t expected;
  } table[] = {
      {{0, 0, 5}, 0, 0},             // a zero draw takes the first index, weight 0 or not
      {{0, 0, 5}, 0x100, 2},         // the smallest positive draw
      {{0, 0, 5}, 0xFFFFFFFF, 2},
      {{1, 1}, 0x7FFFFFFF, 0},       // just below one half
      {{1, 1}, 0x80000000, 0},       // exactly one half: running sum 1 >= target 1
      {{1, 1}, 0x80000100, 1},
      {{1, 3}, 0x40000000, 0},       // target 1.0
      {{1, 3}, 0x40000100, 1},
      {{}, 0x12345678, 0},
      {{nan, 1}, 0x80000000, 0},     // NaN never qualifies: nothing does, so 0
      {{-1, 2}, 0x80000000, 1},      // negative weights are not refused
  };
  for (const auto& row : table) {
    ScriptedRandom rng({row.draw});
    EXPECT_EQ(weighted_random_index(row.weights, rng), row.expected)
        << "draw " << row.draw << ", " << row.weights.size() << " weights";
    EXPECT_EQ(rng.used(), 1u) << "exactly one draw";
  }
}

using Lists = std::vector<std::vector<std::uint32_t>>;

TEST(Compositions, ExamplesInOrder) {
  const struct {
    std::uint32_t n, k;
    Lists expected;
  } table[] = {
      {4, 2, {{1, 3}, {2, 2}}},
      {5, 3, {{1, 1, 3}, {1, 2, 2}}},
      {6, 3, {{1, 1, 4}, {1, 2, 3}, {2, 2, 2}}},
      {7, 3, {{1, 1, 5}, {1, 2, 4}, {1, 3, 3}, {2, 2, 3}}},
      {3, 3, {{1, 1, 1}}},
      {2, 1, {{2}}},
      {1, 2, {}},
      {0, 1, {}},
      {5, 0, {}},
      {0, 0, {}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(compositions(row.n, row.k), row.expected) << row.n << " into " << row.k;
  }
}

// The defining construction: every ordered split built from a prefix, each
// kept unless an earlier kept list equals it sorted; kept lists sorted.
Lists reference_compositions(std::uint32_t n, std::uint32_t k, std::vector<std::uint32_t> prefix) {
  Lists kept;
  if (k == 1) {
    if (n >= 1) {
      prefix.push_back(n);
      kept.push_back(prefix);
    }
    return kept;
  }
  for (std::uint32_t e = 1; e <= n; ++e) {
    std::vector<std::uint32_t> longer = prefix;
    longer.push_back(e);
    for (std::vector<std::uint32_t> list : reference_compositions(n - e, k - 1, longer)) {
      std::sort(list.begin(), list.end());
      if (std::find(kept.begin(), kept.end(), list) == kept.end()) kept.push_back(list);
    }
  }
  return kept;
}

TEST(Compositions, MatchTheDefiningConstruction) {
  for (std::uint32_t n = 0; n <= 11; ++n) {
    for (std::uint32_t k = 1; k <= n + 1; ++k) {
      EXPECT_EQ(compositions(n, k), reference_compositions(n, k, {})) << n << " into " << k;
    }
  }
}

}  // namespace
}  // namespace quenvara::censoring
