#include "censoring_module/censoring/halftone_pixel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <atomic>
#include <emmintrin.h>  // SSE2, which every x86-64 processor has
#include <immintrin.h>  // AVX2, where the processor has it (checked at run time)
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <system_error>

#include "util/numeric.hpp"
#include "gfx/mesh_raster.hpp"

namespace quenvara::censoring {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// The flattest screen angle (75°) walks its rows in the smallest x steps.
constexpr double kMinRowCos = 0.25881904510252074;

// saturating_cast<std::uint8_t>, inlined for the per-pixel blends: truncates
// toward zero, saturates, NaN gives 0.
[[gnu::always_inline]] inline std::uint8_t sat(float v) {
  return v >= 255 ? std::uint8_t(255) : v > 0 ? static_cast<std::uint8_t>(static_cast<int>(v)) : std::uint8_t(0);
}

// std::fmax(v, 0) for a v that is never NaN here, without the library call.
[[gnu::always_inline]] inline float at_least_zero(float v) { return v > 0 ? v : 0.0f; }

// Four pixels' words, for reading their amounts together.
using Words4 = std::uint32_t __attribute__((vector_size(16)));
// One pixel's four channels as a vector, for blending them together.
using Bytes4 = std::uint8_t __attribute__((vector_size(4)));
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

const std::uint8_t* pixel_at(const HalftoneDotTarget& t, int i, int j) {
  return t.pixels + (static_cast<std::size_t>(j) * static_cast<std::size_t>(t.region.w) + static_cast<std::size_t>(i)) * 4;
}

// Columns [floor(lo), ceil(hi)) cut to [0, n); lo/hi may be huge or NaN.
[[gnu::always_inline]] inline void span_in(float lo, float hi, int n, int& first, int& end) {
  first = std::max(floor_to_int(lo), 0);
  end = std::min(ceil_to_int(hi), n);
}

// The mean of value(pixel) (a whole number) over the sampling box of a dot
// at (a, b), or the one pixel (trunc a, trunc b); an empty box gives NaN.
// Table or not, the sum is exact, so the mean is the same either way.
template <class Value>
float amount_at(const HalftoneDotTarget& t, float a, float b, Value value) {
  if (!t.accurate_sampling) {
    return static_cast<float>(value(pixel_at(t, std::clamp(saturating_cast<int>(a), 0, t.region.w - 1),
                                             std::clamp(saturating_cast<int>(b), 0, t.region.h - 1))));
  }
  int i0, i1, j0, j1;
  span_in(a - t.r / 2, a + t.r / 2, t.region.w, i0, i1);
  span_in(b - t.r / 2, b + t.r / 2, t.region.h, j0, j1);
  if (i1 <= i0 || j1 <= j0) return NAN;
  // The table's sums wrap at 2^32; a box whose sum could pass that (over
  // 5.6 million pixels) is summed directly.
  constexpr long long kMaxTableBox = std::numeric_limits<std::uint32_t>::max() / 765;
  if (t.amount_sums != nullptr && j0 >= t.sums_top && j1 <= t.sums_bottom &&
      (long long)(i1 - i0) * (j1 - j0) <= kMaxTableBox) {
    const std::size_t row = static_cast<std::size_t>(t.region.w) + 1;
    const std::uint32_t* s = t.amount_sums;
    const std::size_t r0 = std::size_t(j0 - t.sums_top) * row, r1 = std::size_t(j1 - t.sums_top) * row;
    const std::uint32_t total = s[r1 + std::size_t(i1)] - s[r0 + std::size_t(i1)] - s[r1 + std::size_t(i0)] +
                                s[r0 + std::size_t(i0)];
    return static_cast<float>(total) / static_cast<float>((i1 - i0) * (j1 - j0));
  }
  std::uint64_t sum = 0;
  for (int j = j0; j < j1; ++j) {
    for (int i = i0; i < i1; ++i) sum += value(pixel_at(t, i, j));
  }
  return static_cast<float>(sum) / static_cast<float>((long long)(i1 - i0) * (j1 - j0));
}

// Whether a dot at region row b can write a row of the target's band: its
// radius is at most r / 2 whatever the amount.
[[gnu::always_inline]] inline bool reaches_band(const HalftoneDotTarget& t, float b) {
  if (t.row_begin <= 0 && t.row_end >= t.region.h) return true;
  const float v = b - 0.5f, reach = t.r * 0.5f + 1;
  int j0, j1;
  span_in(v - reach, v + reach, t.region.h, j0, j1);
  return std::max(j0, t.row_begin) < std::min(j1, t.row_end);
}

// Runs body(row_begin, row_end) over bands of the region's rows (at least
// 64 rows each, at most eight) on the renderer's long-lived band threads:
// each band's pixels are written by one thread only, in the order one thread
// would write them, so the result is the same as one thread's. A band's
// exception reaches the caller.
template <class Body>
void for_row_bands(int rows, Body body) {
  constexpr int kMinBandRows = 64;
  // The renderer shares out one band per 2^16 pixels it is told of.
  const std::int64_t bands = std::max(rows / kMinBandRows, 1);
  gfx::for_row_bands(rows, bands << 16, [&](std::int32_t begin, std::int32_t end) { body(int(begin), int(end)); });
}

// The geometry of the dot of radius d (above 0) about the centre of the dot
// at (a, b): its centre (u, v), the coverage e of its inside, its rim d + 1
// (past d + 1/2 the coverage is at most 0), and squared distances from the
// centre surely outside the rim and surely deep inside it (cov = e), so most
// pixels need no square root. A dot whose ink only darkens (0 in every
// colour) leaves alone each pixel it covers by 0 or less: its rim is d + 1/2.
struct DotShape {
  float u, v, d, e, rim, outside, inside;
  DotShape(float a, float b, float radius, bool darkens_only = false) : u(a - 0.5f), v(b - 0.5f), d(radius) {
    constexpr float kMargin = 1.0f / (1 << 16);
    e = d < 0.5f ? 2 * d : 1.0f;
    rim = d + (darkens_only ? 0.5f : 1.0f);
    outside = rim * rim * (1 + kMargin);
    const float core = d - 0.5f;
    inside = core > 0 ? core * core * (1 - kMargin) : -1.0f;
  }
};

// Calls row(j, dj², c0, k0, k1, c1) for each row of the target's band the
// dot can reach: columns [c0, c1) can lie within its rim (one to spare each
// side), of which [k0, k1) lie surely deep inside (cov = e; a run only for d
// above 1/2, where e is 1, else empty). A caller that fills runs only in
// aligned groups of Lanes pixels gets them only on rows where the run could
// hold one (k0 = k1 = c1 elsewhere): the rest of a small dot's rows skip
// working it out.
template <int Lanes = 1, class Row>
[[gnu::always_inline]] inline void dot_rows(const HalftoneDotTarget& t, const DotShape& dot, Row row) {
  // A run [k0, k1) is at most 2 · core_half − 2 long.
  constexpr float kMinCoreHalf2 = Lanes > 1 ? float((Lanes / 2 + 1) * (Lanes / 2 + 1)) : 0.0f;
  const float u = dot.u, v = dot.v, d = dot.d;
  int i0, i1, j0, j1;
  span_in(u - d - 1, u + d + 1, t.region.w, i0, i1);
  span_in(v - d - 1, v + d + 1, t.region.h, j0, j1);
  j0 = std::max(j0, t.row_begin);
  j1 = std::min(j1, t.row_end);
  for (int j = j0; j < j1; ++j) {
    const float dj = static_cast<float>(j) - v;
    const float dj2 = dj * dj;
    if (dj2 > dot.outside) continue;
    const float half = std::sqrt(at_least_zero(dot.outside - dj2));
    const int c0 = std::max(i0, floor_to_int(u - half) - 1);
    const int c1 = std::min(i1, ceil_to_int(u + half) + 2);
    if (c1 <= c0) continue;
    int k0 = c1, k1 = c1;
    if (dot.inside - dj2 > kMinCoreHalf2) {
      const float core_half = std::sqrt(dot.inside - dj2);
      k0 = std::clamp(ceil_to_int(u - core_half) + 1, c0, c1);
      k1 = std::clamp(floor_to_int(u + core_half) - 1, k0, c1);
    }
    row(j, dj2, c0, k0, k1, c1);
  }
}

// Calls write(index, cov) for each pixel of the disc of radius d about the
// centre of the dot at (a, b) and its one-pixel soft rim. Pixels surely deep
// inside (cov = e) or surely outside by their squared distance skip the
// square root; those near either edge take it, so each gets what the
// formula gives.
// fill(index, count) takes runs of pixels surely deep inside, all at cov = e
// (runs exist only for d above 1/2, where e is 1).
template <class Write, class Fill>
void dot_pixels(const HalftoneDotTarget& t, float a, float b, float d, Write write, Fill fill) {
  // A NaN d is an empty sampling box: no dot. At d = 0 every pixel's
  // coverage is 0, which changes nothing.
  if (!(d > 0)) return;
  const DotShape dot(a, b, d);
  const std::size_t width = static_cast<std::size_t>(t.region.w);
  dot_rows(t, dot, [&](int j, float dj2, int c0, int k0, int k1, int c1) {
    const std::size_t row = static_cast<std::size_t>(j) * width;
    const auto pixel = [&](int i) {
      const float di = static_cast<float>(i) - dot.u;
      const float q2 = di * di + dj2;
      if (q2 > dot.outside) return;
      if (q2 < dot.inside) {
        write(row + static_cast<std::size_t>(i), dot.e);
        return;
      }
      const float q = std::sqrt(q2);
      if (q > dot.rim) return;
      const float cov = (1 - at_least_zero(q - dot.d + 0.5f)) * dot.e;
      write(row + static_cast<std::size_t>(i), cov);
    };
    for (int i = c0; i < k0; ++i) pixel(i);
    if (k1 > k0) fill(row + static_cast<std::size_t>(k0), static_cast<std::size_t>(k1 - k0));
    for (int i = k1; i < c1; ++i) pixel(i);
  });
}

// Where an ink dot writes: the red, green and blue of pixel (i, j) at
// rgb[k][(j − row_begin) · row + i · Step]. Step 1: three planes, 4-byte
// aligned, each row a multiple of 8 bytes with room for the region's width
// rounded up to 8 (a dot works on the aligned words of four or eight
// pixels, writing back those outside it as they were); Step 4: RGBA pixels.
template <int Step>
struct InkPaper {
  std::uint8_t* rgb[3];
  std::size_t row;
  int row_begin;
};

// A dot's coverage of row j's pixels four at a time: the float steps of one
// pixel at a time, lane by lane.
struct DotLanes {
  __m128i lanes = _mm_setr_epi32(0, 1, 2, 3), first, end;
  __m128 u, d, e, rim, dj2s, one = _mm_set1_ps(1), half = _mm_set1_ps(0.5f);
  [[gnu::always_inline]] DotLanes(const DotShape& dot, float dj2, int c0, int c1)
      : first(_mm_set1_epi32(c0 - 1)), end(_mm_set1_epi32(c1)), u(_mm_set1_ps(dot.u)), d(_mm_set1_ps(dot.d)),
        e(_mm_set1_ps(dot.e)), rim(_mm_set1_ps(dot.rim)), dj2s(_mm_set1_ps(dj2)) {}
  // The coverage of columns i .. i + 3 (`cov`, and 1 − cov in `rest`) and
  // which of them the dot changes (`keep`: within its rim and [c0, c1));
  // false when it changes none.
  [[gnu::always_inline]] bool at(int i, __m128& cov, __m128& rest, __m128i& keep) const {
    const __m128i columns = _mm_add_epi32(_mm_set1_epi32(i), lanes);
    const __m128 di = _mm_sub_ps(_mm_cvtepi32_ps(columns), u);
    const __m128 q = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(di, di), dj2s));
    // max(q − d + 0.5, 0); never NaN here.
    const __m128 over = _mm_max_ps(_mm_add_ps(_mm_sub_ps(q, d), half), _mm_setzero_ps());
    cov = _mm_mul_ps(_mm_sub_ps(one, over), e);
    rest = _mm_sub_ps(one, cov);
    const __m128i within = _mm_and_si128(_mm_cmpgt_epi32(columns, first), _mm_cmplt_epi32(columns, end));
    keep = _mm_and_si128(_mm_castps_si128(_mm_cmple_ps(q, rim)), within);
    return _mm_movemask_epi8(keep) != 0;
  }
};

