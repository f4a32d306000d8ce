#include "gfx/coverage_blur.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include <immintrin.h>

#include "gfx/mesh_raster.hpp"

namespace gfx::detail {

namespace {

// An eight-bit channel read as a float, as the software rasteriser's texel
// fetch reads it (times the float nearest 1/255, not divided by 255).
struct UnormTable {
  float value[256];
  UnormTable() {
    for (int i = 0; i < 256; ++i) value[i] = float(i) * (1.0f / 255.0f);
  }
};

const UnormTable& unorm_table() {
  static const UnormTable table;
  return table;
}

// A float stored in an eight-bit channel: clamped to [0, 1] (NaN to 0),
// then the nearest step, ties to even, after scaling by 255/256 in floats
// (the step lands in the low bits of 32768 + that): as the software
// rasteriser stores it, which matters for means of four bytes, whose
// halves tie.
inline uint8_t to_unorm8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const float t = v * (255.0f / 256.0f) + 32768.0f;
  return uint8_t((t - 32768.0f) * 256.0f);
}

// A pass over `rows` output rows of `row_pixels` pixels each, `taps` reads
// a pixel: on the band threads when there is enough to share and `parallel`.
void for_rows(bool parallel, int rows, int64_t row_pixels, int64_t taps,
              const std::function<void(int32_t, int32_t)>& body) {
  if (!parallel) {
    body(0, rows);
    return;
  }
  for_row_bands(rows, int64_t(rows) * row_pixels * taps / 4, body);
}

// One halving: the 2 × 2 means of the w × h plane at `src` (rows `stride`
// apart) read from `shift` pixels before its corner, edges repeated, into
// an out_w × out_h plane.
std::vector<uint8_t> halve(bool parallel, const uint8_t* src, int w, int h, size_t stride, int shift, int out_w,
                           int out_h) {
  std::vector<uint8_t> out(size_t(out_w) * size_t(out_h));
  std::vector<int> columns(size_t(out_w) * 2);
  for (int x = 0; x < out_w; ++x) {
    for (int i = 0; i < 2; ++i) columns[size_t(x) * 2 + size_t(i)] = std::clamp(2 * x + shift + i, 0, w - 1);
  }
  const float* f = unorm_table().value;
  for_rows(parallel, out_h, out_w, 4, [&](int32_t first, int32_t end) {
    for (int y = first; y < end; ++y) {
      const uint8_t* r0 = src + size_t(std::clamp(2 * y + shift, 0, h - 1)) * stride;
      const uint8_t* r1 = src + size_t(std::clamp(2 * y + shift + 1, 0, h - 1)) * stride;
      uint8_t* o = out.data() + size_t(y) * size_t(out_w);
      for (int x = 0; x < out_w; ++x) {
        const int a = columns[size_t(x) * 2], b = columns[size_t(x) * 2 + 1];
        // Summed in the pass's order: the top pair, then the bottom pair.
        float sum = 0.0f;
        sum += f[r0[a]];
        sum += f[r0[b]];
        sum += f[r1[a]];
        sum += f[r1[b]];
        o[x] = to_unorm8(sum / 4.0f);
      }
    }
  });
  return out;
}

// The kernel across each row of the w × h plane `src` (rows `stride`
// apart), edges repeated, into a new plane of the same size.
std::vector<uint8_t> across(bool parallel, const uint8_t* src, int w, int h, size_t stride, int radius,
                            const float* weights) {
  std::vector<uint8_t> out(size_t(w) * size_t(h));
  const float* f = unorm_table().value;
  for_rows(parallel, h, w, 2 * radius + 1, [&](int32_t first, int32_t end) {
    std::vector<float> row(static_cast<size_t>(w) + 2 * static_cast<size_t>(radius));
    std::vector<float> sum(static_cast<size_t>(w));
    for (int y = first; y < end; ++y) {
      const uint8_t* r = src + size_t(y) * stride;
      for (int x = -radius; x < w + radius; ++x) row[size_t(x + radius)] = f[r[std::clamp(x, 0, w - 1)]];
      const float* at = row.data() + radius;
      for (int x = 0; x < w; ++x) sum[size_t(x)] = weights[0] * at[x];
      for (int k = 1; k <= radius; ++k) {
        const float wk = weights[k];
        for (int x = 0; x < w; ++x) sum[size_t(x)] += wk * (at[x + k] + at[x - k]);
      }
      uint8_t* o = out.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) o[x] = to_unorm8(sum[size_t(x)]);
    }
  });
  return out;
}

// The kernel down each column of the w × h plane `src`, edges repeated.
std::vector<uint8_t> down(bool parallel, const std::vector<uint8_t>& src, int w, int h, int radius,
                          const float* weights) {
  std::vector<float> plane(src.size());
  const float* f = unorm_table().value;
  for (size_t i = 0; i < src.size(); ++i) plane[i] = f[src[i]];
  std::vector<uint8_t> out(src.size());
  for_rows(parallel, h, w, 2 * radius + 1, [&](int32_t first, int32_t end) {
    std::vector<float> sum(static_cast<size_t>(w));
    const auto row = [&](int y) { return plane.data() + size_t(std::clamp(y, 0, h - 1)) * size_t(w); };
    for (int y = first; y < end; ++y) {
      const float* centre = row(y);
      for (int x = 0; x < w; ++x) sum[size_t(x)] = weights[0] * centre[x];
      for (int k = 1; k <= radius; ++k) {
        const float wk = weights[k];
        const float* below = row(y + k);
        const float* above = row(y - k);
        for (int x = 0; x < w; ++x) sum[size_t(x)] += wk * (below[x] + above[x]);
      }
      uint8_t* o = out.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) o[x] = to_unorm8(sum[size_t(x)]);
    }
  });
  return out;
}

}  // namespace

namespace {
// The CPU paths' switches, per thread (tests turn one off to compare).
thread_local bool fill_blurs_here = true;
thread_local bool letters_composed_here = true;
thread_local bool frame_blurs_here = true;
thread_local bool frame_blur_avx2_here = true;
}  // namespace

void set_fill_blurs_on_cpu(bool enabled) { fill_blurs_here = enabled; }
bool fill_blurs_on_cpu() { return fill_blurs_here; }
void set_letters_composed_on_cpu(bool enabled) { letters_composed_here = enabled; }
bool letters_composed_on_cpu() { return letters_composed_here; }
void set_frame_blurs_on_cpu(bool enabled) { frame_blurs_here = enabled; }
bool frame_blurs_on_cpu() { return frame_blurs_here; }
void set_frame_blur_avx2(bool enabled) { frame_blur_avx2_here = enabled; }
bool frame_blur_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && frame_blur_avx2_here;
}

