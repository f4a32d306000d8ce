#pragma once
// What the GPU benchmarks share: a renderer context (the program ends with
// the reason when there is none) and a desktop-like full-HD picture, with
// windows and a little noise so encoders and filters see realistic content.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gfx/context.hpp"
#include "gfx/image.hpp"

namespace bench_support {

constexpr int kFrameWidth = 1920, kFrameHeight = 1080;

inline gfx::GpuContext gpu_context_or_exit() {
  auto gpu = gfx::create_gpu_context();
  if (!gpu.ok()) {
    std::fprintf(stderr, "%s\n", gpu.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*gpu);
}

inline gfx::ImagePtr desktop_like_picture(int w = kFrameWidth, int h = kFrameHeight) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  std::uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
      const bool window = (x / 240 + y / 180) % 3 == 0;
      p[0] = std::uint8_t(window ? 240 : x * 255 / w);
      p[1] = std::uint8_t(window ? 240 : y * 255 / h);
      p[2] = std::uint8_t(window ? 235 + (noise >> 30) : 128 + ((noise >> 28) & 7));
      p[3] = 255;
    }
  }
  return *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(w, h), rgba.data(), std::size_t(w) * 4);
}

}  // namespace bench_support
