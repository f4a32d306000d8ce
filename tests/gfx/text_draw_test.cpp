// Text drawn through the coverage pipeline.
#include <fstream>
#include <iterator>

#include "gfx/gpu.hpp"
#include "gfx/mask_filter.hpp"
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

// Shadowed text that stays where it is: every later draw, from the shadow
// kept by the first, paints the pixels of the first exactly. Two lines apart
// are two kept shadows of the same size.
TEST_F(TextDrawTest, AShadowDrawnAgainFromWhatWasKeptPaintsTheSamePixels) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 30);
  auto s = surface(260, 150);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  struct Case {
    const char* what;
    BlurStyle style;
    float sigma;  // above 4: blurred on halved copies
    bool clipped;
  };
  const Case cases[] = {
      {"outer, halved once", BlurStyle::Outer, 5.5f, false},
      {"outer, halved twice, clipped", BlurStyle::Outer, 11.0f, true},
      {"normal, halved once", BlurStyle::Normal, 6.0f, false},
      {"outer, unhalved", BlurStyle::Outer, 2.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core.kept_blurs.clear();
    core.kept_blur_bytes = 0;
    const auto draw = [&] {
      Canvas& canvas = s->canvas();
      canvas.clear(color_set_argb(255, 90, 160, 220));
      canvas.save();
      if (c.clipped) canvas.clip_rect(Rect::from_ltrb(30, 0, 200, 150));
      Paint letters(COLOR_WHITE);
      letters.set_anti_alias(true);
      Paint shadow(color_set_argb(230, 10, 20, 30));
      shadow.set_anti_alias(true);
      shadow.set_mask_filter(mask_filters::blur(c.sigma, c.style));
      // Two lines, each with its own kept shadow.
      for (const float y : {45.0f, 125.0f}) {
        canvas.draw_string("Hidden", 20.3f, y, font, letters);
        canvas.draw_string("Hidden", 20.3f, y, font, shadow);
      }
      canvas.restore();
      return read_all(*s);
    };
    const auto first = draw();
    int shaded = 0;
    for (size_t i = 0; i < first.size(); i += 4) shaded += first[i] + 8 < 90 ? 1 : 0;
    EXPECT_GT(shaded, 200) << "the shadow darkens the background";
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(draw(), first) << "drawn again, " << again + 1;
      EXPECT_EQ(core.kept_blurs.size(), 2u) << "one kept shadow per line";
    }
    EXPECT_LE(core.kept_blur_bytes, detail::kMaxKeptBlurBytes);
  }
}

}  // namespace
