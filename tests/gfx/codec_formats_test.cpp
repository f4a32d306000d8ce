// WebP (made with libwebp), BMP and ICO (written by hand from their layouts):
// the pixels that come out, transparency, and the format sniffed from the bytes.
#include <gtest/gtest.h>

#include <string>

#include "gfx/codec.hpp"
#include "tests/gfx/codec_fixtures.hpp"

namespace {

using namespace gfx;
using namespace gfx::test;

using Px = std::array<uint8_t, 4>;
// Five opaque colours and a fully transparent T, which is also what a premultiplied pixel with
// zero alpha becomes.
constexpr Px A{255, 0, 0, 255}, B{0, 255, 0, 255}, C{0, 0, 255, 255}, D{10, 20, 30, 255}, W{255, 255, 255, 255},
    T{0, 0, 0, 0};

// Concatenates pixels into RGBA bytes, top row first, the order pixels_of returns, so the results
// compare directly with decoded pixels.
std::vector<uint8_t> flat(std::initializer_list<Px> pixels) {
  std::vector<uint8_t> out;
  for (const Px& p : pixels) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// BMP colour-table entries are stored blue, green, red, then an unused byte; for example, A (255,
// 0, 0) becomes {0, 0, 255, 0}.
std::vector<uint8_t> bgrx(std::initializer_list<Px> colours) {
  std::vector<uint8_t> out;
  for (const Px& p : colours) out.insert(out.end(), {p[2], p[1], p[0], 0});
  return out;
}

// Little-endian channel masks for bmp_file's `extra` bytes, which sit right after the 40-byte info
// header.
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) put_le32(out, v);
  return out;
}

// The same 2 × 2 picture in a 12-byte OS/2 header.
std::vector<uint8_t> os2_bmp() {
  // Pixel data starts at 26, the 14-byte file header plus the 12-byte core header. The total size
  // 42 adds two rows of 6 pixel bytes, each padded to 8. Width, height, planes and bit depth are
  // 16-bit fields here.
  std::vector<uint8_t> b = {'B', 'M'};
  put_le32(b, 26 + 16);
  put_le32(b, 0);
  put_le32(b, 26);
  put_le32(b, 12);
  put_le16(b, 2);
  put_le16(b, 2);
  put_le16(b, 1);
  put_le16(b, 24);
  b.insert(b.end(), {255, 0, 0, 30, 20, 10, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0});
  return b;
}

