#pragma once
// Small numeric helpers shared by the effects: a least-squares line fit, a
// weighted random choice and the partitions of a count into parts.
// All arithmetic is single precision; sums run in list order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/random.hpp"

namespace quenvara::censoring {

struct FittedLine {
  float x0 = 0;     // a point of the line
  float y0 = 0;
  float slope = 0;  // dy/dx; +-infinity for a vertical line
  friend bool operator==(const FittedLine&, const FittedLine&) = default;
};

// Fits y on x, or x on y when the xs spread less than the ys, so near-vertical
// lines stay accurate. The point returned lies on the line at the first input
// point. Callers pass lists of equal length with at least one point; only the
// common length is read, and empty lists give (0, 0, 0).
FittedLine fit_line(std::span<const float> xs, std::span<const float> ys);

// An index drawn with probability proportional to its weight, from one 32-bit
// draw of `rng`. Returns 0 when no index qualifies (an empty list, NaN weights).
std::size_t weighted_random_index(std::span<const float> weights, RandomSource& rng);

// The partitions of n into exactly k positive parts, each written in rising
// order, the lists in lexicographic order: (6, 3) gives (1, 1, 4), (1, 2, 3),
// (2, 2, 2). None when k = 0 or n < k.
std::vector<std::vector<std::uint32_t>> compositions(std::uint32_t n, std::uint32_t k);

}  // namespace quenvara::censoring
