// Blur image filter, colour matrix, drop shadow and the blur mask filter
// against CPU computations of the same Gaussian.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "gfx/gpu.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/mask_filter.hpp"
#include "gl_support.hpp"

namespace {

using gfx_test::GlTest;

// The normalised Gaussian sampled at whole pixels out to ceil(3σ).
std::vector<double> kernel(double sigma) {
  const int r = int(std::ceil(3 * sigma));
  std::vector<double> w(size_t(2 * r + 1));
  double total = 0;
  for (int i = -r; i <= r; ++i) total += w[size_t(i + r)] = std::exp(-double(i * i) / (2 * sigma * sigma));
  for (double& v : w) v /= total;
  return w;
}

// Separable blur of a w×h plane (row-major), clamped or zero beyond the edges.
std::vector<double> blur_plane(const std::vector<double>& in, int w, int h, double sigma, bool clamp) {
  if (sigma == 0) return in;
  const std::vector<double> k = kernel(sigma);
  const int r = int(k.size() / 2);
  const auto at = [&](const std::vector<double>& p, int x, int y) {
    if (clamp) {
      x = std::clamp(x, 0, w - 1);
      y = std::clamp(y, 0, h - 1);
    } else if (x < 0 || y < 0 || x >= w || y >= h) {
      return 0.0;
    }
    return p[size_t(y) * w + x];
  };
  std::vector<double> tmp(in.size()), out(in.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * at(in, x + i, y);
      tmp[size_t(y) * w + x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * at(tmp, x, y + i);
      out[size_t(y) * w + x] = s;
    }
  return out;
}

// A smooth picture with edges, premultiplied, alpha varying.
std::vector<uint8_t> picture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(size_t(y) * w + x) * 4];
      const unsigned a = (x / 7 + y / 5) % 3 == 0 ? 255 : 96 + (x * 5 + y * 3) % 160;
      px[0] = gfx::mul_div_255_round((x * 37) % 256, a);
      px[1] = gfx::mul_div_255_round(((x + y) % 2) * 255, a);
      px[2] = gfx::mul_div_255_round((y * 53) % 256, a);
      px[3] = uint8_t(a);
    }
  return p;
}