// Each row's bytes are decoded by hand below. Rows are bottom-up unless the height is negative, so
// the first row in each file is C D.
TEST(BmpTest, EveryPixelLayoutGivesTheSamePicture) {
  // The picture, top row first: A B / C D (1-bit: A D / D A; 16-bit: A B / C W).
  const std::vector<uint8_t> abcd = flat({A, B, C, D});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> expected;
    AlphaType alpha = AlphaType::Opaque;
  };
  // In the RLE8 bytes, {1, 2} is one pixel of index 2 (C), {0, 0} ends a row and {0, 1} ends the
  // picture. In RLE4, {2, 0x23} is two pixels that alternate between nibbles 2 and 3, giving C D.
  // The delta {0, 2, 2, 0} skips two pixels, leaving C T T. The absolute run {0, 3, 0, 1, 3, 0} is
  // A B D plus one pad byte. In the 5-5-5 row, 0x001F is full blue (C) and 0x7FFF is white. In the
  // last case, 0x80FF0000-ordered bytes {0, 0, 255, 128} premultiply to {128, 0, 0, 128}.
  const Case cases[] = {
      {"24-bit, bottom-up rows padded to 4 bytes",
       bmp_file(2, 2, 24, 0, {}, {}, {255, 0, 0, 30, 20, 10, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0}), abcd},
      {"24-bit, top-down", bmp_file(2, -2, 24, 0, {}, {}, {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 30, 20, 10, 0, 0}),
       abcd},
      {"24-bit, OS/2 header", os2_bmp(), abcd},
      {"8-bit colour table", bmp_file(2, 2, 8, 0, {}, bgrx({A, B, C, D}), {2, 3, 0, 0, 0, 1, 0, 0}, 4), abcd},
      {"4-bit colour table", bmp_file(2, 2, 4, 0, {}, bgrx({A, B, C, D}), {0x23, 0, 0, 0, 0x01, 0, 0, 0}, 4), abcd},
      {"1-bit colour table", bmp_file(2, 2, 1, 0, {}, bgrx({A, D}), {0x80, 0, 0, 0, 0x40, 0, 0, 0}),
       flat({A, D, D, A})},
      {"RLE8 runs", bmp_file(2, 2, 8, 1, {}, bgrx({A, B, C, D}), {1, 2, 1, 3, 0, 0, 1, 0, 1, 1, 0, 1}, 4), abcd},
      {"RLE4 runs", bmp_file(2, 2, 4, 2, {}, bgrx({A, B, C, D}), {2, 0x23, 0, 0, 2, 0x01, 0, 1}, 4), abcd},
      // A delta skips pixels, which stay transparent; absolute runs are padded to 2 bytes.
      {"RLE8 delta and absolute run",
       bmp_file(3, 2, 8, 1, {}, bgrx({A, B, C, D}), {1, 2, 0, 2, 2, 0, 0, 0, 0, 3, 0, 1, 3, 0, 0, 1}, 4),
       flat({A, B, D, C, T, T}), AlphaType::Premul},
      {"16-bit 5-5-5", bmp_file(2, 2, 16, 0, {}, {}, {0x1F, 0x00, 0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03}),
       flat({A, B, C, W})},
      {"16-bit masks 5-6-5",
       bmp_file(2, 2, 16, 3, le32s({0xF800, 0x07E0, 0x001F}), {}, {0x1F, 0x00, 0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07}),
       flat({A, B, C, W})},
      // The fourth byte of plain 32-bit pixels is alpha only when some pixel sets it.
      {"32-bit, alpha all zero",
       bmp_file(2, 2, 32, 0, {}, {}, {255, 0, 0, 0, 30, 20, 10, 0, 0, 0, 255, 0, 0, 255, 0, 0}), abcd},
      {"32-bit masks with alpha",
       bmp_file(2, 2, 32, 6, le32s({0xFF0000, 0xFF00, 0xFF, 0xFF000000}), {},
                {255, 0, 0, 255, 30, 20, 10, 0, 0, 0, 255, 128, 0, 255, 0, 255}),
       flat({{128, 0, 0, 128}, B, C, T}), AlphaType::Premul},
  };
  // The size check comes first, so a picture with wrong dimensions is reported as a size mismatch
  // and not only as unequal bytes.
  for (const Case& c : cases) {
    auto decoded = decode_image(c.file);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->info.width * decoded->info.height * 4, int(c.expected.size())) << c.name;
    EXPECT_EQ(pixels_of(*decoded), c.expected) << c.name;
    EXPECT_EQ(decoded->info.alpha_type, c.alpha) << c.name;
  }
}

// Each header breaks one rule: a dimension of zero, an unsupported bit depth, run-length coding
// with top-down rows, compression 3 without masks, or compression 4, which stands for JPEG data.
TEST(BmpTest, BrokenHeadersAreErrors) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"zero width", bmp_file(0, 2, 24, 0, {}, {}, {})},
      {"zero height", bmp_file(2, 0, 24, 0, {}, {}, {})},
      {"3 bits a pixel", bmp_file(2, 2, 3, 0, {}, {}, std::vector<uint8_t>(8, 0))},
      {"RLE top-down", bmp_file(2, -2, 8, 1, {}, bgrx({A}), {0, 1})},
      {"masks missing", bmp_file(2, 2, 16, 3, {}, {}, {})},
      {"embedded JPEG", bmp_file(2, 2, 24, 4, {}, {}, std::vector<uint8_t>(16, 0))},
  };
  for (const auto& [name, file] : cases) {
    auto decoded = decode_image(file);
    ASSERT_FALSE(decoded.ok()) << name;
    // rfind with a start of 0 only matches at offset 0, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(decoded.error().to_string().rfind("Failed to decode BMP: ", 0), 0u) << decoded.error().to_string();
  }
}

