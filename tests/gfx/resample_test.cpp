// draw_image_rect: nearest, linear and cubic resampling against a CPU
// reference, paint alpha, and cropping of the source rectangle.
#include <cmath>

#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

// Index of a texel under a tiling; -1 for transparent (decal).
int tile(int i, int n, TileMode mode) {
  // Maps a texel index into [0, n). The double modulo keeps negative indices positive: Repeat with
  // i = -1 and n = 5 gives ((-1 % 5) + 5) % 5 = 4. Mirror folds a period of 2n: i = 6 and n = 5
  // give r = 6, then 2·5 - 1 - 6 = 3.
  switch (mode) {
    case TileMode::Clamp: return std::clamp(i, 0, n - 1);
    case TileMode::Repeat: return ((i % n) + n) % n;
    case TileMode::Mirror: {
      const int r = ((i % (2 * n)) + 2 * n) % (2 * n);
      return r < n ? r : 2 * n - 1 - r;
    }
    // Picture::at turns the -1 from Decal into a zero channel, so texels off the image read as
    // transparent.
    case TileMode::Decal: return i < 0 || i >= n ? -1 : i;
  }
  return -1;
}

// A CPU copy of the drawn image: w × h RGBA bytes with a tiling per axis. at() reads channel c of
// the tiled texel as a 0–1 float.
struct Picture {
  int w, h;
  std::vector<uint8_t> rgba;
  TileMode tx = TileMode::Clamp, ty = TileMode::Clamp;
  float at(int x, int y, int c) const {
    x = tile(x, w, tx);
    y = tile(y, h, ty);
    if (x < 0 || y < 0) return 0;
    return rgba[size_t(y * w + x) * 4 + c] / 255.0f;
  }
};

// The Mitchell–Netravali cubic family with parameters B and C; it is zero from |x| = 2 on. With B
// = C = 0 it gives 1 at x = 0 and 0 at x = 1, so it passes through the texels.
float cubic_kernel(float x, float B, float C) {
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2) return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  return 0;
}

// The premultiplied colour at image point (u, v), clamp tiling.
std::array<float, 4> reference_sample(const Picture& p, const SamplingOptions& s, float u, float v) {
  std::array<float, 4> out{};
  // Nearest reads the texel whose square holds (u, v).
  if (!s.use_cubic && s.filter == FilterMode::Nearest) {
    for (int c = 0; c < 4; ++c) out[c] = p.at(int(std::floor(u)), int(std::floor(v)), c);
    return out;
  }
  // Texel centres sit at half-integers, so shifting by 0.5 makes iu the texel left of the point
  // and tu the fraction toward the next. For example, u = 2.3 gives cu = 1.8, iu = 1 and tu = 0.8,
  // which puts weight 0.2 on texel 1 and 0.8 on texel 2.
  const float cu = u - 0.5f, cv = v - 0.5f;
  const int iu = int(std::floor(cu)), iv = int(std::floor(cv));
  const float tu = cu - iu, tv = cv - iv;
  if (!s.use_cubic) {
    for (int c = 0; c < 4; ++c) {
      const float top = p.at(iu, iv, c) * (1 - tu) + p.at(iu + 1, iv, c) * tu;
      const float bottom = p.at(iu, iv + 1, c) * (1 - tu) + p.at(iu + 1, iv + 1, c) * tu;
      out[c] = top * (1 - tv) + bottom * tv;
    }
    return out;
  }
  // The cubic uses 4 × 4 texels, iu-1 to iu+2 and iv-1 to iv+2, each weighted by the product of
  // the kernel along each axis.
  for (int j = -1; j <= 2; ++j) {
    for (int i = -1; i <= 2; ++i) {
      const float w = cubic_kernel(tu - i, s.cubic.B, s.cubic.C) * cubic_kernel(tv - j, s.cubic.B, s.cubic.C);
      for (int c = 0; c < 4; ++c) out[c] += w * p.at(iu + i, iv + j, c);
    }
  }
  // Kernels with negative lobes can overshoot, so each channel is clamped to 0..1. Colour is then
  // capped at alpha so the result is still valid premultiplied colour.
  for (int c = 0; c < 4; ++c) out[c] = std::clamp(out[c], 0.0f, 1.0f);
  for (int c = 0; c < 3; ++c) out[c] = std::min(out[c], out[3]);
  return out;
}

