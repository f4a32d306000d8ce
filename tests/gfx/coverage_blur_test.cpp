// The coverage blur worked out on the CPU against the GPU's passes, and
// letters composed over their shadow on the CPU against worked values.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "gfx/blur.hpp"
#include "gfx/canvas.hpp"
#include "gfx/coverage_blur.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "gfx/raster.hpp"
#include "gfx/surface.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

class CoverageBlurTest : public GlTest {
 protected:
  // A surface the size of `background` showing it, with no blurs kept from
  // another run (so each run blurs its own way, not served the other's).
  SurfacePtr surface_over(const ImagePtr& background) {
    SurfacePtr s = surface(background->width(), background->height());
    if (!s) return s;
    detail::ContextCore& core = *s->render_target().core();
    core.kept_blurs.clear();
    core.kept_blur_bytes = 0;
    s->canvas().draw_image(background, 0, 0);
    return s;
  }

  // A blurred fill that copies `background` into its shapes, as a reverse
  // bar gives shapes back.
  static Paint blurred_copy_of(const ImagePtr& background, float sigma) {
    Paint paint;
    paint.set_anti_alias(true);
    paint.set_mask_filter(MaskFilter::blur(sigma));
    paint.set_blend_mode(BlendMode::Src);
    paint.set_shader(background->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest)));
    return paint;
  }
};

// A mask of w × h (rows `stride` apart) with what a caption's letters leave:
// empty margins, solid strokes, and anti-aliased edges of every value.
std::vector<uint8_t> letters_like_mask(int w, int h, int stride, uint32_t seed) {
  std::vector<uint8_t> mask(size_t(stride) * size_t(h), 0);
  Rng rng{seed};
  for (int y = h / 5; y < h - h / 5; ++y) {
    for (int x = w / 6; x < w - w / 6; ++x) {
      const uint32_t pick = rng.next() % 6;
      mask[size_t(y) * size_t(stride) + size_t(x)] = pick < 2 ? 0 : pick < 4 ? 255 : rng.byte();
    }
  }
  return mask;
}

// The red channel of a texture's w × h texels.
std::vector<uint8_t> read_red(const detail::Texture& texture) {
  std::vector<uint8_t> rgba(size_t(texture.width()) * size_t(texture.height()) * 4);
  detail::reset_pixel_store();
  glGetTextureImage(texture.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(rgba.size()), rgba.data());
  std::vector<uint8_t> red(rgba.size() / 4);
  for (size_t i = 0; i < red.size(); ++i) red[i] = rgba[i * 4];
  return red;
}