std::optional<CoverageBlur> blur_coverage(const uint8_t* pixels, int w, int h, size_t stride, float sigma,
                                          bool parallel) {
  constexpr int kMaxSide = 1 << 15;
  if (pixels == nullptr || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || stride < size_t(w)) {
    return std::nullopt;
  }
  sigma = usable_blur_sigma(sigma);
  if (!(sigma > 0)) return std::nullopt;
  const int n = blur_halvings(sigma, false);
  float residual = 0;
  float weights[13];
  const int radius = coverage_blur_kernel(sigma, residual, weights);
  if (n == 0 && !(residual > 0)) return std::nullopt;
  try {
    CoverageBlur out;
    std::vector<uint8_t> level;
    const uint8_t* current = pixels;
    size_t current_stride = stride;
    int cw = w, ch = h;
    const int pad = n > 0 ? blur_reach(sigma, false) : 0;
    for (int step = 0; step < n; ++step) {
      const int in_w = cw + (step == 0 ? 2 * pad : 0), in_h = ch + (step == 0 ? 2 * pad : 0);
      const int nw = (in_w + 1) / 2, nh = (in_h + 1) / 2;
      level = halve(parallel, current, cw, ch, current_stride, step == 0 ? -pad : 0, nw, nh);
      current = level.data();
      current_stride = size_t(nw);
      cw = nw;
      ch = nh;
    }
    if (residual > 0) {
      level = across(parallel, current, cw, ch, current_stride, radius, weights);
      level = down(parallel, level, cw, ch, radius, weights);
    }
    out.pixels = std::move(level);
    out.width = cw;
    out.height = ch;
    out.scale = 1 << n;
    out.shift = pad;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool compose_letters_over_shadow(const uint8_t* mask, int w, int h, size_t stride, const CoverageBlur& blur,
                                 const float shadow[4], const float letters[4], uint8_t* rgba, size_t rgba_stride,
                                 bool parallel) {
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(shadow[i]) || !std::isfinite(letters[i])) return false;
  }
  if (mask == nullptr || rgba == nullptr || w <= 0 || h <= 0 || stride < size_t(w) || rgba_stride < size_t(w) * 4 ||
      blur.width <= 0 ||
      blur.height <= 0 || blur.scale < 1 || blur.pixels.size() < size_t(blur.width) * size_t(blur.height)) {
    return false;
  }
  // The blur's two texels along an axis and the weight of the second, at
  // pixel i of the mask: as the shader's bilinear read, edges clamped.
  struct Taps {
    int first, second;
    float weight;
  };
  const auto taps = [&](int count, int size) {
    std::vector<Taps> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const float c = (float(i) + 0.5f + float(blur.shift)) / float(blur.scale) - 0.5f;
      const float f = std::floor(c);
      const int at = int(f);
      out[size_t(i)] = {std::clamp(at, 0, size - 1), std::clamp(at + 1, 0, size - 1), c - f};
    }
    return out;
  };
  const std::vector<Taps> columns = taps(w, blur.width);
  const std::vector<Taps> rows = taps(h, blur.height);
  const float* f = unorm_table().value;
  // Each row of the blur read across at every pixel's column first (the
  // bilinear read's inner mixes, the same for every pixel row that reads it).
  // Rows padded to whole vectors of four.
  const size_t padded = (size_t(w) + 3) / 4 * 4;
  std::vector<float> across(size_t(blur.height) * padded);
  for_rows(parallel, blur.height, w, 2, [&](int32_t first, int32_t end) {
    for (int r = first; r < end; ++r) {
      const uint8_t* texels = blur.pixels.data() + size_t(r) * size_t(blur.width);
      float* out = across.data() + size_t(r) * padded;
      for (int x = 0; x < w; ++x) {
        const Taps& col = columns[size_t(x)];
        out[x] = f[texels[col.first]] * (1.0f - col.weight) + f[texels[col.second]] * col.weight;
      }
    }
  });
  // Four pixels side by side, a channel at a time: one vector operation each.
  typedef float Lanes __attribute__((vector_size(16)));
  typedef int32_t Ints __attribute__((vector_size(16)));
  typedef uint32_t Words __attribute__((vector_size(16)));
  const auto splat = [](float v) { return Lanes{v, v, v, v}; };
  const Lanes zero = splat(0), one = splat(1), narrow = splat(255.0f / 256.0f), lift = splat(32768.0f),
              widen = splat(256.0f), inv255 = splat(1.0f / 255.0f);
  const Lanes shade_colour[4] = {splat(shadow[0]), splat(shadow[1]), splat(shadow[2]), splat(shadow[3])};
  const Lanes letters_colour[4] = {splat(letters[0]), splat(letters[1]), splat(letters[2]), splat(letters[3])};
  // A channel stored as an eight-bit channel stores it (see to_unorm8).
  const auto store = [&](Lanes v) {
    v = v > zero ? v : zero;
    v = v < one ? v : one;
    const Lanes lifted = v * narrow + lift;
    return __builtin_convertvector(__builtin_convertvector((lifted - lift) * widen, Ints), Words);
  };
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are packed red first in memory");
  for_rows(parallel, h, w, 8, [&](int32_t first, int32_t end) {
    std::vector<float> coverage_row(padded, 0.0f);
    for (int y = first; y < end; ++y) {
      const Taps& row = rows[size_t(y)];
      const float* top = across.data() + size_t(row.first) * padded;
      const float* bottom = across.data() + size_t(row.second) * padded;
      const Lanes keep = splat(1.0f - row.weight), take = splat(row.weight);
      const uint8_t* m = mask + size_t(y) * stride;
      for (int x = 0; x < w; ++x) coverage_row[size_t(x)] = float(m[x]);
      uint8_t* out = rgba + size_t(y) * rgba_stride;
      for (int x = 0; x < w; x += 4) {
        Lanes a, b, coverage;
        __builtin_memcpy(&a, top + x, sizeof a);
        __builtin_memcpy(&b, bottom + x, sizeof b);
        __builtin_memcpy(&coverage, coverage_row.data() + x, sizeof coverage);
        const Lanes s = a * keep + b * take;
        const Lanes c = coverage * inv255;
        const Lanes k = (one - c) * s;
        const Lanes shade_alpha = shade_colour[3] * k;
        const Lanes under = one - shade_alpha;
        const Words r = store(shade_colour[0] * k + under * (letters_colour[0] * c));
        const Words g = store(shade_colour[1] * k + under * (letters_colour[1] * c));
        const Words bl = store(shade_colour[2] * k + under * (letters_colour[2] * c));
        const Words al = store(shade_alpha + under * (letters_colour[3] * c));
        // Red in the first byte of each pixel, alpha in the last.
        const Words packed = r | (g << 8) | (bl << 16) | (al << 24);
        __builtin_memcpy(out + size_t(x) * 4, &packed, size_t(std::min(4, w - x)) * 4);
      }
    }
  });
  return true;
}