// The ink dot's pixels on row j, for any ink (the one-dot function's):
// min(o, Sat(o (1 − cov) + cov · ink)) for each colour o of the pixels of
// [c0, c1) within its rim, four pixels at a time (aligned to four columns),
// only those of [c0, c1) read and written, in the same float steps lane by
// lane as one pixel at a time. In fours that lie in the run [k0, k1) deep inside
// (cov = 1) the formula gives the ink itself: min(o, ink), which leaves a
// colour of ink 255 as it is and turns one of ink 0 to 0.
template <int Step>
[[gnu::always_inline]] inline void ink_dot_row(const InkPaper<Step>& paper, const std::uint8_t ink[3],
                                               const DotShape& dot, int j, float dj2, int c0, int k0, int k1,
                                               int c1) {
  const std::size_t at = static_cast<std::size_t>(j - paper.row_begin) * paper.row;
  const __m128i zero = _mm_setzero_si128();
  const DotLanes dot_lanes(dot, dj2, c0, c1);
  for (int i = c0 & ~3; i < c1; i += 4) {
    if (i >= k0 && i + 4 <= k1) {
      for (int k = 0; k < 3; ++k) {
        if (ink[k] == 255) continue;
        std::uint8_t* o = paper.rgb[k] + at + static_cast<std::size_t>(i) * Step;
        for (int l = 0; l < 4; ++l) o[l * Step] = std::min(o[l * Step], ink[k]);
      }
      continue;
    }
    __m128 cov, rest;
    __m128i keep;
    if (!dot_lanes.at(i, cov, rest, keep)) continue;
    const __m128i keep_words = _mm_packs_epi32(keep, keep);
    const __m128i mask = _mm_packs_epi16(keep_words, keep_words);
    for (int k = 0; k < 3; ++k) {
      std::uint8_t* o = paper.rgb[k] + at + static_cast<std::size_t>(i) * Step;
      std::uint8_t four[4] = {};
      for (int l = 0; l < 4; ++l) {
        if (i + l >= c0 && i + l < c1) four[l] = o[l * Step];
      }
      std::int32_t word;
      std::memcpy(&word, four, 4);
      const __m128i was = _mm_cvtsi32_si128(word);
      const __m128i was32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(was, zero), zero);
      const __m128 blend =
          _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(was32), rest), _mm_mul_ps(cov, _mm_set1_ps(float(ink[k]))));
      // Truncated, then clamped to [0, 255] by the saturating packs: Sat().
      const __m128i truncated = _mm_cvttps_epi32(blend);
      const __m128i words = _mm_packs_epi32(truncated, truncated);
      const __m128i now = _mm_min_epu8(_mm_packus_epi16(words, words), was);
      word = _mm_cvtsi128_si32(_mm_or_si128(_mm_and_si128(mask, now), _mm_andnot_si128(mask, was)));
      std::memcpy(four, &word, 4);
      for (int l = 0; l < 4; ++l) {
        if (i + l >= c0 && i + l < c1) o[l * Step] = four[l];
      }
    }
  }
}

