// Decoding under limits: pictures that claim more than they hold are refused
// before their memory is allocated, files that make the decoder work far more
// than their size suggests are refused before the work is done, and pictures
// cut short load with what could not be read transparent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "gfx/codec.hpp"
#include "gfx/codec_internal.hpp"
#include "tests/gfx/codec_fixtures.hpp"

namespace {

using namespace gfx;
using namespace gfx::test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A BMP header claiming w by h 24-bit pixels, and no pixels.
std::vector<uint8_t> bmp_claiming(int32_t w, int32_t h) { return bmp_file(w, h, 24, 0, {}, {}, {}); }

TEST(DecodeLimitsTest, PicturesOverTheMemoryLimitAreRefusedBeforeAllocation) {
  DecodeLimits limits;
  limits.max_bytes = 64 << 20;
  const std::vector<uint8_t> bmp = bmp_claiming(8192, 8192);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"gif frame in the far corner", gif_pixel_on_screen(16384, 4096, 16383, 4095)},
      {"baseline jpeg", jpeg_claiming(16384, 4096)},
      {"progressive jpeg", empty_scans_jpeg(8192, 2048, 1, 3)},
      {"png", png_header(8192, 8192)},
      {"webp", webp_claiming(8000, 8000)},
      {"bmp", bmp},
      {"ico", ico_of({bmp.begin() + 14, bmp.end()})},
  };
  for (const Case& c : cases) {
    detail::DecodeBudget budget(limits);
    auto decoded = detail::decode_with_budget(c.bytes, budget);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_THAT(decoded.error().to_string(), MatchesRegex("Decoding the image needs `[0-9]+` bytes, over the limit "
                                                          "of `67108864`"))
        << c.name;
    // Memory is charged before it is allocated, and the charge never passes the limit.
    EXPECT_LE(budget.bytes_charged(), limits.max_bytes) << c.name;
  }
}

TEST(DecodeLimitsTest, AGifCanvasEndsWhereItsFrameDoes) {
  // 43 bytes declaring a 16384 × 4096 screen make a picture of the one pixel
  // its frame covers, not a 256 MB canvas.
  const std::vector<uint8_t> bomb = gif_pixel_on_screen(16384, 4096, 0, 0);
  ASSERT_LT(bomb.size(), 64u);
  detail::DecodeBudget budget{DecodeLimits{}};
  auto decoded = detail::decode_with_budget(bomb, budget);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->info.width, 1);
  EXPECT_EQ(decoded->info.height, 1);
  EXPECT_EQ(pixels_of(*decoded), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_LT(budget.bytes_charged(), 1u << 20);

  // A frame at (2, 1) keeps its place: the margin above and to the left stays.
  auto placed = decode_image(gif_pixel_on_screen(100, 50, 2, 1));
  ASSERT_TRUE(placed.ok()) << placed.error().to_string();
  EXPECT_EQ(placed->info.width, 3);
  EXPECT_EQ(placed->info.height, 2);
  const auto px = pixels_of(*placed);
  EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::count(px.begin(), px.end() - 4, 0), long(px.size() - 4));
}

TEST(DecodeLimitsTest, JpegScanBombsAreRefusedBeforeTheWork) {
  struct Case {
    const char* name;
    int w, h, scans, components;
  };
  // 499 scans over 16384 × 4096 is 5 KB of file and once took seconds.
  const Case cases[] = {{"grey", 16384, 4096, 499, 1}, {"colour", 8192, 4096, 499, 3}, {"small", 2048, 2048, 400, 1}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bomb = empty_scans_jpeg(c.w, c.h, c.scans, c.components);
    ASSERT_LT(bomb.size(), 20000u) << c.name;
    DecodeLimits limits;
    limits.max_work = uint64_t(1) << 30;
    detail::DecodeBudget budget(limits);
    auto decoded = detail::decode_with_budget(bomb, budget);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().to_string(), "Decoding the image needs more work than the limit of `1073741824`")
        << c.name;
    EXPECT_LE(budget.work_charged(), limits.max_work) << c.name;
  }
  // A few such scans over a small picture are within the limits: it loads,
  // transparent, since no scan held any data.
  auto few = decode_image(empty_scans_jpeg(16, 16, 3, 1));
  ASSERT_TRUE(few.ok()) << few.error().to_string();
  EXPECT_EQ(few->info.width, 16);
  const auto px = pixels_of(*few);
  EXPECT_EQ(std::count(px.begin(), px.end(), 0), long(px.size()));
}

