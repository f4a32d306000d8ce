// A blur asked only for the areas its picture will be read in, against the
// whole blur: the same pixels drawn there, and nothing worked elsewhere.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gfx/blur.hpp"
#include "gfx/coverage_blur.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

class BlurWhereReadTest : public GlTest {
 protected:
  void TearDown() override {
    detail::set_blurs_where_read(true);
    detail::set_read_blurs_on_cpu(true);
    detail::set_frame_blur_avx2(true);
    GlTest::TearDown();
  }
};

std::vector<uint8_t> read_texels(const detail::Texture& texture) {
  std::vector<uint8_t> rgba(size_t(texture.width()) * size_t(texture.height()) * 4);
  detail::reset_pixel_store();
  glGetTextureImage(texture.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(rgba.size()), rgba.data());
  return rgba;
}

// Sigmas that halve once, twice and three times (two halving steps), regions
// placed anywhere in a larger texture, and read areas inside the region,
// across its edges, beyond it, overlapping one another, empty, and one
// covering it all: drawn over each read area, the picture blurred for those
// areas gives the bytes of the whole blur; far from them it holds nothing.
TEST_F(BlurWhereReadTest, ReadAreasGetTheWholeBlursPixels) {
  struct Case {
    const char* name;
    int left, top, w, h;
    float sigma;
    std::vector<IRect> reads;  // pixels of the full-size result, the region's corner at (0, 0)
    bool restricted;           // whether texels are left unworked
  };
  const Case cases[] = {
      {"one area, halved twice", 7, 5, 300, 120, 8.0f, {{100, 30, 160, 90}}, true},
      {"three apart, halved twice", 0, 0, 320, 100, 8.0f, {{10, 10, 60, 90}, {130, 0, 190, 50}, {270, 60, 320, 100}},
       true},
      {"halved once, odd sizes", 3, 9, 251, 97, 5.0f, {{0, 0, 31, 17}, {200, 61, 251, 97}}, true},
      {"two halving steps", 11, 2, 310, 300, 20.0f, {{20, 20, 60, 60}, {240, 230, 300, 290}}, true},
      {"across and beyond the edges", 1, 1, 300, 200, 7.0f, {{-40, -30, 20, 15}, {280, 150, 345, 260}}, true},
      {"overlapping and empty areas", 5, 5, 300, 200, 11.0f, {{50, 50, 120, 120}, {90, 90, 150, 140}, {70, 70, 70, 90}},
       true},
      {"everything read", 0, 0, 200, 150, 8.0f, {{-10, -10, 210, 160}}, false},
      {"no halving: all of it", 4, 4, 120, 90, 3.0f, {{10, 10, 20, 20}}, false},
  };
  const int tw = 340, th = 330;
  // Room around the region for reads beyond it.
  const int margin = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImagePtr image = raster(tw, th, random_premul(tw, th, uint32_t(c.w * 31 + c.h)));
    ASSERT_TRUE(image);
    auto s = surface(c.w + 2 * margin, c.h + 2 * margin);
    ASSERT_TRUE(s);
    detail::ContextCore& core = *s->render_target().core();
    const detail::TexturePtr texture = detail::texture_of(*image, core);
    ASSERT_TRUE(texture);
    const IRect rect = IRect::from_xywh(c.left, c.top, c.w, c.h);

    const auto drawn = [&](const detail::BlurredImage& picture) {
      s->canvas().clear(0xFF00FF00);
      s->flush();
      for (const IRect& r : c.reads) {
        const IRect at{r.left + margin, r.top + margin, r.right + margin, r.bottom + margin};
        EXPECT_TRUE(detail::draw_scaled(core, picture, {margin, margin}, s->render_target(), at, false));
      }
      return read_all(*s);
    };
    const detail::BlurredImage whole = detail::blur_scaled(core, *texture, rect, c.sigma, c.sigma, GL_RGBA8);
    ASSERT_TRUE(whole.texture);
    // The passes over the texels read (the band threads' blur is held to them below).
    detail::set_read_blurs_on_cpu(false);
    const detail::BlurredImage within = detail::blur_scaled(core, *texture, rect, c.sigma, c.sigma, GL_RGBA8, c.reads);
    detail::set_read_blurs_on_cpu(true);
    ASSERT_TRUE(within.texture);
    EXPECT_EQ(within.scale_x, whole.scale_x);
    EXPECT_EQ(within.scale_y, whole.scale_y);
    EXPECT_EQ(within.shift_x, whole.shift_x);
    EXPECT_EQ(within.shift_y, whole.shift_y);
    ASSERT_EQ(within.texture->width(), whole.texture->width());
    ASSERT_EQ(within.texture->height(), whole.texture->height());

    const std::vector<uint8_t> expected = drawn(whole), got = drawn(within);
    size_t differ = 0, read = 0;
    for (size_t i = 0; i < expected.size(); i += 4) {
      differ += std::equal(expected.begin() + std::ptrdiff_t(i), expected.begin() + std::ptrdiff_t(i) + 4,
                           got.begin() + std::ptrdiff_t(i))
                    ? 0
                    : 1;
      read += expected[i + 3] != 0xFF || expected[i] != 0 || expected[i + 1] != 0xFF ? 1 : 0;
    }
    EXPECT_EQ(differ, 0u) << "pixels that differ";
    EXPECT_GT(read, 0u) << "nothing was drawn";

    // Texels no read reaches are left clear (and are not in the whole blur).
    const std::vector<uint8_t> small = read_texels(*within.texture), full = read_texels(*whole.texture);
    size_t cleared = 0;
    for (size_t i = 0; i < small.size(); i += 4) {
      const bool clear = std::all_of(small.begin() + std::ptrdiff_t(i), small.begin() + std::ptrdiff_t(i) + 4,
                                     [](uint8_t v) { return v == 0; });
      const bool full_clear = std::all_of(full.begin() + std::ptrdiff_t(i), full.begin() + std::ptrdiff_t(i) + 4,
                                          [](uint8_t v) { return v == 0; });
      cleared += clear && !full_clear ? 1 : 0;
    }
    if (c.restricted) {
      EXPECT_GT(cleared, small.size() / 4 / 10) << "the whole picture was worked";
    } else {
      EXPECT_EQ(cleared, 0u);
      EXPECT_EQ(small, full);
    }

    // With the switch off the areas are not looked at: the whole picture.
    detail::set_blurs_where_read(false);
    const detail::BlurredImage off = detail::blur_scaled(core, *texture, rect, c.sigma, c.sigma, GL_RGBA8, c.reads);
    detail::set_blurs_where_read(true);
    ASSERT_TRUE(off.texture);
    EXPECT_EQ(read_texels(*off.texture), full);
  }
}

