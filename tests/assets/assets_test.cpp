/*
 * Compares the embedded font and logo bytes with the files they were built from, and checks the
 * logo's PNG signature and size fields.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Reads the whole file as bytes. A missing file gives an empty vector, which then fails the size
// check.
std::vector<char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Assets, EmbeddedBytesEqualTheirSourceFiles) {
  const auto font_file = read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf");
  const auto font = quenvara::assets::default_font();
  ASSERT_EQ(font.size(), font_file.size());
  EXPECT_EQ(std::memcmp(font.data(), font_file.data(), font.size()), 0);

  const auto logo_file = read_file(QUENVARA_TEST_DIR "/../../assets/logo/logo.png");
  const auto logo = quenvara::assets::logo_png();
  ASSERT_EQ(logo.size(), logo_file.size());
  EXPECT_EQ(std::memcmp(logo.data(), logo_file.data(), logo.size()), 0);
  // PNG signature and a 400 by 400 header
  ASSERT_GT(logo.size(), 24u);
  EXPECT_EQ(std::memcmp(logo.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  // Bytes 16 to 23 hold the IHDR width and height as big-endian 32-bit values. They follow the
  // 8-byte signature and the chunk's length and type fields.
  EXPECT_EQ(logo[16] << 24 | logo[17] << 16 | logo[18] << 8 | logo[19], 400);
  EXPECT_EQ(logo[20] << 24 | logo[21] << 16 | logo[22] << 8 | logo[23], 400);
}

}  // namespace
