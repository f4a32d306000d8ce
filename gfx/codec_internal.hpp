#pragma once
// Shared pieces of the image decoders.

#include <cstdint>
#include <span>
#include <string>

#include "gfx/bitmap.hpp"
#include "gfx/codec.hpp"
#include "util/error.hpp"

namespace gfx::detail {

// What one decode may still spend. Decoders charge memory before they
// allocate it and work before they do it; a refused charge leaves the totals
// as they were, so they never pass the limits.
class DecodeBudget {
 public:
  explicit DecodeBudget(const DecodeLimits& limits) : limits_(limits) {}

  const DecodeLimits& limits() const { return limits_; }
  // A canvas of width by height pixels against the side and area limits.
  quenvara::Result<void> check_size(uint64_t width, uint64_t height) const;
  // Memory held until the decode ends.
  quenvara::Result<void> charge_bytes(uint64_t bytes);
  quenvara::Result<void> charge_work(uint64_t samples);

  uint64_t bytes_charged() const { return bytes_; }
  uint64_t work_charged() const { return work_; }

 private:
  DecodeLimits limits_;
  uint64_t bytes_ = 0;
  uint64_t work_ = 0;
};

// A zeroed (transparent) RGBA canvas after the size check and the memory and
// finishing-work charges. `what` names the format in an allocation failure.
quenvara::Result<Bitmap> allocate_canvas(DecodeBudget& budget, uint64_t width, uint64_t height, const char* what);

// A zeroed RGBA canvas whose memory and work the caller has already charged.
quenvara::Result<Bitmap> allocate_rgba(uint64_t width, uint64_t height, const char* what);

// Premultiplies RGBA pixels in place and marks them premultiplied, or marks
// them opaque when every alpha is 255.
void finish_rgba(Bitmap& bitmap);

// The error of a failed decode: "Failed to decode <format>: <reason>".
quenvara::Error decode_error(const char* format, const std::string& reason);

quenvara::Result<Bitmap> decode_png(std::span<const uint8_t> bytes, DecodeBudget& budget);
quenvara::Result<Bitmap> decode_jpeg(std::span<const uint8_t> bytes, DecodeBudget& budget);
quenvara::Result<Bitmap> decode_gif(std::span<const uint8_t> bytes, DecodeBudget& budget);
quenvara::Result<Bitmap> decode_webp(std::span<const uint8_t> bytes, DecodeBudget& budget);
quenvara::Result<Bitmap> decode_bmp(std::span<const uint8_t> bytes, DecodeBudget& budget);
quenvara::Result<Bitmap> decode_ico(std::span<const uint8_t> bytes, DecodeBudget& budget);

// decode_image over a budget the caller keeps (tests read what was charged).
quenvara::Result<Bitmap> decode_with_budget(std::span<const uint8_t> bytes, DecodeBudget& budget);

// BMP pixel data without its file header, as an ICO entry holds it: the
// info header, colour table and pixels, then the 1-bit transparency mask.
quenvara::Result<Bitmap> decode_dib(std::span<const uint8_t> bytes, DecodeBudget& budget, bool icon);

}  // namespace gfx::detail
