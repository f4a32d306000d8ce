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
  // Each case is the premultiplied formula for one channel; for the alpha channel the caller
  // passes sa and da as s and d too, so SrcOver gives sa + da·(1 − sa), for example 0.5 + 0.8·0.5
  // = 0.9.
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
    // Plus clamps the sum at one, so s = 0.7 and d = 0.6 give 1 rather than 1.3.
    case BlendMode::Plus: return std::fmin(s + d, 1.0f);
    case BlendMode::Modulate: return s * d;
    case BlendMode::Screen: return s + d - s * d;
    // With both alphas at one this reduces to s·d, the same as Modulate; with partial alpha the
    // source and destination each keep the share the other does not cover.
    case BlendMode::Multiply: return s * (1 - da) + d * (1 - sa) + s * d;
  }
  return NAN;
}

}  // namespace

namespace gfx {
// gtest finds this overload by argument-dependent lookup in gfx, so failure messages and parameter
// listings show the mode's name instead of raw bytes.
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
  // Every seventh pixel is fully covered and, among the rest, every eleventh has zero coverage, so
  // both ends of the range are tested alongside random values; index 77 gets 255 because the
  // seventh rule is checked first.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 == 0 ? 255 : i % 11 == 0 ? 0 : rng.byte();

  auto s = surface(W, H);
  ASSERT_TRUE(s);
  // Both images and the mask are fixed by their seeds, so a failure repeats with the same pixels
  // on every run.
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
  // Once five failures have been counted, the loop stops at the next pixel, though the remaining
  // channels of the current pixel are still checked, so a run reports at most eight.
  for (int i = 0; i < W * H && failures < 5; ++i) {
    const float cov = mask[i] / 255.0f;
    const float sa = src[4 * i + 3] / 255.0f, da = dst[4 * i + 3] / 255.0f;
    for (int c = 0; c < 4; ++c) {
      const float sc = src[4 * i + c] / 255.0f, dc = dst[4 * i + c] / 255.0f;
      // For alpha the blend receives sa and da as both colour and alpha, which matches the
      // premultiplied alpha formula of every mode.
      const float blended = c == 3 ? reference_blend(mode, sa, da, sa, da) : reference_blend(mode, sc, dc, sa, da);
      // Plus scales the source by coverage before the sum: min(cov·s + d, 1).
      const float s_share = (c == 3 ? sa : sc) * cov;
      const int expected =
          mode == BlendMode::Plus ? to_byte(std::fmin(s_share + dc, 1.0f)) : to_byte(dc + (blended - dc) * cov);
      // One step of tolerance allows for rounding differences between the GPU and this float
      // reference.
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
  // The modes are taken as the consecutive values from 0 up to BLEND_MODE_COUNT − 1.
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
  // The rect's fractional edges leave partly covered pixels on all four sides, so coverage must
  // scale the premultiplied colour.
  const Rect r = Rect::from_ltrb(0.25f, 0.5f, 10.6f, 3.3f);
  s->canvas().draw_rect(r, paint);
  const auto out = read_all(*s);
  const float a = 128 / 255.0f;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 12; ++x) {
      // cx is the overlap of column x with the rect; for pixel 0,0 it is 1 − 0.25 = 0.75, and cy
      // is 1 − 0.5 = 0.5, so coverage is 0.375 and alpha is about 0.502·0.375·255 ≈ 48.
      const float cx = std::fmax(0.0f, std::fmin(x + 1.0f, r.right) - std::fmax(float(x), r.left));
      const float cy = std::fmax(0.0f, std::fmin(y + 1.0f, r.bottom) - std::fmax(float(y), r.top));
      const float cov = cx * cy;
      const uint8_t* p = &out[size_t(y * 12 + x) * 4];
      EXPECT_NEAR(p[0], to_byte(1.0f * a * cov), 1) << x << "," << y;
      EXPECT_NEAR(p[1], to_byte(64 / 255.0f * a * cov), 1) << x << "," << y;
      // Blue is zero in the paint colour, so it stays zero at every coverage.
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
  // Src replaces the white background, so inside pixels hold exactly the paint: NaN red is
  // expected as 0, 0.6 green as 153 and alpha as 255.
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
        // Outside the rect the white clear stays untouched.
        EXPECT_EQ(p[0], 255) << x << "," << y;
        EXPECT_EQ(p[1], 255) << x << "," << y;
      }
    }
  }
}

}  // namespace

