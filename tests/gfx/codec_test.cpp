// Decoding PNG, JPEG and GIF pictures that the tests make with the libraries
// themselves, refusal of oversized headers, and PNG encoding.
#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "gfx/codec.hpp"
#include "gfx/image.hpp"
#include "tests/gfx/codec_fixtures.hpp"

namespace {

using namespace gfx;
using gfx::test::jpeg_claiming;
using gfx::test::png_header;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<uint8_t> png_with(uint32_t format, int w, int h, const void* pixels, const void* colormap = nullptr,
                              int colormap_entries = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = format;
  image.colormap_entries = png_uint_32(colormap_entries);
  png_alloc_size_t size = 0;
  // The first pass only measures: asking for the size before writing lets the buffer be allocated
  // once. A row stride of 0 lets libpng derive it from the width and format, and the colormap is
  // read only for colormap formats.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap));
  // The write sets `size` to the bytes it actually used, which can be fewer than the estimate, so
  // the vector is trimmed to match.
  out.resize(size);
  return out;
}

// Output callback for giflib: `UserData` is the vector handed to `EGifOpen`, and returning `n`
// reports every byte as written.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Two frames on a 4 × 3 screen: the first a 2 × 2 frame at (1, 1) whose colour
// 2 is transparent; the second covers the screen in colour 1.
std::vector<uint8_t> two_frame_gif() {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  EXPECT_NE(gif, nullptr);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // Selects GIF89a, which the graphics control extension written below needs.
  EGifSetGifVersion(gif, true);
  // A 4 × 3 screen with a four-entry global colour map; every later frame takes its colours from
  // it.
  EXPECT_EQ(EGifPutScreenDesc(gif, 4, 3, 2, 0, map), GIF_OK);
  // Packed field 0x01 sets the transparent-colour flag, the two delay bytes are zero, and the last
  // byte names index 2 as transparent.
  const GifByteType gce[4] = {0x01, 0, 0, 2};  // transparent colour 2
  EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 1, 1, 2, 2, false, nullptr), GIF_OK);
  // Row 0 is red then transparent; row 1 is the dark grey (index 3) then green.
  GifPixelType row0[2] = {0, 2}, row1[2] = {3, 1};
  EXPECT_EQ(EGifPutLine(gif, row0, 2), GIF_OK);
  EXPECT_EQ(EGifPutLine(gif, row1, 2), GIF_OK);
  // The second frame covers the whole screen in green; the decoding test below expects none of it
  // in the result.
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 4, 3, false, nullptr), GIF_OK);
  GifPixelType green[4] = {1, 1, 1, 1};
  for (int y = 0; y < 3; ++y) EXPECT_EQ(EGifPutLine(gif, green, 4), GIF_OK);
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

// Copies only the `width * 4` bytes of each row, so expected vectors compare tightly packed rows
// whatever the bitmap's row stride.
std::vector<uint8_t> pixels_of(const Bitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.info.height; ++y) out.insert(out.end(), b.row(y), b.row(y) + b.info.width * 4);
  return out;
}

TEST(DecodeTest, PngWithTransparencyIsPremultiplied) {
  const uint8_t rgba[] = {255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 0, 10, 20, 30, 255};
  auto decoded = decode_image(png_with(PNG_FORMAT_RGBA, 2, 2, rgba));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->info, ImageInfo::make(2, 2, ColorType::RGBA_8888, AlphaType::Premul));
  // Premultiplying red at alpha 128 gives 255 × 128 / 255 = 128. The fully transparent blue pixel
  // becomes all zeros.
  EXPECT_EQ(pixels_of(*decoded), (std::vector<uint8_t>{128, 0, 0, 128, 0, 255, 0, 255, 0, 0, 0, 0, 10, 20, 30, 255}));
}

