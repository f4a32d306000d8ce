#pragma once
// Decoding of PNG (libpng), JPEG (libjpeg-turbo) and GIF (giflib, first frame
// only), and PNG encoding. Decoded pixels are RGBA8888: premultiplied when the
// picture has transparency, opaque otherwise. Pictures arrive from the network,
// so sizes are checked before anything is allocated.

#include <cstdint>
#include <span>
#include <vector>

#include "gfx/bitmap.hpp"
#include "util/error.hpp"

namespace gfx {

class Image;

struct DecodeLimits {
  int32_t max_side = 16384;
  uint64_t max_pixels = uint64_t(64) << 20;
};

enum class EncodedFormat : uint8_t { Unknown, Png, Jpeg, Gif };

// The format by its signature bytes.
EncodedFormat detect_encoded_format(std::span<const uint8_t> bytes);

// Errors: "Unrecognised image format", "Image of `W` by `H` pixels exceeds the
// decoding limits", and the decoders' own failures ("Failed to decode PNG: ..").
quenvara::Result<Bitmap> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

// PNG with default settings (zlib level 6, adaptive filters): 8-bit RGBA,
// unpremultiplied, or RGB for opaque pixels; rows from the top.
quenvara::Result<std::vector<uint8_t>> encode_png(const ImageInfo& info, const void* pixels, size_t row_bytes);
// Reads the image back (GPU images from their context) and encodes it.
quenvara::Result<std::vector<uint8_t>> encode_png(const Image& image);

}  // namespace gfx
