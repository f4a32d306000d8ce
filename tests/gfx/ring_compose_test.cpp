// The soft edge of a shape given back and its border worked out on the CPU
// against the GPU's own draws of them: the same draw (an image Src through
// a blurred coverage and a clip; a colour source-over through a mask) over
// the same pixels must leave the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/coverage_blur.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gfx/ring_compose.hpp"
#include "gfx/surface.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

class RingComposeTest : public GlTest {
 protected:
  // Creates a one-byte-per-texel texture on the given context and uploads the bytes with a row
  // length of w. If creation failed, the returned pointer is empty, and callers assert on it.
  detail::TexturePtr upload_r8(detail::ContextCore& core, const std::vector<uint8_t>& bytes, int w, int h) {
    detail::TexturePtr texture = core.create_upload_texture(w, h, GL_R8);
    if (texture) detail::upload_coverage(*texture, 0, 0, w, h, bytes.data(), w);
    return texture;
  }

  // Sets every pixel to the same four premultiplied bytes, so the draw composites over a known
  // colour that the CPU path is also given.
  void fill(Surface& s, const uint8_t under[4]) {
    std::vector<uint8_t> flat(size_t(s.width()) * s.height() * 4);
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = under[i % 4];
    ASSERT_TRUE(s.write_pixels(ImageInfo::make_rgba_premul(s.width(), s.height()), flat.data(),
                               size_t(s.width()) * 4, 0, 0));
  }

  // A draw covering the whole surface: the scissor is the full size and the quad corners are
  // top-left, top-right, bottom-left, bottom-right. Callers then add the source and the coverage.
  static detail::DrawOp whole_target_op(Surface& s) {
    detail::DrawOp op;
    op.target = &s.render_target();
    op.scissor = IRect::from_wh(s.width(), s.height());
    const float w = float(s.width()), h = float(s.height());
    op.quad[0] = {0, 0};
    op.quad[1] = {w, 0};
    op.quad[2] = {0, h};
    op.quad[3] = {w, h};
    return op;
  }
};

// Bytes with the ends of the range well represented: coverage is mostly
// nil or full, with the soft edge between.
std::vector<uint8_t> coverage_bytes(size_t n, uint32_t seed) {
  // Each byte is 0 one time in six, 255 one time in six, and a random byte otherwise.
  Rng rng{seed};
  std::vector<uint8_t> out(n);
  for (uint8_t& v : out) {
    const uint32_t pick = rng.next() % 6;
    v = pick == 0 ? 0 : pick == 1 ? 255 : rng.byte();
  }
  return out;
}

// Converts the first differing byte index to a pixel and channel. For example, i = 250 with w = 61
// is pixel 62, which is (1, 1) channel 2. cpu must be at least as long as gpu.
std::string first_difference(const std::vector<uint8_t>& gpu, const std::vector<uint8_t>& cpu, int w) {
  for (size_t i = 0; i < gpu.size(); ++i) {
    if (gpu[i] != cpu[i]) {
      const size_t pixel = i / 4;
      return "pixel (" + std::to_string(pixel % size_t(w)) + ", " + std::to_string(pixel / size_t(w)) +
             ") channel " + std::to_string(i % 4) + ": GPU " + std::to_string(gpu[i]) + ", CPU " +
             std::to_string(cpu[i]);
    }
  }
  return "none";
}