TEST(DecodeLimitsTest, WorkIsChargedForEveryFormat) {
  // Each decoder charges its work before doing it: with no work allowed,
  // every format is refused with the same error.
  DecodeLimits none;
  none.max_work = 1;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> pictures = {
      {"png", png_rgba(4, 4, noise(4, 4, 1))},
      {"jpeg", jpeg_rgb(16, 16, noise(16, 16, 2), false)},
      {"gif", gif_indexed(4, 4, std::vector<uint8_t>(16, 1), false)},
      {"webp", webp_lossless(4, 4, noise(4, 4, 3))},
      {"bmp", bmp_file(2, 2, 24, 0, {}, {}, std::vector<uint8_t>(16, 7))},
  };
  for (const auto& [name, bytes] : pictures) {
    ASSERT_TRUE(decode_image(bytes).ok()) << name;
    detail::DecodeBudget budget(none);
    auto refused = detail::decode_with_budget(bytes, budget);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().to_string(), "Decoding the image needs more work than the limit of `1`") << name;
    EXPECT_EQ(budget.work_charged(), 0u) << name;
  }
}

// The `good` rows read first (from the top, or from the bottom for a
// bottom-up BMP) match the original within `tolerance`; with `cut`, the row
// read last is wholly transparent.
void expect_rows(const std::string& name, const Bitmap& decoded, const std::vector<uint8_t>& rgba, int w, int h,
                 int good, int tolerance, bool bottom_up, bool cut) {
  ASSERT_EQ(decoded.info.width, w) << name;
  ASSERT_EQ(decoded.info.height, h) << name;
  for (int i = 0; i < good; ++i) {
    const int y = bottom_up ? h - 1 - i : i;
    for (int x = 0; x < 4 * w; ++x) {
      ASSERT_NEAR(decoded.row(y)[x], rgba[size_t(4 * y * w + x)], tolerance) << name << " row " << y << " byte " << x;
    }
  }
  if (!cut) return;
  const uint8_t* last = decoded.row(bottom_up ? 0 : h - 1);
  for (int x = 0; x < 4 * w; ++x) ASSERT_EQ(last[x], 0) << name << " last row, byte " << x;
  EXPECT_EQ(decoded.info.alpha_type, AlphaType::Premul) << name;
}

TEST(DecodeTruncatedTest, CutShortPicturesKeepWhatWasReadAndTheRestIsTransparent) {
  const int w = 32, h = 32;
  const std::vector<uint8_t> rgba = noise(w, h, 7);
  std::vector<uint8_t> opaque = rgba;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  std::vector<uint8_t> indexes(size_t(w * h)), paletted(size_t(w * h * 4));
  for (size_t i = 0; i < indexes.size(); ++i) {
    indexes[i] = uint8_t(rgba[4 * i] >> 4);
    const auto c = gif_palette_colour(indexes[i]);
    paletted[4 * i] = c[0], paletted[4 * i + 1] = c[1], paletted[4 * i + 2] = c[2], paletted[4 * i + 3] = 255;
  }
  std::vector<uint8_t> bgr_bottom_up, bgr_top_down;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* top = &opaque[size_t(4 * (y * w + x))];
      const uint8_t* bottom = &opaque[size_t(4 * ((h - 1 - y) * w + x))];
      bgr_top_down.insert(bgr_top_down.end(), {top[2], top[1], top[0]});
      bgr_bottom_up.insert(bgr_bottom_up.end(), {bottom[2], bottom[1], bottom[0]});
    }
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>* expected;
    int tolerance;  // of the whole picture
    double keep;    // share of the file kept
    int good;       // rows that must survive the cut
    bool bottom_up = false;
  };
  const Case cases[] = {
      {"png", png_rgba(w, h, rgba), &rgba, 0, 0.5, 4},
      {"interlaced png", png_rgba(w, h, rgba, true), &rgba, 0, 0.9, 0},
      {"gif", gif_indexed(w, h, indexes, false), &paletted, 0, 0.5, 4},
      {"interlaced gif", gif_indexed(w, h, indexes, true), &paletted, 0, 0.5, 0},
      {"baseline jpeg", jpeg_rgb(w, h, opaque, false), &opaque, 24, 0.6, 8},
      {"lossless webp", webp_lossless(w, h, rgba), &rgba, 0, 0.7, 1},
      {"lossy webp", webp_lossy(w, h, opaque), &opaque, 255, 0.6, 0},
      {"bmp", bmp_file(w, h, 24, 0, {}, {}, bgr_bottom_up), &opaque, 0, 0.5, 12, true},
      {"top-down bmp", bmp_file(w, -h, 24, 0, {}, {}, bgr_top_down), &opaque, 0, 0.5, 12},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    const std::vector<uint8_t> expected = premultiplied(*c.expected);
    auto whole = decode_image(c.bytes);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().to_string();
    expect_rows(std::string(c.name) + " (whole)", *whole, expected, w, h, h, c.tolerance, false, false);
    const std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + long(double(c.bytes.size()) * c.keep));
    auto decoded = decode_image(cut);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().to_string();
    expect_rows(c.name, *decoded, expected, w, h, c.good, c.tolerance, c.bottom_up, true);
  }
}