// Unhalved, halved once, twice and more, on masks of odd and even sizes
// with rows wider than their pixels: the same size, scale, shift and texels
// as the GPU's blur (each step rounded as the software rasteriser rounds it;
// the means of four bytes tie at halves, so a rounding that differs shows).
TEST_F(CoverageBlurTest, BlurOnTheCpuMatchesTheGpuPasses) {
  auto s = surface(8, 8);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  struct Case {
    int w, h, stride;
    float sigma;
  };
  const Case cases[] = {
      {61, 40, 64, 0.7f},  {100, 73, 100, 2.5f}, {190, 198, 192, 5.86f},
      {97, 121, 100, 11.0f}, {33, 17, 40, 4.2f},  {250, 60, 256, 30.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sigma " + std::to_string(c.sigma) + ", " + std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::vector<uint8_t> mask = letters_like_mask(c.w, c.h, c.stride, uint32_t(c.w * 131 + c.h));
    const detail::TexturePtr uploaded = core.create_upload_texture(c.w, c.h, GL_R8);
    ASSERT_TRUE(uploaded);
    detail::upload_coverage(*uploaded, 0, 0, c.w, c.h, mask.data(), c.stride);
    const detail::BlurredImage gpu =
        detail::blur_scaled(core, *uploaded, IRect::from_wh(c.w, c.h), c.sigma, c.sigma, GL_R8);
    ASSERT_TRUE(gpu.texture);
    const std::optional<detail::CoverageBlur> cpu = detail::blur_coverage(mask.data(), c.w, c.h, size_t(c.stride), c.sigma);
    ASSERT_TRUE(cpu);
    ASSERT_EQ(cpu->width, gpu.texture->width());
    ASSERT_EQ(cpu->height, gpu.texture->height());
    EXPECT_EQ(cpu->scale, gpu.scale_x);
    EXPECT_EQ(cpu->scale, gpu.scale_y);
    EXPECT_EQ(cpu->shift, gpu.shift_x);
    EXPECT_EQ(cpu->shift, gpu.shift_y);
    const std::vector<uint8_t> expected = read_red(*gpu.texture);
    ASSERT_EQ(cpu->pixels.size(), expected.size());
    size_t differ = 0, inked = 0;
    int worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      const int d = std::abs(int(cpu->pixels[i]) - int(expected[i]));
      worst = std::max(worst, d);
      differ += d != 0 ? 1 : 0;
      inked += expected[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(differ, 0u) << "texels that differ, by up to " << worst;
    EXPECT_GT(inked, expected.size() / 4) << "the blur is not blank";
  }
}

TEST(CoverageBlur, NothingForWhatCannotBeBlurred) {
  const std::vector<uint8_t> mask(64, 255);
  EXPECT_FALSE(detail::blur_coverage(nullptr, 8, 8, 8, 3.0f));
  EXPECT_FALSE(detail::blur_coverage(mask.data(), 0, 8, 8, 3.0f));
  EXPECT_FALSE(detail::blur_coverage(mask.data(), 8, -1, 8, 3.0f));
  EXPECT_FALSE(detail::blur_coverage(mask.data(), 8, 8, 4, 3.0f)) << "rows narrower than the mask";
  for (const float sigma : {0.0f, -2.0f, 0.01f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(detail::blur_coverage(mask.data(), 8, 8, 8, sigma)) << sigma;
  }
  // A full mask stays full however far it is blurred (its edges repeat).
  for (const float sigma : {0.5f, 3.0f, 9.0f}) {
    const auto full = detail::blur_coverage(mask.data(), 8, 8, 8, sigma);
    ASSERT_TRUE(full) << sigma;
    EXPECT_TRUE(std::all_of(full->pixels.begin(), full->pixels.end(), [](uint8_t v) { return v == 255; })) << sigma;
  }
}

// The composed pixels by hand: letters' coverage c over a shadow s read
// bilinearly from a blur at twice the pixel size.
TEST(CoverageBlur, LettersComposedOverTheirShadow) {
  // One row of four pixels; the blur's two texels are 0 and 255 at scale 2,
  // so s reads 0, 1/4, 3/4 and 1 along the row.
  detail::CoverageBlur blur;
  blur.width = 2;
  blur.height = 1;
  blur.scale = 2;
  blur.shift = 0;
  blur.pixels = {0, 255};
  const float shadow[4] = {0.2f, 0.1f, 0.0f, 0.5f};   // premultiplied, half opaque
  const float letters[4] = {1.0f, 1.0f, 1.0f, 1.0f};  // opaque white
  struct Case {
    const char* what;
    uint8_t c[4];
    uint8_t expected[16];
  };
  // With c = 0 a pixel is the shadow times s; with c = 1 it is the letters.
  // Half a letter (c = 128/255) over s: S·s·(1 − c) + (1 − S.a·s·(1 − c))·L·c.
  const auto half = [&](float s, int channel) {
    const float c = 128.0f / 255.0f, k = (1 - c) * s;
    return to_byte(shadow[channel] * k + (1 - shadow[3] * k) * letters[channel] * c);
  };
  const Case cases[] = {
      {"no letters", {0, 0, 0, 0}, {0, 0, 0, 0, 13, 6, 0, 32, 38, 19, 0, 96, 51, 26, 0, 128}},
      {"letters everywhere", {255, 255, 255, 255}, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                    255, 255, 255}},
      {"half letters",
       {128, 128, 128, 128},
       {half(0, 0), half(0, 1), half(0, 2), half(0, 3), half(0.25f, 0), half(0.25f, 1), half(0.25f, 2),
        half(0.25f, 3), half(0.75f, 0), half(0.75f, 1), half(0.75f, 2), half(0.75f, 3), half(1, 0), half(1, 1),
        half(1, 2), half(1, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[16];
    std::fill(std::begin(out), std::end(out), 7);
    ASSERT_TRUE(detail::compose_letters_over_shadow(c.c, 4, 1, 4, blur, shadow, letters, out, 16));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(int(out[i]), int(c.expected[i])) << "byte " << i;
  }
  // Half letters over no shadow are the letters at half strength.
  EXPECT_EQ(half(0, 0), 128);

  // Three pixels of two rows into rows eight pixels apart: each row's three
  // pixels as above, the rest of the rows left as they were.
  {
    detail::CoverageBlur tall = blur;
    tall.height = 2;
    tall.pixels = {0, 255, 0, 255};
    const uint8_t no_letters[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> rows(2 * 8 * 4, 7);
    ASSERT_TRUE(detail::compose_letters_over_shadow(no_letters, 3, 2, 4, tall, shadow, letters, rows.data(), 8 * 4));
    for (int y = 0; y < 2; ++y) {
      for (int i = 0; i < 8 * 4; ++i) {
        const int expected = i < 12 ? cases[0].expected[i] : 7;
        EXPECT_EQ(int(rows[size_t(y) * 32 + size_t(i)]), expected) << "row " << y << ", byte " << i;
      }
    }
    EXPECT_FALSE(detail::compose_letters_over_shadow(no_letters, 3, 2, 4, tall, shadow, letters, rows.data(), 11))
        << "rows closer than their pixels";
  }

  // Colours that are not finite, or a blur with no texels, compose nothing.
  const uint8_t mask[4] = {0, 0, 0, 0};
  uint8_t out[16] = {};
  const float bad[4] = {0, std::numeric_limits<float>::infinity(), 0, 1};
  EXPECT_FALSE(detail::compose_letters_over_shadow(mask, 4, 1, 4, blur, bad, letters, out, 16));
  EXPECT_FALSE(detail::compose_letters_over_shadow(mask, 4, 1, 4, blur, shadow, bad, out, 16));
  detail::CoverageBlur empty;
  EXPECT_FALSE(detail::compose_letters_over_shadow(mask, 4, 1, 4, empty, shadow, letters, out, 16));
}

// Blurred fills whose pieces are blurred here and uploaded small paint the
// very pixels of the GPU's passes over uploaded masks: far-apart pieces
// (blurred side by side there), a piece cut by the visible area (blurred
// alone, its edge clamped), one shape alone, unhalved and halved blurs, an
// image drawn through the soft edge, translucent colour, a turned canvas.
TEST_F(CoverageBlurTest, BlurredFillsBlurredHerePaintWhatThePassesPaint) {
  constexpr int W = 420, H = 260;
  auto background = Image::make_raster_copy(ImageInfo::make_rgba_premul(W, H), random_premul(W, H, 11).data(),
                                            size_t(W) * 4);
  ASSERT_TRUE(background.ok());
  Path spread;
  spread.add_oval(Rect{10.3f, 12.6f, 70.2f, 90.1f});
  spread.add_rrect(Rect{150.5f, 20.25f, 230.75f, 110.5f}, 12, 9);
  spread.add_circle(340.4f, 60.7f, 40.2f);
  spread.add_rect(Rect{20.5f, 150.5f, 120.5f, 230.5f});
  spread.move_to(250, 150).line_to(390, 235).line_to(200, 230).close();
  Path alone;
  alone.add_rrect(Rect{100.4f, 60.7f, 300.2f, 210.9f}, 30, 30);
  Path edge;  // runs off the surface's right and bottom edges
  edge.add_oval(Rect{330.3f, 170.2f, 460.1f, 300.6f});
  edge.add_rect(Rect{15.5f, 20.5f, 60.5f, 70.5f});
  struct Case {
    const char* what;
    const Path* path;
    float sigma;
    std::function<void(Paint&, Canvas&)> setup;
  };
  const auto solid = [](Color c) { return [c](Paint& p, Canvas&) { p.set_color(c); }; };
  const Case cases[] = {
      {"far apart, unhalved", &spread, 2.5f, solid(0xff2040c0)},
      {"far apart, halved once, the image replacing", &spread, 5.86f,
       [&](Paint& p, Canvas&) {
         p.set_shader((*background)->make_shader(TileMode::Clamp, TileMode::Clamp,
                                                 SamplingOptions(FilterMode::Nearest)));
         p.set_blend_mode(BlendMode::Src);
       }},
      {"far apart, halved twice, translucent", &spread, 11.0f, solid(0x80ff8000)},
      {"one shape alone, halved", &alone, 6.0f, solid(0xff102030)},
      {"cut by the visible area", &edge, 4.5f,
       [](Paint& p, Canvas& c) {
         p.set_color(0xff403020);
         c.clip_rect(Rect{0, 0, 385, 240});
       }},
      {"off the surface's edge", &edge, 7.0f, solid(0xc0008040)},
      {"turned and clipped", &spread, 5.0f,
       [](Paint& p, Canvas& c) {
         p.set_color(0xff000000);
         c.clip_rect(Rect{5, 5, 410, 250});
         c.rotate(3, 200, 120);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> results[2];
    for (int here = 0; here < 2; ++here) {
      detail::set_fill_blurs_on_cpu(here == 1);
      auto s = surface_over(*background);
      ASSERT_TRUE(s);
      s->canvas().save();
      Paint paint;
      paint.set_anti_alias(true);
      paint.set_mask_filter(MaskFilter::blur(c.sigma));
      c.setup(paint, s->canvas());
      s->canvas().draw_path(*c.path, paint);
      s->canvas().restore();
      results[here] = read_all(*s);
      // Blurred here, each piece reads its cell inside a rim of repeated
      // edge texels: its origin lies before its area's corner.
      const detail::ContextCore& core = *s->render_target().core();
      ASSERT_FALSE(core.kept_blurs.empty());
      for (const detail::BlurPieceDraw& d : core.kept_blurs.front().draws) {
        EXPECT_EQ(here == 1, d.origin.x < d.area.left && d.origin.y < d.area.top);
      }
    }
    detail::set_fill_blurs_on_cpu(true);
    ASSERT_EQ(results[0].size(), results[1].size());
    size_t differ = 0;
    int worst = 0;
    for (size_t i = 0; i < results[0].size(); ++i) {
      const int d = std::abs(int(results[0][i]) - int(results[1][i]));
      worst = std::max(worst, d);
      differ += d != 0 ? 1 : 0;
    }
    EXPECT_EQ(differ, 0u) << "bytes that differ, by up to " << worst;
    auto plain = surface(W, H);
    ASSERT_TRUE(plain);
    plain->canvas().draw_image(*background, 0, 0);
    EXPECT_NE(results[1], read_all(*plain)) << "the fill painted";
  }
}

// Shapes on whole pixels, as masks are placed, moved from frame to frame
// (so that pieces' blurs kept from earlier frames may serve): the pixels
// are those of the shapes blurred afresh where they now are (the GPU's
// passes over a mask rasterised there), whether moved by whole pixels, by
// a fraction, back, or grown.
TEST_F(CoverageBlurTest, ShapesMovedFromFrameToFramePaintAsBlurredAfresh) {
  constexpr int W = 480, H = 300;
  auto background = Image::make_raster_copy(ImageInfo::make_rgba_premul(W, H), random_premul(W, H, 23).data(),
                                            size_t(W) * 4);
  ASSERT_TRUE(background.ok());
  const auto shapes = [](float dx, float dy, float grow) {
    Path p;
    p.add_oval(Rect{20 + dx, 30 + dy, 110 + dx + grow, 140 + dy});
    p.add_rrect(Rect{200 + dx, 40 + dy, 300 + dx, 150 + dy + grow}, 20, 20);
    p.add_oval(Rect{330 + dx, 150 + dy, 400 + dx, 250 + dy});
    return p;
  };
  struct Frame {
    const char* what;
    float dx, dy, grow;
  };
  const Frame frames[] = {
      {"where they were first", 0, 0, 0},     {"moved right and down", 7, 3, 0},
      {"moved left and up", -13, -21, 0},      {"back where they were", 0, 0, 0},
      {"moved by half a pixel", 7.5f, 3, 0},  {"moved a quarter down", 7, 3.25f, 0},
      {"two of them grown", 7, 3, 4},         {"moved across a power of two", 70, 60, 0},
  };
  for (const float sigma : {3.0f, 5.86f}) {
    for (const Frame& f : frames) {
      SCOPED_TRACE(std::string(f.what) + ", sigma " + std::to_string(sigma));
      std::vector<uint8_t> results[2];
      for (int here = 1; here >= 0; --here) {
        detail::set_fill_blurs_on_cpu(here == 1);
        // Only the pieces' own blurs may be kept from frame to frame.
        auto s = surface_over(*background);
        ASSERT_TRUE(s);
        const Paint paint = blurred_copy_of(*background, sigma);
        s->canvas().clear(Color{0xff000000});
        s->canvas().draw_path(shapes(f.dx, f.dy, f.grow), paint);
        results[here] = read_all(*s);
      }
      detail::set_fill_blurs_on_cpu(true);
      ASSERT_EQ(results[0].size(), results[1].size());
      size_t differ = 0;
      for (size_t i = 0; i < results[0].size(); ++i) differ += results[0][i] != results[1][i] ? 1 : 0;
      EXPECT_EQ(differ, 0u);
      EXPECT_NE(std::count(results[1].begin(), results[1].end(), uint8_t(0)), std::ptrdiff_t(results[1].size()) * 3 / 4)
          << "the shapes painted";
    }
  }
}

// A piece's blur found again by its coverage (its shape moved by whole
// pixels) is drawn from a texture of its own, kept: moved once more, the
// same texture serves with nothing uploaded. Pieces blurred afresh share
// one picture. Either way the pixels are those of the GPU's passes.
TEST_F(CoverageBlurTest, BlursSeenAgainDrawFromTexturesOfTheirOwnKeptAcrossMoves) {
  constexpr int W = 580, H = 360;
  auto background = Image::make_raster_copy(ImageInfo::make_rgba_premul(W, H), random_premul(W, H, 31).data(),
                                            size_t(W) * 4);
  ASSERT_TRUE(background.ok());
  // Three shapes far apart (one piece each), whose coverage comes out the
  // same when they move by the whole pixels below; `grow` widens the first.
  const auto shapes = [](float dx, float dy, float grow) {
    Path p;
    p.add_oval(Rect{54 + dx, 56 + dy, 147 + dx + grow, 163 + dy});
    p.move_to(240 + dx, 65 + dy).line_to(336 + dx, 90 + dy).line_to(310 + dx, 177 + dy).line_to(252 + dx, 160 + dy);
    p.close();
    p.add_oval(Rect{415 + dx, 190 + dy, 492 + dx, 283 + dy});
    return p;
  };
  struct Frame {
    const char* what;
    float dx, dy, grow;
    bool one_picture;  // all three pieces drawn from one texture
    int kept;          // pieces drawn from the very texture of the frame before
  };
  const Frame frames[] = {
      {"first seen", 0, 0, 0, true, 0},
      {"seen again, moved by whole pixels", 9, 4, 0, false, 0},
      {"moved again", -11, -19, 0, false, 3},
      {"the first grown", -11, -19, 5, false, 2},
      {"moved by half a pixel", 3.5f, 2, 0, true, 0},
  };
  for (const float sigma : {3.0f, 5.86f}) {
    std::vector<detail::TexturePtr> before;
    for (const Frame& f : frames) {
      SCOPED_TRACE(std::string(f.what) + ", sigma " + std::to_string(sigma));
      std::vector<uint8_t> results[2];
      std::vector<detail::TexturePtr> textures;
      for (int here = 1; here >= 0; --here) {
        detail::set_fill_blurs_on_cpu(here == 1);
        auto s = surface_over(*background);
        ASSERT_TRUE(s);
        const Paint paint = blurred_copy_of(*background, sigma);
        s->canvas().clear(Color{0xff000000});
        // Each sigma at its own place under the pixels: nothing seen before.
        s->canvas().draw_path(shapes(f.dx + sigma, f.dy, f.grow), paint);
        results[here] = read_all(*s);
        if (here == 1) {
          const detail::ContextCore& core = *s->render_target().core();
          ASSERT_FALSE(core.kept_blurs.empty());
          for (const detail::BlurPieceDraw& d : core.kept_blurs.front().draws) textures.push_back(d.blur);
        }
      }
      detail::set_fill_blurs_on_cpu(true);
      ASSERT_EQ(textures.size(), 3u);
      for (const detail::TexturePtr& t : textures) ASSERT_TRUE(t);
      const bool shared = textures[0] == textures[1] && textures[1] == textures[2];
      const bool apart = textures[0] != textures[1] && textures[1] != textures[2] && textures[0] != textures[2];
      EXPECT_TRUE(f.one_picture ? shared : apart);
      int kept = 0;
      for (size_t i = 0; i < textures.size() && before.size() == textures.size(); ++i) {
        kept += textures[i] == before[i] ? 1 : 0;
      }
      EXPECT_EQ(kept, f.kept);
      before = textures;
      ASSERT_EQ(results[0].size(), results[1].size());
      size_t differ = 0;
      for (size_t i = 0; i < results[0].size(); ++i) differ += results[0][i] != results[1][i] ? 1 : 0;
      EXPECT_EQ(differ, 0u) << "bytes that differ from the GPU's passes";
      EXPECT_NE(std::count(results[1].begin(), results[1].end(), uint8_t(0)), std::ptrdiff_t(results[1].size()) * 3 / 4)
          << "the shapes painted";
    }
  }
}

// A frame blurred on the CPU against the same frame drawn by the GPU (a Src
// draw through a clamped blur, as a reverse blur draws it): halved once,
// twice at once, three and five times, on frames of odd and even sizes whose
// reach is no multiple of the halving, random pixels (whose means tie at
// halves) and a smooth ramp. Every pixel outside the skipped rectangles is
// the same byte; the rows come in order, each once.
TEST_F(CoverageBlurTest, FrameBlurOnTheCpuMatchesTheGpuDraw) {
  struct Restore {
    ~Restore() { detail::set_frame_blur_avx2(true); }
  } restore;
  struct Case {
    int w, h;
    float sigma;
    bool ramp;
    std::vector<IRect> skip;
  };
  const Case cases[] = {
      {97, 61, 4.6f, false, {}},
      {160, 90, 8.0f, false, {}},
      {161, 93, 8.0f, true, {{20, 10, 60, 50}, {40, 30, 120, 80}}},
      {250, 131, 20.0f, false, {{0, 0, 250, 7}}},
      {300, 200, 50.0f, true, {}},
      {33, 300, 11.3f, false, {{-5, 100, 40, 120}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sigma " + std::to_string(c.sigma) + ", " + std::to_string(c.w) + " x " + std::to_string(c.h));
    std::vector<uint8_t> pixels = random_premul(c.w, c.h, uint32_t(c.w * 7 + c.h));
    if (c.ramp) {
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          uint8_t* p = pixels.data() + (size_t(y) * size_t(c.w) + size_t(x)) * 4;
          p[0] = uint8_t(x * 255 / c.w);
          p[1] = uint8_t(y * 255 / c.h);
          p[2] = uint8_t((x ^ y) & 0xFF);
          p[3] = 255;
        }
      }
    }
    const ImagePtr image = raster(c.w, c.h, pixels);
    ASSERT_TRUE(image);
    auto s = surface(c.w, c.h);
    ASSERT_TRUE(s);
    Paint paint;
    paint.set_blend_mode(BlendMode::Src);
    paint.set_image_filter(image_filters::blur(c.sigma, c.sigma, TileMode::Clamp));
    s->canvas().draw_image(image, 0, 0, SamplingOptions(FilterMode::Nearest), &paint);
    const std::vector<uint8_t> expected = read_all(*s);

    // With two pixels a vector where the processor can, and with four lanes.
    for (const bool avx2 : {true, false}) {
      SCOPED_TRACE(avx2 ? "AVX2 where available" : "four lanes");
      detail::set_frame_blur_avx2(avx2);
      EXPECT_FALSE(!avx2 && detail::frame_blur_avx2());
      std::vector<uint8_t> cpu(pixels.size(), 0);
      int next_read = 0, next_done = 0;
      const size_t row_bytes = size_t(c.w) * 4;
      const bool made = detail::blur_colour_frame(
          c.w, c.h, c.sigma, c.skip,
          [&](int y0, int y1, uint8_t* rows) {
            EXPECT_EQ(y0, next_read);
            next_read = y1;
            std::copy(pixels.begin() + std::ptrdiff_t(size_t(y0) * row_bytes),
                      pixels.begin() + std::ptrdiff_t(size_t(y1) * row_bytes), rows);
            return true;
          },
          [&](int y0, int y1, const uint8_t* rows) {
            EXPECT_EQ(y0, next_done);
            next_done = y1;
            std::copy(rows, rows + size_t(y1 - y0) * row_bytes, cpu.begin() + std::ptrdiff_t(size_t(y0) * row_bytes));
            return true;
          });
      ASSERT_TRUE(made);
      EXPECT_EQ(next_read, c.h);
      EXPECT_EQ(next_done, c.h);
      size_t differ = 0, compared = 0;
      int worst = 0;
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          const bool skipped = std::any_of(c.skip.begin(), c.skip.end(), [&](const IRect& r) {
            return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
          });
          if (skipped) continue;
          ++compared;
          const size_t at = (size_t(y) * size_t(c.w) + size_t(x)) * 4;
          int d = 0;
          for (int k = 0; k < 4; ++k) {
            d = std::max(d, std::abs(int(cpu[at + size_t(k)]) - int(expected[at + size_t(k)])));
          }
          worst = std::max(worst, d);
          differ += d != 0 ? 1 : 0;
        }
      }
      EXPECT_GT(compared, size_t(c.w) * size_t(c.h) / 2);
      EXPECT_EQ(differ, 0u) << "pixels that differ, by up to " << worst;
    }
  }
}

// Sigmas the passes blur at full size or not at all, sizes past a texture's
// and a failing read or write: false, and no rows handed on after a failure.
TEST(CoverageBlur, FrameBlurRefusesWhatItDoesNotDo) {
  const auto read_ok = [](int, int, uint8_t*) { return true; };
  const auto done_ok = [](int, int, const uint8_t*) { return true; };
  for (const float sigma : {0.0f, -3.0f, 2.0f, 4.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(detail::blur_colour_frame(64, 64, sigma, {}, read_ok, done_ok)) << sigma;
  }
  EXPECT_FALSE(detail::blur_colour_frame(0, 64, 8.0f, {}, read_ok, done_ok));
  EXPECT_FALSE(detail::blur_colour_frame(64, -1, 8.0f, {}, read_ok, done_ok));
  EXPECT_FALSE(detail::blur_colour_frame(1 << 16, 4, 8.0f, {}, read_ok, done_ok));

  int handed_on = 0;
  EXPECT_FALSE(detail::blur_colour_frame(
      64, 300, 8.0f, {}, [](int y0, int, uint8_t*) { return y0 < 100; },
      [&](int, int, const uint8_t*) { return ++handed_on, true; }));
  EXPECT_EQ(handed_on, 0) << "rows handed on from a frame not all read";

  int after_failure = 0;
  bool failed = false;
  EXPECT_FALSE(detail::blur_colour_frame(64, 300, 8.0f, {}, read_ok, [&](int, int, const uint8_t*) {
    after_failure += failed ? 1 : 0;
    failed = true;
    return false;
  }));
  EXPECT_EQ(after_failure, 0) << "rows handed on after a write failed";
}

}  // namespace
