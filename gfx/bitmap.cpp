#include "gfx/bitmap.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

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
