#pragma once
// Bitmap: pixels in CPU memory with their description, rows top to bottom.

#include <cstdint>
#include <vector>

#include "gfx/types.hpp"
#include "util/error.hpp"

namespace gfx {

struct Bitmap {
  ImageInfo info;
  size_t row_bytes = 0;
  std::vector<uint8_t> pixels;

  // Zero-filled pixels with tight rows; fails for an invalid or overflowing size.
  static quenvara::Result<Bitmap> allocate(const ImageInfo& info);

  uint8_t* row(int y) { return pixels.data() + size_t(y) * row_bytes; }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * row_bytes; }
};

}  // namespace gfx
