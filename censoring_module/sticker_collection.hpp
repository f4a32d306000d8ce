#pragma once
// Sticker collections as the engine keeps them: pictures decoded once, when a
// collection arrives, into renderer images that every later frame draws.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/update.hpp"
#include "gfx/codec.hpp"
#include "gfx/image.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

struct LoadedSticker {
  std::string name;
  std::vector<std::string> groups;
  std::vector<std::int32_t> classes;
  gfx::ImagePtr image;                // 8-bit RGBA of the decoded picture, premultiplied
  std::int32_t width = 0;             // as the sticker record gave them
  std::int32_t height = 0;
  float scale = 0;
  float chance = 0;
  // The picture's mean colour (weighted by alpha), opaque: what a region
  // shows under the transparent parts of its sticker instead of its source.
  std::uint32_t backing_argb = 0xFF000000;
};

// The alpha-weighted mean colour of premultiplied RGBA pixels, opaque;
// opaque black when every pixel is transparent.
std::uint32_t mean_opaque_color(std::span<const std::uint8_t> rgba_premul);

struct LoadedStickerCollection {
  // Shared, so that the sticker choices of the painting contexts stay valid
  // even when an update removes or replaces the collection.
  std::vector<std::shared_ptr<const LoadedSticker>> stickers;
  std::string name;
};

// A decoded picture: rows top to bottom, bytes red, green, blue, alpha; the
// colours premultiplied by alpha when the picture has transparency, alpha 255
// everywhere when it has none (alpha_type Opaque).
struct DecodedImage {
  std::vector<std::uint8_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
  gfx::AlphaType alpha_type = gfx::AlphaType::Premul;
};

// PNG, JPEG, GIF, WebP, BMP or ICO (of an animation, its first frame).
// "No image could be decoded" for bytes of no such format; for a picture whose
// header is broken or that is over the decoding limits, the same text over the
// decoder's reason. A picture whose pixel data is cut short or damaged loads,
// with what could not be read transparent. `limits` bound the canvas, the
// memory and the work of the decode (the renderer's own by default); a picture
// over them is refused before the memory is allocated or the work done.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, const gfx::DecodeLimits& limits = {});

// Decodes the sticker's picture into a raster image and keeps the record's
// other fields; the encoded bytes are released. Errors: "Failded to decode
// image" over decode_image's, "Failed to create Skia image from data".
Result<LoadedSticker> load_sticker(Sticker sticker, const gfx::DecodeLimits& limits = {});

// Every sticker in order, under the record's own name; the first failure ends
// the collection with "Failed to load sticker" over it.
Result<LoadedStickerCollection> load_sticker_collection(StickerCollection collection);

// Every collection in order; the first failure ends the load with "Failed to
// load sticker collection" over it.
Result<std::vector<LoadedStickerCollection>> load_sticker_collections(
    std::vector<StickerCollection> collections);

}  // namespace quenvara::censoring
