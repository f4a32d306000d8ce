// Text metrics against FreeType's own unhinted metrics, and drawing.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

#include <fstream>
#include <iterator>

#include "gfx/text.hpp"
#include <gtest/gtest.h>

namespace {

using namespace gfx;

const char* const NOTO_SANS = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TextTest, TypefaceFromBytesDeclaresItsFamilyAndStyle) {
  TypefacePtr noto = Typeface::make_from_data(read_file(NOTO_SANS));
  ASSERT_TRUE(noto) << "fonts-noto-core provides " << NOTO_SANS;
  EXPECT_EQ(noto->family_name(), "Noto Sans");
  EXPECT_EQ(noto->style(), FontStyle::normal());
  EXPECT_EQ(Typeface::make_from_data({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}), nullptr);
  EXPECT_EQ(Typeface::make_from_data({}), nullptr);
  Font font(noto, 20);
  const auto glyphs = font.text_to_glyphs("N\xF0\x9F\x9B\xB8g\xFF");  // a code point the font lacks, a bad byte
  ASSERT_EQ(glyphs.size(), 4u);
  EXPECT_NE(glyphs[0], 0);
  EXPECT_EQ(glyphs[1], 0);
  EXPECT_NE(glyphs[2], 0);
}

TEST(TextTest, AdvanceAndBoundsOfNgAtSize227AreFreeTypesUnhintedMetrics) {
  std::vector<uint8_t> bytes = read_file(NOTO_SANS);
  ASSERT_FALSE(bytes.empty());
  Font font(Typeface::make_from_data(bytes), 227);
  Rect bounds;
  const float advance = font.measure_text("Ng", &bounds);

  // FreeType at 227 pixels per em, unhinted, in its own fixed-point units.
  FT_Library lib;
  FT_Face face;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
  ASSERT_EQ(FT_Set_Char_Size(face, 0, 227 * 64, 72, 72), 0);
  double pen = 0, left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
  for (char c : std::string("Ng")) {
    ASSERT_EQ(FT_Load_Char(face, FT_ULong(c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    FT_BBox box;
    FT_Outline_Get_BBox(&face->glyph->outline, &box);
    left = std::min(left, pen + box.xMin / 64.0);
    right = std::max(right, pen + box.xMax / 64.0);
    top = std::min(top, -box.yMax / 64.0);
    bottom = std::max(bottom, -box.yMin / 64.0);
    pen += face->glyph->linearHoriAdvance / 65536.0;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  EXPECT_NEAR(advance, pen, 0.01);
  // FreeType's scaled outline points are rounded to 1/64 of a pixel.
  EXPECT_NEAR(bounds.left, left, 1.0 / 32);
  EXPECT_NEAR(bounds.top, top, 1.0 / 32);
  EXPECT_NEAR(bounds.right, right, 1.0 / 32);
  EXPECT_NEAR(bounds.bottom, bottom, 1.0 / 32);
  // The outline path sits where the bounds say, relative to its origin.
  const Rect path_bounds = font.text_path("Ng", 10, 300).bounds();
  EXPECT_NEAR(path_bounds.left, bounds.left + 10, 0.5);
  EXPECT_NEAR(path_bounds.bottom, bounds.bottom + 300, 0.5);
}

}  // namespace
