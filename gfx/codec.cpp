/*
 * Recognises an encoded picture by its leading signature bytes, sends it to the matching format
 * decoder, and gives the decoders shared helpers for limit checks, canvas allocation and pixel
 * finishing. Each decode_image call builds one DecodeBudget from the caller's limits, and every
 * charge against it accumulates, so all steps of one decode count together. allocate_canvas checks
 * the size and charges memory and work before it allocates. finish_rgba, run on filled pixels,
 * picks opaque or premultiplied alpha. Failures return as Result errors, and even a failed
 * allocation becomes a decode error.
 */
#include "gfx/codec.hpp"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// The caller must make sure four bytes exist; the BMP test reads offsets 14 to 17 only after
// checking for at least 18 bytes.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// Tests run in this order and the first match wins; input shorter than a signature falls through
// to Unknown.
EncodedFormat detect_encoded_format(std::span<const uint8_t> bytes) {
  static constexpr uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0) return EncodedFormat::Png;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return EncodedFormat::Jpeg;
  if (bytes.size() >= 6 && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0)) {
    return EncodedFormat::Gif;
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return EncodedFormat::Webp;
  }
  // "BM" alone starts too many texts: the info header's size must be one of
  // the known ones as well.
  if (bytes.size() >= 18 && bytes[0] == 'B' && bytes[1] == 'M') {
    // Offset 14 is the info header's size field, right after the 14-byte file header.
    switch (le32(bytes.data() + 14)) {
      case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return EncodedFormat::Bmp;
      default: break;
    }
  }
  // Icons and cursors: reserved 0, type 1 or 2, at least one entry.
  if (bytes.size() >= 22 && bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || bytes[2] == 2) && bytes[3] == 0 &&
      (bytes[4] != 0 || bytes[5] != 0)) {
    return EncodedFormat::Ico;
  }
  return EncodedFormat::Unknown;
}

Result<Bitmap> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  // A fresh budget for each call keeps the limits per decode; through decode_with_budget a caller
  // can charge several decodes to one budget.
  detail::DecodeBudget budget(limits);
  return detail::decode_with_budget(bytes, budget);
}

namespace detail {

Result<Bitmap> decode_with_budget(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  switch (detect_encoded_format(bytes)) {
    case EncodedFormat::Png: return decode_png(bytes, budget);
    case EncodedFormat::Jpeg: return decode_jpeg(bytes, budget);
    case EncodedFormat::Gif: return decode_gif(bytes, budget);
    case EncodedFormat::Webp: return decode_webp(bytes, budget);
    case EncodedFormat::Bmp: return decode_bmp(bytes, budget);
    case EncodedFormat::Ico: return decode_ico(bytes, budget);
    case EncodedFormat::Unknown: break;
  }
  return Error("Unrecognised image format");
}

Result<void> DecodeBudget::check_size(uint64_t width, uint64_t height) const {
  // A max_side of zero or below gives a side of 0, so every picture is refused.
  const uint64_t side = uint64_t(limits_.max_side > 0 ? limits_.max_side : 0);
  // Both sides are checked against 2^31 first, so the product cannot overflow.
  if (width == 0 || height == 0 || width > side || height > side || width * height > limits_.max_pixels) {
    return Error(fmt::format("Image of `{}` by `{}` pixels exceeds the decoding limits", width, height));
  }
  return {};
}

Result<void> DecodeBudget::charge_bytes(uint64_t bytes) {
  // The test avoids adding, so a huge request cannot wrap: with a limit of 100 and 60 charged, a
  // request for 50 fails because 60 > 100 - 50, and the report gives 110 needed, saturating at
  // UINT64_MAX.
  if (bytes > limits_.max_bytes || bytes_ > limits_.max_bytes - bytes) {
    const uint64_t needed = bytes > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + bytes;
    return Error(fmt::format("Decoding the image needs `{}` bytes, over the limit of `{}`", needed, limits_.max_bytes));
  }
  bytes_ += bytes;
  return {};
}

Result<void> DecodeBudget::charge_work(uint64_t samples) {
  // Same overflow-free test as charge_bytes, against the work limit.
  if (samples > limits_.max_work || work_ > limits_.max_work - samples) {
    return Error(fmt::format("Decoding the image needs more work than the limit of `{}`", limits_.max_work));
  }
  work_ += samples;
  return {};
}

Result<Bitmap> allocate_canvas(DecodeBudget& budget, uint64_t width, uint64_t height, const char* what) {
  QV_TRY(budget.check_size(width, height));
  // The side limit keeps both below 2^31, so these products fit.
  QV_TRY(budget.charge_bytes(width * height * 4));
  QV_TRY(budget.charge_work(width * height * 4));
  return allocate_rgba(width, height, what);
}

Result<Bitmap> allocate_rgba(uint64_t width, uint64_t height, const char* what) {
  try {
    // The int32_t casts depend on the size having passed check_size first; a bad_alloc becomes a
    // decode error instead of escaping.
    auto bitmap = Bitmap::allocate(ImageInfo::make(int32_t(width), int32_t(height), ColorType::RGBA_8888,
                                                   AlphaType::Unpremul));
    if (!bitmap.ok()) return decode_error(what, bitmap.error().to_string());
    return bitmap;
  } catch (const std::bad_alloc&) {
    return decode_error(what, "out of memory");
  }
}

Error decode_error(const char* format, const std::string& reason) {
  return Error(fmt::format("Failed to decode {}: {}", format, reason));
}

void finish_rgba(Bitmap& bitmap) {
  bool opaque = true;
  // The first pass stops at the first alpha below 255.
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
      // Colour channels are scaled by alpha over 255: a red of 200 at alpha 128 becomes about 100.
      // Opaque pixels are skipped, and alpha itself is kept.
      for (int c = 0; c < 3; ++c) row[4 * x + c] = mul_div_255_round(row[4 * x + c], a);
    }
  }
  bitmap.info.alpha_type = AlphaType::Premul;
}

}  // namespace detail

}  // namespace gfx