// An icon entry's pixels: a 40-byte header with the doubled height, the
// colour rows bottom-up, then the 1-bit mask rows.
std::vector<uint8_t> icon_dib(int w, int h, uint16_t bpp, const std::vector<uint8_t>& rows,
                              const std::vector<uint8_t>& mask) {
  // The height is doubled because an icon's header counts the colour rows and the mask rows
  // together. The first 14 bytes are the file header, which icon entries lack.
  const std::vector<uint8_t> file = bmp_file(w, 2 * h, bpp, 0, {}, {}, rows);
  std::vector<uint8_t> dib(file.begin() + 14, file.end());
  dib.insert(dib.end(), mask.begin(), mask.end());
  return dib;
}

// In mask_bottom_right, bit 0x40 of the first (bottom) row marks the second pixel, so the
// bottom-right pixel of rows24's A B / C D becomes T.
TEST(IcoTest, EntriesDecodeWithTheirTransparency) {
  const std::vector<uint8_t> png_entry = png_rgba(2, 2, flat({A, {0, 0, 255, 128}, T, D}));
  // Masks: 1 bit a pixel, rows padded to 4 bytes, bottom-up; set = transparent.
  const std::vector<uint8_t> mask_bottom_right = {0x40, 0, 0, 0, 0x00, 0, 0, 0};
  const std::vector<uint8_t> rows24 = {255, 0, 0, 30, 20, 10, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  const std::vector<uint8_t> rows32 = {255, 0, 0, 255, 30, 20, 10, 0, 0, 0, 255, 128, 0, 255, 0, 255};
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> expected;
  };
  // The 32-bit rows carry alpha. The bottom-right pixel has alpha 0 and the top-left red has alpha
  // 128, so the results match the 32-bit BMP case with masks.
  const Case cases[] = {
      {"24-bit with mask", ico_file({{2, 2, 24, icon_dib(2, 2, 24, rows24, mask_bottom_right)}}), flat({A, B, C, T})},
      // With an alpha channel the mask is not used.
      {"32-bit with alpha", ico_file({{2, 2, 32, icon_dib(2, 2, 32, rows32, mask_bottom_right)}}),
       flat({{128, 0, 0, 128}, B, C, T})},
      {"PNG entry", ico_file({{2, 2, 32, png_entry}}), flat({A, {0, 0, 128, 128}, T, D})},
      // The largest entry is the picture.
      {"largest of two",
       ico_file({{1, 1, 32, png_rgba(1, 1, flat({W}))}, {2, 2, 24, icon_dib(2, 2, 24, rows24, {0, 0, 0, 0, 0, 0, 0, 0})}}),
       flat({A, B, C, D})},
  };
  for (const Case& c : cases) {
    auto decoded = decode_image(c.file);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(pixels_of(*decoded), c.expected) << c.name;
  }
  // An icon cut inside its colour rows keeps the rows it holds.
  std::vector<uint8_t> cut = ico_file({{2, 2, 24, icon_dib(2, 2, 24, rows24, mask_bottom_right)}});
  cut.resize(cut.size() - 8 - 8);
  auto partial = decode_image(cut);
  ASSERT_TRUE(partial.ok()) << partial.error().to_string();
  EXPECT_EQ(pixels_of(*partial), flat({T, T, C, D}));

  // An entry that declares 2 × 2 but holds no bytes has no picture to fall back on, so decoding
  // fails.
  auto nothing = decode_image(ico_file({{2, 2, 32, {}}}));
  ASSERT_FALSE(nothing.ok());
}

