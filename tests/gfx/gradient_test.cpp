// Gradient stop rules and interpolation, read back from the GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gfx/gradient.hpp"
#include "gl_support.hpp"

namespace {

using gfx_test::GlTest;

// One pixel check on a 100 by 1 surface.
struct Expect {
  int x;           // pixel column; its centre is at t = (x + 0.5) / 100
  uint32_t rgba;   // premultiplied bytes, 0xRRGGBBAA
};

// An empty positions list means the colours are spaced evenly.
struct Case {
  const char* name;
  std::vector<gfx::Color> colors;
  std::vector<float> positions;
  gfx::Point p1;  // the gradient runs from (0, 0) to p1
  std::vector<Expect> expect;
};

// Packs pixel x of the first row into the same 0xRRGGBBAA order as Expect.
uint32_t pixel(const std::vector<uint8_t>& p, int x) {
  const uint8_t* v = &p[size_t(x) * 4];
  return (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
}

// Allows each byte to be off by 1, since the GPU may round differently; shift 0 is alpha.
void expect_near(uint32_t got, uint32_t want) {
  for (int shift = 0; shift < 32; shift += 8) {
    EXPECT_NEAR(int((got >> shift) & 0xFF), int((want >> shift) & 0xFF), 1)
        << std::hex << "got " << got << " want " << want;
  }
}

TEST_F(GlTest, LinearGradientFollowsTheStopRules) {
  const gfx::Color red = gfx::COLOR_RED, green = gfx::COLOR_GREEN, blue = gfx::COLOR_BLUE;
  const gfx::Color black = gfx::COLOR_BLACK, white = gfx::COLOR_WHITE;
  // In the first case, stops sit at 0, 0.5 and 1. Pixel 24 has t = 0.245, which is 0.49 of the way
  // from red to green, giving red 130 (0x82) and green 125 (0x7D). In the second case, 0.5 adds a
  // red stop at 0 and pins 0.2 up to 0.5, so pixel 50 (t = 0.505) starts the green-to-blue
  // segment. The expected bytes read colour literals as 0xAARRGGBB. For the transparent red case,
  // pixel 49 has alpha 0.495, red (1 - 0.495) × 0.495 ≈ 64 and blue 0.495² ≈ 62.
  const Case cases[] = {
      {"evenly spaced without positions", {red, green, blue}, {}, {100, 0},
       {{0, 0xFC0300FF}, {24, 0x827D00FF}, {74, 0x00827DFF}, {99, 0x0003FCFF}}},
      {"first position above 0 adds an end stop; a smaller position is pinned up", {red, green, blue},
       {0.5f, 0.2f, 1.0f}, {100, 0}, {{10, 0xFF0000FF}, {49, 0xFF0000FF}, {50, 0x00FC03FF}, {74, 0x00827DFF}}},
      {"last position below 1 adds an end stop", {black, white}, {0.25f, 0.75f}, {100, 0},
       {{10, 0x000000FF}, {49, 0x7D7D7DFF}, {90, 0xFFFFFFFF}}},
      {"positions outside [0, 1] are pinned into it", {black, white}, {-1.0f, 2.0f}, {100, 0},
       {{0, 0x010101FF}, {49, 0x7E7E7EFF}, {99, 0xFEFEFEFF}}},
      {"a shared position is a hard stop taking the later colour", {red, red, blue, blue},
       {0.0f, 0.5f, 0.5f, 1.0f}, {100, 0}, {{49, 0xFF0000FF}, {50, 0x0000FFFF}}},
      {"clamped beyond the ends", {red, blue}, {}, {50, 0}, {{60, 0x0000FFFF}, {99, 0x0000FFFF}}},
      {"colours interpolate unpremultiplied, then premultiply", {0x00FF0000, blue}, {}, {100, 0},
       {{49, 0x40003E7E}}},
      {"one stop is that colour", {0x80FF8000}, {}, {100, 0}, {{0, 0x80400080}, {99, 0x80400080}}},
      {"ends at one point give the last colour", {red, green, blue}, {}, {0, 0}, {{0, 0x0000FFFF}, {99, 0x0000FFFF}}},
  };
  // Each case draws on its own fresh surface.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gfx::ShaderPtr shader = gfx::shaders::linear_gradient({0, 0}, c.p1, c.colors, c.positions);
    ASSERT_TRUE(shader);
    gfx::SurfacePtr s = surface(100, 1);
    gfx::Paint paint;
    paint.set_shader(shader);
    // Src writes the shader output as it is, so the surface's earlier contents do not blend in.
    paint.set_blend_mode(gfx::BlendMode::Src);
    s->canvas().draw_paint(paint);
    const std::vector<uint8_t> got = gfx_test::read_all(*s);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(e.x);
      expect_near(pixel(got, e.x), e.rgba);
    }
  }
}

