/*
 * Rasterises a path's anti-aliased coverage into an alpha mask the size asked for, then copies it
 * into a new A8 raster image.
 */
#include "gfx/coverage.hpp"

#include "gfx/raster.hpp"

namespace gfx {

namespace {
// The limits untrusted pictures are held to.
constexpr int kMaxSide = 16384;
constexpr long long kMaxPixels = 64LL * 1024 * 1024;
}  // namespace

quenvara::Result<ImagePtr> rasterize_coverage(const Path& path, int width, int height) {
  // The product is widened so 16384 × 16384 cannot overflow int; kMaxPixels is 67,108,864, so a
  // 16384-wide image may be at most 4096 tall.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      static_cast<long long>(width) * height > kMaxPixels) {
    return quenvara::Error("A coverage image of " + std::to_string(width) + " by " + std::to_string(height) +
                           " pixels is too large");
  }
  detail::Mask mask = detail::make_mask(IRect::from_wh(width, height), 0);
  detail::add_fill(mask, path, true);
  return Image::make_raster_copy(ImageInfo::make_a8(width, height), mask.pixels.data(), size_t(mask.stride));
}

}  // namespace gfx
