/*
 * Allocates pixel memory two ways: a bare unfilled buffer that signals failure as null rather than
 * by an exception, and a zeroed bitmap whose byte size is checked before allocation.
 */
#include "gfx/bitmap.hpp"

#include <new>

namespace gfx {

using quenvara::Error;
using quenvara::Result;

PixelBuffer PixelBuffer::allocate(size_t size) {
  PixelBuffer buffer;
  if (size == 0) return buffer;
  // The nothrow form yields null instead of throwing, so size_ is set only once the memory exists.
  buffer.data_.reset(new (std::nothrow) uint8_t[size]);
  if (buffer.data_) buffer.size_ = size;
  return buffer;
}

Result<Bitmap> Bitmap::allocate(const ImageInfo& info) {
  if (!info.is_valid()) return Error("Invalid pixel description");
  const auto size = info.compute_byte_size(info.min_row_bytes());
  if (!size) return Error("Pixel size overflows");
  Bitmap bitmap;
  bitmap.info = info;
  bitmap.row_bytes = info.min_row_bytes();
  bitmap.pixels.assign(*size, 0);
  return bitmap;
}

}  // namespace gfx