std::vector<double> channel(const std::vector<uint8_t>& rgba, int c) {
  std::vector<double> out(rgba.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = rgba[i * 4 + c] / 255.0;
  return out;
}

uint8_t byte_of(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

TEST_F(GlTest, BlurFilterMatchesCpuGaussianAndClampsAtTheInputsEdges) {
  constexpr int IW = 90, IH = 70, SW = 104, SH = 84, X0 = 9, Y0 = 7;
  const std::vector<uint8_t> src = picture(IW, IH);
  const gfx::ImagePtr image = gfx_test::raster(IW, IH, src);
  // {sigma, tolerance in 1/255}: the direct kernel is exact to rounding; the
  // halved path (sigma above 4, halved until at most 3 remains; two halvings
  // of an axis at once, then a single one from sigma 13) approximates the
  // Gaussian, at the edges too.
  const struct {
    float sigma;
    int tolerance;
  } cases[] = {{0.0f, 0}, {1.5f, 1}, {4.0f, 1}, {7.0f, 4}, {9.0f, 3}, {13.0f, 4}, {20.0f, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    gfx::SurfacePtr s = surface(SW, SH);
    s->canvas().clear(0xFF203040);
    gfx::Paint paint;
    paint.set_image_filter(gfx::image_filters::blur(c.sigma, c.sigma, gfx::TileMode::Clamp));
    ASSERT_TRUE(paint.image_filter());
    paint.set_blend_mode(gfx::BlendMode::Src);
    s->canvas().draw_image(image, X0, Y0, {}, &paint);
    const std::vector<uint8_t> got = gfx_test::read_all(*s);
    std::array<std::vector<double>, 4> ref;
    for (int ch = 0; ch < 4; ++ch) ref[size_t(ch)] = blur_plane(channel(src, ch), IW, IH, c.sigma, true);
    int worst = 0;
    for (int y = 0; y < SH; ++y)
      for (int x = 0; x < SW; ++x) {
        const bool inside = x >= X0 && x < X0 + IW && y >= Y0 && y < Y0 + IH;
        for (int ch = 0; ch < 4; ++ch) {
          const int g = got[(size_t(y) * SW + x) * 4 + ch];
          // Clamp tiling keeps the output within the input: the rest is untouched.
          const int want = inside ? byte_of(ref[size_t(ch)][size_t(y - Y0) * IW + (x - X0)])
                                  : int((0xFF203040u >> (ch == 3 ? 24 : 16 - 8 * ch)) & 0xFF);
          worst = std::max(worst, std::abs(g - want));
        }
      }
    EXPECT_LE(worst, c.tolerance);
  }
}

// A large blur drawn unclipped is upsampled straight onto the target; through
// a clip it goes the general way. A clip that covers every pixel changes
// nothing: both give the same pixels, replacing or over a see-through
// background, and leave the pixels beyond the draw alone.
// A soft clip of a triangle well beyond every side: a clip mask of full
// coverage, so draws take their clipped path without losing a pixel.
void clip_with_full_coverage(gfx::Canvas& canvas) {
  gfx::Path cover;
  cover.move_to(-1000, -1000);
  cover.line_to(3000, -1000);
  cover.line_to(-1000, 3000);
  cover.close();
  canvas.clip_path(cover, gfx::ClipOp::Intersect, true);
}

TEST_F(GlTest, UnclippedLargeBlurPaintsWhatTheGeneralDrawPaints) {
  constexpr int IW = 90, IH = 70, SW = 120, SH = 100, X0 = 17, Y0 = 11;
  const gfx::ImagePtr image = gfx_test::raster(IW, IH, picture(IW, IH));
  const struct {
    float sigma;
    gfx::BlendMode blend;
  } cases[] = {{7.0f, gfx::BlendMode::Src},
               {7.0f, gfx::BlendMode::SrcOver},
               {13.0f, gfx::BlendMode::SrcOver},
               {20.0f, gfx::BlendMode::Src}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sigma << " " << int(c.blend));
    const auto paint_on = [&](bool clipped) {
      gfx::SurfacePtr s = surface(SW, SH);
      s->canvas().clear(0x80402010);
      if (clipped) clip_with_full_coverage(s->canvas());
      gfx::Paint paint;
      paint.set_image_filter(gfx::image_filters::blur(c.sigma, c.sigma, gfx::TileMode::Clamp));
      paint.set_blend_mode(c.blend);
      s->canvas().draw_image(image, X0, Y0, {}, &paint);
      return gfx_test::read_all(*s);
    };
    const std::vector<uint8_t> direct = paint_on(false), general = paint_on(true);
    ASSERT_EQ(direct.size(), general.size());
    int differing = 0, worst = 0, outside_touched = 0;
    for (int y = 0; y < SH; ++y)
      for (int x = 0; x < SW; ++x) {
        const size_t i = (size_t(y) * SW + x) * 4;
        const bool inside = x >= X0 && x < X0 + IW && y >= Y0 && y < Y0 + IH;
        for (int ch = 0; ch < 4; ++ch) {
          const int d = std::abs(int(direct[i + ch]) - int(general[i + ch]));
          differing += d != 0 ? 1 : 0;
          worst = std::max(worst, d);
        }
        const uint8_t back[4] = {0x20, 0x10, 0x08, 0x80};  // 0x80402010 premultiplied
        if (!inside) outside_touched += std::equal(&direct[i], &direct[i] + 4, back) ? 0 : 1;
      }
    EXPECT_EQ(differing, 0) << "worst " << worst;
    EXPECT_EQ(outside_touched, 0);
  }
}

// A large blur's picture as a shader (over black), drawn through feathered
// shapes: unclipped it goes by the upsampling pass's own program, skipping
// the coverage where it is surely full; under a clip that covers every pixel
// it goes the general way. Both paint the same pixels, for coverage blurred
// at full size or halved, for shapes with and without a full middle, far
// apart (blurred together) and cut by the surface's edge, replacing and
// drawn over.
TEST_F(GlTest, FeatheredShapesThroughALargeBlursPicturePaintWhatTheGeneralDrawPaints) {
  constexpr int IW = 260, IH = 200;
  const gfx::ImagePtr image = gfx_test::raster(IW, IH, picture(IW, IH));
  const auto rounded = [](float l, float t, float r, float b, float k) {
    gfx::Path p;
    p.add_rrect(gfx::Rect{l, t, r, b}, k, k);
    return p;
  };
  gfx::Path apart = rounded(10, 12, 90, 150, 8);
  apart.add_rect(gfx::Rect{150, 20, 240, 170});
  gfx::Path ring;
  ring.add_oval(gfx::Rect{40, 20, 220, 180});
  ring.add_oval(gfx::Rect{100, 70, 160, 130});
  ring.set_fill_type(gfx::PathFillType::EvenOdd);
  gfx::Path oval;
  oval.add_oval(gfx::Rect{30, 10, 230, 190});
  const struct {
    const char* name;
    gfx::Path path;
    float sigma, feather;
    gfx::BlendMode blend;
  } cases[] = {
      {"rounded, halved coverage", rounded(20, 15, 230, 185, 12), 8, 6, gfx::BlendMode::Src},
      {"rounded, full-size coverage", rounded(20, 15, 230, 185, 12), 13, 2.5f, gfx::BlendMode::SrcOver},
      {"far apart", apart, 8, 5, gfx::BlendMode::Src},
      {"ring", ring, 20, 4, gfx::BlendMode::Src},
      {"oval", oval, 7, 9, gfx::BlendMode::SrcOver},
      {"past the edges", rounded(-40, -30, 300, 120, 20), 9, 6, gfx::BlendMode::Src},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paint_on = [&](bool clipped) {
      gfx::SurfacePtr s = surface(IW, IH);
      s->canvas().clear(0x80402010);
      if (clipped) clip_with_full_coverage(s->canvas());
      const gfx::ImageFilterPtr blur = gfx::image_filters::blur(c.sigma, c.sigma, gfx::TileMode::Clamp);
      gfx::Paint paint;
      paint.set_anti_alias(true);
      paint.set_mask_filter(gfx::mask_filters::blur(c.feather));
      paint.set_blend_mode(c.blend);
      paint.set_shader(s->canvas().make_filtered_image_shader(image, gfx::IRect::from_wh(IW, IH), *blur, true));
      EXPECT_TRUE(paint.shader());
      s->canvas().draw_path(c.path, paint);
      return gfx_test::read_all(*s);
    };
    const std::vector<uint8_t> direct = paint_on(false), general = paint_on(true);
    ASSERT_EQ(direct.size(), general.size());
    int differing = 0, worst = 0, changed = 0;
    for (size_t i = 0; i < direct.size(); ++i) {
      const int d = std::abs(int(direct[i]) - int(general[i]));
      differing += d != 0 ? 1 : 0;
      worst = std::max(worst, d);
    }
    const uint8_t back[4] = {0x20, 0x10, 0x08, 0x80};
    for (size_t i = 0; i < direct.size(); i += 4) changed += std::equal(back, back + 4, &direct[i]) ? 0 : 1;
    EXPECT_EQ(differing, 0) << "worst " << worst;
    EXPECT_GT(changed, IW * IH / 4);
  }
}

// A large blur drawn before a later draw that replaces rectangles whole
// (through a feather or not) may leave alone the pixels that draw surely
// replaces: after that draw the pixels are those of the plain blurred draw
// followed by the same draw, everywhere; before it, every pixel it does not
// replace is the plain blurred draw's. Under a transform nothing is left.
TEST_F(GlTest, BlurDrawnBeforeACoverLeavesOnlyWhatTheCoverReplaces) {
  constexpr int IW = 240, IH = 180;
  const gfx::ImagePtr image = gfx_test::raster(IW, IH, picture(IW, IH));
  const std::vector<gfx::Rect> covered = {
      {20.5f, 15.2f, 120.7f, 130.9f}, {150, 40, 260, 200}, {60, 140, 70, 150} /* too small to leave */};
  const struct {
    float later_sigma;
    bool transformed;
  } cases[] = {{0, false}, {2.5f, false}, {6, false}, {6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.later_sigma << (c.transformed ? " transformed" : ""));
    constexpr gfx::Color kBack = 0xFF102030;
    const auto paint_on = [&](bool leaving, bool then_cover) {
      gfx::SurfacePtr s = surface(IW, IH);
      gfx::Canvas& canvas = s->canvas();
      canvas.clear(kBack);
      if (c.transformed) canvas.scale(1.0f, 1.0000001f);
      gfx::Paint blurred;
      blurred.set_image_filter(gfx::image_filters::blur(9, 9, gfx::TileMode::Clamp));
      blurred.set_blend_mode(gfx::BlendMode::Src);
      if (leaving) {
        canvas.draw_image_before_cover(image, 0, 0, {}, blurred, covered, c.later_sigma);
      } else {
        canvas.draw_image(image, 0, 0, {}, &blurred);
      }
      if (then_cover) {
        gfx::Path shapes;
        for (const gfx::Rect& r : covered) shapes.add_rect(r);
        gfx::Paint cover;
        cover.set_anti_alias(true);
        cover.set_blend_mode(gfx::BlendMode::Src);
        cover.set_mask_filter(gfx::mask_filters::blur(c.later_sigma));
        cover.set_shader(image->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp, {}));
        canvas.draw_path(shapes, cover);
      }
      return gfx_test::read_all(*s);
    };
    const std::vector<uint8_t> left = paint_on(true, false), plain = paint_on(false, false);
    EXPECT_EQ(paint_on(true, true), paint_on(false, true));
    int untouched = 0, differing_elsewhere = 0;
    for (size_t i = 0; i < left.size(); i += 4) {
      if (std::equal(&left[i], &left[i] + 4, &plain[i])) continue;
      const uint8_t back[4] = {0x10, 0x20, 0x30, 0xFF};
      if (std::equal(back, back + 4, &left[i])) {
        ++untouched;
      } else {
        ++differing_elsewhere;
      }
    }
    EXPECT_EQ(differing_elsewhere, 0);
    if (c.transformed) {
      EXPECT_EQ(untouched, 0);
    } else {
      EXPECT_GT(untouched, 40 * 40);
    }
  }
}

// A blurred draw of a small part of a large picture, far inside a large
// surface, paints what the same draw paints on a surface of its own size, and
// nothing else (the filter works on the draw's own area, not the surface's).
TEST_F(GlTest, BlurredImageRectOnALargeSurfaceMatchesTheSameDrawOnItsOwnSurface) {
  constexpr int IW = 400, IH = 300, RW = 60, RH = 44, DX = 230, DY = 170;
  const gfx::Rect from = gfx::Rect::from_xywh(150, 90, RW, RH);
  const gfx::ImagePtr image = gfx_test::raster(IW, IH, picture(IW, IH));
  constexpr gfx::Color kBack = 0xFF203040;
  for (const float sigma : {1.0f, 3.5f, 12.0f}) {
    SCOPED_TRACE(sigma);
    gfx::Paint paint;
    paint.set_image_filter(gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Clamp));
    ASSERT_TRUE(paint.image_filter());
    const auto paint_on = [&](int w, int h, float x, float y) {
      gfx::SurfacePtr s = surface(w, h);
      s->canvas().clear(kBack);
      s->canvas().draw_image_rect(image, from, gfx::Rect::from_xywh(x, y, RW, RH), {}, &paint);
      return gfx_test::read_all(*s);
    };
    const std::vector<uint8_t> own = paint_on(RW, RH, 0, 0);
    const std::vector<uint8_t> large = paint_on(IW * 2, IH * 2, DX, DY);
    int differing = 0, outside_touched = 0;
    for (int y = 0; y < IH * 2; ++y)
      for (int x = 0; x < IW * 2; ++x) {
        const uint8_t* got = &large[(size_t(y) * IW * 2 + x) * 4];
        if (x >= DX && x < DX + RW && y >= DY && y < DY + RH) {
          const uint8_t* want = &own[(size_t(y - DY) * RW + (x - DX)) * 4];
          differing += std::equal(got, got + 4, want) ? 0 : 1;
        } else {
          const uint8_t back[4] = {0x20, 0x30, 0x40, 0xFF};
          outside_touched += std::equal(got, got + 4, back) ? 0 : 1;
        }
      }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(outside_touched, 0);
    // The draw shows the picture, not the background.
    EXPECT_NE(std::vector<uint8_t>(own.begin(), own.begin() + 4), std::vector<uint8_t>({0x20, 0x30, 0x40, 0xFF}));
  }
}