// Where each scan of a JPEG begins, found by walking its marker segments.
std::vector<size_t> scan_starts(const std::vector<uint8_t>& j) {
  std::vector<size_t> out;
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    const uint8_t marker = j[i + 1];
    if (marker == 0xD9) break;
    const size_t length = size_t(j[i + 2]) << 8 | j[i + 3];
    if (marker == 0xDA) out.push_back(i);
    i += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data runs to the next marker that is not a stuffed byte or a restart.
    while (i + 1 < j.size() && !(j[i] == 0xFF && j[i + 1] != 0 && (j[i + 1] < 0xD0 || j[i + 1] > 0xD7))) ++i;
  }
  return out;
}

TEST(DecodeTruncatedTest, AProgressiveJpegIsTransparentOnlyWhereItsFirstScanStopped) {
  const int w = 32, h = 64;
  std::vector<uint8_t> opaque = noise(w, h, 11);
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  const std::vector<uint8_t> file = jpeg_rgb(w, h, opaque, true);
  const std::vector<size_t> scans = scan_starts(file);
  ASSERT_GE(scans.size(), 3u);

  // Cut inside the first scan (the DC of every component): the rows it did
  // not reach have no data at all.
  const std::vector<uint8_t> in_first(file.begin(), file.begin() + long(scans[0] + (scans[1] - scans[0]) / 2));
  auto early = decode_image(in_first);
  ASSERT_TRUE(early.ok()) << early.error().to_string();
  ASSERT_EQ(early->info.height, h);
  EXPECT_EQ(early->info.alpha_type, AlphaType::Premul);
  EXPECT_EQ(early->row(0)[3], 255);
  EXPECT_EQ(early->row(h - 1)[3], 0);

  // Cut after it: every row has its coarse data, so the picture is whole, only blurred.
  const std::vector<uint8_t> after_first(file.begin(), file.begin() + long(scans[1] + 4));
  auto late = decode_image(after_first);
  ASSERT_TRUE(late.ok()) << late.error().to_string();
  EXPECT_EQ(late->info.alpha_type, AlphaType::Opaque);
}

TEST(DecodeTruncatedTest, AFileCutInsideItsHeaderIsStillAnError) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> pictures = {
      {"png", png_rgba(4, 4, noise(4, 4, 1))},
      {"jpeg", jpeg_rgb(16, 16, noise(16, 16, 2), false)},
      {"gif", gif_indexed(4, 4, std::vector<uint8_t>(16, 1), false)},
      {"webp", webp_lossless(4, 4, noise(4, 4, 3))},
  };
  for (const auto& [name, bytes] : pictures) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 20);
    auto decoded = decode_image(cut);
    ASSERT_FALSE(decoded.ok()) << name;
    EXPECT_THAT(decoded.error().to_string(), HasSubstr("Failed to decode")) << name;
  }
}

}  // namespace