// ink_dot_row on three planes for an ink whose colours are each 0 or 255
// (the CMYK screens'), the same float steps lane by lane with the ink's
// terms known: o (1 − cov) + cov · 255 for a colour of ink 255, and
// o (1 − cov) for one of ink 0 (cov · 0 is a zero, which adds nothing).
// The three colours of a four are loaded, blended and stored together.
template <int Red, int Green, int Blue>
[[gnu::always_inline]] inline void ink_plane_row(const InkPaper<1>& paper, const DotShape& dot, int j, float dj2,
                                                 int c0, int k0, int k1, int c1) {
  static_assert((Red == 0 || Red == 255) && (Green == 0 || Green == 255) && (Blue == 0 || Blue == 255));
  constexpr int kInk[3] = {Red, Green, Blue};
  const std::size_t at = static_cast<std::size_t>(j - paper.row_begin) * paper.row;
  std::uint8_t* const plane[3] = {paper.rgb[0] + at, paper.rgb[1] + at, paper.rgb[2] + at};
  const __m128i zero = _mm_setzero_si128();
  const __m128 full = _mm_set1_ps(255.0f);
  const DotLanes dot_lanes(dot, dj2, c0, c1);
  for (int i = c0 & ~3; i < c1; i += 4) {
    if (i >= k0 && i + 4 <= k1) {
      // Deep inside: min(o, ink), so a colour of ink 0 turns to 0.
      for (int k = 0; k < 3; ++k) {
        if (kInk[k] == 0) std::memset(plane[k] + i, 0, 4);
      }
      continue;
    }
    __m128 cov, rest;
    __m128i keep;
    if (!dot_lanes.at(i, cov, rest, keep)) continue;
    const __m128 inked = _mm_mul_ps(cov, full);
    // The three fours side by side: red, green, blue and blue again.
    std::int32_t word[3];
    for (int k = 0; k < 3; ++k) std::memcpy(&word[k], plane[k] + i, 4);
    const __m128i was =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128(word[0]), _mm_cvtsi32_si128(word[1])),
                           _mm_set1_epi32(word[2]));
    const __m128i low = _mm_unpacklo_epi8(was, zero), high = _mm_unpackhi_epi8(was, zero);
    const __m128 o[3] = {_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)),
                         _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)),
                         _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero))};
    __m128i truncated[3];
    for (int k = 0; k < 3; ++k) {
      __m128 blend = _mm_mul_ps(o[k], rest);
      if (kInk[k] == 255) blend = _mm_add_ps(blend, inked);
      truncated[k] = _mm_cvttps_epi32(blend);
    }
    // Truncated, then clamped to [0, 255] by the saturating packs: Sat().
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(truncated[0], truncated[1]),
                                           _mm_packs_epi32(truncated[2], truncated[2]));
    const __m128i now = _mm_min_epu8(bytes, was);
    const __m128i keep_words = _mm_packs_epi32(keep, keep);
    const __m128i mask = _mm_packs_epi16(keep_words, keep_words);
    const __m128i kept = _mm_or_si128(_mm_and_si128(mask, now), _mm_andnot_si128(mask, was));
    word[0] = _mm_cvtsi128_si32(kept);
    word[1] = _mm_cvtsi128_si32(_mm_srli_si128(kept, 4));
    word[2] = _mm_cvtsi128_si32(_mm_srli_si128(kept, 8));
    for (int k = 0; k < 3; ++k) std::memcpy(plane[k] + i, &word[k], 4);
  }
}

// ink_plane_row eight pixels at a time (aligned to eight columns), for
// processors with AVX2: the same float steps lane by lane (no fused
// multiply-adds), so the same bytes. The planes' rows must have room for
// the region's width rounded up to 8.
template <int Red, int Green, int Blue>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void ink_plane_row8(
    const InkPaper<1>& paper, const DotShape& dot, int j, float dj2, int c0, int k0, int k1, int c1) {
  static_assert((Red == 0 || Red == 255) && (Green == 0 || Green == 255) && (Blue == 0 || Blue == 255));
  constexpr int kInk[3] = {Red, Green, Blue};
  const std::size_t at = static_cast<std::size_t>(j - paper.row_begin) * paper.row;
  std::uint8_t* const plane[3] = {paper.rgb[0] + at, paper.rgb[1] + at, paper.rgb[2] + at};
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i first = _mm256_set1_epi32(c0 - 1), end = _mm256_set1_epi32(c1);
  const __m256 u = _mm256_set1_ps(dot.u), d = _mm256_set1_ps(dot.d), e = _mm256_set1_ps(dot.e);
  const __m256 rim = _mm256_set1_ps(dot.rim), dj2s = _mm256_set1_ps(dj2);
  const __m256 one = _mm256_set1_ps(1), half = _mm256_set1_ps(0.5f), full = _mm256_set1_ps(255.0f);
  for (int i = c0 & ~7; i < c1; i += 8) {
    if (i >= k0 && i + 8 <= k1) {
      // Deep inside: min(o, ink), so a colour of ink 0 turns to 0.
      for (int k = 0; k < 3; ++k) {
        if (kInk[k] == 0) std::memset(plane[k] + i, 0, 8);
      }
      continue;
    }
    const __m256i columns = _mm256_add_epi32(_mm256_set1_epi32(i), lanes);
    const __m256 di = _mm256_sub_ps(_mm256_cvtepi32_ps(columns), u);
    const __m256 q = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(di, di), dj2s));
    // max(q − d + 0.5, 0); never NaN here.
    const __m256 over = _mm256_max_ps(_mm256_add_ps(_mm256_sub_ps(q, d), half), _mm256_setzero_ps());
    const __m256 cov = _mm256_mul_ps(_mm256_sub_ps(one, over), e);
    const __m256 rest = _mm256_sub_ps(one, cov);
    const __m256i within = _mm256_and_si256(_mm256_cmpgt_epi32(columns, first), _mm256_cmpgt_epi32(end, columns));
    const __m256i keep = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(q, rim, _CMP_LE_OQ)), within);
    if (_mm256_testz_si256(keep, keep)) continue;
    const __m256 inked = _mm256_mul_ps(cov, full);
    const __m128i keep_words = _mm_packs_epi32(_mm256_castsi256_si128(keep), _mm256_extracti128_si256(keep, 1));
    const __m128i mask = _mm_packs_epi16(keep_words, keep_words);
    for (int k = 0; k < 3; ++k) {
      long long word;
      std::memcpy(&word, plane[k] + i, 8);
      const __m128i was = _mm_cvtsi64_si128(word);
      __m256 blend = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(was)), rest);
      if (kInk[k] == 255) blend = _mm256_add_ps(blend, inked);
      // Truncated, then clamped to [0, 255] by the saturating packs: Sat().
      const __m256i truncated = _mm256_cvttps_epi32(blend);
      const __m128i words =
          _mm_packs_epi32(_mm256_castsi256_si128(truncated), _mm256_extracti128_si256(truncated, 1));
      const __m128i now = _mm_min_epu8(_mm_packus_epi16(words, words), was);
      word = _mm_cvtsi128_si64(_mm_or_si128(_mm_and_si128(mask, now), _mm_andnot_si128(mask, was)));
      std::memcpy(plane[k] + i, &word, 8);
    }
  }
}

// One CMYK dot onto the planes, eight pixels at a time (ink_plane_row8).
template <int Red, int Green, int Blue>
__attribute__((target("avx2"))) void ink_plane_dot8(const HalftoneDotTarget& t, const InkPaper<1>& paper,
                                                     const DotShape& dot) {
  dot_rows<8>(t, dot, [&](int j, float dj2, int c0, int k0, int k1, int c1) __attribute__((target("avx2"))) {
    ink_plane_row8<Red, Green, Blue>(paper, dot, j, dj2, c0, k0, k1, c1);
  });
}

// Whether the CMYK dots are laid eight pixels at a time: where the
// processor has AVX2, unless set_halftone_wide_dots turned it off.
std::atomic<bool> wide_dots_allowed{true};
bool lay_dots_wide() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && wide_dots_allowed.load(std::memory_order_relaxed);
}