TEST_F(RingComposeTest, ImageThroughBlurAndClipAsTheGpuDrawsIt) {
  struct Case {
    const char* name;
    int scale, shift;
    int blur_w, blur_h;
    IPoint blur_origin;
    bool clipped;
    float clip_outside;
    uint8_t under[4];
  };
  // The blur's origin off the surface on some sides, so reads clamp to its
  // edges; the clip's texture smaller than the surface, so its outside
  // value is read too.
  const Case cases[] = {
      {"texel by texel", 1, 0, 40, 30, {3, -2}, false, 0, {20, 40, 60, 255}},
      {"halved once", 2, 0, 30, 22, {-5, 4}, false, 0, {255, 255, 255, 255}},
      {"halved once, shifted", 2, 1, 30, 22, {2, -3}, true, 0, {0, 0, 0, 255}},
      {"halved twice", 4, 1, 18, 14, {-7, -6}, true, 1, {200, 10, 90, 255}},
      {"halved twice, shifted further", 4, 3, 18, 14, {1, 2}, true, 0, {90, 45, 30, 128}},
      {"halved three times", 8, 3, 10, 8, {-3, 5}, false, 0, {0, 0, 0, 0}},
      {"halved three times, clipped", 8, 5, 10, 8, {6, -9}, true, 1, {17, 200, 255, 255}},
  };
  constexpr int W = 61, H = 47;
  uint32_t seed = 7;
  // Several draws of fresh bytes per case: a rounding that differs shows
  // on a few pixels of a few of them.
  constexpr size_t kRounds = 6;
  // The draw index picks the case as draw % 7 and the round as draw / 7, so each case runs six
  // times on fresh bytes.
  for (size_t draw = 0; draw < kRounds * std::size(cases); ++draw) {
    const Case& c = cases[draw % std::size(cases)];
    SCOPED_TRACE(testing::Message() << c.name << ", round " << draw / std::size(cases));
    SurfacePtr s = surface(W, H);
    ASSERT_TRUE(s);
    fill(*s, c.under);
    // The textures are created on the surface's own context so the draw can read them.
    detail::ContextCore& core = *s->render_target().core();

    detail::CoverageBlur blur;
    blur.width = c.blur_w;
    blur.height = c.blur_h;
    blur.scale = c.scale;
    blur.shift = c.shift;
    // Each pre-increment of seed gives the blur, the clip and the image distinct bytes within a
    // draw and across draws.
    blur.pixels = coverage_bytes(size_t(c.blur_w) * c.blur_h, ++seed);
    const detail::TexturePtr blur_texture = upload_r8(core, blur.pixels, blur.width, blur.height);
    ASSERT_TRUE(blur_texture);

    // Left 4, top 3, right 55, bottom 45: a 51 × 42 clip inside the 61 × 47 surface. Pixels
    // outside it read clip_outside.
    const IRect clip_area{4, 3, W - 6, H - 2};
    const int clip_w = int(clip_area.width()), clip_h = int(clip_area.height());
    const std::vector<uint8_t> clip_bytes = coverage_bytes(size_t(clip_w) * clip_h, ++seed);
    const detail::TexturePtr clip_texture = upload_r8(core, clip_bytes, clip_w, clip_h);
    ASSERT_TRUE(clip_texture);

    const std::vector<uint8_t> texels = random_premul(W, H, ++seed);
    const ImagePtr image = raster(W, H, texels);
    ASSERT_TRUE(image);
    const ShaderPtr shader = image->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest));
    ASSERT_TRUE(shader);

    detail::DrawOp op = whole_target_op(*s);
    op.shader = shader.get();
    // White premultiplied colour, so the shader's texels reach the blend unchanged.
    op.color_premul = {1, 1, 1, 1};
    op.blend = BlendMode::Src;
    op.coverage.blur = blur_texture.get();
    op.coverage.blur_origin = c.blur_origin;
    // The same halving and shift are used along both axes, matching the single scale and shift of
    // the CPU blur.
    op.coverage.blur_scale_x = op.coverage.blur_scale_y = c.scale;
    op.coverage.blur_shift_x = op.coverage.blur_shift_y = c.shift;
    if (c.clipped) {
      op.coverage.clip = clip_texture.get();
      op.coverage.clip_origin = {clip_area.left, clip_area.top};
      op.coverage.clip_outside = c.clip_outside;
    }
    core.draw(op);
    const std::vector<uint8_t> gpu = read_all(*s);

    // Two pixels a vector where the processor can, and one at a time.
    for (const bool wide : {true, false}) {
      SCOPED_TRACE(wide ? "two pixels a vector" : "one pixel at a time");
      // set_ring_pixels_avx2 is a global switch, so it is set back to true before the assertion
      // below can end the test early.
      detail::set_ring_pixels_avx2(wide);
      std::vector<uint8_t> cpu(gpu.size(), 0);
      // The clip rows are clip_w bytes long, and the rectangle places them on the surface.
      const detail::ClipRead clip{clip_bytes.data(), size_t(clip_w), clip_area, c.clip_outside};
      // Receives the same texels, blur, origin, clip and under colour as the GPU draw. It writes
      // every pixel of the rectangle into cpu.
      const bool worked = detail::image_through_blur(texels.data(), size_t(W) * 4, IRect::from_wh(W, H),
                                                     {&blur, c.blur_origin}, c.clipped ? &clip : nullptr, c.under,
                                                     cpu.data(), size_t(W) * 4);
      detail::set_ring_pixels_avx2(true);
      ASSERT_TRUE(worked);
      EXPECT_TRUE(gpu == cpu) << "first: " << first_difference(gpu, cpu, W);
    }
  }
}