// A surface made for a canvas is where that canvas's frame is worked on: its
// blurs are capped as the frame's are ((W + H) / 16), not by its own small size,
// so a strong blur made there matches the same blur drawn on the frame.
TEST_F(GlTest, SurfaceMadeForACanvasBlursUnderTheFramesCap) {
  constexpr int FW = 1600, FH = 1200, RW = 60, RH = 44, DX = 700, DY = 500;
  const gfx::ImagePtr image = gfx_test::raster(FW, FH, picture(FW, FH));
  const gfx::Rect from = gfx::Rect::from_xywh(DX, DY, RW, RH);
  gfx::Paint paint;
  // Beyond a 60 x 44 surface's own cap (64), within the frame's (175).
  paint.set_image_filter(gfx::image_filters::blur(150, 150, gfx::TileMode::Clamp));
  const gfx::SurfacePtr frame = surface(FW, FH);
  frame->canvas().draw_image_rect(image, from, from, {}, &paint);
  const std::vector<uint8_t> on_frame = gfx_test::read_all(*frame);
  const auto region_of_frame = [&] {
    std::vector<uint8_t> out;
    for (int y = DY; y < DY + RH; ++y) {
      const auto row = on_frame.begin() + (std::ptrdiff_t(y) * FW + DX) * 4;
      out.insert(out.end(), row, row + RW * 4);
    }
    return out;
  }();
  const auto blurred_on = [&](gfx::SurfacePtr s) {
    s->canvas().draw_image_rect(image, from, gfx::Rect::from_wh(RW, RH), {}, &paint);
    return gfx_test::read_all(*s);
  };
  auto working = gfx::create_render_surface(frame->canvas(), RW, RH, gfx::ColorType::RGBA_8888);
  ASSERT_TRUE(working.ok());
  EXPECT_EQ((*working)->blur_frame_width(), FW);
  EXPECT_EQ((*working)->blur_frame_height(), FH);
  EXPECT_EQ(blurred_on(*working), region_of_frame);
  // A surface of its own is a frame of its own: its smaller cap shows.
  EXPECT_NE(blurred_on(surface(RW, RH)), region_of_frame);
}

