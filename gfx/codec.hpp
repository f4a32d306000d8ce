#pragma once
// Decoding of PNG (libpng), JPEG (libjpeg-turbo), GIF (giflib), WebP (libwebp)
// and BMP and ICO (our own readers), and PNG encoding. Of an animated picture
// only the first frame is decoded. Decoded pixels are RGBA8888: premultiplied
// when the picture has transparency, opaque otherwise.
//
// Pictures arrive from the network, so every decode runs under limits its
// caller gives: each limit is checked before the memory is allocated or the
// work is done, and a picture over a limit is refused with a clear error.
// A picture whose header is sound but whose pixel data is cut short or
// damaged still decodes: what could not be read stays transparent.

#include <cstdint>
#include <span>
#include <vector>

#include "gfx/bitmap.hpp"
#include "util/error.hpp"

namespace gfx {

class Image;

// The limits of one decode. The defaults are the renderer's own; a caller
// that keeps a memory budget passes what is left of it as max_bytes.
struct DecodeLimits {
  // Widest or tallest canvas, in pixels.
  int32_t max_side = 16384;
  // Largest canvas area, in pixels.
  uint64_t max_pixels = uint64_t(64) << 20;
  // Most memory one decode may hold at once: the canvas (4 bytes a pixel)
  // plus the decoder's own buffers (a progressive JPEG's coefficients, a
  // lossless WebP's pixels and code tables).
  uint64_t max_bytes = uint64_t(768) << 20;
  // Most work one decode may do, in samples handled: a JPEG scan costs 64 for
  // each block of the components it carries, a GIF frame or a BMP its area,
  // a PNG its inflated bytes, and every decode 4 a canvas pixel to finish.
  uint64_t max_work = uint64_t(2) << 30;
};

enum class EncodedFormat : uint8_t { Unknown, Png, Jpeg, Gif, Webp, Bmp, Ico };

// The format by its signature bytes.
EncodedFormat detect_encoded_format(std::span<const uint8_t> bytes);

// Errors: "Unrecognised image format"; for a picture over the limits "Image of
// `W` by `H` pixels exceeds the decoding limits", "Decoding the image needs
// `N` bytes, over the limit of `M`" or "Decoding the image needs more work
// than the limit of `M`"; and the decoders' own failures on a header they
// cannot read ("Failed to decode PNG: ..").
quenvara::Result<Bitmap> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

// PNG with default settings (zlib level 6, adaptive filters): 8-bit RGBA,
// unpremultiplied, or RGB for opaque pixels; rows from the top.
quenvara::Result<std::vector<uint8_t>> encode_png(const ImageInfo& info, const void* pixels, size_t row_bytes);
// Reads the image back (GPU images from their context) and encodes it.
quenvara::Result<std::vector<uint8_t>> encode_png(const Image& image);

}  // namespace gfx