// Few stops pick their segment by selects, many by counting: both give the
// plain segment blend. Positions run from 0 to 1 (so none is moved) with
// repeats among them; colours differ in every channel, alpha included.
TEST_F(GlTest, GradientsOfAnyStopCountBlendTheSegmentEachPixelLiesIn) {
  constexpr int kWidth = 256;
  for (const int n : {2, 3, 7, 8, 9, 17}) {
    SCOPED_TRACE(n);
    std::vector<gfx::Color> colors;
    std::vector<float> positions;
    for (int i = 0; i < n; ++i) {
      // Channels come from different multipliers, so neighbouring stops differ in alpha as well as
      // colour.
      colors.push_back(gfx::color_set_argb(uint8_t(255 - i * 97 % 200), uint8_t(i * 71 % 256),
                                           uint8_t(255 - i * 53 % 256), uint8_t(i * 29 % 256)));
      // Every third stop repeats the one before it: a hard stop.
      const float at = i == 0 ? 0.0f : (i % 3 == 2 ? positions.back() : float(i) / float(n - 1));
      // The last stop is forced to 1 even when it falls on a repeat slot; for example, n = 9 gives
      // i = 8 with 8 % 3 == 2.
      positions.push_back(i == n - 1 ? 1.0f : at);
    }
    gfx::SurfacePtr s = surface(kWidth, 1);
    gfx::Paint paint;
    paint.set_blend_mode(gfx::BlendMode::Src);
    paint.set_shader(gfx::shaders::linear_gradient({0, 0}, {float(kWidth), 0}, colors, positions));
    ASSERT_TRUE(paint.shader());
    s->canvas().draw_paint(paint);
    const std::vector<uint8_t> got = gfx_test::read_all(*s);
    for (int x = 0; x < kWidth; ++x) {
      // The pixel centre, so t runs from 0.5/256 up to 255.5/256 and never reaches the final
      // position of 1.
      const float t = (float(x) + 0.5f) / float(kWidth);
      // Walks k to the last stop whose position is at most t. Across a repeated position it passes
      // the earlier stop, so a hard stop takes the later colour.
      int k = 0;
      while (k + 1 < n && t >= positions[size_t(k) + 1]) ++k;
      const gfx::Color4f a = gfx::Color4f::from_color(colors[size_t(k)]);
      const gfx::Color4f b = gfx::Color4f::from_color(colors[size_t(std::min(k + 1, n - 1))]);
      // Because t is below 1 and k stops where positions[k+1] > t ≥ positions[k], k + 1 is always
      // in range and the divisor is never zero. The zero branch is only a guard.
      const float w = k + 1 < n ? (t - positions[size_t(k)]) / (positions[size_t(k) + 1] - positions[size_t(k)]) : 0;
      // Interpolates alpha and colour unpremultiplied, then multiplies the colour by the
      // interpolated alpha, as the GPU output is premultiplied.
      const float alpha = a.a + (b.a - a.a) * w;
      const float want[4] = {(a.r + (b.r - a.r) * w) * alpha, (a.g + (b.g - a.g) * w) * alpha,
                             (a.b + (b.b - a.b) * w) * alpha, alpha};
      for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(int(got[size_t(x) * 4 + size_t(c)]), int(std::lround(want[c] * 255)), 1)
            << "x " << x << " channel " << c;
      }
    }
  }
}

// This needs no GPU. Null is expected for no colours, a negative radius, an infinite end point, or
// a positions list whose length differs from the colours.
TEST(Gradients, FailWithoutColoursOrWithBadGeometry) {
  const std::vector<gfx::Color> none, two = {gfx::COLOR_RED, gfx::COLOR_BLUE};
  EXPECT_FALSE(gfx::shaders::linear_gradient({0, 0}, {10, 0}, std::span<const gfx::Color>(none), {}));
  EXPECT_FALSE(gfx::shaders::radial_gradient({0, 0}, 10, std::span<const gfx::Color>(none), {}));
  EXPECT_FALSE(gfx::shaders::radial_gradient({0, 0}, -1, std::span<const gfx::Color>(two), {}));
  EXPECT_FALSE(gfx::shaders::linear_gradient({0, 0}, {INFINITY, 0}, std::span<const gfx::Color>(two), {}));
  const std::vector<float> one_position = {0.5f};
  EXPECT_FALSE(gfx::shaders::linear_gradient({0, 0}, {10, 0}, std::span<const gfx::Color>(two), one_position));
}

// With centre (0.5, 0.5), pixel 40 lies at distance 40, so t = 0.5 gives 128 (0x80). Pixel 60
// gives t = 0.75 and 64 (0x40). Pixel 100 gives t = 1.25, which clamps to black.
TEST_F(GlTest, RadialGradientRunsFromTheCentreAndDegeneratesToTheLastColour) {
  const std::vector<gfx::Color> colors = {gfx::COLOR_WHITE, gfx::COLOR_BLACK};
  gfx::SurfacePtr s = surface(101, 1);
  gfx::Paint paint;
  paint.set_blend_mode(gfx::BlendMode::Src);
  // Centre (0.5, 0.5), radius 80: pixel x is at distance x.
  paint.set_shader(gfx::shaders::radial_gradient({0.5f, 0.5f}, 80, std::span<const gfx::Color>(colors), {}));
  s->canvas().draw_paint(paint);
  std::vector<uint8_t> got = gfx_test::read_all(*s);
  expect_near(pixel(got, 0), 0xFFFFFFFF);
  expect_near(pixel(got, 40), 0x808080FF);
  expect_near(pixel(got, 60), 0x404040FF);
  expect_near(pixel(got, 100), 0x000000FF);

  // A zero radius is degenerate: every pixel, even the one at the centre, takes the last colour.
  paint.set_shader(gfx::shaders::radial_gradient({50, 0}, 0, std::span<const gfx::Color>(colors), {}));
  s->canvas().draw_paint(paint);
  got = gfx_test::read_all(*s);
  expect_near(pixel(got, 0), 0x000000FF);
  expect_near(pixel(got, 50), 0x000000FF);
}

}  // namespace
