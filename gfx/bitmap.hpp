#pragma once
// Bitmap: pixels in CPU memory with their description, rows top to bottom.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gfx/types.hpp"
#include "util/error.hpp"

namespace gfx {

// Pixel memory that nothing fills when it is made, for a writer that sets
// every byte itself (a read-back, a filter's output): a frame is 8 MB, and a
// fill is a pass over all of it on one thread.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  // Null (and size 0) when the memory cannot be had.
  static PixelBuffer allocate(size_t size);

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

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