TEST(FilterFactories, RejectInvalidSigmasAndOffsets) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(gfx::image_filters::blur(0, 0, gfx::TileMode::Clamp));
  for (float bad : {-1.0f, nan, inf}) {
    EXPECT_FALSE(gfx::image_filters::blur(bad, 1, gfx::TileMode::Clamp)) << bad;
    EXPECT_FALSE(gfx::image_filters::blur(1, bad, gfx::TileMode::Decal)) << bad;
    EXPECT_FALSE(gfx::image_filters::drop_shadow_only(0, 0, bad, 1, gfx::COLOR_BLACK)) << bad;
    EXPECT_FALSE(gfx::mask_filters::blur(bad)) << bad;
  }
  EXPECT_FALSE(gfx::image_filters::drop_shadow_only(nan, 0, 1, 1, gfx::COLOR_BLACK));
  EXPECT_FALSE(gfx::mask_filters::blur(0));
  // Sigmas too small to move a neighbour's value by 1/255 are no blur.
  EXPECT_FALSE(gfx::mask_filters::blur(1e-30f));
  EXPECT_FALSE(gfx::mask_filters::blur(0.06f));
  EXPECT_TRUE(gfx::mask_filters::blur(0.0625f));
}

// Extreme sigmas: a tiny one leaves the picture as it is, a huge one (mask or
// image filter) is taken down to a sixteenth of the frame's width plus height
// and still covers the middle of its shape, without any failed allocation
// (uncapped, its blurred area would exceed the GPU's texture size).
// What the renderer cannot allocate is counted.
TEST_F(GlTest, ExtremeSigmasDrawDefinedPicturesAndFailuresAreCounted) {
  constexpr int W = 1024, H = 768;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  const auto alpha_at = [&](int x, int y) {
    uint8_t px[4] = {};
    EXPECT_TRUE(s->read_pixels(gfx::ImageInfo::make_rgba_premul(1, 1), px, 4, x, y));
    return int(px[3]);
  };
  const gfx::Rect shape = gfx::Rect::from_ltrb(212, 184, 812, 584);

  s->canvas().clear(gfx::COLOR_TRANSPARENT);
  gfx::Paint tiny(gfx::COLOR_BLACK);
  tiny.set_image_filter(gfx::image_filters::blur(1e-30f, 1e-30f, gfx::TileMode::Decal));
  s->canvas().draw_rect(shape, tiny);
  EXPECT_EQ(alpha_at(212, 184), 255);  // hard edge: no blur, no NaN
  EXPECT_EQ(alpha_at(211, 184), 0);

  const uint64_t failed = ctx().failed_allocations();
  for (const float sigma : {4000.0f, 3.0e38f}) {
    for (const bool mask : {true, false}) {
      s->canvas().clear(gfx::COLOR_TRANSPARENT);
      gfx::Paint soft(gfx::COLOR_BLACK);
      soft.set_anti_alias(true);
      if (mask) {
        soft.set_mask_filter(gfx::mask_filters::blur(sigma));
      } else {
        soft.set_image_filter(gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Decal));
      }
      s->canvas().draw_rect(shape, soft);
      // Sigma (1024 + 768) / 16 = 112 over a 600 × 400 shape: the middle stays mostly covered.
      EXPECT_GT(alpha_at(512, 384), 200) << sigma << (mask ? " mask" : " image filter");
      EXPECT_LT(alpha_at(0, 0), 10) << sigma << (mask ? " mask" : " image filter");
    }
  }
  EXPECT_EQ(ctx().failed_allocations(), failed);

  EXPECT_FALSE(gfx::create_render_surface(ctx(), ctx().max_texture_size() + 1, 8, gfx::ColorType::RGBA_8888).ok());
  EXPECT_EQ(ctx().failed_allocations(), failed + 1);
}

