// Text drawn through the coverage pipeline.
#include <fstream>
#include <iterator>

#include "gfx/text.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TextDrawTest : public GlTest {};

TEST_F(TextDrawTest, StringIsFilledInsideItsBoundsOnly) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 40);
  Rect bounds;
  font.measure_text("Ng", &bounds);
  auto s = surface(120, 70);
  ASSERT_TRUE(s);
  Paint paint(COLOR_WHITE);
  paint.set_anti_alias(true);
  s->canvas().draw_string("Ng", 8, 50, font, paint);
  const auto px = read_all(*s);
  int inked = 0;
  for (int y = 0; y < 70; ++y) {
    for (int x = 0; x < 120; ++x) {
      if (px[size_t(y * 120 + x) * 4 + 3] == 0) continue;
      ++inked;
      ASSERT_GE(x + 1, bounds.left + 8) << x << "," << y;
      ASSERT_LE(x, bounds.right + 8) << x << "," << y;
      ASSERT_GE(y + 1, bounds.top + 50) << x << "," << y;
      ASSERT_LE(y, bounds.bottom + 50) << x << "," << y;
    }
  }
  EXPECT_GT(inked, 300);
}

}  // namespace