// The texels a restricted blur works, worked out on the band threads from
// the region's pixels, against the passes over the same texels: byte for
// byte, the texels no read reaches transparent black in both, and
// blur_scaled with the switch on (the picture it uploads) the same again.
// Regions anywhere in a larger texture and at its corner, sigmas that halve
// once, twice (one 4 × 4 step) and three to five times (4 × 4 then 2 × 2 or
// 4 × 4 again), reads at and beyond the region's edges (the edge repeated),
// overlapping, thin, and down to one pixel; and reads reaching most of the
// picture, which the band threads then blur all of, as the passes do.
TEST_F(BlurWhereReadTest, BandThreadsWorkTheTexelsThePassesWork) {
  struct Case {
    const char* name;
    int left, top, w, h;
    float sigma;
    std::vector<IRect> reads;
    bool all = false;  // every texel of the picture worked
  };
  const Case cases[] = {
      {"halved once, odd sizes", 3, 9, 251, 97, 5.0f, {{0, 0, 31, 17}, {200, 61, 251, 97}}},
      {"halved twice, three apart", 0, 0, 320, 100, 8.0f, {{10, 10, 60, 90}, {130, 0, 190, 50}, {270, 60, 320, 100}}},
      {"halved three times", 11, 2, 310, 300, 20.0f, {{20, 20, 60, 60}, {240, 230, 300, 290}}},
      {"halved four times", 0, 3, 330, 320, 40.0f, {{0, 0, 30, 40}, {280, 250, 330, 320}}},
      {"halved five times", 5, 0, 335, 330, 64.0f, {{150, 160, 170, 175}}},
      {"beyond the edges", 1, 1, 300, 200, 7.0f, {{-40, -30, 20, 15}, {280, 150, 345, 260}}},
      {"overlapping, thin and single pixels", 5, 5, 300, 200, 11.0f,
       {{50, 50, 120, 120}, {90, 90, 150, 140}, {200, 10, 201, 190}, {250, 100, 251, 101}}},
      {"one read over all of it", 2, 3, 320, 100, 8.0f, {{-10, -10, 330, 110}}, true},
      {"three reads over most of it, halved three times", 7, 1, 330, 290, 20.0f,
       {{0, 0, 150, 140}, {120, 20, 330, 160}, {10, 130, 300, 290}}, true},
      {"overlapping over most of it, odd sizes", 0, 0, 251, 197, 5.0f,
       {{10, 5, 200, 120}, {60, 90, 251, 197}, {0, 100, 90, 190}}, true},
  };
  const int tw = 340, th = 330;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImagePtr image = raster(tw, th, random_premul(tw, th, uint32_t(c.w * 17 + c.h * 3)));
    ASSERT_TRUE(image);
    auto s = surface(64, 64);
    ASSERT_TRUE(s);
    detail::ContextCore& core = *s->render_target().core();
    const detail::TexturePtr texture = detail::texture_of(*image, core);
    ASSERT_TRUE(texture);
    const IRect rect = IRect::from_xywh(c.left, c.top, c.w, c.h);

    const std::optional<detail::ColourBlurWork> work = detail::colour_blur_work(c.w, c.h, c.sigma, c.reads);
    ASSERT_TRUE(work) << "the band threads would not take it";
    if (c.all) {
      ASSERT_EQ(work->chains.size(), 1u);
      EXPECT_TRUE(work->chains[0].back() == IRect::from_wh(work->out_width, work->out_height));
    } else {
      for (const std::vector<IRect>& chain : work->chains) {
        EXPECT_TRUE(chain.back() != IRect::from_wh(work->out_width, work->out_height));
      }
    }
    std::vector<IRect> asked;
    // Two pixels a vector where the processor can, and four lanes.
    const auto worked_here = [&](bool avx2) {
      detail::set_frame_blur_avx2(avx2);
      const std::optional<std::vector<uint8_t>> out =
          detail::blur_colour_worked(*work, [&](const IRect& area, uint8_t* pixels) {
            asked.push_back(area);
            return detail::read_texture_pixels(*texture, AlphaType::Premul,
                                               ImageInfo::make_rgba_premul(int(area.width()), int(area.height())),
                                               pixels, size_t(area.width()) * 4, c.left + area.left,
                                               c.top + area.top);
          });
      detail::set_frame_blur_avx2(true);
      return out;
    };
    const std::optional<std::vector<uint8_t>> here = worked_here(true), four_lanes = worked_here(false);
    ASSERT_TRUE(here);
    ASSERT_TRUE(four_lanes);
    EXPECT_TRUE(*four_lanes == *here) << "four lanes differ from two pixels a vector";
    for (const IRect& area : asked) {
      EXPECT_TRUE(area.left >= 0 && area.top >= 0 && area.right <= c.w && area.bottom <= c.h && !area.is_empty());
    }

    detail::set_read_blurs_on_cpu(false);
    const detail::BlurredImage passes = detail::blur_scaled(core, *texture, rect, c.sigma, c.sigma, GL_RGBA8, c.reads);
    detail::set_read_blurs_on_cpu(true);
    ASSERT_TRUE(passes.texture);
    ASSERT_EQ(passes.texture->width(), work->out_width);
    ASSERT_EQ(passes.texture->height(), work->out_height);
    const std::vector<uint8_t> expected = read_texels(*passes.texture);
    size_t differ = 0, worked = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      differ += expected[i] != (*here)[i] ? 1 : 0;
      worked += expected[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(differ, 0u) << "bytes that differ";
    EXPECT_GT(worked, 0u) << "nothing was worked";

    const detail::BlurredImage uploaded =
        detail::blur_scaled(core, *texture, rect, c.sigma, c.sigma, GL_RGBA8, c.reads);
    ASSERT_TRUE(uploaded.texture);
    EXPECT_EQ(uploaded.scale_x, passes.scale_x);
    EXPECT_EQ(uploaded.shift_x, passes.shift_x);
    EXPECT_EQ(uploaded.scale_y, passes.scale_y);
    EXPECT_EQ(uploaded.shift_y, passes.shift_y);
    EXPECT_TRUE(read_texels(*uploaded.texture) == expected) << "the uploaded picture differs";
  }
}