TEST_F(GlTest, ColorMatrixActsOnUnpremultipliedColourAfterTheBlur) {
  constexpr int W = 24, H = 20;
  const std::vector<uint8_t> src = picture(W, H);  // semi-transparent pixels throughout
  const std::array<float, 20> grey = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                                      0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};
  const std::array<float, 20> mixed = {0, 0, 1, 0, 0.1f, 0.5f, 0.5f, 0, 0, 0, 1, 0, 0, 0, -0.2f, 0, 0, 0, 0.5f, 0.25f};
  // {matrix, sigma, tolerance}: a sigma above 4 is blurred small and scaled up before the matrix.
  const struct {
    std::array<float, 20> matrix;
    float sigma;
    int tolerance;
  } cases[] = {{grey, 0.0f, 1}, {mixed, 0.0f, 1}, {grey, 2.0f, 1}, {mixed, 6.0f, 3}};
  for (const auto& [matrix, sigma, tolerance] : cases) {
    SCOPED_TRACE(sigma);
    gfx::SurfacePtr s = surface(W, H);
    gfx::Paint paint;
    paint.set_image_filter(gfx::image_filters::color_matrix(
        matrix, gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Clamp)));
    paint.set_blend_mode(gfx::BlendMode::Src);
    s->canvas().draw_image(gfx_test::raster(W, H, src), 0, 0, {}, &paint);
    const std::vector<uint8_t> got = gfx_test::read_all(*s);
    std::array<std::vector<double>, 4> blurred;
    for (int ch = 0; ch < 4; ++ch) blurred[size_t(ch)] = blur_plane(channel(src, ch), W, H, sigma, true);
    int worst = 0;
    for (size_t i = 0; i < size_t(W * H); ++i) {
      const double a = blurred[3][i];
      const double u[4] = {a > 0 ? blurred[0][i] / a : 0, a > 0 ? blurred[1][i] / a : 0,
                           a > 0 ? blurred[2][i] / a : 0, a};
      double out[4];
      for (int row = 0; row < 4; ++row) {
        double v = matrix[size_t(row * 5 + 4)];
        for (int col = 0; col < 4; ++col) v += matrix[size_t(row * 5 + col)] * u[col];
        out[row] = std::clamp(v, 0.0, 1.0);
      }
      for (int ch = 0; ch < 4; ++ch) {
        const double want = ch == 3 ? out[3] : out[ch] * out[3];
        worst = std::max(worst, std::abs(int(got[i * 4 + size_t(ch)]) - int(byte_of(want))));
      }
    }
    EXPECT_LE(worst, tolerance);
  }
}

TEST_F(GlTest, DropShadowOnlyDrawsTheMovedBlurredShadowThroughTheClip) {
  constexpr int W = 60, H = 50;
  const gfx::Rect box = gfx::Rect::from_ltrb(15, 12, 35, 30);
  const gfx::Color shadow = gfx::color_set_argb(200, 10, 40, 90);
  // {sigma, tolerance}: the larger sigma is tinted small and scaled up as it is drawn.
  for (const auto& [sigma, tolerance] : {std::pair{2.5f, 2}, std::pair{6.0f, 3}}) {
    SCOPED_TRACE(sigma);
    gfx::SurfacePtr s = surface(W, H);
    gfx::Canvas& canvas = s->canvas();
    canvas.clear(gfx::COLOR_WHITE);
    canvas.save();
    // As captions do: the shape's own area is clipped away, its shadow shows around it.
    canvas.clip_rect(box, gfx::ClipOp::Difference);
    gfx::Paint paint(gfx::COLOR_RED);
    paint.set_image_filter(gfx::image_filters::drop_shadow_only(6, 4, sigma, sigma, shadow));
    canvas.draw_rect(box, paint);
    canvas.restore();
    const std::vector<uint8_t> got = gfx_test::read_all(*s);

    std::vector<double> alpha(size_t(W) * H, 0.0);
    for (int y = 12 + 4; y < 30 + 4; ++y)
      for (int x = 15 + 6; x < 35 + 6; ++x) alpha[size_t(y) * W + x] = 1.0;
    const std::vector<double> a = blur_plane(alpha, W, H, sigma, false);
    const gfx::Color4f c = gfx::Color4f::from_color(shadow).premul();
    int worst = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const bool clipped = x >= 15 && x < 35 && y >= 12 && y < 30;
        const double k = clipped ? 0.0 : a[size_t(y) * W + x];
        const double src[4] = {c.r * k, c.g * k, c.b * k, c.a * k};
        for (int ch = 0; ch < 4; ++ch) {
          const double want = src[ch] + 1.0 * (1 - src[3]);  // source-over white, never red
          worst = std::max(worst, std::abs(int(got[(size_t(y) * W + x) * 4 + ch]) - int(byte_of(want))));
        }
      }
    EXPECT_LE(worst, tolerance);
  }
}