// The summed-area table of value(pixel's word) over region rows [top,
// bottom) of the region buffer, into `sums` (see
// HalftoneDotTarget::amount_sums). value takes one word or four (Words4).
template <class Value>
void amount_sums(const std::uint8_t* pixels, const HalftoneRegion& region, int top, int bottom, Value value,
                 std::vector<std::uint32_t>& sums) {
  const std::size_t w = static_cast<std::size_t>(std::max(region.w, 0));
  const std::size_t rows = static_cast<std::size_t>(std::max(bottom - top, 0));
  const std::size_t row = w + 1;
  // The last w entries hold each column's sum down to the current row
  // (a loop without a carried sum, which vectorises); each row of the table
  // is then the running sum of those.
  sums.resize(row * (rows + 1) + w);
  std::uint32_t* columns = sums.data() + row * (rows + 1);
  std::fill_n(sums.begin(), row, 0u);
  std::fill_n(columns, w, 0u);
  for (std::size_t j = 0; j < rows; ++j) {
    const std::uint8_t* p = pixels + (static_cast<std::size_t>(top) + j) * w * 4;
    std::size_t i = 0;
    for (; i + 4 <= w; i += 4) {
      Words4 px, sum;
      std::memcpy(&px, p + i * 4, sizeof px);
      std::memcpy(&sum, columns + i, sizeof sum);
      sum += value(px);
      std::memcpy(columns + i, &sum, sizeof sum);
    }
    for (; i < w; ++i) {
      std::uint32_t px;
      std::memcpy(&px, p + i * 4, sizeof px);
      columns[i] += value(px);
    }
    std::uint32_t* out = sums.data() + (j + 1) * row;
    out[0] = 0;
    std::size_t k = 0;
    // Four running sums at a time: each lane adds the lanes before it, then
    // the sum so far, carried in every lane (no lane taken out and put back
    // between one group of four and the next).
    Words4 carry = {0, 0, 0, 0};
    for (; k + 4 <= w; k += 4) {
      Words4 v;
      std::memcpy(&v, columns + k, sizeof v);
      const Words4 zero = {0, 0, 0, 0};
      v += __builtin_shufflevector(v, zero, 4, 0, 1, 2);
      v += __builtin_shufflevector(v, zero, 4, 5, 0, 1);
      v += carry;
      std::memcpy(out + k + 1, &v, sizeof v);
      carry = __builtin_shufflevector(v, v, 3, 3, 3, 3);
    }
    std::uint32_t running = carry[0];
    for (; k < w; ++k) out[k + 1] = running += columns[k];
  }
}

// The rows a band's dots may read for their sampling boxes: a dot writes
// the band only from within r / 2 + 1 rows of it, and its box reaches r / 2
// rows (rounded out) about its centre; two rows to spare. Empty (no table
// or planes) when they would pass twice the band's own rows: large dots sum
// their boxes directly, as the screen's work budget allows for, rather than
// every band keeping a table of most of the region.
void band_table_rows(const HalftoneDotTarget& t, int& top, int& bottom) {
  const float reach = t.r + 4;
  span_in(static_cast<float>(t.row_begin) - reach, static_cast<float>(t.row_end) + reach, t.region.h, top, bottom);
  const int band_rows = std::min(t.row_end, t.region.h) - std::max(t.row_begin, 0);
  const bool whole = top <= 0 && bottom >= t.region.h;
  if (!whole && (long long)(bottom - top) > 2LL * band_rows) top = bottom = 0;
}

// Points `band` at a table of value(pixel's word) for its rows in `sums`, or at
// none (boxes summed directly).
template <class Value>
void band_amount_sums(HalftoneDotTarget& band, Value value, std::vector<std::uint32_t>& sums) {
  band.amount_sums = nullptr;
  if (!band.accurate_sampling) return;
  int top, bottom;
  band_table_rows(band, top, bottom);
  if (bottom <= top) return;
  amount_sums(band.pixels, band.region, top, bottom, value, sums);
  band.amount_sums = sums.data();
  band.sums_top = top;
  band.sums_bottom = bottom;
}

// The amount the simple screen reads from a pixel's word (red in the low
// byte), the sum of its colours, for one pixel (std::uint32_t) or four at
// once (Words4).
template <class W>
[[gnu::always_inline]] inline W colour_sum(W px) {
  static_assert(std::endian::native == std::endian::little, "pixel words hold red in their low byte");
  return (px & 0xFF) + ((px >> 8) & 0xFF) + ((px >> 16) & 0xFF);
}

[[gnu::always_inline]] inline std::uint32_t cmyk_amount(const std::uint8_t* p, int channel) {
  const int high = std::max({p[0], p[1], p[2]});
  return static_cast<std::uint32_t>(channel == 3 ? 255 - high : high - p[channel]);
}

std::uint32_t simple_amount(const std::uint8_t* p) { return std::uint32_t(p[0]) + p[1] + p[2]; }

// The four amounts the CMYK screens read (see amount_of: 0–2 the highest
// colour less red, green or blue, 3 the black amount), one byte per pixel
// on a plane each, for region rows [top, bottom): a sampling box is then
// summed sixteen pixels to an instruction. Rows are `row` bytes apart, a
// multiple of 16, and each plane has 16 bytes to spare past its last row,
// so a box's last sixteen may be loaded whole.
struct AmountPlanes {
  const std::uint8_t* plane[4] = {};
  std::size_t row = 0;
  int top = 0, bottom = 0;
};

// Fills `planes` (grown as needed, kept by the caller) with the amounts of
// region rows [top, bottom) and points `out` at them.
void make_amount_planes(const std::uint8_t* pixels, const HalftoneRegion& region, int top, int bottom,
                        std::vector<std::uint8_t>& planes, AmountPlanes& out) {
  const std::size_t w = static_cast<std::size_t>(region.w);
  const std::size_t rows = static_cast<std::size_t>(bottom - top);
  const std::size_t row = (w + 15) & ~std::size_t{15};
  const std::size_t plane_bytes = row * rows + 16;
  if (planes.size() < plane_bytes * 4) planes.resize(plane_bytes * 4);
  std::uint8_t* const base = planes.data();
  std::uint8_t* const p0 = base;
  std::uint8_t* const p1 = base + plane_bytes;
  std::uint8_t* const p2 = base + 2 * plane_bytes;
  std::uint8_t* const p3 = base + 3 * plane_bytes;
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  for (std::size_t j = 0; j < rows; ++j) {
    const std::uint8_t* px = pixels + (static_cast<std::size_t>(top) + j) * w * 4;
    const std::size_t at = j * row;
    std::size_t i = 0;
    // Sixteen pixels: each colour's bytes gathered into one register, then
    // the highest of the three byte by byte.
    const auto channel = [&](const __m128i q[4], int shift) {
      const __m128i c0 = _mm_and_si128(_mm_srli_epi32(q[0], shift), low);
      const __m128i c1 = _mm_and_si128(_mm_srli_epi32(q[1], shift), low);
      const __m128i c2 = _mm_and_si128(_mm_srli_epi32(q[2], shift), low);
      const __m128i c3 = _mm_and_si128(_mm_srli_epi32(q[3], shift), low);
      return _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));
    };
    for (; i + 16 <= w; i += 16) {
      __m128i q[4];
      for (int k = 0; k < 4; ++k) q[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + (i + 4 * k) * 4));
      const __m128i r = channel(q, 0), g = channel(q, 8), b = channel(q, 16);
      const __m128i high = _mm_max_epu8(_mm_max_epu8(r, g), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + at + i), _mm_sub_epi8(high, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + at + i), _mm_sub_epi8(high, g));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + at + i), _mm_sub_epi8(high, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p3 + at + i), _mm_xor_si128(high, ones));
    }
    for (; i < w; ++i) {
      const std::uint8_t* p = px + i * 4;
      p0[at + i] = static_cast<std::uint8_t>(cmyk_amount(p, 0));
      p1[at + i] = static_cast<std::uint8_t>(cmyk_amount(p, 1));
      p2[at + i] = static_cast<std::uint8_t>(cmyk_amount(p, 2));
      p3[at + i] = static_cast<std::uint8_t>(cmyk_amount(p, 3));
    }
  }
  out.plane[0] = p0;
  out.plane[1] = p1;
  out.plane[2] = p2;
  out.plane[3] = p3;
  out.row = row;
  out.top = top;
  out.bottom = bottom;
}

