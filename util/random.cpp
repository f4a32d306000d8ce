/*
 * Builds range, float and normal draws on the virtual next_u32 and next_u64, so they work
 * unchanged with a scripted source. DefaultRandom keeps four 32-bit state words, filled from a
 * 64-bit seed through splitmix64. thread_rng gives each thread its own generator seeded from
 * std::random_device.
 */
#include "util/random.hpp"

#include <cmath>
#include <random>

namespace quenvara {

std::uint32_t RandomSource::range_u32(std::uint32_t low, std::uint32_t high) {
  if (high <= low) return low;
  const std::uint32_t span = high - low;
  // Lemire's method: reject the low products that would bias the result.
  const std::uint32_t threshold = static_cast<std::uint32_t>(-span) % span;
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * span;
    if (static_cast<std::uint32_t>(m) >= threshold) return low + static_cast<std::uint32_t>(m >> 32);
  }
}

std::int32_t RandomSource::range_i32(std::int32_t low, std::int32_t high) {
  if (high <= low) return low;
  // Subtracts in 64 bits because low = INT32_MIN, high = INT32_MAX would overflow int32; the
  // difference still fits uint32.
  const auto span = static_cast<std::uint32_t>(static_cast<std::int64_t>(high) - low);
  // For low -5 and high 5, span 10 gives 0..9, shifted to -5..4.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(low) + range_u32(0, span));
}

double RandomSource::standard_normal() {
  // Box-Muller on two 53-bit uniforms; u1 is kept away from 0 for the log.
  const double u1 = (static_cast<double>(next_u64() >> 11) + 1.0) * 0x1.0p-53;
  const double u2 = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  // Uses only the cosine result; each call consumes four 32-bit draws.
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

namespace {
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
}  // namespace

DefaultRandom::DefaultRandom(std::uint64_t seed) {
  // Each call advances the local seed copy, giving two distinct 64-bit outputs split into the four
  // words.
  const std::uint64_t a = splitmix64(seed), b = splitmix64(seed);
  s_[0] = static_cast<std::uint32_t>(a);
  s_[1] = static_cast<std::uint32_t>(a >> 32);
  s_[2] = static_cast<std::uint32_t>(b);
  s_[3] = static_cast<std::uint32_t>(b >> 32);
  // An all-zero state would stay zero, so one word is forced to 1.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
}

DefaultRandom::DefaultRandom() : DefaultRandom([] {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}()) {}

std::uint32_t DefaultRandom::next_u32() {
  // The output comes from the state before this call's update.
  const std::uint32_t result = rotl(s_[0] + s_[3], 7) + s_[0];
  const std::uint32_t t = s_[1] << 9;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 11);
  return result;
}

RandomSource& thread_rng() {
  // Seeded on the first call from each thread.
  thread_local DefaultRandom rng;
  return rng;
}

}  // namespace quenvara
