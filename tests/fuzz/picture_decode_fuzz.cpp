// libFuzzer harness: picture decoding of every format under tight limits.
// Besides memory errors it traps on results that break the decoder's
// promises: a picture within the limits, pixels matching their description,
// premultiplied colours no brighter than their alpha, and "opaque" meaning
// alpha 255 everywhere.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gfx/codec.hpp"
#include "gfx/codec_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfx::DecodeLimits limits;
  // Small limits keep each run quick; the decoders' checks are the same at any size.
  limits.max_side = 4096;
  limits.max_pixels = uint64_t(1) << 20;
  limits.max_bytes = uint64_t(48) << 20;
  limits.max_work = uint64_t(1) << 26;
  gfx::detail::DecodeBudget budget(limits);
  auto decoded = gfx::detail::decode_with_budget(std::span<const uint8_t>(data, size), budget);
  if (budget.bytes_charged() > limits.max_bytes || budget.work_charged() > limits.max_work) __builtin_trap();
  if (!decoded.ok()) return 0;
  const gfx::Bitmap& b = *decoded;
  if (b.info.width <= 0 || b.info.height <= 0 || b.info.width > limits.max_side || b.info.height > limits.max_side ||
      uint64_t(b.info.width) * uint64_t(b.info.height) > limits.max_pixels) {
    __builtin_trap();
  }
  if (b.info.color_type != gfx::ColorType::RGBA_8888 || b.row_bytes != size_t(b.info.width) * 4 ||
      b.pixels.size() != b.row_bytes * size_t(b.info.height)) {
    __builtin_trap();
  }
  for (size_t i = 0; i < b.pixels.size(); i += 4) {
    const uint8_t a = b.pixels[i + 3];
    if (b.info.alpha_type == gfx::AlphaType::Opaque && a != 255) __builtin_trap();
    if (b.pixels[i] > a || b.pixels[i + 1] > a || b.pixels[i + 2] > a) __builtin_trap();
  }
  return 0;
}