namespace {

// One RGBA pixel as four floats, a channel a lane, as the passes hold it.
typedef float Pixel __attribute__((vector_size(16)));

inline Pixel splat4(float v) { return Pixel{v, v, v, v}; }

// Eight-bit channels widened to floats and read as the passes' texel fetch
// reads them (see UnormTable): the channels of one pixel in the low 32 bits
// of `bytes`, or of four pixels.
inline Pixel unorm_pixel(__m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i words = _mm_unpacklo_epi8(bytes, zero);
  return Pixel(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)), _mm_set1_ps(1.0f / 255.0f)));
}

inline Pixel load_pixel(const uint8_t* p) {
  int32_t bits;
  __builtin_memcpy(&bits, p, sizeof bits);
  return unorm_pixel(_mm_cvtsi32_si128(bits));
}

inline void load_4_pixels(const uint8_t* p, Pixel out[4]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
  const __m128 scale = _mm_set1_ps(1.0f / 255.0f);
  out[0] = Pixel(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)), scale));
  out[1] = Pixel(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)), scale));
  out[2] = Pixel(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)), scale));
  out[3] = Pixel(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)), scale));
}

// A pixel's channels as an RGBA8 texture stores them (see to_unorm8), as
// whole numbers 0 to 255 in four lanes.
inline __m128i unorm_ints(Pixel v) {
  const Pixel zero = splat4(0.0f), one = splat4(1.0f), lift = splat4(32768.0f);
  v = v > zero ? v : zero;
  v = v < one ? v : one;
  const Pixel lifted = v * splat4(255.0f / 256.0f) + lift;
  return _mm_cvttps_epi32(__m128((lifted - lift) * splat4(256.0f)));
}

inline void store_pixel(Pixel v, uint8_t* p) {
  const __m128i ints = unorm_ints(v);
  const int32_t bits = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(ints, ints), ints));
  __builtin_memcpy(p, &bits, sizeof bits);
}

inline void store_4_pixels(Pixel a, Pixel b, Pixel c, Pixel d, uint8_t* p) {
  const __m128i ab = _mm_packs_epi32(unorm_ints(a), unorm_ints(b));
  const __m128i cd = _mm_packs_epi32(unorm_ints(c), unorm_ints(d));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(ab, cd));
}

// An RGBA8 plane: rows `stride` bytes apart.
struct Plane {
  const uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  size_t stride = 0;
};

// One output row of f × f means (f at most 4) from f source rows, summed in
// the pass's order (row by row, left to right) and divided as it divides.
// `columns` holds each output column's f source columns.
void halve_row(const uint8_t* const rows[4], int f, const int* columns, uint8_t* o, int out_w) {
  const Pixel count = splat4(float(f * f));
  for (int x = 0; x < out_w; ++x) {
    const int* at = columns + size_t(x) * size_t(f);
    Pixel sum = splat4(0.0f);
    if (f == 4 && at[3] == at[0] + 3) {
      // Four neighbours in a row: one load each.
      for (int t = 0; t < 4; ++t) {
        Pixel p[4];
        load_4_pixels(rows[t] + size_t(at[0]) * 4, p);
        sum += p[0];
        sum += p[1];
        sum += p[2];
        sum += p[3];
      }
    } else {
      for (int t = 0; t < f; ++t) {
        for (int i = 0; i < f; ++i) sum += load_pixel(rows[t] + size_t(at[i]) * 4);
      }
    }
    store_pixel(sum / count, o + size_t(x) * 4);
  }
}

// Rows [first, end) of one halving: the f × f means of `src` read from
// `shift` pixels before its corner, edges repeated, into `out` (rows
// out_w × 4 bytes), summed in the pass's order (row by row, left to right)
// and divided as it divides.
void halve_colour_rows(const Plane& src, int f, int shift, const std::vector<int>& columns, uint8_t* out, int out_w,
                       int first, int end) {
  for (int y = first; y < end; ++y) {
    const uint8_t* rows[4];
    for (int t = 0; t < f; ++t) {
      rows[t] = src.pixels + size_t(std::clamp(f * y + shift + t, 0, src.height - 1)) * src.stride;
    }
    halve_row(rows, f, columns.data(), out + size_t(y) * size_t(out_w) * 4, out_w);
  }
}

// The two pixels in the low eight bytes widened to floats as load_pixel
// widens them, a pixel a half of the vector.
__attribute__((target("avx2"))) inline __m256 widen_pair_avx2(__m128i bytes) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), _mm256_set1_ps(1.0f / 255.0f));
}

// One output row of 4 × 4 means from four source rows, two pixels a vector
// where both read four neighbours in a row (the edge columns as the scalar
// steps do them): the same operations on each channel, in the same order.
// `columns` holds each output column's four source columns.
__attribute__((target("avx2"))) void halve_4_row_avx2(const uint8_t* const rows[4], const int* columns, uint8_t* o,
                                                      int out_w) {
  const __m256 count = _mm256_set1_ps(16.0f);
  const Pixel count4 = splat4(16.0f);
  const auto one = [&](int x) {
    const int* at = columns + size_t(x) * 4;
    Pixel sum = splat4(0.0f);
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 4; ++i) sum += load_pixel(rows[t] + size_t(at[i]) * 4);
    }
    store_pixel(sum / count4, o + size_t(x) * 4);
  };
  int x = 0;
  for (; x + 2 <= out_w; x += 2) {
    const int* at = columns + size_t(x) * 4;
    if (at[7] != at[0] + 7) {
      one(x);
      one(x + 1);
      continue;
    }
    __m256 sum = _mm256_setzero_ps();
    for (int t = 0; t < 4; ++t) {
      const uint8_t* p = rows[t] + size_t(at[0]) * 4;
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i first_half = _mm_unpacklo_epi32(lo, hi), second_half = _mm_unpackhi_epi32(lo, hi);
      // Pixels 0 and 4 of the eight, then 1 and 5, 2 and 6, 3 and 7.
      sum = _mm256_add_ps(sum, widen_pair_avx2(first_half));
      sum = _mm256_add_ps(sum, widen_pair_avx2(_mm_srli_si128(first_half, 8)));
      sum = _mm256_add_ps(sum, widen_pair_avx2(second_half));
      sum = _mm256_add_ps(sum, widen_pair_avx2(_mm_srli_si128(second_half, 8)));
    }
    const __m256 mean = _mm256_div_ps(sum, count);
    store_pixel(Pixel(_mm256_castps256_ps128(mean)), o + size_t(x) * 4);
    store_pixel(Pixel(_mm256_extractf128_ps(mean, 1)), o + size_t(x + 1) * 4);
  }
  if (x < out_w) one(x);
}

