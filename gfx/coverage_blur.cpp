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
// a pixel: on the band threads when there is enough to share.
void for_rows(int rows, int64_t row_pixels, int64_t taps, const std::function<void(int32_t, int32_t)>& body) {
  for_row_bands(rows, int64_t(rows) * row_pixels * taps / 4, body);
}

// One halving: the 2 × 2 means of the w × h plane at `src` (rows `stride`
// apart) read from `shift` pixels before its corner, edges repeated, into
// an out_w × out_h plane.
std::vector<uint8_t> halve(const uint8_t* src, int w, int h, size_t stride, int shift, int out_w, int out_h) {
  std::vector<uint8_t> out(size_t(out_w) * size_t(out_h));
  std::vector<int> columns(size_t(out_w) * 2);
  for (int x = 0; x < out_w; ++x) {
    for (int i = 0; i < 2; ++i) columns[size_t(x) * 2 + size_t(i)] = std::clamp(2 * x + shift + i, 0, w - 1);
  }
  const float* f = unorm_table().value;
  for_rows(out_h, out_w, 4, [&](int32_t first, int32_t end) {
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
std::vector<uint8_t> across(const uint8_t* src, int w, int h, size_t stride, int radius, const float* weights) {
  std::vector<uint8_t> out(size_t(w) * size_t(h));
  const float* f = unorm_table().value;
  for_rows(h, w, 2 * radius + 1, [&](int32_t first, int32_t end) {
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
std::vector<uint8_t> down(const std::vector<uint8_t>& src, int w, int h, int radius, const float* weights) {
  std::vector<float> plane(src.size());
  const float* f = unorm_table().value;
  for (size_t i = 0; i < src.size(); ++i) plane[i] = f[src[i]];
  std::vector<uint8_t> out(src.size());
  for_rows(h, w, 2 * radius + 1, [&](int32_t first, int32_t end) {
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

std::optional<CoverageBlur> blur_coverage(const uint8_t* pixels, int w, int h, size_t stride, float sigma) {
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
      level = halve(current, cw, ch, current_stride, step == 0 ? -pad : 0, nw, nh);
      current = level.data();
      current_stride = size_t(nw);
      cw = nw;
      ch = nh;
    }
    if (residual > 0) {
      level = across(current, cw, ch, current_stride, radius, weights);
      level = down(level, cw, ch, radius, weights);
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

BlurredImage upload_coverage_blur(ContextCore& core, const CoverageBlur& blur) {
  if (blur.width <= 0 || blur.height <= 0 || blur.pixels.size() < size_t(blur.width) * size_t(blur.height)) {
    return {};
  }
  TexturePtr texture = core.create_upload_texture(blur.width, blur.height, GL_R8);
  if (!texture) return {};
  upload_coverage(*texture, 0, 0, blur.width, blur.height, blur.pixels.data(), blur.width);
  return {std::move(texture), blur.scale, blur.scale, blur.shift, blur.shift};
}

bool compose_letters_over_shadow(const uint8_t* mask, int w, int h, size_t stride, const CoverageBlur& blur,
                                 const float shadow[4], const float letters[4], uint8_t* rgba) {
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(shadow[i]) || !std::isfinite(letters[i])) return false;
  }
  if (mask == nullptr || rgba == nullptr || w <= 0 || h <= 0 || stride < size_t(w) || blur.width <= 0 ||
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
  const auto mix = [](float a, float b, float t) { return a * (1.0f - t) + b * t; };
  // The four channels of a pixel side by side: one vector operation each.
  typedef float Channels __attribute__((vector_size(16)));
  typedef int32_t Bytes __attribute__((vector_size(16)));
  const Channels shade_colour = {shadow[0], shadow[1], shadow[2], shadow[3]};
  const Channels letters_colour = {letters[0], letters[1], letters[2], letters[3]};
  const Channels zero = {0, 0, 0, 0}, one = {1, 1, 1, 1};
  const Channels narrow = one * (255.0f / 256.0f), lift = one * 32768.0f, widen = one * 256.0f;
  for_rows(h, w, 8, [&](int32_t first, int32_t end) {
    for (int y = first; y < end; ++y) {
      const Taps& row = rows[size_t(y)];
      const uint8_t* top = blur.pixels.data() + size_t(row.first) * size_t(blur.width);
      const uint8_t* bottom = blur.pixels.data() + size_t(row.second) * size_t(blur.width);
      const uint8_t* m = mask + size_t(y) * stride;
      uint8_t* out = rgba + size_t(y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x) {
        const Taps& col = columns[size_t(x)];
        const float s = mix(mix(f[top[col.first]], f[top[col.second]], col.weight),
                            mix(f[bottom[col.first]], f[bottom[col.second]], col.weight), row.weight);
        const float c = f[m[x]];
        const float k = (1.0f - c) * s;
        const Channels shade = shade_colour * k;
        Channels v = shade + (1.0f - shade[3]) * (letters_colour * c);
        // Stored as an eight-bit channel stores it (see to_unorm8).
        v = v > zero ? v : zero;
        v = v < one ? v : one;
        const Channels lifted = v * narrow + lift;
        const Bytes b = __builtin_convertvector((lifted - lift) * widen, Bytes);
        out[size_t(x) * 4 + 0] = uint8_t(b[0]);
        out[size_t(x) * 4 + 1] = uint8_t(b[1]);
        out[size_t(x) * 4 + 2] = uint8_t(b[2]);
        out[size_t(x) * 4 + 3] = uint8_t(b[3]);
      }
    }
  });
  return true;
}

}  // namespace gfx::detail