// Colours are 32-bit ARGB: 0x01FFFFFF is nearly transparent, and 0x00000000 must leave the pixels
// as they were.
TEST_F(RingComposeTest, ColourOverThroughMaskAsTheGpuDrawsIt) {
  // Premultiplied colours as a paint gives them: opaque, see-through,
  // transparent, and the plain white of a border.
  const Color colours[] = {0xFFFFFFFF, 0xFF000000, 0xFF3366CC, 0x80FF8040, 0x01FFFFFF, 0x00000000, 0xC0123456};
  constexpr int W = 53, H = 29;
  uint32_t seed = 101;
  constexpr size_t kRounds = 6;
  for (size_t draw = 0; draw < kRounds * std::size(colours); ++draw) {
    const Color colour = colours[draw % std::size(colours)];
    SCOPED_TRACE(testing::Message() << std::hex << colour << std::dec << ", round " << draw / std::size(colours));
    SurfacePtr s = surface(W, H);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> before = random_premul(W, H, ++seed);
    ASSERT_TRUE(s->write_pixels(ImageInfo::make_rgba_premul(W, H), before.data(), size_t(W) * 4, 0, 0));
    detail::ContextCore& core = *s->render_target().core();
    const std::vector<uint8_t> mask = coverage_bytes(size_t(W) * H, ++seed);
    const detail::TexturePtr mask_texture = upload_r8(core, mask, W, H);
    ASSERT_TRUE(mask_texture);

    const Color4f premul = Color4f::from_color(colour).premul();
    detail::DrawOp op = whole_target_op(*s);
    op.color_premul = premul;
    op.blend = BlendMode::SrcOver;
    op.coverage.mask = mask_texture.get();
    core.draw(op);
    const std::vector<uint8_t> gpu = read_all(*s);

    // Starts from the same bytes written to the surface, since the colour is composited onto what
    // is there.
    std::vector<uint8_t> cpu = before;
    ASSERT_TRUE(detail::colour_over_through_mask(mask.data(), size_t(W), W, H, premul, cpu.data(), size_t(W) * 4));
    EXPECT_TRUE(gpu == cpu) << "first: " << first_difference(gpu, cpu, W);
  }
}

// Each refusal has one input the CPU path cannot use: a blur one byte short of width × height, a
// scale of 0, no blur, an image stride of 4 bytes for a row of two 4-byte pixels, and a clip with
// no bytes.
TEST(RingCompose, RefusesWhatItCannotWorkOut) {
  detail::CoverageBlur blur;
  blur.width = 2;
  blur.height = 2;
  blur.scale = 2;
  blur.pixels = {0, 255, 255, 0};
  const uint8_t image[4 * 4] = {};
  const uint8_t under[4] = {1, 2, 3, 255};
  uint8_t out[4 * 4];
  // Every byte is filled with 7, so any write by a refused call would show.
  std::fill(std::begin(out), std::end(out), uint8_t(7));
  const IRect rect = IRect::from_wh(2, 2);
  detail::CoverageBlur short_blur = blur;
  short_blur.pixels.pop_back();
  detail::CoverageBlur no_scale = blur;
  no_scale.scale = 0;
  EXPECT_FALSE(detail::image_through_blur(image, 8, rect, {&short_blur, {0, 0}}, nullptr, under, out, 8));
  EXPECT_FALSE(detail::image_through_blur(image, 8, rect, {&no_scale, {0, 0}}, nullptr, under, out, 8));
  EXPECT_FALSE(detail::image_through_blur(image, 8, rect, {nullptr, {0, 0}}, nullptr, under, out, 8));
  EXPECT_FALSE(detail::image_through_blur(image, 4, rect, {&blur, {0, 0}}, nullptr, under, out, 8));
  const detail::ClipRead no_bytes{nullptr, 2, rect, 0};
  EXPECT_FALSE(detail::image_through_blur(image, 8, rect, {&blur, {0, 0}}, &no_bytes, under, out, 8));
  // Nothing was written by any refusal.
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t v) { return v == 7; }));

  const uint8_t mask[4] = {255, 255, 255, 255};
  // A NaN colour is refused before anything is written.
  EXPECT_FALSE(detail::colour_over_through_mask(mask, 2, 2, 2, {std::nanf(""), 0, 0, 1}, out, 8));
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t v) { return v == 7; }));
  // A full mask and an opaque colour leave the colour.
  ASSERT_TRUE(detail::colour_over_through_mask(mask, 2, 2, 2, {0.0f, 1.0f, 0.0f, 1.0f}, out, 8));
  for (int i = 0; i < 16; i += 4) {
    EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[i + 1], 255);
    EXPECT_EQ(out[i + 3], 255);
  }
}

}  // namespace
