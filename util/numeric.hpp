#pragma once
// Float-to-integer conversion: truncates toward zero and saturates at the
// target type's limits; NaN gives 0. Rounding takes halves away from zero.

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

namespace quenvara {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (std::isnan(value)) return 0;
  // Compare in long double so the limits of 64-bit types are exact.
  const long double v = static_cast<long double>(value);
  constexpr long double lo = static_cast<long double>(std::numeric_limits<To>::min());
  constexpr long double hi = static_cast<long double>(std::numeric_limits<To>::max());
  if (v <= lo) return std::numeric_limits<To>::min();
  if (v >= hi) return std::numeric_limits<To>::max();
  return static_cast<To>(v);  // truncates toward zero
}

// Rounds half away from zero, then converts as saturating_cast does.
template <std::integral To, std::floating_point From>
constexpr To round_to(From value) {
  return saturating_cast<To>(std::round(value));
}

// saturating_cast<int>(std::floor(v)) and saturating_cast<int>(std::ceil(v)),
// equal for every float (NaN gives 0), without the library call and the
// long-double compares: for loops that take them per row or per pixel.
inline int floor_to_int(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) {
    return v > 0 ? std::numeric_limits<int>::max() : v < 0 ? std::numeric_limits<int>::min() : 0;
  }
  // From 2^23 on every float is whole, so t is v itself; below, float(t) is exact.
  const int t = static_cast<int>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}
inline int ceil_to_int(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) {
    return v > 0 ? std::numeric_limits<int>::max() : v < 0 ? std::numeric_limits<int>::min() : 0;
  }
  const int t = static_cast<int>(v);
  return static_cast<float>(t) < v ? t + 1 : t;
}

// Integer-to-integer conversion clamped to the target type's range.
template <std::integral To, std::integral From>
constexpr To clamp_cast(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

}  // namespace quenvara