// The sum of a plane's bytes over columns [i0, i1) of rows [j0, j1) (plane
// rows, a box that is not empty), sixteen at a time.
inline std::uint64_t plane_box_sum(const std::uint8_t* plane, std::size_t row, int i0, int i1, int j0, int j1) {
  // The first m of a sixteen (m from 0 to 16) are kept by the mask at kKeep + 16 − m.
  alignas(16) static constexpr std::uint8_t kKeep[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto keep = [&](int m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - m)); };
  const auto at = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const int n = i1 - i0;
  const __m128i zero = _mm_setzero_si128();
  // Two sums, so one row's adds need not wait for the last row's.
  __m128i total = zero, other = zero;
  const std::uint8_t* p = plane + static_cast<std::size_t>(j0) * row + static_cast<std::size_t>(i0);
  if (n <= 16) {
    const __m128i tail = keep(n);
    for (int j = j0; j < j1; ++j, p += row) {
      total = _mm_add_epi64(total, _mm_sad_epu8(_mm_and_si128(at(p), tail), zero));
    }
  } else if (n <= 32) {
    // The common box (a dot's radius up to 32): a whole sixteen and a part of the next.
    const __m128i tail = keep(n - 16);
    for (int j = j0; j < j1; ++j, p += row) {
      total = _mm_add_epi64(total, _mm_sad_epu8(at(p), zero));
      other = _mm_add_epi64(other, _mm_sad_epu8(_mm_and_si128(at(p + 16), tail), zero));
    }
  } else {
    const int whole = n & ~15;
    const __m128i tail = keep(n & 15);
    for (int j = j0; j < j1; ++j, p += row) {
      int k = 0;
      for (; k < whole; k += 16) total = _mm_add_epi64(total, _mm_sad_epu8(at(p + k), zero));
      if (whole < n) other = _mm_add_epi64(other, _mm_sad_epu8(_mm_and_si128(at(p + k), tail), zero));
    }
  }
  total = _mm_add_epi64(total, other);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(total)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
}

// Whether every point a falling row starting at (x, y) walks before x
// reaches end_x (steps of pitch · c across, pitch · s down) lies at or
// above y_ceiling, by a margin past what rounding the steps can gather
// (worked out in doubles; a NaN or infinite start is never so).
[[gnu::always_inline]] inline bool row_stays_above(float x, float y, float end_x, float pitch, float c, float s,
                                                   float y_ceiling) {
  const double across = double(pitch) * double(c);
  // Each float step may round by half an ulp of the values it adds, in x
  // as in y: a few steps more than the exact count, and a pixel to spare.
  const double exact_steps = (double(end_x) - double(x)) / across;
  const double steps = exact_steps + 2 +
                       std::fabs(exact_steps) * (std::fabs(double(x)) + std::fabs(double(end_x)) + across) *
                           0x1p-22 / across;
  const double lowest = double(y) - steps * double(pitch) * double(s);
  const double slack = 1 + steps * (std::fabs(double(y)) + std::fabs(lowest) + double(pitch)) * 0x1p-22;
  return lowest - slack > double(y_ceiling);
}

// walk_screen_grid, for a dot the compiler can see. Points below y_floor
// are left out: y never rises along a row (the screens turn by 0–90°), so
// a row ends at its first point below it. Rows whose points all lie at or
// above y_ceiling hand none on: they are not walked.
template <class Dot>
void walk_grid(const HalftoneRegion& region, const gfx::Rect& rect, float angle_degrees, float pitch, Dot&& dot,
               float y_floor = -INFINITY, float y_ceiling = INFINITY) {
  const float t = angle_degrees * kPi / 180;
  const float c = std::cos(t), s = std::sin(t);
  // The pivot is half of the rectangle's size, measured from the frame origin.
  const float px = rect.width() / 2, py = rect.height() / 2;
  const float corners[4][2] = {
      {rect.left, rect.top}, {rect.right, rect.bottom}, {rect.right, rect.top}, {rect.left, rect.bottom}};
  float min_x = INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const auto& k : corners) {
    const float X = c * (k[0] - px) - s * (k[1] - py) + px;
    const float Y = s * (k[0] - px) + c * (k[1] - py) + py;
    min_x = std::fmin(min_x, X);
    min_y = std::fmin(min_y, Y);
    max_y = std::fmax(max_y, Y);
  }
  const float end_x = static_cast<float>(region.ox) + static_cast<float>(region.w);
  const float top = static_cast<float>(region.oy), bottom = top + static_cast<float>(region.h);
  const bool falling = s >= 0;
  // The pitch is at least 1 and the rows' x step positive, so both loops end.
  if (!(pitch >= 1) || !(c > 0)) return;
  // A step lost to float precision ends its loop too.
  for (float v = min_y - py; v < max_y - py;) {
    float x = s * v + c * (min_x - px) + px;
    float y = c * v + py - s * (min_x - px);
    const bool skipped = falling && y_ceiling < INFINITY && row_stays_above(x, y, end_x, pitch, c, s, y_ceiling);
    while (!skipped && x < end_x) {
      if (y < y_floor) {
        if (falling) break;
      } else if (x >= static_cast<float>(region.ox) && y >= top && y < bottom) {
        dot(x, y);
      }
      const float next = x + pitch * c;
      if (next == x) break;
      x = next;
      y -= pitch * s;
    }
    const float next = v + pitch;
    if (next == v) break;
    v = next;
  }
}

// Calls dot(x, y) for the lattice points whose dots can write a row of the
// band (by a margin: dot() makes the exact test), in the lattice's order, so
// a band skips far points without the call.
template <class Dot>
void walk_band(const HalftoneDotTarget& band, const gfx::Rect& rect, float angle_degrees, float pitch, Dot&& dot) {
  const float margin = band.r * 0.5f + 3;
  const float y_min = static_cast<float>(band.region.oy) + static_cast<float>(band.row_begin) - margin;
  const float y_max = static_cast<float>(band.region.oy) + static_cast<float>(band.row_end) + margin;
  walk_grid(
      band.region, rect, angle_degrees, pitch,
      [&](float x, float y) {
        if (y < y_max) dot(x, y);
      },
      y_min, y_max);
}

// The radius of the dot of a CMYK screen at (a, b) in the region, from the
// amount of its channel (see cmyk_dot).
[[gnu::always_inline]] inline float cmyk_radius(const HalftoneDotTarget& t, int amount_channel, float a, float b) {
  const float m =
      amount_at(t, a, b, [amount_channel](const std::uint8_t* p) { return cmyk_amount(p, amount_channel); });
  return t.r * (m / 255) * 0.5f;
}

// The radius of the dot of a CMYK screen at (a, b) in the region, its
// amount summed from the band's planes where they hold the sampling box
// (the same whole-number sum as amount_at's, so the same mean).
[[gnu::always_inline]] inline float cmyk_radius(const HalftoneDotTarget& t, const AmountPlanes& planes,
                                                int amount_channel, float a, float b) {
  if (!t.accurate_sampling) return cmyk_radius(t, amount_channel, a, b);
  int i0, i1, j0, j1;
  span_in(a - t.r / 2, a + t.r / 2, t.region.w, i0, i1);
  span_in(b - t.r / 2, b + t.r / 2, t.region.h, j0, j1);
  if (i1 <= i0 || j1 <= j0) return NAN;
  if (j0 < planes.top || j1 > planes.bottom) return cmyk_radius(t, amount_channel, a, b);
  const std::uint64_t sum =
      plane_box_sum(planes.plane[amount_channel], planes.row, i0, i1, j0 - planes.top, j1 - planes.top);
  const float m = static_cast<float>(sum) / static_cast<float>((long long)(i1 - i0) * (j1 - j0));
  return t.r * (m / 255) * 0.5f;
}