// Coverage of a pixel-aligned rectangle blurred with the same kernel, zero outside.
std::vector<double> feathered_rect(int w, int h, const gfx::IRect& r, double sigma) {
  std::vector<double> m(size_t(w) * h, 0.0);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) m[size_t(y) * w + x] = 1.0;
  return blur_plane(m, w, h, sigma, false);
}

TEST_F(GlTest, BlurMaskFilterFeathersEdgesInDevicePixelsAndInvertsSeamlessly) {
  constexpr int W = 120, H = 90;
  const gfx::IRect rect{30, 25, 80, 60};
  // {sigma, canvas scale, inverse fill, tolerance}: the scale must not change
  // the feathering; sigmas above 4 go through halved copies.
  const struct {
    float sigma;
    float scale;
    bool inverse;
    int tolerance;
  } cases[] = {{3.0f, 1, false, 1}, {3.0f, 2, false, 1}, {3.0f, 1, true, 1}, {1.2f, 0.5f, true, 1}, {7.0f, 1, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sigma << " scale " << c.scale << " inverse " << c.inverse);
    gfx::SurfacePtr s = surface(W, H);
    gfx::Canvas& canvas = s->canvas();
    canvas.scale(c.scale, c.scale);
    gfx::Path path;
    path.add_rect(gfx::Rect::from_ltrb(rect.left / c.scale, rect.top / c.scale, rect.right / c.scale,
                                       rect.bottom / c.scale));
    if (c.inverse) path.set_fill_type(gfx::PathFillType::InverseWinding);
    gfx::Paint paint(gfx::COLOR_WHITE);
    paint.set_anti_alias(true);
    paint.set_mask_filter(gfx::mask_filters::blur(c.sigma));
    canvas.draw_path(path, paint);
    const std::vector<uint8_t> got = gfx_test::read_all(*s);
    const std::vector<double> ref = feathered_rect(W, H, rect, c.sigma);
    int worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const double want = c.inverse ? 1 - ref[i] : ref[i];
      worst = std::max(worst, std::abs(int(got[i * 4 + 3]) - int(byte_of(want))));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// A frame too small for a sigma blurs with less (its cap): the reach of the
// sigma asked for must hold for every smaller one.
TEST(MaskFilterReach, NeverShrinksAsTheSigmaGrows) {
  int last = 0;
  for (float sigma = 0.05f; sigma < 400; sigma += 0.01f) {
    const int reach = gfx::MaskFilter(sigma).reach();
    ASSERT_GE(reach, last) << "sigma " << sigma;
    last = reach;
  }
  EXPECT_GT(last, 3 * 187);
}

// What a blur mask filter promises about its reach: a pixel whose whole
// square of reach() pixels around it lies inside the shape is covered
// exactly whole, and one farther than reach() from the shape exactly not
// at all. Sigmas on both sides of each halving step, rectangles on every
// parity of the halving grid, alone or beside a far one (blurred side by
// side in one texture).
TEST_F(GlTest, BlurMaskFilterCoverageIsWholeAndNilPastItsReach) {
  constexpr int W = 560, H = 420;
  const float sigmas[] = {0.7f, 2.5f, 4.0f, 4.01f, 5.86f, 8.0f, 8.1f, 13.0f, 16.5f, 30.0f};
  for (const float sigma : sigmas) {
    const gfx::MaskFilter filter(sigma);
    const int reach = filter.reach();
    for (int shift = 0; shift < 4; ++shift) {
      for (const bool apart : {false, true}) {
        SCOPED_TRACE(testing::Message() << "sigma " << sigma << " reach " << reach << " shift " << shift
                                        << (apart ? " beside another" : " alone"));
        const gfx::IRect r{100 + shift, 60 + shift, 100 + shift + 2 * reach + 40, 60 + shift + 2 * reach + 30};
        ASSERT_LT(r.right + reach, W);
        ASSERT_LT(r.bottom + reach, H);
        std::vector<gfx::IRect> rects{r};
        if (apart) rects.push_back(gfx::IRect{2, H - 12, 10, H - 4});
        gfx::SurfacePtr s = surface(W, H);
        gfx::Path path;
        for (const gfx::IRect& each : rects) path.add_rect(gfx::Rect::from_irect(each));
        gfx::Paint paint(gfx::COLOR_WHITE);
        paint.set_anti_alias(true);
        paint.set_mask_filter(gfx::mask_filters::blur(sigma));
        s->canvas().draw_path(path, paint);
        const std::vector<uint8_t> got = gfx_test::read_all(*s);
        int not_whole = 0, not_nil = 0;
        for (int y = 0; y < H; ++y) {
          for (int x = 0; x < W; ++x) {
            const int a = got[(size_t(y) * W + x) * 4 + 3];
            const bool whole = x - reach >= r.left && x + reach < r.right && y - reach >= r.top &&
                               y + reach < r.bottom;
            const bool beyond = std::all_of(rects.begin(), rects.end(), [&](const gfx::IRect& e) {
              return x + reach < e.left || x - reach >= e.right || y + reach < e.top || y - reach >= e.bottom;
            });
            if (whole && a != 255 && ++not_whole <= 3) ADD_FAILURE() << x << "," << y << " has " << a;
            if (beyond && a != 0 && ++not_nil <= 3) ADD_FAILURE() << x << "," << y << " has " << a;
          }
        }
        EXPECT_EQ(not_whole + not_nil, 0);
      }
    }
  }
}

}  // namespace

namespace {

// An outer blur keeps the blurred coverage only beyond the shape: nothing
// over a fully covered pixel, the whole blur outside it; an inverse fill's
// outer blur is the inverted blur only inside the shape's own area.
TEST_F(GlTest, OuterBlurLiesOnlyBeyondTheShapesCoverage) {
  constexpr int W = 120, H = 90;
  const gfx::IRect rect{30, 25, 80, 60};
  // {sigma, inverse, tolerance}: the larger sigma goes through a halved copy.
  const struct {
    float sigma;
    bool inverse;
    int tolerance;
  } cases[] = {{3.0f, false, 1}, {7.0f, false, 2}, {3.0f, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sigma << " inverse " << c.inverse);
    gfx::SurfacePtr s = surface(W, H);
    gfx::Path path;
    path.add_rect(gfx::Rect::from_ltrb(float(rect.left), float(rect.top), float(rect.right), float(rect.bottom)));
    if (c.inverse) path.set_fill_type(gfx::PathFillType::InverseWinding);
    gfx::Paint paint(gfx::COLOR_WHITE);
    paint.set_anti_alias(true);
    paint.set_mask_filter(gfx::mask_filters::blur(c.sigma, gfx::BlurStyle::Outer));
    s->canvas().draw_path(path, paint);
    const std::vector<uint8_t> got = gfx_test::read_all(*s);
    const std::vector<double> blurred = feathered_rect(W, H, rect, c.sigma);
    int worst = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const size_t i = size_t(y) * W + x;
        const bool in_shape = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
        const double want = c.inverse ? (in_shape ? 1 - blurred[i] : 0.0) : (in_shape ? 0.0 : blurred[i]);
        worst = std::max(worst, std::abs(int(got[i * 4 + 3]) - int(byte_of(want))));
      }
    EXPECT_LE(worst, c.tolerance);
  }
}

}  // namespace