// halve_colour_rows for 4 × 4 means, two output pixels a vector where
// both read four neighbours in a row (the edge columns as it does them):
// the same operations on each channel, in the same order.
__attribute__((target("avx2"))) void halve_4_rows_avx2(const Plane& src, int shift, const std::vector<int>& columns,
                                                       uint8_t* out, int out_w, int first, int end) {
  for (int y = first; y < end; ++y) {
    const uint8_t* rows[4];
    for (int t = 0; t < 4; ++t) {
      rows[t] = src.pixels + size_t(std::clamp(4 * y + shift + t, 0, src.height - 1)) * src.stride;
    }
    halve_4_row_avx2(rows, columns.data(), out + size_t(y) * size_t(out_w) * 4, out_w);
  }
}

// The source column each of a halving's f taps reads, per output column.
std::vector<int> halving_columns(int src_w, int f, int shift, int out_w) {
  std::vector<int> columns(size_t(out_w) * size_t(f));
  for (int x = 0; x < out_w; ++x) {
    for (int i = 0; i < f; ++i) {
      columns[size_t(x) * size_t(f) + size_t(i)] = std::clamp(f * x + shift + i, 0, src_w - 1);
    }
  }
  return columns;
}

// Rows [first, end) of the kernel across each row of `src`, edges
// repeated, into `out` (rows src.width × 4 bytes), stored as the pass
// stores them.
void across_colour_rows(const Plane& src, int radius, const float* weights, uint8_t* out, int first, int end) {
  const int w = src.width;
  std::vector<Pixel> row(size_t(w) + 2 * size_t(radius));
  for (int y = first; y < end; ++y) {
    const uint8_t* r = src.pixels + size_t(y) * src.stride;
    for (int x = -radius; x < w + radius; ++x) {
      row[size_t(x + radius)] = load_pixel(r + size_t(std::clamp(x, 0, w - 1)) * 4);
    }
    const Pixel* at = row.data() + radius;
    uint8_t* o = out + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      Pixel sum = splat4(weights[0]) * at[x];
      for (int k = 1; k <= radius; ++k) sum += splat4(weights[k]) * (at[x + k] + at[x - k]);
      store_pixel(sum, o + size_t(x) * 4);
    }
  }
}

// A pixel stored as an RGBA8 texture stores it and read back as the next
// pass reads it (store_pixel, then load_pixel), without the bytes between.
inline Pixel stored(Pixel v) { return Pixel(_mm_mul_ps(_mm_cvtepi32_ps(unorm_ints(v)), _mm_set1_ps(1.0f / 255.0f))); }

// stored() on two pixels side by side, a pixel a half of the vector: the
// same operations on each channel.
__attribute__((target("avx2"))) inline __m256 stored_avx2(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f), lift = _mm256_set1_ps(32768.0f);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
  v = _mm256_blendv_ps(one, v, _mm256_cmp_ps(v, one, _CMP_LT_OQ));
  const __m256 lifted = _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(255.0f / 256.0f)), lift);
  const __m256i ints = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(lifted, lift), _mm256_set1_ps(256.0f)));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(ints), _mm256_set1_ps(1.0f / 255.0f));
}

// The kernel across one row, two pixels a vector: `at` holds the row's
// pixels widened, with `radius` repeated edge pixels either side; `out`
// gets each result as the next pass reads it. The same operations, in the
// same order, as across_colour_rows.
__attribute__((target("avx2"))) void across_row_avx2(const Pixel* at, int w, int radius, const float* weights,
                                                     Pixel* out) {
  const float* a = reinterpret_cast<const float*>(at);
  float* o = reinterpret_cast<float*>(out);
  int x = 0;
  for (; x + 2 <= w; x += 2) {
    __m256 sum = _mm256_mul_ps(_mm256_set1_ps(weights[0]), _mm256_loadu_ps(a + size_t(x) * 4));
    for (int k = 1; k <= radius; ++k) {
      const __m256 pair =
          _mm256_add_ps(_mm256_loadu_ps(a + ptrdiff_t(x + k) * 4), _mm256_loadu_ps(a + ptrdiff_t(x - k) * 4));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(weights[k]), pair));
    }
    _mm256_storeu_ps(o + size_t(x) * 4, stored_avx2(sum));
  }
  for (; x < w; ++x) {
    Pixel sum = splat4(weights[0]) * at[x];
    for (int k = 1; k <= radius; ++k) sum += splat4(weights[k]) * (at[x + k] + at[x - k]);
    out[x] = stored(sum);
  }
}

// Pixels [first, end) of the w-wide rows at `bytes` widened as the passes
// read them, into `out`.
void widen_pixels(const uint8_t* bytes, Pixel* out, size_t first, size_t end) {
  size_t i = first;
  for (; i + 4 <= end; i += 4) load_4_pixels(bytes + i * 4, out + i);
  for (; i < end; ++i) out[i] = load_pixel(bytes + i * 4);
}

// A colour blur at its working size with the kernel taken across but not
// yet down: each texel of the across pass as the down pass reads it, rows
// `width` apart, and the kernel for the way down.
struct AcrossBlur {
  std::vector<Pixel> across;
  int width = 0, height = 0;
  int scale = 1;
  int shift = 0;
  int radius = 0;
  float weights[13] = {};
};

// The kernel down at one row of `n` floats (pixels' channels side by side):
// w0 × centre + Σ wk × (below[k] + above[k]) into `sum`, eight floats a
// vector, as the pass sums them.
__attribute__((target("avx2"))) void down_sum_avx2(const float* centre, const float* const* below,
                                                   const float* const* above, int radius, const float* weights,
                                                   size_t n, float* sum) {
  const size_t whole = n / 8 * 8;
  const __m256 w0 = _mm256_set1_ps(weights[0]);
  size_t i = 0;
  for (; i < whole; i += 8) _mm256_storeu_ps(sum + i, _mm256_mul_ps(w0, _mm256_loadu_ps(centre + i)));
  if (i < n) _mm_storeu_ps(sum + i, _mm_mul_ps(_mm256_castps256_ps128(w0), _mm_loadu_ps(centre + i)));
  for (int k = 1; k <= radius; ++k) {
    const __m256 wk = _mm256_set1_ps(weights[k]);
    const float* b = below[k];
    const float* a = above[k];
    for (i = 0; i < whole; i += 8) {
      const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(b + i), _mm256_loadu_ps(a + i));
      _mm256_storeu_ps(sum + i, _mm256_add_ps(_mm256_loadu_ps(sum + i), _mm256_mul_ps(wk, pair)));
    }
    if (i < n) {
      const __m128 pair = _mm_add_ps(_mm_loadu_ps(b + i), _mm_loadu_ps(a + i));
      _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), _mm_mul_ps(_mm256_castps256_ps128(wk), pair)));
    }
  }
}

