#pragma once
// Random draws. Each thread has its own generator; code that draws takes a
// RandomSource so tests can inject a scripted one.

#include <cstdint>
#include <memory>

namespace quenvara {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint32_t next_u32() = 0;

  std::uint64_t next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }

  // One 32-bit draw r turned into (r >> 8) * 2^-24: a value in [0, 1).
  float unit() { return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f); }

  // A chance p holds when p is greater than a unit draw.
  bool chance(float p) { return p > unit(); }

  // Uniform integer in [low, high); high <= low gives low without drawing.
  // Widening multiply with rejection, so every value is equally likely.
  std::uint32_t range_u32(std::uint32_t low, std::uint32_t high);
  std::int32_t range_i32(std::int32_t low, std::int32_t high);

  // Uniform float in [low, high) from one unit draw.
  float range_f32(float low, float high) { return low + (high - low) * unit(); }

  // Standard normal draw (mean 0, deviation 1).
  double standard_normal();
};

// xoshiro128++ seeded from the operating system.
class DefaultRandom final : public RandomSource {
 public:
  DefaultRandom();
  explicit DefaultRandom(std::uint64_t seed);
  std::uint32_t next_u32() override;

 private:
  std::uint32_t s_[4];
};

// The calling thread's generator, created on first use.
RandomSource& thread_rng();

}  // namespace quenvara