TEST(DecodeTest, PngColourTypesBecomeRgba) {
  const uint8_t gray[] = {0, 77, 255};
  auto g = decode_image(png_with(PNG_FORMAT_GRAY, 3, 1, gray));
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  EXPECT_EQ(g->info.alpha_type, AlphaType::Opaque);
  // One grey byte becomes R = G = B with alpha 255, e.g. 77 → 77, 77, 77, 255.
  EXPECT_EQ(pixels_of(*g), (std::vector<uint8_t>{0, 0, 0, 255, 77, 77, 77, 255, 255, 255, 255, 255}));

  // A palette with a half-transparent entry (PLTE + tRNS).
  const uint8_t palette[] = {200, 100, 0, 255, 255, 255, 255, 128};
  const uint8_t indexes[] = {0, 1};
  auto p = decode_image(png_with(PNG_FORMAT_RGBA_COLORMAP, 2, 1, indexes, palette, 2));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->info.alpha_type, AlphaType::Premul);
  // The white entry at alpha 128 premultiplies to 128 in every channel, while the opaque entry
  // keeps its colour.
  EXPECT_EQ(pixels_of(*p), (std::vector<uint8_t>{200, 100, 0, 255, 128, 128, 128, 128}));

  // 16 bits per channel scale to 8.
  const uint16_t deep[] = {65535, 0, 32896, 257, 514, 771};
  auto d = decode_image(png_with(PNG_FORMAT_RGB | PNG_FORMAT_FLAG_LINEAR, 2, 1, deep));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // Each expected byte is the 16-bit value divided by 257, e.g. 32896 / 257 = 128 and 771 / 257 =
  // 3.
  EXPECT_EQ(pixels_of(*d), (std::vector<uint8_t>{255, 0, 128, 255, 1, 2, 3, 255}));
}

TEST(DecodeTest, JpegIsOpaque) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 100, 50});
  auto colour = decode_image(gfx::test::jpeg_encode(16, 8, 3, rgb));
  ASSERT_TRUE(colour.ok()) << colour.error().to_string();
  EXPECT_EQ(colour->info, ImageInfo::make(16, 8, ColorType::RGBA_8888, AlphaType::Opaque));
  const auto px = pixels_of(*colour);
  // JPEG is lossy, so colours are allowed within 3 of the input; alpha must be exactly 255.
  for (size_t i = 0; i < px.size(); i += 4) {
    ASSERT_NEAR(px[i], 200, 3);
    ASSERT_NEAR(px[i + 1], 100, 3);
    ASSERT_NEAR(px[i + 2], 50, 3);
    ASSERT_EQ(px[i + 3], 255);
  }
  auto gray = decode_image(gfx::test::jpeg_encode(8, 8, 1, std::vector<uint8_t>(64, 90)));
  ASSERT_TRUE(gray.ok()) << gray.error().to_string();
  const auto g = pixels_of(*gray);
  EXPECT_NEAR(g[0], 90, 2);
  // A one-channel JPEG is spread to equal R, G and B.
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[3], 255);
}

TEST(DecodeTest, GifGivesItsFirstFrameOnTheScreen) {
  // The 4 × 3 screen ends with the first frame, at its third column.
  auto decoded = decode_image(two_frame_gif());
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // The canvas keeps the frame's offset but stops at its far edge: width 1 + 2 = 3 and height 1 +
  // 2 = 3. Row 0 is all transparent, row 1 is transparent, red, transparent (index 2), and row 2
  // is transparent, dark, green.
  EXPECT_EQ(decoded->info, ImageInfo::make(3, 3, ColorType::RGBA_8888, AlphaType::Premul));
  const std::vector<uint8_t> t = {0, 0, 0, 0}, red = {255, 0, 0, 255}, dark = {9, 9, 9, 255},
                             green = {0, 255, 0, 255};
  std::vector<uint8_t> expected;
  for (const auto* p : {&t, &t, &t, &t, &red, &t, &t, &dark, &green}) {
    expected.insert(expected.end(), p->begin(), p->end());
  }
  EXPECT_EQ(pixels_of(*decoded), expected);
}