// down_colour_row two pixels a vector, each result as the next pass reads
// it: the same operations, in the same order. `sum` is room for a row.
__attribute__((target("avx2"))) void down_row_avx2(const AcrossBlur& blur, int y, Pixel* sum, Pixel* out) {
  const int w = blur.width, h = blur.height;
  const auto row = [&](int at) {
    return reinterpret_cast<const float*>(blur.across.data() + size_t(std::clamp(at, 0, h - 1)) * size_t(w));
  };
  const size_t floats = size_t(w) * 4, whole = floats / 8 * 8;
  float* s = reinterpret_cast<float*>(sum);
  const float* below[13] = {};
  const float* above[13] = {};
  for (int k = 1; k <= blur.radius; ++k) {
    below[k] = row(y + k);
    above[k] = row(y - k);
  }
  down_sum_avx2(row(y), below, above, blur.radius, blur.weights, floats, s);
  float* o = reinterpret_cast<float*>(out);
  size_t i = 0;
  for (; i < whole; i += 8) _mm256_storeu_ps(o + i, stored_avx2(_mm256_loadu_ps(s + i)));
  if (i < floats) out[i / 4] = stored(sum[i / 4]);
}

// Row y of the kernel down each column of `blur`, edges repeated, stored
// as the pass stores it into `out` (width × 4 bytes); `sum` is room for a row.
void down_colour_row(const AcrossBlur& blur, int y, Pixel* sum, uint8_t* out) {
  const int w = blur.width, h = blur.height;
  const auto row = [&](int at) { return blur.across.data() + size_t(std::clamp(at, 0, h - 1)) * size_t(w); };
  const Pixel* centre = row(y);
  const Pixel w0 = splat4(blur.weights[0]);
  for (int x = 0; x < w; ++x) sum[x] = w0 * centre[x];
  for (int k = 1; k <= blur.radius; ++k) {
    const Pixel wk = splat4(blur.weights[k]);
    const Pixel* below = row(y + k);
    const Pixel* above = row(y - k);
    for (int x = 0; x < w; ++x) sum[x] += wk * (below[x] + above[x]);
  }
  for (int x = 0; x < w; ++x) store_pixel(sum[x], out + size_t(x) * 4);
}

// The small picture's two texels along an axis and the weight of the
// second at a full-size pixel, edges clamped: as the way up's bilinear read,
// whose mix the software rasteriser works out as first + w × (second − first).
struct UpTaps {
  int first, second;
  float take;
};

std::vector<UpTaps> up_taps(int count, int size, int scale, int shift) {
  std::vector<UpTaps> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const float c = (float(i) + 0.5f + float(shift)) / float(scale) - 0.5f;
    const float f = std::floor(c);
    const int at = int(f);
    out[size_t(i)] = {std::clamp(at, 0, size - 1), std::clamp(at + 1, 0, size - 1), c - f};
  }
  return out;
}

// Pixels [left, right) of a row of the way up: top + take × (bottom − top)
// stored as an RGBA8 texture stores it.
void mix_rows(const Pixel* top, const Pixel* bottom, float take, uint8_t* out, int left, int right) {
  const Pixel t = splat4(take);
  const auto mixed = [&](int x) { return top[x] + t * (bottom[x] - top[x]); };
  int x = left;
  for (; x + 4 <= right; x += 4) {
    store_4_pixels(mixed(x), mixed(x + 1), mixed(x + 2), mixed(x + 3), out + size_t(x) * 4);
  }
  for (; x < right; ++x) store_pixel(mixed(x), out + size_t(x) * 4);
}

// mix_rows for up to eight rows that read the same two rows (`takes[j]`
// into `outs[j]`, `count` of them), eight pixels at a time in vectors of
// two: each pixel of the two rows loaded once for all of them, and the
// same operations on each channel.
__attribute__((target("avx2"))) void mix_row_group_avx2(const Pixel* top, const Pixel* bottom, const float* takes,
                                                        uint8_t* const* outs, int count, int left, int right) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256 one = _mm256_set1_ps(1.0f), lift = _mm256_set1_ps(32768.0f);
  const __m256 narrow = _mm256_set1_ps(255.0f / 256.0f), widen = _mm256_set1_ps(256.0f);
  const auto ints = [&](__m256 a, __m256 d, __m256 take) __attribute__((target("avx2"))) {
    __m256 v = _mm256_add_ps(a, _mm256_mul_ps(take, d));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
    v = _mm256_blendv_ps(one, v, _mm256_cmp_ps(v, one, _CMP_LT_OQ));
    const __m256 lifted = _mm256_add_ps(_mm256_mul_ps(v, narrow), lift);
    return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(lifted, lift), widen));
  };
  const float* t = reinterpret_cast<const float*>(top);
  const float* b = reinterpret_cast<const float*>(bottom);
  int x = left;
  for (; x + 8 <= right; x += 8) {
    __m256 a[4], d[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = _mm256_loadu_ps(t + size_t(x + 2 * i) * 4);
      d[i] = _mm256_sub_ps(_mm256_loadu_ps(b + size_t(x + 2 * i) * 4), a[i]);
    }
    for (int j = 0; j < count; ++j) {
      const __m256 take = _mm256_set1_ps(takes[j]);
      const __m256i low = _mm256_packs_epi32(ints(a[0], d[0], take), ints(a[1], d[1], take));
      const __m256i high = _mm256_packs_epi32(ints(a[2], d[2], take), ints(a[3], d[3], take));
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(outs[j] + size_t(x) * 4), bytes);
    }
  }
  for (int j = 0; j < count; ++j) mix_rows(top, bottom, takes[j], outs[j], x, right);
}

// The runs of row y's pixels [0, w) outside every rectangle of `skip`.
void open_spans(int y, int w, std::span<const IRect> skip, std::vector<std::pair<int32_t, int32_t>>& spans) {
  spans.clear();
  std::vector<std::pair<int32_t, int32_t>> holes;
  for (const IRect& r : skip) {
    if (r.top <= y && y < r.bottom && r.left < r.right) holes.push_back({r.left, r.right});
  }
  merge_spans(holes);
  int32_t x = 0;
  for (const auto& [left, right] : holes) {
    if (left > x) spans.push_back({x, std::min(left, int32_t(w))});
    x = std::max(x, right);
    if (x >= w) break;
  }
  if (x < w) spans.push_back({x, int32_t(w)});
}

}  // namespace

