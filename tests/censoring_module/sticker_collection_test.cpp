// Sticker pictures decoded once into raster images, and the errors of a
// collection that cannot be loaded.
#include "censoring_module/sticker_collection.hpp"

#include <gtest/gtest.h>

#include "gfx/codec.hpp"
#include "tests/gfx/codec_fixtures.hpp"

namespace quenvara::censoring {
namespace {

// A PNG of unpremultiplied RGBA pixels, as a picture file holds them.
Bytes png(int w, int h, const std::vector<std::uint8_t>& rgba) {
  auto encoded = gfx::encode_png(gfx::ImageInfo::make(w, h, gfx::ColorType::RGBA_8888, gfx::AlphaType::Unpremul),
                                 rgba.data(), static_cast<std::size_t>(w) * 4);
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? *encoded : Bytes{};
}

Bytes jpeg(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {r, g, b});
  return gfx::test::jpeg_encode(w, h, 3, rgb);
}

Sticker sticker(std::string name, Bytes img) {
  Sticker s;
  s.name = std::move(name);
  s.img = std::move(img);
  s.width = 64;
  s.height = -3;  // carried as it comes
  s.scale = 1.5f;
  s.chance = 0.25f;
  s.groups = {"emoji hearts", "emoji hands"};
  s.classes = {3, 4};
  return s;
}

std::array<std::uint8_t, 4> read_unpremul(const gfx::Image& image, int x, int y) {
  std::array<std::uint8_t, 4> pixel{};
  EXPECT_TRUE(image.read_pixels(gfx::ImageInfo::make(1, 1, gfx::ColorType::RGBA_8888, gfx::AlphaType::Unpremul),
                                pixel.data(), 4, x, y));
  return pixel;
}

TEST(DecodeImage, PremultipliesTransparentPicturesAndKeepsOpaqueOnes) {
  // Two pixels: red at half opacity, opaque green.
  auto half = decode_image(png(2, 1, {255, 0, 0, 128, 0, 255, 0, 255}));
  ASSERT_TRUE(half.ok()) << half.error().to_string();
  EXPECT_EQ(half->width, 2);
  EXPECT_EQ(half->height, 1);
  EXPECT_EQ(half->pixels, (std::vector<std::uint8_t>{128, 0, 0, 128, 0, 255, 0, 255}));

  auto opaque = decode_image(jpeg(8, 8, 0, 0, 255));
  ASSERT_TRUE(opaque.ok()) << opaque.error().to_string();
  EXPECT_EQ(opaque->width, 8);
  EXPECT_EQ(opaque->alpha_type, gfx::AlphaType::Opaque);
  ASSERT_EQ(opaque->pixels.size(), 8u * 8 * 4);
  for (std::size_t i = 3; i < opaque->pixels.size(); i += 4) ASSERT_EQ(opaque->pixels[i], 255) << i;
  EXPECT_GE(opaque->pixels[2], 250);  // blue survives the compression
}

TEST(DecodeImage, RefusesWhatIsNoPictureOrTooLarge) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } table[] = {
      {"empty", {}, "No image could be decoded"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "No image could be decoded"},
      // Pushed pictures are untrusted: the header's size is checked before anything is allocated.
      {"huge header", gfx::test::jpeg_claiming(60000, 60000),
       "No image could be decoded: Image of `60000` by `60000` pixels exceeds the decoding limits"},
  };
  for (const auto& row : table) {
    auto decoded = decode_image(row.bytes);
    ASSERT_FALSE(decoded.ok()) << row.name;
    EXPECT_EQ(decoded.error().to_string(), row.error) << row.name;
  }
  // A picture whose header is broken fails too, below the same text.
  Bytes broken = png(16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200));
  broken[29] ^= 0xFF;  // the header chunk's checksum
  auto decoded = decode_image(broken);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string().rfind("No image could be decoded: ", 0), 0u) << decoded.error().to_string();
}