struct SamplingCase {
  const char* name;
  SamplingOptions sampling;
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class ResampleTest : public GlTest, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(ResampleTest, StretchedSubRectangleMatchesReferenceAndPaintAlphaScalesIt) {
  const SamplingOptions sampling = GetParam().sampling;
  const Picture picture{7, 5, random_premul(7, 5, 0xC0FFEEu)};
  // A fractional source rectangle, so sampling starts between texel centres.
  const Rect src = Rect::from_ltrb(1.5f, 0.5f, 6.0f, 4.25f);
  const Rect dst = Rect::from_ltrb(2.0f, 3.0f, 31.0f, 26.0f);
  constexpr int W = 34, H = 30;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  Paint paint;
  paint.set_alpha_f(0.6f);
  // Src replaces what was there, so each pixel is just the filtered colour times the paint alpha.
  paint.set_blend_mode(BlendMode::Src);
  s->canvas().draw_image_rect(raster(picture.w, picture.h, picture.rgba), src, dst, sampling, &paint);
  const auto out = read_all(*s);

  int failures = 0;
  // Stops after five failing channels to keep the output short. A mismatch of one byte is allowed.
  for (int y = 0; y < H && failures < 5; ++y) {
    for (int x = 0; x < W && failures < 5; ++x) {
      const float px = x + 0.5f, py = y + 0.5f;
      std::array<float, 4> expected{};
      // Only pixel centres inside dst are drawn. Every other pixel is expected to stay zero.
      if (px >= dst.left && px < dst.right && py >= dst.top && py < dst.bottom) {
        // Maps the pixel centre back into the source linearly. Here the x scale is 4.5 / 29, so px
        // = 2.5 gives u = 1.5 + 0.5·4.5/29 ≈ 1.578.
        const float u = src.left + (px - dst.left) * (src.width() / dst.width());
        const float v = src.top + (py - dst.top) * (src.height() / dst.height());
        expected = reference_sample(picture, sampling, u, v);
        // Paint alpha 0.6 scales all four premultiplied channels alike.
        for (float& e : expected) e *= 0.6f;
      }
      for (int c = 0; c < 4; ++c) {
        const int got = out[size_t(y * W + x) * 4 + c];
        if (std::abs(got - int(to_byte(expected[c]))) > 1) {
          ADD_FAILURE() << GetParam().name << " at " << x << "," << y << " channel " << c << ": got " << got
                        << ", expected " << int(to_byte(expected[c]));
          ++failures;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samplings, ResampleTest,
                         ::testing::Values(SamplingCase{"nearest", SamplingOptions(FilterMode::Nearest)},
                                           SamplingCase{"linear", SamplingOptions(FilterMode::Linear)},
                                           SamplingCase{"cubic_b0_c0", SamplingOptions(CubicResampler{0, 0})},
                                           SamplingCase{"mitchell", SamplingOptions(CubicResampler::mitchell())},
                                           SamplingCase{"catmull_rom", SamplingOptions(CubicResampler::catmull_rom())}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TilingCase {
  const char* name;
  TileMode tx, ty;
  SamplingOptions sampling;
};

void PrintTo(const TilingCase& c, std::ostream* os) { *os << c.name; }

class ImageShaderTest : public GlTest, public ::testing::WithParamInterface<TilingCase> {};

// The shader's local translation (6.5, 4.25) moves the image, so each device pixel centre minus
// that offset gives the image point. draw_paint covers every pixel, and pixel (0, 0) samples at
// (-6, -3.75), where only the tiling decides the colour.
TEST_P(ImageShaderTest, TiledShaderWithATranslationMatchesReference) {
  const TilingCase& k = GetParam();
  Picture picture{5, 4, random_premul(5, 4, 0xA11CEu), k.tx, k.ty};
  constexpr int W = 23, H = 19;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  const Matrix local = Matrix::translate(6.5f, 4.25f);
  Paint paint;
  paint.set_shader(raster(picture.w, picture.h, picture.rgba)->make_shader(k.tx, k.ty, k.sampling, &local));
  paint.set_blend_mode(BlendMode::Src);
  s->canvas().draw_paint(paint);
  const auto out = read_all(*s);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const auto expected = reference_sample(picture, k.sampling, x + 0.5f - 6.5f, y + 0.5f - 4.25f);
      for (int c = 0; c < 4; ++c) {
        ASSERT_NEAR(out[size_t(y * W + x) * 4 + c], to_byte(expected[c]), 1) << k.name << " at " << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tilings, ImageShaderTest,
    ::testing::Values(TilingCase{"clamp_nearest", TileMode::Clamp, TileMode::Clamp, SamplingOptions()},
                      TilingCase{"clamp_linear", TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Linear)},
                      TilingCase{"repeat_mirror_linear", TileMode::Repeat, TileMode::Mirror,
                                 SamplingOptions(FilterMode::Linear)},
                      TilingCase{"decal_nearest", TileMode::Decal, TileMode::Decal, SamplingOptions()},
                      TilingCase{"mirror_decal_cubic", TileMode::Mirror, TileMode::Decal,
                                 SamplingOptions(CubicResampler::mitchell())}),
    [](const auto& info) { return std::string(info.param.name); });

class CropTest : public GlTest {};

// Source (-4, -4)–(8, 8) onto a 24 × 24 destination is a scale of 2. Pixel centre 9.5 maps to -4 +
// 9.5 / 2 = 0.75, which is texel 0.
TEST_F(CropTest, SourceOutsideTheImageIsCroppedAndTheDestinationShrinks) {
  const std::vector<uint8_t> picture = random_premul(8, 8, 77);
  ImagePtr image = raster(8, 8, picture);
  auto cropped = surface(24, 24);
  auto reference = surface(24, 24);
  ASSERT_TRUE(cropped && reference);
  for (auto* s : {cropped.get(), reference.get()}) s->canvas().clear(COLOR_GREEN);
  Paint paint;
  paint.set_blend_mode(BlendMode::Src);
  // Source (-4, -4, 8, 8) onto (0, 0, 24, 24): twice as large; the part of the
  // source inside the image, (0, 0, 8, 8), lands on (8, 8, 24, 24).
  cropped->canvas().draw_image_rect(image, Rect::from_ltrb(-4, -4, 8, 8), Rect::from_ltrb(0, 0, 24, 24),
                                    SamplingOptions(FilterMode::Nearest), &paint);
  reference->canvas().draw_image_rect(image, Rect::from_ltrb(0, 0, 8, 8), Rect::from_ltrb(8, 8, 24, 24),
                                      SamplingOptions(FilterMode::Nearest), &paint);
  const auto a = read_all(*cropped);
  EXPECT_EQ(a, read_all(*reference));
  // Bytes 0..3 are RGBA of pixel (0, 0), repacked into ARGB to compare with the clear colour.
  EXPECT_EQ(Color(color_set_argb(a[3], a[0], a[1], a[2])), COLOR_GREEN);  // (0, 0) untouched
  // Byte offset of pixel (9, 9) in a 24-wide surface: (9·24 + 9)·4 = 900.
  const size_t inside = size_t(9 * 24 + 9) * 4;
  EXPECT_EQ(a[inside + 3], picture[3]);  // (9, 9) shows image pixel (0, 0)
}

}  // namespace