namespace {

// The kept buffer of at least `bytes` (see blur_colour_frame); throws
// std::bad_alloc when it cannot grow.
uint8_t* frame_buffer(size_t bytes) {
  // The frame's pixels in, then (a whole frame's blur) the blurred frame
  // out, in one buffer kept on this thread from one frame to the next: a
  // frame blurred every frame finds its pages in place (faulting in 8 MB
  // afresh costs about as much as the blur).
  thread_local std::vector<uint8_t> kept;
  if (kept.size() < bytes) {
    kept.clear();
    kept.shrink_to_fit();
    kept.resize(bytes);
  }
  return kept.data();
}

// The blur of a w × h frame, edges clamped, by blur_scaled(…, sigma, sigma,
// GL_RGBA8)'s steps up to the kernel down, with the frame read into
// `frame` (rows w × 4 bytes) as for blur_colour_frame: false when a read
// fails or the sigma does not halve. The kernel across is taken in the
// bands that make the last halving's rows, as they are made; the way down
// is left to the bands of the way up, a row at a time, so no pass of the
// small picture waits for all the band threads on its own. Throws
// std::bad_alloc.
bool blur_colour_into(int w, int h, float sigma, const std::function<bool(int, int, uint8_t*)>& read, uint8_t* frame,
                      AcrossBlur& out) {
  const int n = blur_halvings(sigma, true);
  if (n == 0) return false;
  float residual = 0;
  out.radius = colour_blur_kernel(sigma, residual, out.weights);
  const int pad = blur_reach(sigma, true);
  const size_t row_bytes = size_t(w) * 4;
  // The first halving (two halvings at once where two or more are due, as
  // the passes take them), worked out in bands as the frame's rows are read.
  int f = n >= 2 ? 4 : 2;
  int done_halvings = f / 2;
  int lw = (w + 2 * pad + f - 1) / f, lh = (h + 2 * pad + f - 1) / f;
  std::vector<uint8_t> level(size_t(lw) * size_t(lh) * 4);
  std::vector<uint8_t> across;
  const bool wide = frame_blur_avx2();
  // Rows [j0, j1) of the last halving's `small` (rows sw × 4 bytes) taken
  // across, widened into out.across.
  const auto take_across = [&](const uint8_t* small, int sw, int sh, int32_t j0, int32_t j1) {
    if (wide) {
      std::unique_ptr<Pixel[]> row(new Pixel[size_t(sw) + 2 * size_t(out.radius)]);
      for (int32_t j = j0; j < j1; ++j) {
        const uint8_t* r = small + size_t(j) * size_t(sw) * 4;
        for (int x = -out.radius; x < sw + out.radius; ++x) {
          row[size_t(x + out.radius)] = load_pixel(r + size_t(std::clamp(x, 0, sw - 1)) * 4);
        }
        across_row_avx2(row.get() + out.radius, sw, out.radius, out.weights,
                        out.across.data() + size_t(j) * size_t(sw));
      }
      return;
    }
    across_colour_rows(Plane{small, sw, sh, size_t(sw) * 4}, out.radius, out.weights, across.data(), j0, j1);
    widen_pixels(across.data(), out.across.data(), size_t(j0) * size_t(sw), size_t(j1) * size_t(sw));
  };
  const auto make_room = [&](int sw, int sh) {
    if (!wide) across.resize(size_t(sw) * size_t(sh) * 4);
    out.across.resize(size_t(sw) * size_t(sh));
  };
  if (done_halvings == n) make_room(lw, lh);
  {
    const std::vector<int> columns = halving_columns(w, f, -pad, lw);
    const Plane src{frame, w, h, row_bytes};
    // The frame rows small row j's band needs in: those up to f × j − pad
    // (at least the first row, which the rows above the frame repeat).
    const auto rows_in = [&](int j) { return j == 0 ? 0 : std::clamp(f * j - pad, 1, h); };
    const int32_t helpers = std::max<int32_t>(row_band_helpers(), 1);
    const int32_t band_rows = std::max<int32_t>(4, (lh + 2 * helpers - 1) / (2 * helpers));
    const bool last = done_halvings == n;
    const bool all_read = for_row_bands_fed(
        lh, band_rows, 0,
        [&](int32_t j0, int32_t j1) {
          const int y0 = rows_in(j0), y1 = rows_in(j1);
          return y1 <= y0 || read(y0, y1, frame + size_t(y0) * row_bytes);
        },
        [&](int32_t j0, int32_t j1) {
          if (f == 4 && wide) {
            halve_4_rows_avx2(src, -pad, columns, level.data(), lw, j0, j1);
          } else {
            halve_colour_rows(src, f, -pad, columns, level.data(), lw, j0, j1);
          }
          if (last) take_across(level.data(), lw, lh, j0, j1);
        });
    if (!all_read) return false;
  }
  // The halvings left: small pictures.
  while (done_halvings < n) {
    f = n - done_halvings >= 2 ? 4 : 2;
    done_halvings += f / 2;
    const int nw = (lw + f - 1) / f, nh = (lh + f - 1) / f;
    std::vector<uint8_t> next(size_t(nw) * size_t(nh) * 4);
    const std::vector<int> columns = halving_columns(lw, f, 0, nw);
    const Plane src{level.data(), lw, lh, size_t(lw) * 4};
    const bool last = done_halvings == n;
    if (last) make_room(nw, nh);
    for_rows(true, nh, nw, f * f, [&](int32_t first, int32_t end) {
      halve_colour_rows(src, f, 0, columns, next.data(), nw, first, end);
      if (last) take_across(next.data(), nw, nh, first, end);
    });
    level = std::move(next);
    lw = nw;
    lh = nh;
  }
  out.width = lw;
  out.height = lh;
  out.scale = 1 << n;
  out.shift = pad;
  return true;
}

// Sizes a texture can have.
bool frame_size_fits(int w, int h) {
  constexpr int kMaxSide = 1 << 15;
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide;
}

}  // namespace

