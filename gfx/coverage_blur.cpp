#include "gfx/coverage_blur.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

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
thread_local bool fill_blurs_here = true;
}  // namespace

void set_fill_blurs_on_cpu(bool enabled) { fill_blurs_here = enabled; }
bool fill_blurs_on_cpu() { return fill_blurs_here; }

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

}  // namespace gfx::detail