namespace {

// Two shapes apart (blurred side by side in one texture) and a third on its own.
gfx::Path shadowed_shapes(float dx) {
  gfx::Path p;
  p.add_circle(30 + dx, 40, 14);
  p.add_oval(gfx::Rect::from_ltrb(70 + dx, 22, 100 + dx, 60));
  p.add_rect(gfx::Rect::from_ltrb(150 + dx, 30.5f, 190 + dx, 44.25f));
  return p;
}

TEST_F(GlTest, ABlurredFillDrawnAgainIsKeptAndAnyChangeIsBlurredAnew) {
  auto s = surface(220, 90);
  ASSERT_TRUE(s);
  gfx::detail::ContextCore& core = *s->render_target().core();
  const auto forget = [&] {
    core.kept_blurs.clear();
    core.kept_blur_bytes = 0;
  };
  const auto draw = [&](const gfx::Path& path, gfx::BlurStyle style, float sigma, const gfx::Rect* clip) {
    gfx::Canvas& c = s->canvas();
    c.clear(gfx::color_set_argb(255, 250, 240, 230));
    c.save();
    if (clip != nullptr) c.clip_rect(*clip);
    gfx::Paint p(gfx::color_set_argb(255, 20, 60, 200));
    p.set_anti_alias(true);
    p.set_mask_filter(gfx::mask_filters::blur(sigma, style));
    c.draw_path(path, p);
    c.restore();
    return gfx_test::read_all(*s);
  };
  const gfx::Rect narrow = gfx::Rect::from_ltrb(20, 0, 160, 90);
  struct Case {
    const char* what;
    gfx::BlurStyle style;
    float sigma;  // above 4: blurred on a halved copy
  };
  const Case cases[] = {
      {"outer, halved", gfx::BlurStyle::Outer, 5.5f},
      {"normal, direct", gfx::BlurStyle::Normal, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    const auto first = draw(shadowed_shapes(0), c.style, c.sigma, nullptr);
    ASSERT_EQ(core.kept_blurs.size(), 1u);
    EXPECT_EQ(draw(shadowed_shapes(0), c.style, c.sigma, nullptr), first) << "drawn again from what was kept";
    EXPECT_EQ(core.kept_blurs.size(), 1u);

    // Each change is a fill of its own, drawn as if nothing were kept.
    struct Change {
      const char* what;
      float dx, sigma;
      const gfx::Rect* clip;
    };
    const Change changes[] = {
        {"moved by part of a pixel", 0.5f, c.sigma, nullptr},
        {"another sigma", 0, c.sigma + 1, nullptr},
        {"a narrower visible area", 0, c.sigma, &narrow},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      draw(shadowed_shapes(0), c.style, c.sigma, nullptr);
      const size_t kept = core.kept_blurs.size();
      const auto changed = draw(shadowed_shapes(change.dx), c.style, change.sigma, change.clip);
      EXPECT_EQ(core.kept_blurs.size(), kept + 1);
      EXPECT_NE(changed, first);
      forget();
      EXPECT_EQ(changed, draw(shadowed_shapes(change.dx), c.style, change.sigma, change.clip));
    }
  }
  // Many fills that never come again: the oldest go.
  forget();
  for (int i = 0; i < int(gfx::detail::kMaxKeptBlurs) + 16; ++i) {
    draw(shadowed_shapes(float(i) * 0.25f), gfx::BlurStyle::Outer, 5.5f, nullptr);
    EXPECT_LE(core.kept_blurs.size(), gfx::detail::kMaxKeptBlurs);
    EXPECT_LE(core.kept_blur_bytes, gfx::detail::kMaxKeptBlurBytes);
  }
  EXPECT_EQ(core.kept_blurs.size(), gfx::detail::kMaxKeptBlurs);
}

// A filtered part of an image as a shader: where the part lies it gives what
// the filtered draw of that part paints there, and beyond the part a
// full-size result's own edge (not the image's pixels around it); over
// black, the same colour made opaque. Parts outside the image give no shader.
TEST_F(GlTest, FilteredImageShaderGivesTheFilteredPartAndRepeatsItsEdges) {
  constexpr int IW = 400, IH = 300;
  const gfx::IRect part = gfx::IRect::from_xywh(150, 90, 60, 44);
  const gfx::Rect part_rect = gfx::Rect::from_ltrb(float(part.left), float(part.top), float(part.right),
                                                   float(part.bottom));
  const gfx::ImagePtr image = gfx_test::raster(IW, IH, picture(IW, IH));
  const std::array<float, 20> swap = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.1f, 0, 0, 0, 1, 0};
  // {what, filter, tolerance, full size}: no blur at all (the part of the
  // image's own texture), direct and halved blurs, a colour matrix alone and
  // after a blur. A halved blur's small picture reads on past the part (the
  // blur of its edges repeated), so only its part is compared.
  const struct {
    const char* what;
    gfx::ImageFilterPtr filter;
    int tolerance;
    bool full_size;
  } cases[] = {
      {"identity", gfx::image_filters::blur(0, 0, gfx::TileMode::Clamp), 0, true},
      {"blur 2.5", gfx::image_filters::blur(2.5f, 2.5f, gfx::TileMode::Clamp), 1, true},
      {"blur 9", gfx::image_filters::blur(9, 9, gfx::TileMode::Clamp), 1, false},
      {"matrix", gfx::image_filters::color_matrix(swap), 0, true},
      {"blurred matrix",
       gfx::image_filters::color_matrix(swap, gfx::image_filters::blur(6, 6, gfx::TileMode::Clamp)), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.filter);
    gfx::SurfacePtr ref_surface = surface(IW, IH);
    gfx::Paint filtered;
    filtered.set_image_filter(c.filter);
    filtered.set_blend_mode(gfx::BlendMode::Src);
    ref_surface->canvas().draw_image_rect(image, part_rect, part_rect, {}, &filtered);
    const std::vector<uint8_t> ref = gfx_test::read_all(*ref_surface);
    for (const bool over_black : {false, true}) {
      SCOPED_TRACE(over_black ? "over black" : "as it is");
      gfx::SurfacePtr s = surface(IW, IH);
      const gfx::ShaderPtr shader = s->canvas().make_filtered_image_shader(image, part, *c.filter, over_black);
      ASSERT_TRUE(shader);
      gfx::Paint paint;
      paint.set_shader(shader);
      paint.set_blend_mode(gfx::BlendMode::Src);
      // The part grown by 6 pixels: its edges repeat there.
      s->canvas().draw_rect(gfx::Rect::from_ltrb(part_rect.left - 6, part_rect.top - 6, part_rect.right + 6,
                                                 part_rect.bottom + 6),
                            paint);
      const std::vector<uint8_t> got = gfx_test::read_all(*s);
      int worst = 0, worst_beyond = 0;
      for (int y = part.top - 6; y < part.bottom + 6; ++y)
        for (int x = part.left - 6; x < part.right + 6; ++x) {
          const int rx = std::clamp(x, part.left, part.right - 1), ry = std::clamp(y, part.top, part.bottom - 1);
          const uint8_t* want = &ref[(size_t(ry) * IW + rx) * 4];
          const uint8_t* have = &got[(size_t(y) * IW + x) * 4];
          const bool inside = rx == x && ry == y;
          for (int ch = 0; ch < 4; ++ch) {
            const int w = over_black && ch == 3 ? 255 : want[ch];
            (inside ? worst : worst_beyond) = std::max(inside ? worst : worst_beyond, std::abs(int(have[ch]) - w));
          }
        }
      EXPECT_LE(worst, c.tolerance);
      if (c.full_size) {
        EXPECT_LE(worst_beyond, c.tolerance) << "beyond the part";
      }
    }
  }
  gfx::SurfacePtr s = surface(IW, IH);
  const gfx::ImageFilterPtr blur = gfx::image_filters::blur(2, 2, gfx::TileMode::Clamp);
  EXPECT_FALSE(s->canvas().make_filtered_image_shader(image, gfx::IRect::from_xywh(IW, 0, 10, 10), *blur, true));
  EXPECT_FALSE(s->canvas().make_filtered_image_shader(image, gfx::IRect{}, *blur, true));
  EXPECT_FALSE(s->canvas().make_filtered_image_shader(nullptr, part, *blur, true));
}

}  // namespace
