#pragma once
// Shared pieces of the image decoders.

#include <cstdint>
#include <span>

#include "gfx/bitmap.hpp"
#include "gfx/codec.hpp"
#include "util/error.hpp"

namespace gfx::detail {

// Checks a picture's size against the limits before anything is allocated.
quenvara::Result<void> check_decode_size(uint64_t width, uint64_t height, const DecodeLimits& limits);

// Premultiplies RGBA pixels in place and marks them premultiplied, or marks
// them opaque when every alpha is 255.
void finish_rgba(Bitmap& bitmap);

quenvara::Result<Bitmap> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits);
quenvara::Result<Bitmap> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits);
quenvara::Result<Bitmap> decode_gif(std::span<const uint8_t> bytes, const DecodeLimits& limits);

}  // namespace gfx::detail