// A read that fails leaves the band threads' blur without a picture (the
// passes then make it), never one with texels missing.
TEST_F(BlurWhereReadTest, BandThreadsBlurNothingWhenAReadFails) {
  const std::optional<detail::ColourBlurWork> work =
      detail::colour_blur_work(320, 100, 8.0f, std::vector<IRect>{{10, 10, 60, 90}, {270, 60, 320, 100}});
  ASSERT_TRUE(work);
  int reads = 0;
  const auto failing_second = [&](const IRect&, uint8_t* pixels) {
    pixels[0] = 1;
    return ++reads < 2;
  };
  EXPECT_FALSE(detail::blur_colour_worked(*work, failing_second));
  EXPECT_EQ(reads, 2);
  // No work for a blur that does not halve, reads all outside it, none, or
  // with the reads not looked at.
  EXPECT_FALSE(detail::colour_blur_work(320, 100, 3.0f, std::vector<IRect>{{10, 10, 60, 90}}));
  EXPECT_FALSE(detail::colour_blur_work(320, 100, 8.0f, std::vector<IRect>{{-200, -200, -100, -100}}));
  EXPECT_FALSE(detail::colour_blur_work(320, 100, 8.0f, {}));
  detail::set_blurs_where_read(false);
  EXPECT_FALSE(detail::colour_blur_work(320, 100, 8.0f, std::vector<IRect>{{-10, -10, 330, 110}}));
  detail::set_blurs_where_read(true);

  // Blurring all of the picture, a failed read is no picture either.
  const std::optional<detail::ColourBlurWork> all =
      detail::colour_blur_work(320, 100, 8.0f, std::vector<IRect>{{-10, -10, 330, 110}});
  ASSERT_TRUE(all);
  reads = 0;
  const auto failing = [&](const IRect&, uint8_t*) {
    ++reads;
    return false;
  };
  EXPECT_FALSE(detail::blur_colour_worked(*all, failing));
  EXPECT_EQ(reads, 1);
}

}  // namespace
