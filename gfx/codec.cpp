#include "gfx/codec.hpp"

#include <fmt/format.h>

#include <cstring>

#include "gfx/codec_internal.hpp"
#include "gfx/image.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

EncodedFormat detect_encoded_format(std::span<const uint8_t> bytes) {
  static constexpr uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0) return EncodedFormat::Png;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return EncodedFormat::Jpeg;
  if (bytes.size() >= 6 && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0)) {
    return EncodedFormat::Gif;
  }
  return EncodedFormat::Unknown;
}

Result<Bitmap> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  switch (detect_encoded_format(bytes)) {
    case EncodedFormat::Png: return detail::decode_png(bytes, limits);
    case EncodedFormat::Jpeg: return detail::decode_jpeg(bytes, limits);
    case EncodedFormat::Gif: return detail::decode_gif(bytes, limits);
    case EncodedFormat::Unknown: break;
  }
  return Error("Unrecognised image format");
}

Result<std::vector<uint8_t>> encode_png(const Image& image) {
  const ImageInfo info = ImageInfo::make(image.width(), image.height(), image.color_type(),
                                         image.alpha_type() == AlphaType::Unpremul ? AlphaType::Unpremul
                                                                                   : image.alpha_type());
  auto bitmap = Bitmap::allocate(info);
  if (!bitmap.ok()) return std::move(bitmap).error().context("Failed to read the image's pixels");
  if (!image.read_pixels(bitmap->info, bitmap->pixels.data(), bitmap->row_bytes, 0, 0)) {
    return Error("Failed to read the image's pixels");
  }
  return encode_png(bitmap->info, bitmap->pixels.data(), bitmap->row_bytes);
}

namespace detail {

Result<void> check_decode_size(uint64_t width, uint64_t height, const DecodeLimits& limits) {
  const uint64_t side = uint64_t(limits.max_side > 0 ? limits.max_side : 0);
  // Both sides are at most 2^32, so the product cannot overflow 64 bits.
  if (width == 0 || height == 0 || width > side || height > side || width * height > limits.max_pixels) {
    return Error(fmt::format("Image of `{}` by `{}` pixels exceeds the decoding limits", width, height));
  }
  return {};
}

void finish_rgba(Bitmap& bitmap) {
  bool opaque = true;
  for (int y = 0; y < bitmap.info.height && opaque; ++y) {
    const uint8_t* row = bitmap.row(y);
    for (int x = 0; x < bitmap.info.width; ++x) {
      if (row[4 * x + 3] != 255) {
        opaque = false;
        break;
      }
    }
  }
  if (opaque) {
    bitmap.info.alpha_type = AlphaType::Opaque;
    return;
  }
  for (int y = 0; y < bitmap.info.height; ++y) {
    uint8_t* row = bitmap.row(y);
    for (int x = 0; x < bitmap.info.width; ++x) {
      const unsigned a = row[4 * x + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) row[4 * x + c] = mul_div_255_round(row[4 * x + c], a);
    }
  }
  bitmap.info.alpha_type = AlphaType::Premul;
}

}  // namespace detail

}  // namespace gfx