// Builds a minimal GIF by hand. The screen and frame sizes are little-endian and keep only their
// low 16 bits. Flag 0x80 with size bits 0 declares a two-entry global table (black, white). Then
// comes one frame at (0, 0) with LZW minimum code size 2, one two-byte data block, a zero
// terminator and the 0x3B trailer.
std::vector<uint8_t> gif_sized(int screen_w, int screen_h, int frame_w, int frame_h) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(screen_w), uint8_t(screen_w >> 8),
                            uint8_t(screen_h), uint8_t(screen_h >> 8), 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(frame_w), uint8_t(frame_w >> 8), uint8_t(frame_h),
                     uint8_t(frame_h >> 8), 0, 2, 2, 0x4C, 0x01, 0, 0x3B});
  return g;
}

TEST(DecodeTest, OversizedHeadersAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* size;
  };
  const Case cases[] = {
      {"png too wide", png_header(20000, 1), "`20000` by `1`"},
      {"png too many pixels", png_header(10000, 10000), "`10000` by `10000`"},
      {"png zero height", png_header(5, 0), "`5` by `0`"},
      {"jpeg too large", jpeg_claiming(20000, 20000), "`20000` by `20000`"},
      {"jpeg too many pixels", jpeg_claiming(16000, 16000), "`16000` by `16000`"},
      {"gif too wide", gif_sized(16385, 1, 16385, 1), "`16385` by `1`"},
      {"gif frame too large", gif_sized(10, 10, 30000, 30000), "`30000` by `30000`"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    // The message names the size the header claims; for "gif frame too large" that is the 30000 ×
    // 30000 frame, not the 10 × 10 screen.
    EXPECT_EQ(decoded.error().to_string(),
              std::string("Image of ") + c.size + " pixels exceeds the decoding limits")
        << c.name;
  }
}

TEST(DecodeTest, DamagedHeadersOrUnknownBytesFailWithAReason) {
  const uint8_t rgba[16] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
  std::vector<uint8_t> damaged = png_with(PNG_FORMAT_RGBA, 2, 2, rgba);
  // 8 signature bytes + 4 length + 4 type + 13 IHDR bytes = 29, the first byte of the IHDR CRC.
  damaged[29] ^= 0xFF;  // the header chunk's checksum
  auto t = decode_image(damaged);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().to_string(), StartsWith("Failed to decode PNG: "));

  // Five ASCII bytes that begin with no known signature.
  auto unknown = decode_image(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Unrecognised image format");
  EXPECT_FALSE(decode_image(std::vector<uint8_t>{}).ok());
  // A JPEG start-of-image marker plus an APP0 marker with nothing after it, refused through the
  // `Image` entry point as well.
  EXPECT_FALSE(Image::make_from_encoded(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}).ok());
}

TEST(EncodeTest, PngRoundTripsThroughLibpngUnpremultiplied) {
  // Premultiplied in, unpremultiplied in the file; opaque pixels go out as RGB.
  const uint8_t premul[] = {64, 0, 32, 128, 0, 0, 0, 0, 1, 2, 3, 255, 40, 50, 60, 255};
  // The row bytes 8 are two pixels × 4 bytes. The first pixel unpremultiplies as 64 × 255 / 128 ≈
  // 128 and 32 × 255 / 128 ≈ 64, while the fully transparent pixel stays zero.
  auto encoded = encode_png(ImageInfo::make_rgba_premul(2, 2), premul, 8);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, encoded->data(), encoded->size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  // Stride 0 means packed rows, and with a null background no composition is applied.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr));
  EXPECT_EQ(out, (std::vector<uint8_t>{128, 0, 64, 128, 0, 0, 0, 0, 1, 2, 3, 255, 40, 50, 60, 255}));

  const uint8_t opaque[] = {1, 2, 3, 255};
  auto rgb = encode_png(ImageInfo::make(1, 1, ColorType::RGBA_8888, AlphaType::Opaque), opaque, 4);
  ASSERT_TRUE(rgb.ok());
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&header, rgb->data(), rgb->size()));
  // An opaque input is written without an alpha channel, so the header's format lacks the alpha
  // flag.
  EXPECT_EQ(header.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  png_image_free(&header);
}

}  // namespace