namespace {

// Solid fills are drawn as a plain colour or through a colour shader of the
// same colour; the plain ones that cover whole pixels opaquely skip shading
// (a clear) and must leave exactly what the shaded draw leaves, in every
// place a fill can land: transformed, under clips, in layers, on edges.
class SolidFillTest : public GlTest {};

TEST_F(SolidFillTest, PlainFillsLeaveWhatTheSameColourShadedLeaves) {
  constexpr int W = 40, H = 30;
  const std::vector<uint8_t> background = random_premul(W, H, 0x51d0f1u);
  // Each value selects the clip, layer or transform that draw() sets up before the fill.
  enum class Under { Nothing, ClipRect, SoftClipRect, DifferenceFar, DifferenceAcross, Layer, Scaled, Turned };
  const struct {
    const char* name;
    Rect rect;
    bool anti_alias;
    BlendMode mode;
    Color colour;
    Under under;
    bool whole_canvas;  // draw_paint instead of draw_rect
  } table[] = {
      {"whole surface, source-over", Rect::from_ltrb(0, 0, W, H), true, BlendMode::SrcOver, 0xff3080c0, Under::Nothing, false},
      {"whole pixels inside", Rect::from_ltrb(3, 4, 29, 21), true, BlendMode::Src, 0xff102030, Under::Nothing, false},
      {"fractional edges, anti-aliased", Rect::from_ltrb(2.5f, 3.25f, 30.75f, 20.5f), true, BlendMode::SrcOver, 0xffc04010, Under::Nothing, false},
      {"fractional edges, pixel centres", Rect::from_ltrb(2.5f, 3.25f, 30.75f, 20.6f), false, BlendMode::Src, 0xffc04010, Under::Nothing, false},
      {"see-through colour", Rect::from_ltrb(3, 4, 29, 21), true, BlendMode::SrcOver, 0x80c04010, Under::Nothing, false},
      {"see-through colour replacing", Rect::from_ltrb(3, 4, 29, 21), true, BlendMode::Src, 0x80c04010, Under::Nothing, false},
      {"another blend mode", Rect::from_ltrb(3, 4, 29, 21), true, BlendMode::Multiply, 0xffc04010, Under::Nothing, false},
      {"beyond the surface", Rect::from_ltrb(-10, -5, 25, 50), true, BlendMode::SrcOver, 0xff20f020, Under::Nothing, false},
      {"hard clip rectangle", Rect::from_ltrb(0, 0, W, H), true, BlendMode::SrcOver, 0xff20f020, Under::ClipRect, false},
      {"soft clip rectangle", Rect::from_ltrb(0, 0, W, H), true, BlendMode::SrcOver, 0xff20f020, Under::SoftClipRect, false},
      {"difference clip away from the fill", Rect::from_ltrb(2, 2, 15, 12), true, BlendMode::SrcOver, 0xff8020f0, Under::DifferenceFar, false},
      {"difference clip across the fill", Rect::from_ltrb(2, 2, 35, 25), true, BlendMode::SrcOver, 0xff8020f0, Under::DifferenceAcross, false},
      {"in a layer", Rect::from_ltrb(1, 2, 33, 27), true, BlendMode::SrcOver, 0xff8020f0, Under::Layer, false},
      {"scaled and moved", Rect::from_ltrb(1, 1, 12, 9), true, BlendMode::SrcOver, 0xff405060, Under::Scaled, false},
      {"turned", Rect::from_ltrb(10, 5, 25, 18), true, BlendMode::Src, 0xff405060, Under::Turned, false},
      {"canvas-wide paint", Rect{}, true, BlendMode::Src, 0xff405060, Under::Nothing, true},
      {"canvas-wide paint under a hard clip", Rect{}, true, BlendMode::SrcOver, 0xff405060, Under::ClipRect, true},
      {"canvas-wide paint in a layer", Rect{}, true, BlendMode::SrcOver, 0xff405060, Under::Layer, true},
      {"canvas-wide see-through paint", Rect{}, true, BlendMode::SrcOver, 0x40405060, Under::Nothing, true},
  };
  // Every draw rewrites the same background first and wraps its setup in save and restore, so
  // neither a row's clip, transform or layer nor the other surface's draw affects the next one.
  const auto draw = [&](Surface& s, const auto& row, bool shaded) {
    ASSERT_TRUE(s.write_pixels(ImageInfo::make_rgba_premul(W, H), background.data(), W * 4, 0, 0));
    Canvas& canvas = s.canvas();
    canvas.save();
    switch (row.under) {
      case Under::Nothing: break;
      case Under::ClipRect: canvas.clip_rect(Rect::from_ltrb(5, 3, 31, 26)); break;
      // The trailing true asks for an anti-aliased clip, so its fractional edges give partial
      // coverage that a whole-pixel shortcut must reproduce.
      case Under::SoftClipRect: canvas.clip_rect(Rect::from_ltrb(5.5f, 3, 31, 26.25f), ClipOp::Intersect, true); break;
      case Under::DifferenceFar: canvas.clip_rect(Rect::from_ltrb(25.5f, 20, 38, 28.5f), ClipOp::Difference, true); break;
      case Under::DifferenceAcross: canvas.clip_rect(Rect::from_ltrb(10.5f, 8, 20, 16.5f), ClipOp::Difference, true); break;
      case Under::Layer: {
        const Rect bounds = Rect::from_ltrb(4, 6, 36, 24);
        Paint half;
        // The layer is composited at 0.75 alpha when restore() ends it, so the fill shows through
        // that extra blend on both surfaces.
        half.set_alpha_f(0.75f);
        canvas.save_layer(&bounds, &half);
        break;
      }
      case Under::Scaled:
        canvas.translate(3, 2);
        canvas.scale(2, 2);
        break;
      case Under::Turned: canvas.rotate(20, 20, 15); break;
    }
    // The shaded draw takes its colour from the shader alone, with an opaque black paint colour;
    // the plain draw carries the row's colour in the paint.
    Paint paint(shaded ? Color{0xff000000} : row.colour);
    paint.set_anti_alias(row.anti_alias);
    paint.set_blend_mode(row.mode);
    if (shaded) paint.set_shader(shaders::color(row.colour));
    if (row.whole_canvas) {
      canvas.draw_paint(paint);
    } else {
      canvas.draw_rect(row.rect, paint);
    }
    canvas.restore();
  };
  auto plain = surface(W, H);
  auto shaded = surface(W, H);
  ASSERT_TRUE(plain && shaded);
  // Both surfaces are reused for every row; the background rewrite in draw() makes that possible.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    draw(*plain, row, false);
    draw(*shaded, row, true);
    const std::vector<uint8_t> a = read_all(*plain), b = read_all(*shaded);
    int differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      // All differing bytes are counted, but only the first four are reported, to keep the output
      // short.
      if (a[i] != b[i] && ++differ <= 4) {
        ADD_FAILURE() << "pixel " << (i / 4) % W << "," << i / 4 / W << " channel " << i % 4 << ": " << int(a[i])
                      << " plain, " << int(b[i]) << " shaded";
      }
    }
    EXPECT_EQ(differ, 0);
    // This rules out a row where both draws leave nothing and so agree trivially.
    EXPECT_NE(a, background) << "the fill drew nothing";
  }
}

}  // namespace
