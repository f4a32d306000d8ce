#include "censoring_module/sticker_collection.hpp"

#include <algorithm>

#include "gfx/codec.hpp"
#include "gfx/image.hpp"

namespace quenvara::censoring {

Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, const gfx::DecodeLimits& limits) {
  // Only the formats the renderer decodes; anything else is no picture at all.
  if (gfx::detect_encoded_format(bytes) == gfx::EncodedFormat::Unknown) {
    return Error("No image could be decoded");
  }
  // Pushed pictures are untrusted: the decoder checks their size, memory and
  // work against the limits before it allocates or decodes. A header it
  // cannot read is an error; what a damaged or cut-short picture does not
  // give stays transparent.
  QV_TRY_ASSIGN_CTX(gfx::Bitmap bitmap, gfx::decode_image(bytes, limits), "No image could be decoded");
  DecodedImage image;
  image.width = bitmap.info.width;
  image.height = bitmap.info.height;
  image.alpha_type = bitmap.info.alpha_type;
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  if (bitmap.row_bytes == row) {
    image.pixels = std::move(bitmap.pixels);
  } else {
    image.pixels.resize(row * static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
      std::copy_n(bitmap.row(y), row, image.pixels.data() + row * static_cast<std::size_t>(y));
    }
  }
  return image;
}

std::uint32_t mean_opaque_color(std::span<const std::uint8_t> rgba_premul) {
  std::uint64_t sum[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 3 < rgba_premul.size(); i += 4) {
    for (int c = 0; c < 4; ++c) sum[c] += rgba_premul[i + c];
  }
  if (sum[3] == 0) return 0xFF000000;
  const auto channel = [&](int c) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((sum[c] * 255 + sum[3] / 2) / sum[3], 255));
  };
  return 0xFF000000u | (channel(0) << 16) | (channel(1) << 8) | channel(2);
}

Result<LoadedSticker> load_sticker(Sticker sticker, const gfx::DecodeLimits& limits) {
  QV_TRY_ASSIGN_CTX(DecodedImage decoded, censoring::decode_image(sticker.img, limits), "Failded to decode image");
  sticker.img = {};  // the encoded bytes are not kept
  // The decoded pixels are already premultiplied (or opaque); declaring them
  // so keeps them from being premultiplied a second time when drawn.
  const std::uint32_t backing = mean_opaque_color(decoded.pixels);
  // The image takes the decoded pixels over: a copy would double the peak
  // memory of every large sticker.
  gfx::Bitmap bitmap;
  bitmap.info = gfx::ImageInfo::make(decoded.width, decoded.height, gfx::ColorType::RGBA_8888, decoded.alpha_type);
  bitmap.row_bytes = static_cast<std::size_t>(decoded.width) * 4;
  bitmap.pixels = std::move(decoded.pixels);
  auto image = gfx::Image::make_raster(std::move(bitmap));
  if (!image.ok()) return std::move(image).error().context("Failed to create Skia image from data");

  LoadedSticker loaded;
  loaded.name = std::move(sticker.name);
  loaded.groups = std::move(sticker.groups);
  loaded.classes = std::move(sticker.classes);
  loaded.image = std::move(*image);
  loaded.width = sticker.width;
  loaded.height = sticker.height;
  loaded.scale = sticker.scale;
  loaded.chance = sticker.chance;
  loaded.backing_argb = backing;
  return loaded;
}

Result<LoadedStickerCollection> load_sticker_collection(StickerCollection collection) {
  LoadedStickerCollection loaded;
  loaded.stickers.reserve(collection.stickers.size());
  for (Sticker& sticker : collection.stickers) {
    QV_TRY_ASSIGN_CTX(LoadedSticker one, load_sticker(std::move(sticker)), "Failed to load sticker");
    loaded.stickers.push_back(std::make_shared<const LoadedSticker>(std::move(one)));
  }
  loaded.name = std::move(collection.name);
  return loaded;
}

Result<std::vector<LoadedStickerCollection>> load_sticker_collections(
    std::vector<StickerCollection> collections) {
  std::vector<LoadedStickerCollection> loaded;
  loaded.reserve(collections.size());
  for (StickerCollection& collection : collections) {
    QV_TRY_ASSIGN_CTX(LoadedStickerCollection one, load_sticker_collection(std::move(collection)),
                      "Failed to load sticker collection");
    loaded.push_back(std::move(one));
  }
  return loaded;
}

}  // namespace quenvara::censoring