// The ink dot of radius d at (a, b) in the region onto the paper.
template <int Step>
[[gnu::always_inline]] inline void ink_dot(const HalftoneDotTarget& t, const InkPaper<Step>& paper,
                                           const std::uint8_t ink[3], float a, float b, float d) {
  // A NaN d is an empty sampling box: no dot. At d = 0 every pixel's
  // coverage is 0, which changes nothing.
  if (!(d > 0)) return;
  const DotShape dot(a, b, d);
  dot_rows<4>(t, dot, [&](int j, float dj2, int c0, int k0, int k1, int c1) {
    ink_dot_row(paper, ink, dot, j, dj2, c0, k0, k1, c1);
  });
}

// Memory for a region's pixels kept from one paint to the next by the
// thread that paints (at most a frame's worth each).
class ScratchPixels {
 public:
  // At least `bytes` bytes (contents undefined), or null when they cannot be had.
  std::uint8_t* get(std::size_t bytes) {
    if (bytes > size_) {
      data_.reset();
      size_ = 0;
      data_.reset(new (std::nothrow) std::uint8_t[bytes]);
      if (data_) size_ = bytes;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// The CMYK screens' read-back and, when it goes straight into the target,
// their picture.
thread_local ScratchPixels read_scratch, picture_scratch;

// Regions of this many pixels or more whose picture goes straight into the
// target are read strip by strip as they are screened.
constexpr std::int64_t kMinStripReadPixels = std::int64_t{1} << 20;

// Whether an image drawn with the paint lands as its pixels are: replacing
// what lies there, at full strength, through no filter.
bool writes_pixels_as_they_are(const gfx::Paint& paint) {
  return paint.blend_mode() == gfx::BlendMode::Src && !paint.blender() && !paint.image_filter() &&
         !paint.mask_filter() && paint.alpha_f() == 1;
}

}  // namespace

double halftone_screen_work(double pitch, double r, const gfx::Rect& rect, double w, double h, bool accurate) {
  const double extent = std::max(0.0, double(rect.width())) + std::max(0.0, double(rect.height()));
  const double walked = (extent / pitch + 2) * ((extent + w) / (pitch * kMinRowCos) + 2);
  const double dots = (w / pitch + 2) * (h / pitch + 2) * 2;
  const double dot_box = (r + 3) * (r + 3);
  const double sample_box = accurate ? (r + 2) * (r + 2) : 1;
  return walked + dots * (dot_box + sample_box);
}

double halftone_work_budget(float width, float height) {
  return 32.0 * std::max(double(width) * double(height), 1920.0 * 1080.0);
}

HalftoneScreen halftone_screen(const PixelPresetConfig& preset, float s, const gfx::Rect& rect, float width,
                               float height) {
  HalftoneScreen screen;
  // No dot is wider than the frame. A strength that is no size at all (NaN,
  // negative) would print dots of one pixel, a dithered copy of what they
  // cover: it gives the widest dots instead.
  const float widest = std::fmax(std::fmax(width, height), 1.0f);
  screen.size = std::fmax(std::round(s * preset.strength), 1.0f);
  if (!(preset.strength >= 0) || std::isnan(screen.size)) screen.size = widest;
  screen.size = std::fmin(screen.size, widest);
  screen.r = std::sqrt(screen.size * screen.size / kPi);
  const float density = preset.density > 0 ? preset.density : 1.0f;
  screen.pitch = std::round(std::fmax(screen.r / density, 1.0f));
  const HalftoneRegion region = halftone_region(rect, screen.r, width, height);
  const double budget = halftone_work_budget(width, height);
  double pitch = screen.pitch;
  for (int tries = 0; tries < 200 && halftone_screen_work(pitch, screen.r, rect, region.w, region.h,
                                                  preset.accurate_sampling) > budget;
       ++tries) {
    pitch = std::ceil(pitch * 1.25);
  }
  screen.pitch = static_cast<float>(pitch);
  return screen;
}

HalftoneRegion halftone_region(const gfx::Rect& rect, float r, float width, float height) {
  const float x0 = std::floor(rect.left - r);
  const float y0 = std::floor(rect.top - r);
  const float right = std::isnan(rect.right) ? width + r : std::fmin(width + r, rect.right + r);
  const float bottom = std::isnan(rect.bottom) ? height + r : std::fmin(height + r, rect.bottom + r);
  const float ox = std::fmax(x0, 0.0f);
  const float oy = std::fmax(y0, 0.0f);
  // Cut to the frame, so no strength makes the region larger than the frame.
  const float w = std::fmin(std::ceil(right - rect.left + r), width - ox);
  const float h = std::fmin(std::ceil(bottom - rect.top + r), height - oy);
  HalftoneRegion region;
  if (!(w >= 1 && h >= 1)) return region;
  region.ox = saturating_cast<int>(ox);
  region.oy = saturating_cast<int>(oy);
  region.w = saturating_cast<int>(w);
  region.h = saturating_cast<int>(h);
  return region;
}

HalftoneColors halftone_colors(const PixelPresetConfig& preset) {
  HalftoneColors c;
  c.color[0] = preset.color.red();
  c.color[1] = preset.color.green();
  c.color[2] = preset.color.blue();
  c.ca = preset.color.alpha() / 256.0f;
  c.bg[0] = preset.bg_color.red();
  c.bg[1] = preset.bg_color.green();
  c.bg[2] = preset.bg_color.blue();
  c.ba = preset.bg_color.alpha() / 256.0f;
  return c;
}

void set_halftone_wide_dots(bool allowed) { wide_dots_allowed.store(allowed, std::memory_order_relaxed); }

bool halftone_wide_dots() { return lay_dots_wide(); }

void walk_screen_grid(const HalftoneRegion& region, const gfx::Rect& rect, float angle_degrees, float pitch,
                      const std::function<void(float x, float y)>& dot) {
  walk_grid(region, rect, angle_degrees, pitch, dot);
}

void cmyk_dot(const HalftoneDotTarget& t, const std::uint8_t ink[3], int amount_channel, float x, float y) {
  const float a = x - static_cast<float>(t.region.ox);
  const float b = y - static_cast<float>(t.region.oy);
  if (!reaches_band(t, b)) return;
  const InkPaper<4> paper{{t.out, t.out + 1, t.out + 2}, static_cast<std::size_t>(t.region.w) * 4, 0};
  ink_dot(t, paper, ink, a, b, cmyk_radius(t, amount_channel, a, b));
}

void simple_dot(const HalftoneDotTarget& t, float x, float y) {
  const float a = x - static_cast<float>(t.region.ox);
  const float b = y - static_cast<float>(t.region.oy);
  if (!reaches_band(t, b)) return;
  const float m = amount_at(t, a, b, [](const std::uint8_t* p) { return simple_amount(p); });
  const float d = t.r * ((255 - m / 3) / 255) * 0.5f;
  const float e = d < 0.5f ? 2 * d : 1.0f;
  dot_pixels(
      t, a, b, d, [&](std::size_t index, float cov) { t.coverage[index] = std::fmax(t.coverage[index], cov); },
      [&](std::size_t index, std::size_t count) {
        for (std::size_t i = index; i < index + count; ++i) t.coverage[i] = std::fmax(t.coverage[i], e);
      });
}

namespace {

// The four screens' inks, the channel each reads its amount from (see
// cmyk_dot), and their angles, in the order they are laid.
struct CmykScreen {
  std::uint8_t ink[3];
  int amount_channel;
  float angle;
};
constexpr CmykScreen kCmykScreens[] = {
    {{255, 255, 0}, 2, 2}, {{255, 0, 255}, 1, 75}, {{0, 255, 255}, 0, 15}, {{0, 0, 0}, 3, 45}};

// One band of the four screens: its rows' paper as three planes of white
// bytes, all four screens laid on it in order, reading each amount from a
// table of just the rows its dots read, then its rows of the picture into
// `out` (RGBA, alpha 255). Each colour on its own plane lets a dot work on
// four pixels' bytes of it at once.
void cmyk_band(HalftoneDotTarget band, const gfx::Rect& rect, float pitch, std::uint8_t* out) {
  const std::size_t w = static_cast<std::size_t>(band.region.w);
  const std::size_t rows = static_cast<std::size_t>(band.row_end - band.row_begin);
  // Rows of a multiple of eight bytes: room for the dots' widest lanes.
  const std::size_t row = (w + 7) & ~std::size_t{7};
  // Kept by each thread from one paint to the next: no fresh pages to fault in.
  thread_local std::vector<std::uint8_t> paper_scratch, amount_scratch;
  if (paper_scratch.size() < row * rows * 3) paper_scratch.resize(row * rows * 3);
  std::uint8_t* const red = paper_scratch.data();
  std::fill_n(red, row * rows * 3, std::uint8_t{255});
  const InkPaper<1> paper{{red, red + row * rows, red + 2 * row * rows}, row, band.row_begin};
  // The four amounts of just the rows this band's dots sample, in one pass.
  AmountPlanes amounts;
  if (band.accurate_sampling) {
    int top, bottom;
    band_table_rows(band, top, bottom);
    if (bottom > top) make_amount_planes(band.pixels, band.region, top, bottom, amount_scratch, amounts);
  }
  band.amount_sums = nullptr;
  const bool wide = lay_dots_wide();
  // Screen S, its ink fixed at compile time.
  const auto lay = [&]<int S>() {
    constexpr CmykScreen screen = kCmykScreens[S];
    walk_band(band, rect, screen.angle, pitch, [&](float x, float y) {
      const float a = x - static_cast<float>(band.region.ox);
      const float b = y - static_cast<float>(band.region.oy);
      if (!reaches_band(band, b)) return;
      const float d = cmyk_radius(band, amounts, screen.amount_channel, a, b);
      // A NaN d is an empty sampling box: no dot. At d = 0 every pixel's
      // coverage is 0, which changes nothing.
      if (!(d > 0)) return;
      // Black: min(o, Sat(o (1 − cov))) is o wherever cov is 0 or less.
      constexpr bool kBlack = screen.ink[0] == 0 && screen.ink[1] == 0 && screen.ink[2] == 0;
      const DotShape dot(a, b, d, kBlack);
      if (wide) {
        ink_plane_dot8<screen.ink[0], screen.ink[1], screen.ink[2]>(band, paper, dot);
        return;
      }
      dot_rows<4>(band, dot, [&](int j, float dj2, int c0, int k0, int k1, int c1) {
        ink_plane_row<screen.ink[0], screen.ink[1], screen.ink[2]>(paper, dot, j, dj2, c0, k0, k1, c1);
      });
    });
  };
  lay.template operator()<0>();
  lay.template operator()<1>();
  lay.template operator()<2>();
  lay.template operator()<3>();
  // The planes to RGBA pixels, sixteen at a time.
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
  for (std::size_t j = 0; j < rows; ++j) {
    const std::uint8_t* r = paper.rgb[0] + j * row;
    const std::uint8_t* g = paper.rgb[1] + j * row;
    const std::uint8_t* b = paper.rgb[2] + j * row;
    std::uint8_t* o = out + (static_cast<std::size_t>(band.row_begin) + j) * w * 4;
    std::size_t i = 0;
    for (; i + 16 <= w; i += 16) {
      const __m128i r16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
      const __m128i g16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i));
      const __m128i b16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i rg_lo = _mm_unpacklo_epi8(r16, g16), rg_hi = _mm_unpackhi_epi8(r16, g16);
      const __m128i ba_lo = _mm_unpacklo_epi8(b16, opaque), ba_hi = _mm_unpackhi_epi8(b16, opaque);
      __m128i* to = reinterpret_cast<__m128i*>(o + i * 4);
      _mm_storeu_si128(to, _mm_unpacklo_epi16(rg_lo, ba_lo));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
      _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
      _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
    }
    for (; i < w; ++i) {
      o[i * 4] = r[i];
      o[i * 4 + 1] = g[i];
      o[i * 4 + 2] = b[i];
      o[i * 4 + 3] = 255;
    }
  }
}

// The region rows past a band's own that its dots read: a dot writing the
// band lies within r / 2 + 3 rows of it (walk_band), its sampling box r / 2
// rows (rounded out) further, and the band's amount planes r + 4 rows past
// it (band_table_rows); a few rows to spare.
int cmyk_band_reach(float r) { return saturating_cast<int>(std::ceil(r)) + 8; }

// The four screens on white paper into `out` (every byte written), from the
// region's pixels (w × h, at least 4wh bytes each), which are only read.
// With `done`, each band's rows are handed to it in order as soon as they
// are screened. With `feed` as well, the region's rows come in strip by
// strip from feed(row_begin, row_end) (into `pixels`, on this thread) while
// the bands whose rows are in are screened; false when a feed returned
// false (then only bands wholly screened from rows that came were handed on).
bool cmyk_screens(const std::uint8_t* pixels, std::uint8_t* out, float r, float pitch, const HalftoneRegion& region,
                  const gfx::Rect& rect, bool accurate_sampling,
                  const std::function<void(int row_begin, int row_end)>* done = nullptr,
                  const std::function<bool(int row_begin, int row_end)>* feed = nullptr) {
  HalftoneDotTarget target;
  target.pixels = pixels;
  target.region = region;
  target.r = r;
  target.accurate_sampling = accurate_sampling;
  const auto band = [&](int row_begin, int row_end) {
    HalftoneDotTarget rows = target;
    rows.row_begin = row_begin;
    rows.row_end = row_end;
    cmyk_band(rows, rect, pitch, out);
  };
  if (done == nullptr) {
    for_row_bands(region.h, band);
    return true;
  }
  // Two bands per helper: the rows go out band by band while the rest are
  // screened, and a helper slowed by other work holds up less of the frame.
  constexpr int kMinBandRows = 64;
  const int helpers = std::max(gfx::row_band_helpers(), 1);
  const int band_rows = std::max((region.h + 2 * helpers - 1) / (2 * helpers), kMinBandRows);
  if (feed == nullptr) {
    gfx::for_row_bands_in_order(region.h, band_rows, band, *done);
    return true;
  }
  return gfx::for_row_bands_fed_in_order(region.h, band_rows, cmyk_band_reach(r), *feed, band, *done);
}

}  // namespace

