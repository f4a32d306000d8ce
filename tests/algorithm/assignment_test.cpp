/*
 * Checks linear_assignment against an exhaustive search on small random matrices and against
 * hand-built cases. In the cost model each unmatched row or column costs half the limit, so
 * matching a pair pays off only when its cost is at most the limit. total scores any matching this
 * way, and brute_force enumerates every partial matching row by row. Further cases cover a greedy
 * trap, pairs above the limit, an empty side, an infinite limit and input the solver must refuse.
 */
#include "algorithm/assignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "util/random.hpp"

namespace quenvara::algorithm {
namespace {

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// Total cost of an assignment in the solver's terms: matched costs plus half
// the limit for every unassigned row and column.
double total(const std::vector<double>& costs, std::size_t rows, std::size_t columns,
             const Matches& matches, double limit) {
  // Example: 2 rows, 3 columns, one match and limit 0.5 leave 3 unmatched sides at 0.25 each, so
  // the sum starts at 0.75 before the matched cost is added.
  double sum = static_cast<double>(rows + columns - 2 * matches.size()) * limit / 2.0;
  for (const auto& [r, c] : matches) sum += costs[r * columns + c];
  return sum;
}

// Exhaustive search over every partial matching.
double brute_force(const std::vector<double>& costs, std::size_t rows, std::size_t columns,
                   double limit, std::size_t row, std::vector<char>& used, Matches& current) {
  if (row == rows) return total(costs, rows, columns, current, limit);
  // Leaving this row unmatched is tried first, so best has a value even when every column is used
  // or too costly.
  double best = brute_force(costs, rows, columns, limit, row + 1, used, current);
  for (std::size_t c = 0; c < columns; ++c) {
    // Pairs above the limit are skipped, matching what the test demands of the solver, and used
    // keeps each column in one pair at most.
    if (used[c] || costs[row * columns + c] > limit) continue;
    used[c] = 1;
    current.emplace_back(row, c);
    best = std::min(best, brute_force(costs, rows, columns, limit, row + 1, used, current));
    // Undo the choice so the next column starts from the same partial matching.
    current.pop_back();
    used[c] = 0;
  }
  return best;
}

TEST(LinearAssignment, FindsTheOptimumOfRandomMatrices) {
  DefaultRandom rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t rows = rng.range_u32(0, 6), columns = rng.range_u32(0, 6);
    const double limit = rng.range_f32(0.1f, 1.0f);
    std::vector<double> costs(rows * columns);
    for (double& c : costs) c = rng.range_f32(0.0f, 1.0f);

    const auto result = linear_assignment(costs, rows, columns, limit);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const Assignment& a = *result;

    std::vector<char> row_seen(rows, 0), column_seen(columns, 0);
    for (const auto& [r, c] : a.matches) {
      EXPECT_LE(costs[r * columns + c], limit);
      // The post-increment yields the old count, so false means this row is seen for the first
      // time.
      EXPECT_FALSE(row_seen[r]++);
      EXPECT_FALSE(column_seen[c]++);
    }
    for (const std::size_t r : a.unmatched_rows) EXPECT_FALSE(row_seen[r]++);
    for (const std::size_t c : a.unmatched_columns) EXPECT_FALSE(column_seen[c]++);
    // Every row and column must appear exactly once across matches and the two unmatched lists.
    EXPECT_EQ(std::count(row_seen.begin(), row_seen.end(), 1), static_cast<long>(rows));
    EXPECT_EQ(std::count(column_seen.begin(), column_seen.end(), 1), static_cast<long>(columns));

    std::vector<char> used(columns, 0);
    Matches scratch;
    // Totals are compared rather than matches, since ties can give different matchings of equal
    // cost.
    EXPECT_NEAR(total(costs, rows, columns, a.matches, limit),
                brute_force(costs, rows, columns, limit, 0, used, scratch), 1e-9)
        << "trial " << trial;
  }
}

TEST(LinearAssignment, PrefersTheGlobalOptimumOverGreedyChoices) {
  // Row 0 alone would take column 0 (0.1), but then row 1 stays unmatched.
  const std::vector<double> costs = {0.1, 0.2,   //
                                     0.15, 0.9};
  const auto a = linear_assignment(costs, 2, 2, 0.8);
  ASSERT_TRUE(a.ok());
  // With limit 0.8 each unmatched side costs 0.4. Greedy {0,0} leaves row 1 and column 1 at 0.9 >
  // 0.8, for 0.1 + 0.8 = 0.9. The cross pairing costs 0.2 + 0.15 = 0.35.
  EXPECT_EQ(a->matches, (Matches{{0, 1}, {1, 0}}));
  EXPECT_TRUE(a->unmatched_rows.empty());
  EXPECT_TRUE(a->unmatched_columns.empty());
}

TEST(LinearAssignment, LeavesPairsAboveTheLimitAndEmptySidesUnmatched) {
  const std::vector<double> costs = {0.99, 0.5};
  // 0.99 is above the limit of 0.5, while 0.5 equals it and is still matched.
  const auto a = linear_assignment(costs, 1, 2, 0.5);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->matches, (Matches{{0, 1}}));
  EXPECT_EQ(a->unmatched_columns, std::vector<std::size_t>{0});

  const auto none = linear_assignment(costs, 1, 2, 0.4);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->matches.empty());
  EXPECT_EQ(none->unmatched_rows, std::vector<std::size_t>{0});

  // Zero rows with an empty cost vector leave all three columns unmatched.
  const auto empty = linear_assignment({}, 0, 3, 0.5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->unmatched_columns, (std::vector<std::size_t>{0, 1, 2}));

  // An infinite limit still gives a finite problem.
  const auto unlimited = linear_assignment(costs, 1, 2, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ(unlimited->matches, (Matches{{0, 1}}));
}

TEST(LinearAssignment, RefusesNaNAndMismatchedShapes) {
  const std::vector<double> costs = {0.1, std::numeric_limits<double>::quiet_NaN()};
  const auto a = linear_assignment(costs, 1, 2, 0.5);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "Cost matrix contains a value that is not a number");
  // Two values cannot fill a 2 by 2 matrix, so the call must fail.
  EXPECT_FALSE(linear_assignment(costs, 2, 2, 0.5).ok());
}

}  // namespace
}  // namespace quenvara::algorithm
