/*
 * Numeric helpers in single precision: a least-squares line fit that regresses on whichever axis
 * spreads more, a roulette-wheel choice driven by one 32-bit draw, and partitions enumerated by
 * recursively filling one shared buffer.
 */
#include "censoring_module/math_util.hpp"

#include <algorithm>
#include <cmath>

namespace quenvara::censoring {

namespace {

float population_deviation(std::span<const float> values) {
  const float count = static_cast<float>(values.size());
  float sum = 0;
  for (float v : values) sum += v;
  // Called only from fit_line after its empty check, so count is at least 1.
  const float mean = sum / count;
  float squares = 0;
  for (float v : values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / count);
}

}  // namespace

FittedLine fit_line(std::span<const float> xs, std::span<const float> ys) {
  const std::size_t count = std::min(xs.size(), ys.size());
  if (count == 0) return {};
  xs = xs.first(count);
  ys = ys.first(count);

  const float sigma_x = population_deviation(xs);
  const float sigma_y = population_deviation(ys);
  // A NaN deviation compares false and keeps y fitted on x.
  const bool x_on_y = sigma_x < sigma_y;
  const std::span<const float> u = x_on_y ? ys : xs;
  const std::span<const float> v = x_on_y ? xs : ys;

  float su = 0, sv = 0, suu = 0, suv = 0;
  for (std::size_t i = 0; i < count; ++i) {
    su += u[i];
    sv += v[i];
    suu += u[i] * u[i];
    suv += u[i] * v[i];
  }
  const float n = static_cast<float>(count);
  const float d = n * suu - su * su;
  if (d == 0.0f) return {xs[0], ys[0], 0.0f};  // every u equal

  // For example, xs {1, 2, 3} and ys {2, 4, 6}: the ys spread more, so u = ys and v = xs, d = 24,
  // m = 0.5, fitted = 1, and the result is (1, 2, 2).
  const float m = (n * suv - su * sv) / d;
  const float fitted = m * u[0] + (sv / n - su * m / n);
  // Fitting x on y gives dx/dy, so it is inverted; m = 0 yields infinity, a vertical line.
  if (x_on_y) return {fitted, ys[0], 1.0f / m};
  return {xs[0], fitted, m};
}

std::size_t weighted_random_index(std::span<const float> weights, RandomSource& rng) {
  float total = 0;
  for (float w : weights) total += w;
  // The top 24 bits fit a float's mantissa exactly, so f lies in [0, 1) in steps of 2^-24.
  const float f = static_cast<float>(rng.next_u32() >> 8) * (1.0f / 16777216.0f);
  const float target = total * f;
  float running = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    // The first index whose running sum reaches the target wins. A zero weight can still win when
    // the target is 0: weights {0, 1} with f = 0 pick index 0.
    if (running >= target) return i;
  }
  return 0;
}

namespace {

// Fills parts[pos..] with non-decreasing parts of at least `min_part` that sum
// to `remaining`; smallest choices first, so the lists come out in order.
void fill_partitions(std::vector<std::uint32_t>& parts, std::size_t pos, std::uint32_t min_part,
                     std::uint32_t remaining, std::vector<std::vector<std::uint32_t>>& out) {
  const std::size_t slots = parts.size() - pos;
  if (slots == 1) {
    if (remaining >= min_part) {
      parts[pos] = remaining;
      out.push_back(parts);
    }
    return;
  }
  // Every later part is at least p, so p * slots must still fit.
  for (std::uint64_t p = min_part; p * slots <= remaining; ++p) {
    parts[pos] = static_cast<std::uint32_t>(p);
    fill_partitions(parts, pos + 1, static_cast<std::uint32_t>(p),
                    remaining - static_cast<std::uint32_t>(p), out);
  }
}

}  // namespace

std::vector<std::vector<std::uint32_t>> compositions(std::uint32_t n, std::uint32_t k) {
  std::vector<std::vector<std::uint32_t>> out;
  if (k == 0 || n < k) return out;
  std::vector<std::uint32_t> parts(k);
  // For (4, 2), the first slot tries p = 1 and p = 2, leaving 3 and 2 for the last slot, which
  // gives (1, 3) and (2, 2).
  fill_partitions(parts, 0, 1, n, out);
  return out;
}

}  // namespace quenvara::censoring
