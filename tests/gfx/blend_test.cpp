// Every blend mode, with per-pixel coverage from an alpha mask, against the
// formula dst' = lerp(dst, blend(src, dst), coverage) computed on the CPU;
// plus adds the covered share of the source instead: min(cov·src + dst, 1).
#include <cmath>
#include <cstdlib>

#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

// blend(s, d) per premultiplied channel; for alpha, s = sa and d = da.
float reference_blend(BlendMode mode, float s, float d, float sa, float da) {
  switch (mode) {
    case BlendMode::Clear: return 0;
    case BlendMode::Src: return s;
    case BlendMode::Dst: return d;
    case BlendMode::SrcOver: return s + d * (1 - sa);
    case BlendMode::DstOver: return s * (1 - da) + d;
    case BlendMode::SrcIn: return s * da;
    case BlendMode::DstIn: return d * sa;
    case BlendMode::SrcOut: return s * (1 - da);
    case BlendMode::DstOut: return d * (1 - sa);
    case BlendMode::SrcATop: return s * da + d * (1 - sa);
    case BlendMode::DstATop: return d * sa + s * (1 - da);
    case BlendMode::Xor: return s * (1 - da) + d * (1 - sa);
    case BlendMode::Plus: return std::fmin(s + d, 1.0f);
    case BlendMode::Modulate: return s * d;
    case BlendMode::Screen: return s + d - s * d;
    case BlendMode::Multiply: return s * (1 - da) + d * (1 - sa) + s * d;
  }
  return NAN;
}

}  // namespace

namespace gfx {
void PrintTo(BlendMode mode, std::ostream* os) { *os << blend_mode_name(mode); }
}  // namespace gfx

namespace {

class BlendTest : public GlTest, public ::testing::WithParamInterface<BlendMode> {};

TEST_P(BlendTest, PartialCoverageMatchesReferenceWithinOneStep) {
  const BlendMode mode = GetParam();
  constexpr int W = 32, H = 32;
  const std::vector<uint8_t> dst = random_premul(W, H, 0x1234567u);
  const std::vector<uint8_t> src = random_premul(W, H, 0x89abcdefu);
  std::vector<uint8_t> mask(W * H);
  Rng rng{0x5eed};
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 == 0 ? 255 : i % 11 == 0 ? 0 : rng.byte();

  auto s = surface(W, H);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_pixels(ImageInfo::make_rgba_premul(W, H), dst.data(), W * 4, 0, 0));
  auto mask_image = Image::make_raster_copy(ImageInfo::make_a8(W, H), mask.data(), W);
  ASSERT_TRUE(mask_image.ok());
  Paint paint;
  paint.set_shader(raster(W, H, src)->make_shader(SamplingOptions()));
  paint.set_blend_mode(mode);
  // An alpha-only image is the coverage of the paint's shader.
  s->canvas().draw_image(*mask_image, 0, 0, SamplingOptions(), &paint);
  const std::vector<uint8_t> out = read_all(*s);

  int failures = 0;
  for (int i = 0; i < W * H && failures < 5; ++i) {
    const float cov = mask[i] / 255.0f;
    const float sa = src[4 * i + 3] / 255.0f, da = dst[4 * i + 3] / 255.0f;
    for (int c = 0; c < 4; ++c) {
      const float sc = src[4 * i + c] / 255.0f, dc = dst[4 * i + c] / 255.0f;
      const float blended = c == 3 ? reference_blend(mode, sa, da, sa, da) : reference_blend(mode, sc, dc, sa, da);
      // Plus scales the source by coverage before the sum: min(cov·s + d, 1).
      const float s_share = (c == 3 ? sa : sc) * cov;
      const int expected =
          mode == BlendMode::Plus ? to_byte(std::fmin(s_share + dc, 1.0f)) : to_byte(dc + (blended - dc) * cov);
      if (std::abs(int(out[4 * i + c]) - expected) > 1) {
        ADD_FAILURE() << blend_mode_name(mode) << " pixel " << i << " channel " << c << ": got " << int(out[4 * i + c])
                      << ", expected " << expected << " (src " << int(src[4 * i + c]) << ", dst "
                      << int(dst[4 * i + c]) << ", coverage " << int(mask[i]) << ")";
        ++failures;
      }
    }
  }
}

std::vector<BlendMode> all_modes() {
  std::vector<BlendMode> modes;
  for (int m = 0; m < BLEND_MODE_COUNT; ++m) modes.push_back(BlendMode(m));
  return modes;
}

INSTANTIATE_TEST_SUITE_P(AllModes, BlendTest, ::testing::ValuesIn(all_modes()),
                         [](const auto& info) { return std::string(blend_mode_name(info.param)); });

class PaintColourTest : public GlTest {};

TEST_F(PaintColourTest, AntiAliasedRectCoversByExactAreaAndPaintColourIsPremultiplied) {
  auto s = surface(12, 6);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_TRANSPARENT);
  Paint paint(color_set_argb(128, 255, 64, 0));
  paint.set_anti_alias(true);
  const Rect r = Rect::from_ltrb(0.25f, 0.5f, 10.6f, 3.3f);
  s->canvas().draw_rect(r, paint);
  const auto out = read_all(*s);
  const float a = 128 / 255.0f;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 12; ++x) {
      const float cx = std::fmax(0.0f, std::fmin(x + 1.0f, r.right) - std::fmax(float(x), r.left));
      const float cy = std::fmax(0.0f, std::fmin(y + 1.0f, r.bottom) - std::fmax(float(y), r.top));
      const float cov = cx * cy;
      const uint8_t* p = &out[size_t(y * 12 + x) * 4];
      EXPECT_NEAR(p[0], to_byte(1.0f * a * cov), 1) << x << "," << y;
      EXPECT_NEAR(p[1], to_byte(64 / 255.0f * a * cov), 1) << x << "," << y;
      EXPECT_EQ(p[2], 0);
      EXPECT_NEAR(p[3], to_byte(a * cov), 1) << x << "," << y;
    }
  }
}

TEST_F(PaintColourTest, NonAntiAliasedRectCoversPixelCentresAndNanIsStoredAsZero) {
  auto s = surface(8, 8);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_WHITE);
  Paint paint;
  paint.set_color4f({NAN, 0.6f, 0.0f, 1.0f});
  paint.set_blend_mode(BlendMode::Src);
  // Centres x + 0.5 in [1.4, 5.6) are columns 1..5; y + 0.5 in [1.6, 5.5) rows 2..4.
  s->canvas().draw_rect(Rect::from_ltrb(1.4f, 1.6f, 5.6f, 5.5f), paint);
  const auto out = read_all(*s);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = &out[size_t(y * 8 + x) * 4];
      const bool inside = x >= 1 && x <= 5 && y >= 2 && y <= 4;
      if (inside) {
        EXPECT_EQ(p[0], 0) << x << "," << y;
        EXPECT_EQ(p[1], 153) << x << "," << y;
        EXPECT_EQ(p[3], 255);
      } else {
        EXPECT_EQ(p[0], 255) << x << "," << y;
        EXPECT_EQ(p[1], 255) << x << "," << y;
      }
    }
  }
}

}  // namespace
