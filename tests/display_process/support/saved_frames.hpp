#pragma once
// Reading saved frames back in display tests: decode a PNG file, read a pixel.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/codec.hpp"

namespace quenvara::testing {

inline std::uint32_t rgb_at(const gfx::Bitmap& bitmap, int x, int y) {
  const std::uint8_t* p = bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.row_bytes + x * 4;
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

inline gfx::Bitmap read_png(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto bitmap = gfx::decode_image(bytes);
  EXPECT_TRUE(bitmap.ok()) << path;
  return bitmap.ok() ? std::move(bitmap).value() : gfx::Bitmap{};
}

}  // namespace quenvara::testing