bool blur_colour_frame(int w, int h, float sigma, std::span<const IRect> skip,
                       const std::function<bool(int, int, uint8_t*)>& read,
                       const std::function<bool(int, int, const uint8_t*)>& done) {
  if (!frame_size_fits(w, h)) return false;
  sigma = usable_blur_sigma(sigma);
  if (!(sigma > 0)) return false;
  const size_t row_bytes = size_t(w) * 4;
  try {
    uint8_t* const frame = frame_buffer(row_bytes * size_t(h));
    AcrossBlur small;
    if (!blur_colour_into(w, h, sigma, read, frame, small)) return false;
    const int lw = small.width, lh = small.height, scale = small.scale, pad = small.shift;

    // The way up, in bands on the helpers, each handed on in order.
    const std::vector<UpTaps> columns = up_taps(w, lw, scale, pad);
    const std::vector<UpTaps> rows = up_taps(h, lh, scale, pad);
    const int32_t helpers = std::max<int32_t>(row_band_helpers(), 1);
    const int32_t band_rows = std::max<int32_t>(8, (h + 4 * helpers - 1) / (4 * helpers));
    bool written = true;
    const bool wide = frame_blur_avx2();
    for_row_bands_in_order(
        h, band_rows,
        [&](int32_t y0, int32_t y1) {
          // Each small row needed blurred down here (a row or two also
          // by the band beside), then read across at every column once (the
          // read's first mixes, the same for every full-size row reading it).
          const int r0 = rows[size_t(y0)].first, r1 = rows[size_t(y1 - 1)].second;
          // (Rooms left unset: every pixel is written before it is read.)
          const std::unique_ptr<Pixel[]> across(new Pixel[size_t(r1 - r0 + 1) * size_t(w)]);
          const std::unique_ptr<Pixel[]> texels(new Pixel[size_t(lw)]), sum(new Pixel[size_t(lw)]);
          std::vector<uint8_t> row(wide ? 0 : size_t(lw) * 4);
          for (int r = r0; r <= r1; ++r) {
            if (wide) {
              down_row_avx2(small, r, sum.get(), texels.get());
            } else {
              down_colour_row(small, r, sum.get(), row.data());
              widen_pixels(row.data(), texels.get(), 0, size_t(lw));
            }
            Pixel* out = across.get() + size_t(r - r0) * size_t(w);
            for (int x = 0; x < w; ++x) {
              const UpTaps& c = columns[size_t(x)];
              const Pixel a = texels[size_t(c.first)], b = texels[size_t(c.second)];
              out[x] = a + splat4(c.take) * (b - a);
            }
          }
          std::vector<std::pair<int32_t, int32_t>> spans;
          std::vector<std::pair<int32_t, int32_t>> next_spans;
          for (int y = y0; y < y1;) {
            const UpTaps& row = rows[size_t(y)];
            const Pixel* top = across.get() + size_t(row.first - r0) * size_t(w);
            const Pixel* bottom = across.get() + size_t(row.second - r0) * size_t(w);
            open_spans(y, w, skip, spans);
            // The rows after it that read the same two small rows over the
            // same runs are worked out with it.
            float takes[8] = {row.take};
            uint8_t* outs[8] = {frame + size_t(y) * row_bytes};
            int count = 1;
            while (wide && count < 8 && y + count < y1 && rows[size_t(y + count)].first == row.first &&
                   rows[size_t(y + count)].second == row.second) {
              open_spans(y + count, w, skip, next_spans);
              if (next_spans != spans) break;
              takes[count] = rows[size_t(y + count)].take;
              outs[count] = frame + size_t(y + count) * row_bytes;
              ++count;
            }
            for (const auto& [left, right] : spans) {
              if (wide) {
                mix_row_group_avx2(top, bottom, takes, outs, count, left, right);
              } else {
                mix_rows(top, bottom, row.take, outs[0], left, right);
              }
            }
            y += count;
          }
        },
        [&](int32_t y0, int32_t y1) {
          if (written) written = done(y0, y1, frame + size_t(y0) * row_bytes);
        });
    return written;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// One area's texels at one pass: `area` of that pass's picture, rows
// area.width() × 4 bytes apart.
struct Piece {
  IRect area;
  std::unique_ptr<uint8_t[]> bytes;  // (left unset: every byte is written before it is read)
};

// For outputs [lo, hi) along an axis, the `taps` inputs each reads, at
// o × step + shift + t, clamped to the input piece's [in_lo, in_hi) and
// counted from in_lo. A piece holds everything its outputs read, so it
// reaches the picture's edge wherever a read is clamped there: clamped to
// it, a read lands on the texel the pass's clamp gives.
std::vector<int> piece_taps(int lo, int hi, int step, int shift, int taps, int in_lo, int in_hi) {
  std::vector<int> out(size_t(hi - lo) * size_t(taps));
  for (int o = lo; o < hi; ++o) {
    for (int t = 0; t < taps; ++t) {
      out[size_t(o - lo) * size_t(taps) + size_t(t)] = std::clamp(o * step + shift + t, in_lo, in_hi - 1) - in_lo;
    }
  }
  return out;
}

// Rows [first, end) of `out`: the f × f means of `in` at the taps given
// (rows `rows`, columns `columns`, f a row or column), summed and divided
// as halve_colour_rows does.
void halve_piece_rows(const Piece& in, int f, const std::vector<int>& columns, const std::vector<int>& rows,
                      Piece& out, int first, int end) {
  const int ow = int(out.area.width());
  const size_t in_stride = size_t(in.area.width()) * 4;
  for (int j = first; j < end; ++j) {
    const uint8_t* r[4];
    for (int t = 0; t < f; ++t) r[t] = in.bytes.get() + size_t(rows[size_t(j) * size_t(f) + size_t(t)]) * in_stride;
    halve_row(r, f, columns.data(), out.bytes.get() + size_t(j) * size_t(ow) * 4, ow);
  }
}

// halve_piece_rows for 4 × 4 means, two output pixels a vector where both
// read four neighbours in a row: the same operations, in the same order, as
// halve_4_rows_avx2.
__attribute__((target("avx2"))) void halve_4_piece_rows_avx2(const Piece& in, const std::vector<int>& columns,
                                                             const std::vector<int>& rows, Piece& out, int first,
                                                             int end) {
  const int ow = int(out.area.width());
  const size_t in_stride = size_t(in.area.width()) * 4;
  for (int j = first; j < end; ++j) {
    const uint8_t* r[4];
    for (int t = 0; t < 4; ++t) r[t] = in.bytes.get() + size_t(rows[size_t(j) * 4 + size_t(t)]) * in_stride;
    halve_4_row_avx2(r, columns.data(), out.bytes.get() + size_t(j) * size_t(ow) * 4, ow);
  }
}

// Runs body(area, first, end) over rows [first, end) of each area's
// `heights[area]` rows, in bands on the band threads when there is `work`
// enough to share.
void for_piece_rows(const std::vector<int>& heights, int64_t work,
                    const std::function<void(size_t, int, int)>& body) {
  std::vector<int32_t> starts(heights.size() + 1, 0);
  for (size_t c = 0; c < heights.size(); ++c) starts[c + 1] = starts[c] + heights[c];
  for_row_bands(starts.back(), work, [&](int32_t first, int32_t end) {
    for (size_t c = 0; c < heights.size(); ++c) {
      const int32_t lo = std::max(first, starts[c]), hi = std::min(end, starts[c + 1]);
      if (lo < hi) body(c, lo - starts[c], hi - starts[c]);
    }
  });
}

}  // namespace

std::optional<std::vector<uint8_t>> blur_colour_worked(const ColourBlurWork& work,
                                                       const std::function<bool(const IRect&, uint8_t*)>& read) {
  const size_t steps = work.factors.size();
  if (steps == 0 || work.width <= 0 || work.height <= 0 || work.out_width <= 0 || work.out_height <= 0 ||
      work.radius < 0 || work.radius > 12) {
    return std::nullopt;
  }
  for (const std::vector<IRect>& chain : work.chains) {
    if (chain.size() != steps + 2) return std::nullopt;
    for (const IRect& r : chain) {
      if (r.is_empty()) return std::nullopt;
    }
  }
  try {
    const size_t areas = work.chains.size();
    // Each area's pixels read, then its picture after each pass in turn.
    std::vector<Piece> pieces(areas);
    for (size_t c = 0; c < areas; ++c) {
      const IRect& first = work.chains[c][0];
      const int f = work.factors[0];
      const auto edge = [&](int v, int n) { return std::clamp(v, 0, n - 1); };
      Piece& in = pieces[c];
      in.area = IRect{edge(first.left * f - work.pad, work.width), edge(first.top * f - work.pad, work.height),
                      edge(first.right * f - work.pad - 1, work.width) + 1,
                      edge(first.bottom * f - work.pad - 1, work.height) + 1};
      in.bytes.reset(new uint8_t[size_t(in.area.width()) * size_t(in.area.height()) * 4]);
      if (!read(in.area, in.bytes.get())) return std::nullopt;
    }

    const int radius = work.radius;
    // (Read here: the switch is this thread's.)
    const bool wide = frame_blur_avx2();
    // The kernel across each area's last halved rows as they are made,
    // each result kept as the down pass reads it.
    std::vector<std::unique_ptr<Pixel[]>> across(areas);
    std::vector<int> heights(areas);
    for (size_t step = 0; step < steps; ++step) {
      const int f = work.factors[step];
      const int shift = step == 0 ? -work.pad : 0;
      const bool last = step + 1 == steps;
      std::vector<Piece> next(areas);
      std::vector<std::vector<int>> columns(areas), rows(areas);
      int64_t texels = 0;
      for (size_t c = 0; c < areas; ++c) {
        const IRect& o = work.chains[c][step];
        const IRect& in = pieces[c].area;
        next[c].area = o;
        next[c].bytes.reset(new uint8_t[size_t(o.width()) * size_t(o.height()) * 4]);
        columns[c] = piece_taps(o.left, o.right, f, shift, f, in.left, in.right);
        rows[c] = piece_taps(o.top, o.bottom, f, shift, f, in.top, in.bottom);
        heights[c] = int(o.height());
        texels += o.width() * o.height();
        if (last) across[c].reset(new Pixel[size_t(work.chains[c][steps].width()) * size_t(o.height())]);
      }
      for_piece_rows(heights, texels * f * f, [&](size_t c, int j0, int j1) {
        if (f == 4 && wide) {
          halve_4_piece_rows_avx2(pieces[c], columns[c], rows[c], next[c], j0, j1);
        } else {
          halve_piece_rows(pieces[c], f, columns[c], rows[c], next[c], j0, j1);
        }
        if (!last) return;
        // The across pass's texels in these rows (the same rows: it reaches along them only).
        const Piece& halved = next[c];
        const IRect& a = work.chains[c][steps];
        const int hw = int(halved.area.width());
        std::vector<Pixel> row(size_t(hw) + 2 * size_t(radius));
        for (int j = j0; j < j1; ++j) {
          const uint8_t* r = halved.bytes.get() + size_t(j) * size_t(hw) * 4;
          for (int x = -radius; x < hw + radius; ++x) row[size_t(x + radius)] = load_pixel(r + size_t(std::clamp(x, 0, hw - 1)) * 4);
          const Pixel* at = row.data() + radius + (a.left - halved.area.left);
          Pixel* out = across[c].get() + size_t(j) * size_t(a.width());
          if (wide) {
            across_row_avx2(at, int(a.width()), radius, work.weights, out);
            continue;
          }
          for (int x = 0; x < int(a.width()); ++x) {
            Pixel sum = splat4(work.weights[0]) * at[x];
            for (int k = 1; k <= radius; ++k) sum += splat4(work.weights[k]) * (at[x + k] + at[x - k]);
            out[x] = stored(sum);
          }
        }
      });
      pieces = std::move(next);
    }

    // The kernel down, into each area's last texels.
    std::vector<Piece> down(areas);
    int64_t texels = 0;
    for (size_t c = 0; c < areas; ++c) {
      const IRect& t = work.chains[c][steps + 1];
      down[c].area = t;
      down[c].bytes.reset(new uint8_t[size_t(t.width()) * size_t(t.height()) * 4]);
      heights[c] = int(t.height());
      texels += t.width() * t.height();
    }
    for_piece_rows(heights, texels * (2 * radius + 1), [&](size_t c, int j0, int j1) {
      const IRect& a = work.chains[c][steps];
      const IRect& t = down[c].area;
      const int aw = int(a.width()), ah = int(a.height());
      const auto row = [&](int y) { return across[c].get() + size_t(std::clamp(y - a.top, 0, ah - 1)) * size_t(aw); };
      // The down pass's texels share the across pass's columns.
      const int dx = t.left - a.left;
      const int tw = int(t.width());
      std::vector<Pixel> sum(static_cast<size_t>(tw));
      for (int j = j0; j < j1; ++j) {
        const int y = t.top + j;
        const Pixel* centre = row(y) + dx;
        if (wide) {
          const float* below[13];
          const float* above[13];
          for (int k = 1; k <= radius; ++k) {
            below[k] = reinterpret_cast<const float*>(row(y + k) + dx);
            above[k] = reinterpret_cast<const float*>(row(y - k) + dx);
          }
          down_sum_avx2(reinterpret_cast<const float*>(centre), below, above, radius, work.weights,
                        size_t(tw) * 4, reinterpret_cast<float*>(sum.data()));
        } else {
          for (int x = 0; x < tw; ++x) sum[size_t(x)] = splat4(work.weights[0]) * centre[x];
          for (int k = 1; k <= radius; ++k) {
            const Pixel wk = splat4(work.weights[k]);
            const Pixel* below = row(y + k) + dx;
            const Pixel* above = row(y - k) + dx;
            for (int x = 0; x < tw; ++x) sum[size_t(x)] += wk * (below[x] + above[x]);
          }
        }
        uint8_t* out = down[c].bytes.get() + size_t(j) * size_t(tw) * 4;
        for (int x = 0; x < tw; ++x) store_pixel(sum[size_t(x)], out + size_t(x) * 4);
      }
    });

    std::vector<uint8_t> picture(size_t(work.out_width) * size_t(work.out_height) * 4, 0);
    for (const Piece& piece : down) {
      const IRect& t = piece.area;
      if (t.left < 0 || t.top < 0 || t.right > work.out_width || t.bottom > work.out_height) return std::nullopt;
      const size_t row_bytes = size_t(t.width()) * 4;
      for (int y = t.top; y < t.bottom; ++y) {
        std::copy_n(piece.bytes.get() + size_t(y - t.top) * row_bytes, row_bytes,
                    picture.data() + (size_t(y) * size_t(work.out_width) + size_t(t.left)) * 4);
      }
    }
    return picture;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace gfx::detail
