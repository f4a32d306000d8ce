#pragma once
// Anti-aliased coverage of a path as an alpha-only raster image, for callers
// that rasterise a dense path once and draw it many times (under any
// transform) instead of rasterising it again for every draw.

#include "gfx/image.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace gfx {

// The path's coverage (its fill rule) over the pixels (0, 0, width, height)
// of its own coordinates. Sizes beyond the decoder's limits are refused.
quenvara::Result<ImagePtr> rasterize_coverage(const Path& path, int width, int height);

}  // namespace gfx