TEST(DecodeImage, APictureCutShortLoadsWithTheRestTransparent) {
  // Every row its own colour, so no two rows compress alike.
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) rows.insert(rows.end(), {std::uint8_t(y * 4), std::uint8_t(x * 4), 9, 255});
  }
  Bytes cut = png(64, 64, rows);
  cut.resize(cut.size() / 2);
  auto decoded = decode_image(cut);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->width, 64);
  EXPECT_EQ(decoded->height, 64);
  EXPECT_EQ(decoded->alpha_type, gfx::AlphaType::Premul);
  EXPECT_EQ(decoded->pixels[3], 255);                                // the first row was read
  EXPECT_EQ(decoded->pixels[decoded->pixels.size() - 1], 0);         // the last was not
}

TEST(LoadSticker, KeepsTheRecordAndPremultipliesOnce) {
  auto loaded = load_sticker(sticker("heart", png(2, 1, {255, 0, 0, 128, 10, 20, 30, 255})));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->name, "heart");
  EXPECT_EQ(loaded->groups, (std::vector<std::string>{"emoji hearts", "emoji hands"}));
  EXPECT_EQ(loaded->classes, (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(loaded->width, 64);
  EXPECT_EQ(loaded->height, -3);
  EXPECT_EQ(loaded->scale, 1.5f);
  EXPECT_EQ(loaded->chance, 0.25f);
  // The backing colour is the mean of the decoded (premultiplied) pixels.
  EXPECT_EQ(loaded->backing_argb, mean_opaque_color(std::vector<std::uint8_t>{128, 0, 0, 128, 10, 20, 30, 255}));
  EXPECT_NE(loaded->backing_argb, 0xFF000000u);

  ASSERT_NE(loaded->image, nullptr);
  const gfx::Image& image = *loaded->image;
  EXPECT_EQ(image.width(), 2);
  EXPECT_EQ(image.height(), 1);
  EXPECT_EQ(image.color_type(), gfx::ColorType::RGBA_8888);
  // The half-transparent red reads back as the file gave it: full red at
  // half opacity, not darkened by a second premultiplication.
  EXPECT_EQ(read_unpremul(image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 128}));
  EXPECT_EQ(read_unpremul(image, 1, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
}

TEST(LoadStickerCollection, LoadsInOrderUnderTheRecordName) {
  StickerCollection collection;
  collection.name = "fruits";
  collection.stickers.push_back(sticker("apple", png(1, 1, {1, 2, 3, 255})));
  collection.stickers.push_back(sticker("pear", jpeg(4, 4, 200, 200, 0)));
  auto loaded = load_sticker_collection(std::move(collection));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->name, "fruits");
  ASSERT_EQ(loaded->stickers.size(), 2u);
  EXPECT_EQ(loaded->stickers[0]->name, "apple");
  EXPECT_EQ(loaded->stickers[1]->name, "pear");
  EXPECT_EQ(loaded->stickers[1]->image->width(), 4);

  auto empty = load_sticker_collection(StickerCollection{{}, "nothing"});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->stickers.empty());
  EXPECT_EQ(empty->name, "nothing");
}

TEST(LoadStickerCollections, TheFirstFailureEndsTheLoadWithItsChain) {
  StickerCollection good{{sticker("a", png(1, 1, {0, 0, 0, 255}))}, "good"};
  StickerCollection bad{{sticker("b", png(1, 1, {0, 0, 0, 255})), sticker("c", {})}, "bad"};

  auto one = load_sticker_collection(bad);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().to_string(),
            "Failed to load sticker: Failded to decode image: No image could be decoded");

  auto all = load_sticker_collections({good, bad, good});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().to_string(),
            "Failed to load sticker collection: Failed to load sticker: Failded to decode image: "
            "No image could be decoded");

  auto fine = load_sticker_collections({good, StickerCollection{{}, "empty"}});
  ASSERT_TRUE(fine.ok());
  ASSERT_EQ(fine->size(), 2u);
  EXPECT_EQ((*fine)[0].name, "good");
  EXPECT_EQ((*fine)[1].name, "empty");
}

}  // namespace
}  // namespace quenvara::censoring