namespace {

// The simple screen over the region's pixels (w × h, 4wh bytes), in place.
// False when the coverage table cannot be had.
bool simple_screen(std::uint8_t* pixels, float r, float pitch, const HalftoneRegion& region, const gfx::Rect& rect,
                   const HalftoneColors& colors, bool accurate_sampling) {
  const std::size_t count = static_cast<std::size_t>(region.w) * static_cast<std::size_t>(region.h);
  HalftoneDotTarget target;
  target.pixels = pixels;
  target.region = region;
  target.r = r;
  target.accurate_sampling = accurate_sampling;
  // Each band clears its own rows of coverage: no pass over the whole table on one thread.
  const std::unique_ptr<float[]> coverage(new (std::nothrow) float[count]);
  if (!coverage) return false;
  target.coverage = coverage.get();
  const std::size_t w = static_cast<std::size_t>(region.w);
  for_row_bands(region.h, [&](int row_begin, int row_end) {
    std::fill(coverage.get() + std::size_t(row_begin) * w, coverage.get() + std::size_t(row_end) * w, 0.0f);
    HalftoneDotTarget band = target;
    band.row_begin = row_begin;
    band.row_end = row_end;
    std::vector<std::uint32_t> sums;
    band_amount_sums(band, [](auto px) { return colour_sum(px); }, sums);
    walk_band(band, rect, 45, pitch, [&](float x, float y) { simple_dot(band, x, y); });
  });
  // Only once every dot has read the region are its pixels changed: the
  // background tint, then the dots' colour, the three colours of a pixel
  // at once (the same float steps, lane by lane, as one channel at a time;
  // the values stay within [0, 256), so truncating and clamping is sat()).
  const Floats4 bg = {float(colors.bg[0]), float(colors.bg[1]), float(colors.bg[2]), 0.0f};
  const Floats4 ink = {float(colors.color[0]), float(colors.color[1]), float(colors.color[2]), 0.0f};
  const float ba = colors.ba, ca = colors.ca;
  for_row_bands(region.h, [&](int row_begin, int row_end) {
    const float* cov = coverage.get();
    for (std::size_t i = std::size_t(row_begin) * w; i < std::size_t(row_end) * w; ++i) {
      std::uint8_t* p = pixels + i * 4;
      Bytes4 was;
      std::memcpy(&was, p, 4);
      const auto clamp_bytes = [](Floats4 v) {
        Ints4 n = __builtin_convertvector(v, Ints4);
        n = n < 0 ? 0 : n;
        n = n > 255 ? 255 : n;
        return __builtin_convertvector(n, Floats4);
      };
      const Floats4 tinted = clamp_bytes(__builtin_convertvector(was, Floats4) * (1 - ba) + bg * ba);
      const float k = cov[i] * ca;
      const Floats4 dotted = clamp_bytes(tinted * (1 - k) + ink * k);
      Bytes4 now = __builtin_convertvector(__builtin_convertvector(dotted, Ints4), Bytes4);
      now[3] = was[3];
      std::memcpy(p, &now, 4);
    }
  });
  return true;
}

}  // namespace

