#include "gfx/ring_compose.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace gfx::detail {
namespace {

struct FetchTable {
  float value[256];
  FetchTable() {
    for (int i = 0; i < 256; ++i) value[i] = float(i) * (1.0f / 255.0f);
  }
};

const float* fetch_table() {
  static const FetchTable table;
  return table.value;
}

// The shader's mix(x, y, t), as the software rasteriser lowers it: the
// step from x towards y, multiplied and added apart (not the
// x * (1 - t) + y * t of the definition, which rounds differently).
inline float mix(float x, float y, float t) { return x + t * (y - x); }

// The two texels along one axis that the bilinear read of pixel i takes
// and the weight of the second, edges clamped (as gfx_blur_scaled).
struct Taps {
  int first, second;
  float weight;
};

Taps taps(int i, int scale, int shift, int size) {
  const float c = (float(i) + 0.5f + float(shift)) / float(scale) - 0.5f;
  const float f = std::floor(c);
  const int at = int(f);
  return {std::clamp(at, 0, size - 1), std::clamp(at + 1, 0, size - 1), c - f};
}

}  // namespace

uint8_t stored_unorm8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const float t = v * (255.0f / 256.0f) + 32768.0f;
  return uint8_t((t - 32768.0f) * 256.0f);
}

float fetched_unorm8(uint8_t v) { return fetch_table()[v]; }

bool image_through_blur(const uint8_t* image, size_t image_stride, const IRect& rect, const BlurRead& read,
                        const ClipRead* clip, const uint8_t under[4], uint8_t* out, size_t out_stride) {
  if (read.blur == nullptr || image == nullptr || out == nullptr || rect.is_empty()) return false;
  const CoverageBlur& blur = *read.blur;
  const int64_t w = rect.width(), h = rect.height();
  if (blur.width <= 0 || blur.height <= 0 || blur.scale < 1 ||
      blur.pixels.size() < size_t(blur.width) * size_t(blur.height) || w > 16384 || h > 16384 ||
      image_stride < size_t(w) * 4 || out_stride < size_t(w) * 4) {
    return false;
  }
  if (clip != nullptr && (clip->bytes == nullptr || clip->stride < size_t(std::max<int64_t>(clip->area.width(), 0)))) {
    return false;
  }
  const float* f = fetch_table();
  std::vector<Taps> columns(static_cast<size_t>(w));
  for (int64_t x = 0; x < w; ++x) {
    const int at = int(rect.left + x - read.origin.x);
    columns[size_t(x)] = blur.scale == 1 ? Taps{std::clamp(at, 0, blur.width - 1), 0, 0.0f}
                                         : taps(at, blur.scale, blur.shift, blur.width);
  }
  for (int64_t y = 0; y < h; ++y) {
    const int32_t device_y = int32_t(rect.top + y);
    const int at = int(device_y - read.origin.y);
    const Taps row = blur.scale == 1 ? Taps{std::clamp(at, 0, blur.height - 1), 0, 0.0f}
                                     : taps(at, blur.scale, blur.shift, blur.height);
    const uint8_t* top = blur.pixels.data() + size_t(row.first) * size_t(blur.width);
    const uint8_t* bottom = blur.pixels.data() + size_t(row.second) * size_t(blur.width);
    const uint8_t* texels = image + size_t(y) * image_stride;
    uint8_t* o = out + size_t(y) * out_stride;
    for (int64_t x = 0; x < w; ++x) {
      const Taps& col = columns[size_t(x)];
      float cov = 1.0f;
      if (blur.scale == 1) {
        cov *= f[top[col.first]];
      } else {
        const float upper = mix(f[top[col.first]], f[top[col.second]], col.weight);
        const float lower = mix(f[bottom[col.first]], f[bottom[col.second]], col.weight);
        cov *= mix(upper, lower, row.weight);
      }
      if (clip != nullptr) {
        const int32_t device_x = int32_t(rect.left + x);
        const bool inside = device_x >= clip->area.left && device_x < clip->area.right &&
                            device_y >= clip->area.top && device_y < clip->area.bottom;
        cov *= inside ? f[clip->bytes[size_t(device_y - clip->area.top) * clip->stride +
                                      size_t(device_x - clip->area.left)]]
                      : clip->outside;
      }
      const uint8_t removed = stored_unorm8(cov);
      for (int c = 0; c < 4; ++c) {
        const uint8_t source = stored_unorm8(f[texels[x * 4 + c]] * cov);
        o[x * 4 + c] = blend_removed(source, under[c], removed);
      }
    }
  }
  return true;
}

bool colour_over_through_mask(const uint8_t* mask, size_t mask_stride, int w, int h, const Color4f& colour,
                              uint8_t* rgba, size_t rgba_stride) {
  const float src[4] = {colour.r, colour.g, colour.b, colour.a};
  for (float v : src) {
    if (!std::isfinite(v)) return false;
  }
  if (mask == nullptr || rgba == nullptr || w < 0 || h < 0) return false;
  const float* f = fetch_table();
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask + size_t(y) * mask_stride;
    uint8_t* p = rgba + size_t(y) * rgba_stride;
    for (int x = 0; x < w; ++x) {
      const float cov = 1.0f * f[m[x]];
      const uint8_t removed = stored_unorm8(cov * src[3]);
      for (int c = 0; c < 4; ++c) p[x * 4 + c] = blend_removed(stored_unorm8(src[c] * cov), p[x * 4 + c], removed);
    }
  }
  return true;
}

}  // namespace gfx::detail