// The noise includes alpha values from 0 to 255, so the lossless result is compared with
// premultiplied input rather than with the raw bytes.
TEST(WebpTest, StillPicturesDecode) {
  const std::vector<uint8_t> rgba = noise(8, 8, 5);
  auto lossless = decode_image(webp_lossless(8, 8, rgba));
  ASSERT_TRUE(lossless.ok()) << lossless.error().to_string();
  EXPECT_EQ(lossless->info, ImageInfo::make(8, 8, ColorType::RGBA_8888, AlphaType::Premul));
  // libwebp may change the colour of fully transparent pixels; they premultiply to 0 anyway.
  EXPECT_EQ(pixels_of(*lossless), premultiplied(rgba));

  std::vector<uint8_t> orange;
  for (int i = 0; i < 16 * 16; ++i) orange.insert(orange.end(), {200, 100, 50, 255});
  auto lossy = decode_image(webp_lossy(16, 16, orange));
  ASSERT_TRUE(lossy.ok()) << lossy.error().to_string();
  EXPECT_EQ(lossy->info, ImageInfo::make(16, 16, ColorType::RGBA_8888, AlphaType::Opaque));
  const auto px = pixels_of(*lossy);
  for (size_t i = 0; i < px.size(); i += 4) {
    ASSERT_NEAR(px[i], 200, 6) << i;
    ASSERT_NEAR(px[i + 1], 100, 6) << i;
    ASSERT_NEAR(px[i + 2], 50, 6) << i;
  }

  // Lossy colour with a (losslessly coded) alpha plane.
  std::vector<uint8_t> half = orange;
  // Starting at byte 3 with a step of 8 sets alpha to 0 in every second pixel. Alpha must come
  // back exactly even though the colour is lossy.
  for (size_t i = 3; i < half.size(); i += 8) half[i] = 0;
  auto with_alpha = decode_image(webp_lossy(16, 16, half));
  ASSERT_TRUE(with_alpha.ok()) << with_alpha.error().to_string();
  EXPECT_EQ(with_alpha->info.alpha_type, AlphaType::Premul);
  const auto pa = pixels_of(*with_alpha);
  for (size_t i = 0; i < pa.size(); i += 4) ASSERT_EQ(pa[i + 3], half[i + 3]) << i;
}

// The first frame is 4 × 4 at offset (2, 4), so the result is 6 × 8: the offset plus the frame
// size. The later full-canvas green frame does not appear.
TEST(WebpTest, AnAnimationGivesItsFirstFrameInPlace) {
  std::vector<uint8_t> red, green;
  for (int i = 0; i < 4 * 4; ++i) red.insert(red.end(), A.begin(), A.end());
  for (int i = 0; i < 20 * 20; ++i) green.insert(green.end(), B.begin(), B.end());
  auto decoded = decode_image(webp_animation(20, 20, {{2, 4, 4, 4, red}, {0, 0, 20, 20, green}}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // The canvas ends with the first frame; its offset stays transparent.
  ASSERT_EQ(decoded->info.width, 6);
  ASSERT_EQ(decoded->info.height, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 2 && y >= 4;
      const Px got{decoded->row(y)[4 * x], decoded->row(y)[4 * x + 1], decoded->row(y)[4 * x + 2],
                   decoded->row(y)[4 * x + 3]};
      EXPECT_EQ(got, inside ? A : T) << x << "," << y;
    }
  }
}

// The negative cases start like real formats: "BM" text, a RIFF container holding WAVE, and an
// icon-style header 0, 0, 1, 0 followed by an entry count of zero. The byte count streamed on
// failure tells the cases apart.
TEST(DetectFormatTest, TheFormatComesFromTheBytes) {
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  const std::pair<std::vector<uint8_t>, EncodedFormat> cases[] = {
      {webp_lossless(1, 1, flat({A})), EncodedFormat::Webp},
      {bmp_file(1, 1, 24, 0, {}, {}, {0, 0, 0, 0}), EncodedFormat::Bmp},
      {os2_bmp(), EncodedFormat::Bmp},
      {ico_of(png_rgba(1, 1, flat({A}))), EncodedFormat::Ico},
      {text("BMW and BMX are not pictures at all"), EncodedFormat::Unknown},
      {text("RIFF1234WAVEfmt "), EncodedFormat::Unknown},
      {std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, EncodedFormat::Unknown},
  };
  for (const auto& [bytes, format] : cases) EXPECT_EQ(detect_encoded_format(bytes), format) << bytes.size();
}

}  // namespace