std::vector<std::uint8_t> halftone_pixels(std::vector<std::uint8_t> pixels, float r, float pitch,
                                          const HalftoneRegion& region, const gfx::Rect& rect,
                                          const HalftoneColors& colors, bool accurate_sampling, bool cmyk) {
  const std::size_t count = static_cast<std::size_t>(region.w) * static_cast<std::size_t>(region.h);
  if (count == 0 || pixels.size() < count * 4) return pixels;
  if (cmyk) {
    std::vector<std::uint8_t> out(count * 4);
    cmyk_screens(pixels.data(), out.data(), r, pitch, region, rect, accurate_sampling);
    return out;
  }
  if (!simple_screen(pixels.data(), r, pitch, region, rect, colors, accurate_sampling)) throw std::bad_alloc();
  return pixels;
}

Result<void> paint_halftone(const PixelPresetConfig& preset, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                            gfx::Paint& paint, const gfx::Path* path, const gfx::Rect& rect, float s) {
  if (!source) return Error("Failed to read pixels from image");
  const float width = static_cast<float>(source->width());
  const float height = static_cast<float>(source->height());
  const HalftoneScreen screen = halftone_screen(preset, s, rect, width, height);
  const HalftoneRegion region = halftone_region(rect, screen.r, width, height);
  if (region.w <= 0 || region.h <= 0) return Error("Failed to read pixels from image");

  const gfx::ImageInfo info = gfx::ImageInfo::make_rgba_premul(region.w, region.h);
  const std::size_t row_bytes = static_cast<std::size_t>(region.w) * 4;
  const std::size_t bytes = row_bytes * static_cast<std::size_t>(region.h);
  const float ox = static_cast<float>(region.ox), oy = static_cast<float>(region.oy);
  gfx::ImagePtr image;
  if (preset.color_mode == PixelColorMode::Cmyk) {
    // The screens only read the region and lay their own paper: the
    // read-back goes into memory nothing fills first, kept from one paint
    // to the next (a frame is 8 MB, and memory fresh from the system costs a
    // fault per page on first touch, on this thread before any band starts).
    std::uint8_t* const read = read_scratch.get(bytes);
    if (read == nullptr) return Error("Failed to read pixels from image");
    if (!path && writes_pixels_as_they_are(paint)) {
      // Each band's rows go straight into the target as soon as they are
      // screened, while the helpers screen the rest. Where they cannot (the
      // canvas clips or is turned, or a write fails), the whole picture is
      // drawn as an image below, over whatever went in.
      std::uint8_t* const out = picture_scratch.get(bytes);
      if (out == nullptr) return Error("Failed to create image from modified pixels");
      bool written = true;
      const std::function<void(int, int)> put = [&](int row_begin, int row_end) {
        written = written && canvas.put_pixels(out + static_cast<std::size_t>(row_begin) * row_bytes, region.w,
                                               row_end - row_begin, row_bytes, ox,
                                               oy + static_cast<float>(row_begin));
      };
      // A large region is read strip by strip as the bands screen the rows
      // already in: the read is this thread's work on a software GL, which
      // the helpers would otherwise wait through. A smaller one is read at
      // once (each read costs the renderer a round of its own).
      const bool by_strips = static_cast<std::int64_t>(region.w) * region.h >= kMinStripReadPixels;
      // Each read costs the renderer a round of its own: the reads double in
      // size, so the first bands start soon and the rest come in a few reads.
      int read_end = 0;  // rows [0, read_end) are in
      const std::function<bool(int, int)> feed = [&](int row_begin, int row_end) {
        if (row_end <= read_end) return true;
        const int begin = std::max(row_begin, read_end);
        const int end = std::min(region.h, std::max(row_end, 2 * read_end));
        if (!source->read_pixels(gfx::ImageInfo::make_rgba_premul(region.w, end - begin),
                                 read + static_cast<std::size_t>(begin) * row_bytes, row_bytes, region.ox,
                                 region.oy + begin)) {
          return false;
        }
        read_end = end;
        return true;
      };
      if (!by_strips && !source->read_pixels(info, read, row_bytes, region.ox, region.oy)) {
        return Error("Failed to read pixels from image");
      }
      // A strip that cannot be read leaves the rest of the region as it was:
      // the paint fails, and the caller covers it.
      if (!cmyk_screens(read, out, screen.r, screen.pitch, region, rect, preset.accurate_sampling, &put,
                        by_strips ? &feed : nullptr)) {
        return Error("Failed to read pixels from image");
      }
      if (written) return ok();
      auto made = gfx::Image::make_raster_copy(info, out, row_bytes);
      if (!made.ok()) return Error("Failed to create image from modified pixels");
      image = std::move(*made);
    } else {
      if (!source->read_pixels(info, read, row_bytes, region.ox, region.oy)) {
        return Error("Failed to read pixels from image");
      }
      // The image takes the picture over.
      gfx::PixelBuffer out = gfx::PixelBuffer::allocate(bytes);
      if (out.data() == nullptr) return Error("Failed to create image from modified pixels");
      cmyk_screens(read, out.data(), screen.r, screen.pitch, region, rect, preset.accurate_sampling);
      auto made = gfx::Image::make_raster(info, std::move(out));
      if (!made.ok()) return Error("Failed to create image from modified pixels");
      image = std::move(*made);
    }
  } else {
    // Read back into memory nothing fills first, screened in place, taken over by the image.
    gfx::PixelBuffer pixels = gfx::PixelBuffer::allocate(bytes);
    if (pixels.data() == nullptr) return Error("Failed to create image from modified pixels");
    if (!source->read_pixels(info, pixels.data(), row_bytes, region.ox, region.oy)) {
      return Error("Failed to read pixels from image");
    }
    if (!simple_screen(pixels.data(), screen.r, screen.pitch, region, rect, halftone_colors(preset),
                       preset.accurate_sampling)) {
      return Error("Failed to create image from modified pixels");
    }
    // Written straight into the target where the draw below would copy it.
    if (!path && writes_pixels_as_they_are(paint) &&
        canvas.put_pixels(pixels.data(), region.w, region.h, row_bytes, ox, oy)) {
      return ok();
    }
    auto made = gfx::Image::make_raster(info, std::move(pixels));
    if (!made.ok()) return Error("Failed to create image from modified pixels");
    image = std::move(*made);
  }
  if (path) {
    const gfx::Matrix at = gfx::Matrix::translate(ox, oy);
    gfx::ShaderPtr shader = image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                  gfx::SamplingOptions(gfx::FilterMode::Linear), &at);
    if (!shader) return Error("Failed to create out image shader");
    paint.set_shader(std::move(shader));
    canvas.draw_path(*path, paint);
  } else {
    canvas.draw_image_rect(image,
                           gfx::Rect{ox, oy, ox + static_cast<float>(region.w), oy + static_cast<float>(region.h)},
                           gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);
  }
  return ok();
}

}  // namespace quenvara::censoring
