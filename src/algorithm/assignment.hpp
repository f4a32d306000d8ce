#pragma once
// Minimum-cost assignment of rows (tracks) to columns (detections) with a cost
// limit, in the form the tracker needs: leaving a row or a column unassigned
// costs half the limit, so a pair is assigned only when that lowers the total,
// and a pair costing more than the limit never is.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quenvara::algorithm {

struct Assignment {
  std::vector<std::pair<std::size_t, std::size_t>> matches;  // (row, column), by row
  std::vector<std::size_t> unmatched_rows;                   // ascending
  std::vector<std::size_t> unmatched_columns;                // ascending
};

// `costs` is row-major, rows x columns. Fails when a cost is NaN or the solver
// finds no augmenting path (neither happens with finite costs).
Result<Assignment> linear_assignment(std::span<const double> costs, std::size_t rows,
                                     std::size_t columns, double cost_limit);

}  // namespace quenvara::algorithm
