#include "algorithm/assignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace quenvara::algorithm {
namespace {

// Costs above this never matter; keeps an infinite limit from turning the
// dummy costs into infinities the solver cannot subtract.
constexpr double kLargestLimit = 1e9;

struct DisjointSets {
  std::vector<std::size_t> parent;
  explicit DisjointSets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

// Square minimum-cost assignment (Hungarian method with potentials, shortest
// augmenting paths). Returns the column of each row, or an error when no
// augmenting path exists, which only an inconsistent matrix can cause.
Result<std::vector<std::size_t>> solve_square(const std::vector<double>& a, std::size_t n) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // 1-based as in the textbook form; index 0 is the virtual start column.
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
  std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
  std::vector<char> used(n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = a[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (j1 == 0) return Error("Assignment solver found no augmenting path");
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> column_of_row(n);
  for (std::size_t j = 1; j <= n; ++j) column_of_row[p[j] - 1] = j - 1;
  return column_of_row;
}

}  // namespace

Result<Assignment> linear_assignment(std::span<const double> costs, std::size_t rows,
                                     std::size_t columns, double cost_limit) {
  if (costs.size() != rows * columns) return Error("Cost matrix size does not match its shape");
  for (const double c : costs) {
    if (std::isnan(c)) return Error("Cost matrix contains a value that is not a number");
  }
  const double limit = std::min(cost_limit, kLargestLimit);
  const auto feasible = [&](std::size_t r, std::size_t c) { return costs[r * columns + c] <= limit; };

  // The problem splits into the connected parts of the graph of feasible
  // pairs: unassigned rows and columns cost the same wherever they are, so each
  // part is solved alone. Most parts are one track and one detection.
  DisjointSets sets(rows + columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (feasible(r, c)) sets.unite(r, rows + c);
    }
  }
  std::vector<std::vector<std::size_t>> part_rows(rows + columns), part_columns(rows + columns);
  for (std::size_t r = 0; r < rows; ++r) part_rows[sets.find(r)].push_back(r);
  for (std::size_t c = 0; c < columns; ++c) part_columns[sets.find(rows + c)].push_back(c);

  std::vector<std::size_t> column_of_row(rows, columns);  // columns = unassigned
  for (std::size_t root = 0; root < rows + columns; ++root) {
    const auto& pr = part_rows[root];
    const auto& pc = part_columns[root];
    if (pr.empty() || pc.empty()) continue;
    if (pr.size() == 1 && pc.size() == 1) {
      column_of_row[pr[0]] = pc[0];  // joined only through a feasible pair
      continue;
    }
    // Extended square matrix: real costs top left, half the limit for leaving
    // a row (top right) or a column (bottom left) unassigned, 0 bottom right.
    const std::size_t n = pr.size(), m = pc.size(), size = n + m;
    std::vector<double> extended(size * size, limit / 2.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        extended[i * size + j] = std::clamp(costs[pr[i] * columns + pc[j]], -kLargestLimit, kLargestLimit);
      }
    }
    for (std::size_t i = n; i < size; ++i) {
      for (std::size_t j = m; j < size; ++j) extended[i * size + j] = 0.0;
    }
    QV_TRY_ASSIGN(const std::vector<std::size_t> solution, solve_square(extended, size));
    for (std::size_t i = 0; i < n; ++i) {
      if (solution[i] < m && feasible(pr[i], pc[solution[i]])) column_of_row[pr[i]] = pc[solution[i]];
    }
  }

  Assignment result;
  std::vector<char> column_taken(columns, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (column_of_row[r] < columns) {
      result.matches.emplace_back(r, column_of_row[r]);
      column_taken[column_of_row[r]] = 1;
    } else {
      result.unmatched_rows.push_back(r);
    }
  }
  for (std::size_t c = 0; c < columns; ++c) {
    if (!column_taken[c]) result.unmatched_columns.push_back(c);
  }
  return result;
}

}  // namespace quenvara::algorithm
