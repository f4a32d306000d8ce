// The triangle censor on a GPU surface (EGL surfaceless): the edge mask, the
// four fill and outline combinations, see-through colours, failures and the
// reverse form.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "censoring_module/censoring/delaunay.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/triangle.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/runtime_effect.hpp"
#include "gfx/surface.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

constexpr int kW = 96;
constexpr int kH = 64;
using testing::Px;

SimpleEntry entry(float l, float t, float r, float b) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  return e;
}

TrianglePresetConfig triangle_preset(ColorMode fill, ColorMode stroke) {
  TrianglePresetConfig p;
  p.scale = 1;
  p.vertex_count = 60;
  p.threshold = 50;
  p.accuracy = 0.7f;
  p.blurring = 1;
  p.fill_color_mode = fill;
  p.stroke_color_mode = stroke;
  p.fill_color = Color{0xFF2040C0u};
  p.stroke_color = Color{0xFFE0E010u};
  p.stroke_width = 2;
  return p;
}

// A 96 x 64 surface (kW x kH, unless a test makes another) showing the position pattern, so a flat colour
// matches few of its pixels.
class TriangleTest : public testing::PlainEffectTest {
 protected:
  void SetUp() override {
    PlainEffectTest::SetUp();
    if (HasFatalFailure()) return;
    set_source_pattern();
  }

  using PlainEffectTest::set_source;
  void set_source(const std::function<Px(int, int)>& colour) {
    std::vector<std::uint8_t> p(std::size_t(w_) * h_ * 4);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const Px c = colour(x, y);
        for (int k = 0; k < 4; ++k) p[(std::size_t(y) * w_ + x) * 4 + k] = std::uint8_t(c[k]);
      }
    }
    set_source(p);
  }

  ShapedCensoringParams<TrianglePresetConfig> params(const TrianglePresetConfig& preset,
                                                      std::vector<SimpleEntry> entries) {
    auto made = create_shaped_censoring_params(preset, "0", std::move(entries), state_.config, float(w_), float(h_), 1);
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }
  Result<void> paint(const TrianglePresetConfig& preset, std::vector<SimpleEntry> entries) {
    const auto p = params(preset, std::move(entries));
    auto result = paint_triangle(state_, context_, surface_->canvas(), source_, paint_, p, gpu_->direct_context(),
                                 float(w_), float(h_), float(w_ + h_) / 2 / 1024);
    read_back();
    return result;
  }
  Result<void> paint_reverse(const TrianglePresetConfig& preset, std::vector<SimpleEntry> entries) {
    const auto p = params(preset, std::move(entries));
    auto result =
        paint_triangle_reverse(state_, context_, surface_->canvas(), source_, paint_, p, gpu_->direct_context());
    read_back();
    return result;
  }
  int count_unchanged(int l, int t, int r, int b) const {
    int n = 0;
    for (int y = t; y < b; ++y) {
      for (int x = l; x < r; ++x) n += px(x, y) == src(x, y) ? 1 : 0;
    }
    return n;
  }
};

Px rgba(gfx::Color argb) {
  return {int((argb >> 16) & 255), int((argb >> 8) & 255), int(argb & 255), int(argb >> 24)};
}

TEST_F(TriangleTest, EdgeMaskThresholds) {
  // A picture with a hard vertical edge: threshold 0 marks every pixel, one
  // above the largest possible gradient (4·√2 of the luminance range) none,
  // a middle one only the pixels beside the edge.
  set_source([](int x, int) { return x < kW / 2 ? Px{0, 0, 0, 255} : Px{255, 255, 255, 255}; });
  struct Case {
    float threshold;
    std::size_t min_edges, max_edges;
  };
  // Edges at every column position within a packed texel (x = 4X + k), and
  // a last texel only partly inside the mask.
  for (const int edge_at : {kW / 2, kW / 2 + 1, kW / 2 + 2, kW / 2 + 3}) {
    for (const int width : {kW, kW - 3}) {
      set_source([&](int x, int) { return x < edge_at ? Px{0, 0, 0, 255} : Px{255, 255, 255, 255}; });
      for (const Case& c : {Case{0, std::size_t(width) * kH, std::size_t(width) * kH}, Case{1450, 0, 0},
                            Case{50, 2 * kH, 2 * kH}}) {
        const int packed = triangle_edge_mask_width(width);
        std::vector<std::size_t> row_edges;
        std::vector<std::uint8_t> run_edges;
        auto mask = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_,
                                       gfx::IRect::from_wh(width, kH), 0, c.threshold / 255.0f, nullptr, &row_edges,
                                       &run_edges);
        ASSERT_TRUE(mask.ok());
        ASSERT_EQ(mask->size(), std::size_t(packed) * kH * 4);
        const auto points = edge_points_from_mask(*mask, width, 1, std::size_t(packed) * 4);
        const std::string name = std::to_string(c.threshold) + " edge at " + std::to_string(edge_at) + " width " +
                                 std::to_string(width);
        EXPECT_GE(points.size(), c.min_edges) << name;
        EXPECT_LE(points.size(), c.max_edges) << name;
        // The counts handed back are the mask's: each row's, and each run's within it.
        ASSERT_EQ(row_edges.size(), std::size_t(kH)) << name;
        ASSERT_EQ(run_edges.size(), std::size_t(kH) * ((width - 1) / kEdgeMaskRun + 1)) << name;
        EXPECT_EQ(std::accumulate(row_edges.begin(), row_edges.end(), std::size_t{0}), points.size()) << name;
        for (int y = 0; y < kH; ++y) {
          const std::size_t runs = (width - 1) / kEdgeMaskRun + 1;
          std::size_t in_runs = 0;
          for (std::size_t r = 0; r < runs; ++r) in_runs += run_edges[std::size_t(y) * runs + r];
          std::size_t in_row = 0;
          for (const GridPoint& q : points) in_row += q.y == y ? 1 : 0;
          EXPECT_EQ(row_edges[std::size_t(y)], in_row) << name << " row " << y;
          EXPECT_EQ(in_runs, in_row) << name << " row " << y;
        }
        // The bytes past the last pixel of a row, up to a whole texel, stay zero.
        for (int y = 0; y < kH; ++y) {
          for (int x = width; x < packed * 4; ++x) EXPECT_EQ((*mask)[std::size_t(y) * packed * 4 + x], 0) << name;
        }
        for (const GridPoint& q : points) {
          EXPECT_LT(q.x, width) << name;
          // Beside the edge: the two columns whose 3 × 3 neighbourhood crosses it.
          if (c.threshold == 50) {
            EXPECT_TRUE(q.x == edge_at - 1 || q.x == edge_at) << name << ": " << q.x;
          }
        }
      }
    }
  }
}

// The packed mask against the Sobel (on the CPU) of the renderer's own blur
// of the area's pixels, drawn on a surface of the area's size: the same
// edges but where the gradient lies within the 8-bit rounding of the two
// ways from the threshold. Sigmas with no blur, blurred in the mask's own
// passes (one with taps past its radius), and by the renderer's blur (one it
// halves for); the whole frame, and an area whose sides lie
// just inside a sharp rectangle (what lies beyond them is not blurred in).
TEST_F(TriangleTest, EdgeMaskIsTheSobelOfTheBlurredArea) {
  set_source([](int x, int y) -> Px {
    if (x >= 10 && x < 40 && y >= 20 && y < 50) return {250, 250, 240, 255};
    const int v = int(128 + 90 * std::sin(float(x) / 5) * std::cos(float(y) / 7));
    return {v, 255 - v, (x * 5 + y * 3) & 255, 255};
  });
  constexpr float kThreshold = 30.0f / 255;
  constexpr float kRounding = 16.0f / 255;
  for (const float sigma : {0.0f, 1.0f, 1.5f, 2.0f, 4.0f, 6.0f}) {
    for (const gfx::IRect area : {gfx::IRect::from_wh(kW, kH), gfx::IRect{11, 7, 39, 49}}) {
      const int w = area.width(), h = area.height();
      const std::string name = "sigma " + std::to_string(sigma) + " area at " + std::to_string(area.left);
      auto reference = gfx::create_render_surface(gpu_->direct_context(), w, h, gfx::ColorType::RGBA_8888);
      ASSERT_TRUE(reference.ok());
      gfx::Paint blur;
      blur.set_image_filter(gfx::image_filters::blur(sigma, sigma, gfx::TileMode::Clamp));
      (*reference)->canvas().draw_image_rect(
          source_, gfx::Rect{float(area.left), float(area.top), float(area.right), float(area.bottom)},
          gfx::Rect{0, 0, float(w), float(h)}, gfx::SamplingOptions(gfx::FilterMode::Nearest), &blur);
      std::vector<std::uint8_t> blurred(std::size_t(w) * h * 4);
      ASSERT_TRUE((*reference)->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), blurred.data(), w * 4, 0, 0));
      const auto lum = [&](int x, int y) {
        const std::uint8_t* q = &blurred[(std::size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)) * 4];
        return (0.299f * q[0] + 0.587f * q[1] + 0.114f * q[2]) / 255;
      };

      // Replaced only where the CPU works the mask out.
      std::vector<std::size_t> row_edges{7};
      std::vector<std::uint8_t> run_edges{7};
      auto mask = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_, area, sigma, kThreshold,
                                     nullptr, &row_edges, &run_edges);
      ASSERT_TRUE(mask.ok()) << name;
      const int packed = triangle_edge_mask_width(w);
      ASSERT_EQ(mask->size(), std::size_t(packed) * h * 4) << name;
      // Each row's edge count given back with a mask worked out on the CPU
      // (sigmas up to 2) is that row's count, and each run's that run's.
      const std::size_t runs = std::size_t(w - 1) / kEdgeMaskRun + 1;
      ASSERT_EQ(row_edges.size(), sigma <= 2 ? std::size_t(h) : 1u) << name;
      ASSERT_EQ(run_edges.size(), sigma <= 2 ? std::size_t(h) * runs : 1u) << name;
      int edges = 0, differing = 0;
      for (int y = 0; y < h; ++y) {
        if (sigma <= 2) {
          const auto row = mask->begin() + std::ptrdiff_t(y) * packed * 4;
          EXPECT_EQ(row_edges[std::size_t(y)], std::size_t(std::count(row, row + w, 0))) << name << " row " << y;
          for (std::size_t r = 0; r < runs; ++r) {
            const auto run = row + std::ptrdiff_t(r) * kEdgeMaskRun;
            const auto run_end = row + std::min<std::ptrdiff_t>(std::ptrdiff_t(r + 1) * kEdgeMaskRun, w);
            EXPECT_EQ(run_edges[std::size_t(y) * runs + r], std::count(run, run_end, 0))
                << name << " row " << y << " run " << r;
          }
        }
        for (int x = 0; x < w; ++x) {
          const auto column_sum = [&](int c) { return lum(c, y - 1) + 2 * lum(c, y) + lum(c, y + 1); };
          const auto column_difference = [&](int c) { return lum(c, y + 1) - lum(c, y - 1); };
          const float gx = column_sum(std::min(x + 1, w - 1)) - column_sum(std::max(x - 1, 0));
          const float gy = column_difference(std::max(x - 1, 0)) + 2 * column_difference(x) +
                           column_difference(std::min(x + 1, w - 1));
          const float gradient = std::hypot(gx, gy);
          const bool edge = !(gradient < kThreshold);
          edges += edge ? 1 : 0;
          if (((*mask)[std::size_t(y) * packed * 4 + std::size_t(x)] == 0) == edge) continue;
          ++differing;
          EXPECT_LE(std::fabs(gradient - kThreshold), kRounding) << name << " at " << x << "," << y;
        }
      }
      // Neither all edges nor none: the comparison says something.
      EXPECT_GT(edges, w * h / 20) << name;
      EXPECT_LT(edges, w * h * 19 / 20) << name;
      EXPECT_LE(differing, w * h / 25) << name;
    }
  }
}

// An area reaching past the image's sides: its mask is the mask of a
// picture of the area's size whose pixels past the image repeat its edge
// pixels (the clamped read). An area wholly outside reads nothing: all edges.
// The mask of blurs worked out on the CPU, byte for byte, against its
// arithmetic done here the plain way, one step at a time: luminance, the row
// blur rounded to bytes, the column blur rounded to bytes (sums of the
// normalised Gaussian's whole-pixel taps in the order of their distance,
// edge rows and columns repeated), the Sobel of that against the threshold.
// Every blur radius the CPU takes (sigmas 0 to 2), over the frame and over
// an area inside it.
TEST_F(TriangleTest, EdgeMaskOfSmallBlursIsTheirArithmeticByteForByte) {
  set_source([](int x, int y) -> Px {
    if (x >= 10 && x < 40 && y >= 20 && y < 50) return {250, 250, 240, 255};
    const int v = int(128 + 90 * std::sin(float(x) / 5) * std::cos(float(y) / 7));
    return {v, 255 - v, (x * 5 + y * 3) & 255, 255};
  });
  constexpr float kThreshold = 30.0f / 255;
  const auto byte = [](float v) { return std::clamp(int(v + 0.5f), 0, 255); };
  struct Case {
    float sigma;
    int radius;
  };
  for (const Case c : {Case{0.0f, 0}, Case{0.3f, 1}, Case{0.6f, 2}, Case{1.0f, 3}, Case{1.2f, 4}, Case{1.5f, 5},
                       Case{2.0f, 6}}) {
    float weights[7] = {1};
    if (c.radius > 0) {
      float total = 0;
      for (int k = 0; k <= c.radius; ++k) {
        weights[k] = std::exp(-float(k * k) / (2 * c.sigma * c.sigma));
        total += k == 0 ? weights[k] : 2 * weights[k];
      }
      for (int k = 0; k <= c.radius; ++k) weights[k] /= total;
    }
    for (const gfx::IRect area : {gfx::IRect::from_wh(kW, kH), gfx::IRect{11, 7, 39, 49}}) {
      const int w = area.width(), h = area.height();
      const std::string name = "sigma " + std::to_string(c.sigma) + " area at " + std::to_string(area.left);
      std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
      ASSERT_TRUE(source_->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), pixels.data(), std::size_t(w) * 4,
                                       area.left, area.top));
      const auto clamped = [](int v, int n) { return std::clamp(v, 0, n - 1); };
      std::vector<float> lum(std::size_t(w) * h);
      for (std::size_t i = 0; i < lum.size(); ++i) {
        const std::uint8_t* q = &pixels[i * 4];
        lum[i] = 0.299f * float(q[0]) + 0.587f * float(q[1]) + 0.114f * float(q[2]);
      }
      std::vector<int> across(std::size_t(w) * h), down(std::size_t(w) * h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const auto at = [&](int dx) { return lum[std::size_t(y) * w + clamped(x + dx, w)]; };
          float sum = weights[0] * at(0);
          for (int k = 1; k <= c.radius; ++k) sum = sum + weights[k] * (at(-k) + at(k));
          across[std::size_t(y) * w + x] = byte(sum);
        }
      }
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const auto at = [&](int dy) { return across[std::size_t(clamped(y + dy, h)) * w + x]; };
          float sum = weights[0] * float(at(0));
          for (int k = 1; k <= c.radius; ++k) sum = sum + weights[k] * float(at(-k) + at(k));
          down[std::size_t(y) * w + x] = c.radius > 0 ? byte(sum) : at(0);
        }
      }
      auto mask = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_, area, c.sigma, kThreshold);
      ASSERT_TRUE(mask.ok()) << name;
      const int packed = triangle_edge_mask_width(w);
      ASSERT_EQ(mask->size(), std::size_t(packed) * h * 4) << name;
      const float t = kThreshold * 255;
      int edges = 0;
      for (int y = 0; y < h; ++y) {
        const auto b = [&](int xx, int yy) { return down[std::size_t(clamped(yy, h)) * w + clamped(xx, w)]; };
        const auto column_sum = [&](int x) { return b(x, y - 1) + 2 * b(x, y) + b(x, y + 1); };
        const auto column_difference = [&](int x) { return b(x, y + 1) - b(x, y - 1); };
        for (int x = 0; x < w; ++x) {
          const int gx = column_sum(x + 1) - column_sum(x - 1);
          const int gy = column_difference(x - 1) + 2 * column_difference(x) + column_difference(x + 1);
          const bool edge = !(float(gx * gx + gy * gy) < t * t);
          edges += edge ? 1 : 0;
          ASSERT_EQ(int((*mask)[std::size_t(y) * packed * 4 + std::size_t(x)]), edge ? 0 : 255)
              << name << " at " << x << "," << y;
        }
      }
      EXPECT_GT(edges, w * h / 20) << name;
      EXPECT_LT(edges, w * h * 19 / 20) << name;
    }
  }
}

TEST_F(TriangleTest, EdgeMaskOfAnAreaPastTheImageRepeatsTheImagesEdgePixels) {
  set_source([](int x, int y) -> Px {
    const int v = int(128 + 90 * std::sin(float(x) / 5) * std::cos(float(y) / 7));
    return {v, 255 - v, (x * 5 + y * 3) & 255, 255};
  });
  constexpr float kThreshold = 30.0f / 255;
  for (const gfx::IRect area : {gfx::IRect{60, 40, kW + 20, kH + 12}, gfx::IRect{-10, -6, 30, 20},
                                gfx::IRect{-5, 10, kW + 5, 30}}) {
    const int w = area.width(), h = area.height();
    std::vector<std::uint8_t> padded(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Px c = src(std::clamp(area.left + x, 0, kW - 1), std::clamp(area.top + y, 0, kH - 1));
        for (int k = 0; k < 4; ++k) padded[(std::size_t(y) * w + x) * 4 + k] = std::uint8_t(c[k]);
      }
    }
    auto picture = gfx::create_render_surface(gpu_->direct_context(), w, h, gfx::ColorType::RGBA_8888);
    ASSERT_TRUE(picture.ok());
    ASSERT_TRUE((*picture)->write_pixels(gfx::ImageInfo::make_rgba_premul(w, h), padded.data(), std::size_t(w) * 4, 0, 0));
    const gfx::ImagePtr padded_image = (*picture)->make_image_snapshot();
    ASSERT_TRUE(padded_image);
    for (const float sigma : {0.0f, 1.0f, 2.0f}) {
      const std::string name = "sigma " + std::to_string(sigma) + " area at " + std::to_string(area.left) + "," +
                               std::to_string(area.top);
      auto mask = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_, area, sigma, kThreshold);
      auto expected = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), padded_image,
                                         gfx::IRect::from_wh(w, h), sigma, kThreshold);
      ASSERT_TRUE(mask.ok() && expected.ok()) << name;
      const int packed = triangle_edge_mask_width(w);
      const auto points = edge_points_from_mask(*mask, w, 1, std::size_t(packed) * 4);
      EXPECT_EQ(points, edge_points_from_mask(*expected, w, 1, std::size_t(packed) * 4)) << name;
      EXPECT_GT(points.size(), std::size_t(w * h / 20)) << name;
      EXPECT_LT(points.size(), std::size_t(w * h * 19 / 20)) << name;
    }
  }
  auto outside = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_,
                                    gfx::IRect{kW + 4, 0, kW + 20, 8}, 1, kThreshold);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(edge_points_from_mask(*outside, 16, 1, std::size_t(triangle_edge_mask_width(16)) * 4).size(), 16u * 8);
}

// A paint leaves its buffers on the thread for the next one. A mask made
// right after a paint is the mask made with buffers of its own: a paint
// whose mask had no edges at all (and, from the GPU passes, its rows' last
// texels filled), then the mask of an area within the image, of one wholly
// outside it (nothing read: all edges) and of one at the image's corner.
TEST_F(TriangleTest, EdgeMaskAfterAPaintIsTheMaskMadeAfresh) {
  set_source([](int x, int y) -> Px {
    const int v = int(128 + 90 * std::sin(float(x) / 5) * std::cos(float(y) / 7));
    return {v, 255 - v, (x * 5 + y * 3) & 255, 255};
  });
  constexpr float kThreshold = 30.0f / 255;
  constexpr int kAreaW = 30, kAreaH = 20;  // rows end inside a texel
  struct Earlier {
    const char* name;
    float blurring;  // up to 2 on the CPU, above it in GPU passes
  };
  struct Later {
    const char* name;
    gfx::IRect area;
    bool all_edges;
  };
  for (const Earlier earlier : {Earlier{"cpu", 1}, Earlier{"gpu", 3}}) {
    for (const Later later : {Later{"inside", gfx::IRect::from_xywh(3, 5, kAreaW, kAreaH), false},
                              Later{"outside", gfx::IRect::from_xywh(kW + 4, 0, kAreaW, kAreaH), true},
                              Later{"corner", gfx::IRect::from_xywh(kW - 10, kH - 8, kAreaW, kAreaH), false}}) {
      const std::string name = std::string(earlier.name) + " then " + later.name;
      auto preset = triangle_preset(ColorMode::Auto, ColorMode::Auto);
      preset.threshold = 1e6f;  // no edges
      preset.blurring = earlier.blurring;
      gfx::Paint feather;
      ASSERT_TRUE(paint_triangulated_area(gfx::Rect{10, 10, 10 + kAreaW, 10 + kAreaH}, source_,
                                          gpu_->direct_context(), preset, 60, nullptr, true, surface_->canvas(), 0,
                                          feather)
                      .ok())
          << name;
      auto after_paint =
          triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_, later.area, 1, kThreshold);
      auto afresh = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), source_, later.area, 1, kThreshold);
      ASSERT_TRUE(after_paint.ok() && afresh.ok()) << name;
      ASSERT_EQ(afresh->size(), std::size_t(triangle_edge_mask_width(kAreaW)) * kAreaH * 4) << name;
      EXPECT_TRUE(*after_paint == *afresh) << name;
      const std::size_t edges =
          edge_points_from_mask(*after_paint, kAreaW, 1, std::size_t(triangle_edge_mask_width(kAreaW)) * 4).size();
      if (later.all_edges) {
        EXPECT_EQ(edges, std::size_t(kAreaW) * kAreaH) << name;
      } else {
        // Some edges, some not: an earlier mask's bytes left in place would show.
        EXPECT_GT(edges, 0u) << name;
        EXPECT_LT(edges, std::size_t(kAreaW) * kAreaH) << name;
      }
    }
  }
}

// A large area within the image is read strip by strip while its mask is
// worked out in bands: the same mask, counts and pixels as the area read at
// once. Here the same area of two pictures, one of them a column short: in
// that one the area reaches past the image and is read in one piece, its
// last column repeated, as the other picture holds it. (The first two
// areas are large enough to be read in strips, the last is not.)
TEST_F(TriangleTest, EdgeMaskOfAnAreaReadInStripsIsTheMaskOfOneRead) {
  constexpr int kWide = 1500, kHigh = 840;
  const auto picture = [&](int width) -> gfx::ImagePtr {
    std::vector<std::uint8_t> p(std::size_t(width) * kHigh * 4);
    for (int y = 0; y < kHigh; ++y) {
      for (int x = 0; x < width; ++x) {
        const int c = std::min(x, kWide - 2);  // the last column repeats the one before
        const int v = int(128 + 90 * std::sin(float(c) / 9) * std::cos(float(y) / 13));
        const std::uint8_t px[4] = {std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t((c * 5 + y * 3) & 255), 255};
        std::memcpy(&p[(std::size_t(y) * width + x) * 4], px, 4);
      }
    }
    auto surface = gfx::create_render_surface(gpu_->direct_context(), width, kHigh, gfx::ColorType::RGBA_8888);
    if (!surface.ok() ||
        !(*surface)->write_pixels(gfx::ImageInfo::make_rgba_premul(width, kHigh), p.data(), std::size_t(width) * 4, 0,
                                  0)) {
      return nullptr;
    }
    return (*surface)->make_image_snapshot();
  };
  const gfx::ImagePtr whole = picture(kWide), short_one = picture(kWide - 1);
  ASSERT_TRUE(whole && short_one);
  constexpr float kThreshold = 30.0f / 255;
  for (const gfx::IRect area : {gfx::IRect{30, 17, kWide, kHigh - 5}, gfx::IRect{0, 0, kWide, kHigh},
                                gfx::IRect{kWide - 40, 3, kWide, kHigh}}) {
    const int w = area.width(), h = area.height();
    for (const float sigma : {0.0f, 1.0f, 2.0f}) {
      const std::string name = "sigma " + std::to_string(sigma) + " area at " + std::to_string(area.left) + "," +
                               std::to_string(area.top) + " " + std::to_string(w) + "x" + std::to_string(h);
      gfx::PixelBuffer pixels, unused;
      std::vector<std::size_t> row_edges, expected_row_edges;
      std::vector<std::uint8_t> run_edges, expected_run_edges;
      auto mask = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), whole, area, sigma, kThreshold,
                                     &pixels, &row_edges, &run_edges);
      auto expected = triangle_edge_mask(surface_->canvas(), gpu_->direct_context(), short_one, area, sigma,
                                         kThreshold, &unused, &expected_row_edges, &expected_run_edges);
      ASSERT_TRUE(mask.ok() && expected.ok()) << name;
      // The short picture's area lies past its side: its pixels are not handed back.
      EXPECT_EQ(unused.size(), 0u) << name;
      ASSERT_EQ(mask->size(), std::size_t(triangle_edge_mask_width(w)) * h * 4) << name;
      EXPECT_TRUE(*mask == *expected) << name;
      EXPECT_EQ(row_edges, expected_row_edges) << name;
      EXPECT_EQ(run_edges, expected_run_edges) << name;
      const std::size_t edges = std::accumulate(row_edges.begin(), row_edges.end(), std::size_t{0});
      // Neither all edges nor (nearly) none: the comparison says something.
      EXPECT_GT(edges, std::size_t(w) * h / 50) << name;
      EXPECT_LT(edges, std::size_t(w) * h * 19 / 20) << name;
      // The pixels handed back are the area's own.
      std::vector<std::uint8_t> read(std::size_t(w) * h * 4);
      ASSERT_TRUE(whole->read_pixels(gfx::ImageInfo::make_rgba_premul(w, h), read.data(), std::size_t(w) * 4,
                                     area.left, area.top));
      ASSERT_EQ(pixels.size(), read.size()) << name;
      EXPECT_TRUE(std::equal(read.begin(), read.end(), pixels.data())) << name;
    }
  }
}

TEST_F(TriangleTest, OpaqueCustomColoursCoverTheAreaWithoutReadingPixels) {
  const auto preset = triangle_preset(ColorMode::Custom, ColorMode::Custom);
  // An empty pixel buffer: reading would fail with "Failed to read pixels from image".
  std::vector<std::uint8_t> none;
  const std::vector<GridPoint> points = {{0, 0}, {39, 0}, {39, 29}, {0, 29}, {20, 15}};
  const std::vector<std::uint32_t> triangles = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
  ASSERT_TRUE(draw_triangles(surface_->canvas(), preset, points, triangles, gfx::Rect{0, 0, 40, 30}, 40, 30, 2,
                             source_, none)
                  .ok());
  EXPECT_TRUE(none.empty());
  read_back();
  const Px fill = rgba(preset.fill_color.inner);
  const Px stroke = rgba(preset.stroke_color.inner);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const Px p = px(x, y);
      EXPECT_EQ(p[3], 255) << x << "," << y;
      EXPECT_NE(p, src(x, y)) << x << "," << y;
    }
  }
  EXPECT_EQ(px(20, 6), fill);
  EXPECT_EQ(px(20, 15), stroke);  // where four outlines meet
  EXPECT_EQ(px(60, 40), src(60, 40)) << "outside the area";

  // The source-coloured modes read pixels: the same call fails.
  for (const auto& [fill_mode, stroke_mode] : {std::pair{ColorMode::Auto, ColorMode::Auto},
                                               std::pair{ColorMode::Auto, ColorMode::Custom},
                                               std::pair{ColorMode::Custom, ColorMode::Auto}}) {
    const auto result = draw_triangles(surface_->canvas(), triangle_preset(fill_mode, stroke_mode), points,
                                       triangles, gfx::Rect{0, 0, 40, 30}, 40, 30, 2, source_, none);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "Failed to read pixels from image");
  }
}

// One-colour outlines are drawn as one area (a band per edge, the joins
// added), not by stroking every triangle: they must cover what the strokes
// did, mitre tips, round and bevelled corners and the hull's corners
// included. (Custom fills: a flat colour below leaves only the outlines'
// coverage to compare.)
TEST_F(TriangleTest, OneColourOutlinesCoverWhatStrokingEachTriangleCovers) {
  // Sharp corners (long mitres) beside blunt ones, and points on the hull.
  const std::vector<GridPoint> small = {{0, 0},   {95, 0},  {95, 63}, {0, 63},  {47, 30}, {12, 29},
                                        {80, 34}, {50, 4},  {44, 58}, {22, 8},  {70, 12}, {30, 48}};
  // A larger mesh: a skewed grid with the corners.
  std::vector<GridPoint> large = {{0, 0}, {599, 0}, {599, 329}, {0, 329}};
  for (int y = 9, row = 0; y < 329; y += 37, ++row) {
    for (int x = 5 + row * 13 % 29; x < 599; x += 41) large.push_back({x, y + (x * 7) % 17});
  }
  struct Layout {
    const std::vector<GridPoint>& points;
    int w, h;
  };
  for (const Layout& layout : {Layout{small, kW, kH}, Layout{large, 600, 330}}) {
    const std::vector<GridPoint>& points = layout.points;
    const int w = layout.w, h = layout.h;
    make_surface(w, h);
    std::vector<DelaunayPoint> input;
    for (const GridPoint& p : points) input.push_back({double(p.x), double(p.y)});
    const std::vector<std::uint32_t> triangles = delaunay_triangles(input);
    ASSERT_GE(triangles.size(), 3 * points.size());
    const gfx::Rect area{0, 0, float(w), float(h)};
    std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);

    for (const LineJoin join : {LineJoin::Miter, LineJoin::Round, LineJoin::Bevel}) {
      for (const float width : {1.5f, 5.0f}) {
        const std::string name = std::to_string(w) + " x " + std::to_string(h) + " join " + std::to_string(int(join)) + " width " + std::to_string(width);
        auto preset = triangle_preset(ColorMode::Custom, ColorMode::Custom);
        preset.line_join = join;

        set_source_pattern();
        ASSERT_TRUE(draw_triangles(surface_->canvas(), preset, points, triangles, area, w, h, width, source_,
                                   pixels)
                        .ok())
            << name;
        read_back();
        std::vector<Px> drawn;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) drawn.push_back(px(x, y));
        }

        // The reference: the outline colour over the fill by stroking every
        // triangle's closed path, all in one path.
        set_source_pattern();
        gfx::Paint fill;
        fill.set_blend_mode(gfx::BlendMode::Src);
        fill.set_color(preset.fill_color.inner);
        surface_->canvas().draw_rect(area, fill);
        gfx::Paint stroke;
        stroke.set_blend_mode(gfx::BlendMode::Src);
        stroke.set_style(gfx::Paint::Style::Stroke);
        stroke.set_anti_alias(true);
        stroke.set_stroke_width(width);
        stroke.set_stroke_join(join == LineJoin::Round   ? gfx::Paint::Join::Round
                               : join == LineJoin::Bevel ? gfx::Paint::Join::Bevel
                                                         : gfx::Paint::Join::Miter);
        stroke.set_color(preset.stroke_color.inner);
        gfx::Path path;
        for (std::size_t t = 0; t < triangles.size(); t += 3) {
          path.move_to(float(points[triangles[t]].x), float(points[triangles[t]].y));
          path.line_to(float(points[triangles[t + 1]].x), float(points[triangles[t + 1]].y));
          path.line_to(float(points[triangles[t + 2]].x), float(points[triangles[t + 2]].y));
          path.close();
        }
        surface_->canvas().draw_path(path, stroke);
        read_back();

        // Anti-aliased edges may differ a little (by less than 48 a channel);
      // a missing band or join differs by the whole colour step. A few
      // mitre tips come out where the stroker bevelled (more outline, never
      // less): at most a pixel in a thousand.
      const Px outline = rgba(preset.stroke_color.inner);
      const auto off = [&](const Px& p) {
        int d = 0;
        for (int k = 0; k < 4; ++k) d = std::max(d, std::abs(p[k] - outline[k]));
        return d;
      };
      int missing = 0, extra = 0, strokes = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const Px want = px(x, y), got = drawn[std::size_t(y) * w + x];
          strokes += want == outline ? 1 : 0;
          missing += off(got) - off(want) > 48 ? 1 : 0;
          extra += off(want) - off(got) > 48 ? 1 : 0;
        }
      }
      EXPECT_GT(strokes, w * h / 40) << name;
      EXPECT_EQ(missing, 0) << name;
      EXPECT_LE(extra, w * h / 1000) << name;
      }
    }
  }
}

TEST_F(TriangleTest, AutoFillPaintsCentroidColoursOfATwoColourPicture) {
  const Px top{200, 30, 30, 255};
  const Px bottom{20, 40, 210, 255};
  set_source([&](int, int y) { return y < kH / 2 ? top : bottom; });
  ASSERT_TRUE(paint(triangle_preset(ColorMode::Auto, ColorMode::Auto), {entry(8, 6, 88, 58)}).ok());
  int tops = 0, bottoms = 0;
  for (int y = 6; y < 58; ++y) {
    for (int x = 8; x < 88; ++x) {
      const Px p = px(x, y);
      EXPECT_EQ(p[3], 255) << x << "," << y;
      // Each channel lies between the two colours (seams blend them).
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(p[k], std::min(top[k], bottom[k])) << x << "," << y;
        EXPECT_LE(p[k], std::max(top[k], bottom[k])) << x << "," << y;
      }
      tops += p == top ? 1 : 0;
      bottoms += p == bottom ? 1 : 0;
    }
  }
  EXPECT_GT(tops, 80 * 52 / 4);
  EXPECT_GT(bottoms, 80 * 52 / 4);
  EXPECT_EQ(px(10, 8), top);
  EXPECT_EQ(px(85, 56), bottom);
  EXPECT_EQ(px(2, 2), top) << "outside the shape";
}

// Centroid fills are written into the frame strip by strip where the draw
// is a plain copy, and drawn as images where a clip shape applies: both give
// the same pixels, at the area's place under whole-pixel moves, with the
// painting buffer kept from a larger area to a smaller one and back. (A clip
// circle holding the whole frame changes nothing but the way of drawing.)
TEST_F(TriangleTest, CentroidFillsWrittenIntoTheFrameAreTheFillsDrawnAsImages) {
  make_surface(200, 150);
  set_source_pattern();
  struct Case {
    int dx, dy;    // the canvas moved by
    gfx::IRect area;  // of the source
  };
  const Case cases[] = {
      {0, 0, gfx::IRect::from_xywh(0, 0, 200, 150)},   // sixteen-row strips and a shorter last one
      {7, 5, gfx::IRect::from_xywh(20, 10, 120, 97)},  // moved, a smaller area in the kept buffer
      {0, 0, gfx::IRect::from_xywh(0, 0, 200, 150)},   // larger again
      {-3, 40, gfx::IRect::from_xywh(30, 0, 50, 140)}, // reaching past the frame's left and bottom
  };
  const auto preset = triangle_preset(ColorMode::Auto, ColorMode::Auto);
  std::vector<Px> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "moved " << c.dx << "," << c.dy << " area " << c.area.left << ","
                                    << c.area.top << " " << c.area.width() << "x" << c.area.height());
    const int w = c.area.width(), h = c.area.height();
    const std::vector<GridPoint> points = triangle_seed_points(60, 0.7f, w, h, std::span<const GridPoint>{});
    std::vector<DelaunayPoint> input;
    for (const GridPoint& p : points) input.push_back(DelaunayPoint{double(p.x), double(p.y)});
    const std::vector<std::uint32_t> triangles = delaunay_triangles(input);
    ASSERT_GT(triangles.size(), 3u * 20);
    const gfx::Rect area{float(c.area.left), float(c.area.top), float(c.area.right), float(c.area.bottom)};
    std::vector<std::vector<Px>> frames;
    for (const bool clipped : {false, true}) {
      ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(w_, h_), source_pixels_.data(),
                                         std::size_t(w_) * 4, 0, 0));
      gfx::Canvas& canvas = surface_->canvas();
      canvas.save();
      if (clipped) {
        gfx::Path whole;
        whole.add_circle(float(w_) / 2, float(h_) / 2, float(w_ + h_));
        canvas.clip_path(whole, gfx::ClipOp::Intersect, true);
        ASSERT_TRUE(canvas.clips_to_shape());
      }
      canvas.translate(float(c.dx), float(c.dy));
      std::vector<std::uint8_t> pixels(std::size_t(w) * std::size_t(h) * 4);
      const auto drawn = draw_triangles(canvas, preset, points, triangles, area, w, h, 2, source_, pixels);
      canvas.restore();
      ASSERT_TRUE(drawn.ok()) << drawn.error().to_string();
      read_back();
      std::vector<Px> frame;
      for (int y = 0; y < h_; ++y) {
        for (int x = 0; x < w_; ++x) frame.push_back(px(x, y));
      }
      frames.push_back(std::move(frame));
    }
    int covered = 0, differ = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const Px p = frames[0][std::size_t(y) * w_ + x];
        const bool inside = x >= c.dx && x < c.dx + w && y >= c.dy && y < c.dy + h;
        if (inside) {
          ++covered;
          EXPECT_EQ(p[3], 255) << x << "," << y;
          differ += p != src(x, y) ? 1 : 0;
        } else {
          EXPECT_EQ(p, src(x, y)) << "outside the area at " << x << "," << y;
        }
        EXPECT_EQ(p, frames[1][std::size_t(y) * w_ + x]) << x << "," << y;
      }
    }
    EXPECT_GT(differ, covered * 9 / 10) << "the fills are not the picture";
  }
}

// The edge mask's bands shrinking towards the bottom change no byte: a
// frame large enough to be read in strips, painted in reverse with bands of
// one size and with tapering ones, at the blurs the CPU works out and with
// outlines over the fills.
TEST_F(TriangleTest, ReverseOverTaperedMaskBandsIsTheReverseOverEvenBands) {
  make_surface(1500, 840);
  set_source([](int x, int y) {
    const int v = int(128 + 90 * std::sin(float(x) / 11) * std::cos(float(y) / 7));
    return Px{v, 255 - v, (x * 3 + y * 5) & 255, 255};
  });
  struct Case {
    float blurring;
    ColorMode stroke;
  };
  for (const Case c : {Case{1, ColorMode::Auto}, Case{0, ColorMode::Auto}, Case{2, ColorMode::Custom}}) {
    SCOPED_TRACE(::testing::Message() << "blurring " << c.blurring << " outlines "
                                      << (c.stroke == ColorMode::Custom ? "custom" : "auto"));
    TrianglePresetConfig preset = triangle_preset(ColorMode::Auto, c.stroke);
    preset.vertex_count = 1000;
    preset.blurring = c.blurring;
    std::vector<std::vector<Px>> frames;
    for (const bool tapered : {false, true}) {
      set_triangle_mask_bands_tapered(tapered);
      ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(w_, h_), source_pixels_.data(),
                                         std::size_t(w_) * 4, 0, 0));
      const auto painted = paint_reverse(preset, {entry(100, 100, 300, 260)});
      set_triangle_mask_bands_tapered(true);
      ASSERT_TRUE(painted.ok()) << painted.error().to_string();
      std::vector<Px> frame;
      for (int y = 0; y < h_; ++y) {
        for (int x = 0; x < w_; ++x) frame.push_back(px(x, y));
      }
      frames.push_back(std::move(frame));
    }
    int differ = 0, unlike_source = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const std::size_t i = std::size_t(y) * w_ + x;
        differ += frames[0][i] != frames[1][i] ? 1 : 0;
        unlike_source += frames[1][i] != src(x, y) ? 1 : 0;
      }
    }
    EXPECT_EQ(differ, 0);
    // The triangles cover the frame: most pixels are not the picture's.
    EXPECT_GT(unlike_source, w_ * h_ * 3 / 4);
  }
}

// The pixels each paint reads are its own picture's, though the buffer they
// are read into is kept from one paint to the next: a frame large enough to
// be read in strips, and a working area small enough to be read at once,
// painted over checkerboards of two colours in turn. Every painted pixel
// takes the mean of its picture's two colours, which neither it nor the
// other pictures show.
TEST_F(TriangleTest, EachPaintsFillsComeFromItsOwnPicture) {
  make_surface(1024, 1024);
  const auto preset = triangle_preset(ColorMode::Auto, ColorMode::Auto);
  const std::pair<Px, Px> pictures[] = {{{200, 30, 30, 255}, {100, 130, 70, 255}},
                                        {{20, 40, 210, 255}, {60, 200, 10, 255}},
                                        {{200, 30, 30, 255}, {100, 130, 70, 255}},
                                        {{0, 0, 0, 255}, {250, 250, 250, 255}}};
  for (const bool reverse : {true, false}) {
    for (const auto& [a, b] : pictures) {
      SCOPED_TRACE(::testing::Message() << (reverse ? "reverse" : "forward") << " over " << a[0] << "," << a[1]
                                        << "," << a[2] << " and " << b[0] << "," << b[1] << "," << b[2]);
      set_source([&](int x, int y) { return (x + y) % 2 == 0 ? a : b; });
      const Px mean{(a[0] + b[0] + 1) / 2, (a[1] + b[1] + 1) / 2, (a[2] + b[2] + 1) / 2, 255};
      const std::vector<SimpleEntry> entries = {entry(400, 400, 600, 600)};
      ASSERT_TRUE((reverse ? paint_reverse(preset, entries) : paint(preset, entries)).ok());
      // Reverse: all but the detection; forward: the detection.
      const auto painted = [&](int x, int y) {
        const bool in_detection = x >= 400 && x < 600 && y >= 400 && y < 600;
        return reverse != in_detection;
      };
      int checked = 0;
      for (int y = 0; y < h_; y += 3) {
        for (int x = 0; x < w_; x += 3) {
          if (!painted(x, y)) continue;
          ++checked;
          ASSERT_TRUE(testing::near(px(x, y), mean, 1)) << x << "," << y;
        }
      }
      EXPECT_GE(checked, 66 * 66);
    }
  }
}

TEST_F(TriangleTest, SeeThroughStrokeInAutoFillShowsTheSourceThroughTheOutlines) {
  make_surface(480, 360);
  set_source_pattern();
  auto preset = triangle_preset(ColorMode::Auto, ColorMode::Custom);
  preset.stroke_width = 1e9f;  // the widest: 5, 2 pixels at this frame size
  preset.stroke_color = Color{0x00FFFFFFu};
  ASSERT_TRUE(paint_reverse(preset, {}).ok());
  // The hull's left edge runs down x = 0: its outline shows the source.
  for (int y = 8; y < h_ - 8; y += 7) EXPECT_EQ(px(0, y), src(0, y)) << y;
  // An opaque stroke colour paints those pixels instead.
  preset.stroke_color = Color{0xFFFFFF00u};
  set_source_pattern();
  ASSERT_TRUE(paint_reverse(preset, {}).ok());
  for (int y = 8; y < h_ - 8; y += 7) EXPECT_EQ(px(0, y), (Px{255, 255, 0, 255})) << y;
}

TEST_F(TriangleTest, NegativeBlurringFailsInBothForms) {
  auto preset = triangle_preset(ColorMode::Custom, ColorMode::Custom);
  preset.blurring = -1;
  for (const bool reverse : {false, true}) {
    set_source_pattern();
    const auto result = reverse ? paint_reverse(preset, {entry(20, 12, 76, 52)}) : paint(preset, {entry(20, 12, 76, 52)});
    ASSERT_FALSE(result.ok()) << reverse;
    EXPECT_EQ(result.error().to_string(), "Failed to create blur image filter") << reverse;
    EXPECT_EQ(count_unchanged(0, 0, kW, kH), kW * kH) << "nothing is drawn before the failure";
  }
  preset.blurring = 0;  // no blur is valid
  EXPECT_TRUE(paint(preset, {entry(20, 12, 76, 52)}).ok());
}

TEST_F(TriangleTest, EmptyEntriesPaintNothingForwardAndCoverAllInReverse) {
  const auto preset = triangle_preset(ColorMode::Custom, ColorMode::Custom);
  ASSERT_TRUE(paint(preset, {}).ok());
  EXPECT_EQ(count_unchanged(0, 0, kW, kH), kW * kH);
  ASSERT_TRUE(paint_reverse(preset, {}).ok());
  EXPECT_EQ(count_unchanged(0, 0, kW, kH), 0);
}

TEST_F(TriangleTest, ForwardCoversTheShapesOnlyInEveryMode) {
  const std::pair<ColorMode, ColorMode> modes[] = {{ColorMode::Auto, ColorMode::Auto},
                                                   {ColorMode::Auto, ColorMode::Custom},
                                                   {ColorMode::Custom, ColorMode::Auto},
                                                   {ColorMode::Custom, ColorMode::Custom}};
  for (const auto& [fill, stroke] : modes) {
    for (const float feathering : {0.0f, 3.0f}) {
      set_source_pattern();
      auto preset = triangle_preset(fill, stroke);
      preset.feathering = feathering;
      ASSERT_TRUE(paint(preset, {entry(30, 20, 66, 44)}).ok());
      const std::string name = std::string(fill == ColorMode::Auto ? "Auto" : "Custom") + "/" +
                               (stroke == ColorMode::Auto ? "Auto" : "Custom") + " feathering " +
                               std::to_string(feathering);
      // Inside: the flat triangles rarely match the varying source.
      EXPECT_LT(count_unchanged(34, 24, 62, 40), 28 * 16 / 10) << name;
      // Beyond the shape and its feathered edge (4 + 3 sigma): untouched.
      EXPECT_EQ(count_unchanged(0, 0, kW, 6), kW * 6) << name;
      EXPECT_EQ(count_unchanged(0, 58, kW, kH), kW * 6) << name;
      EXPECT_EQ(count_unchanged(0, 0, 16, kH), 16 * kH) << name;
    }
  }
}

// Fills alone through shapes: past the (feathered) rim inside the shapes the
// area's own fills, where they stand in the frame; beyond it the source;
// on the rim a blend of the two.
TEST_F(TriangleTest, ShapedFillsAreTheAreasFillsThroughTheShapes) {
  // The shapes leave the area's sides (and corner vertices) out, even with
  // the feathered rim.
  const gfx::Rect area{0, 0, float(kW), float(kH)};
  const gfx::Rect shapes[] = {{18, 16, 50, 48}, {56, 20, 80, 46}};
  gfx::Path path;
  for (const gfx::Rect& s : shapes) path.add_rect(s);
  const auto preset = triangle_preset(ColorMode::Auto, ColorMode::Auto);
  constexpr std::int32_t kVertices = 40;

  // The whole area's fills (unclipped, they are drawn at the canvas's origin).
  gfx::Paint whole;
  surface_->canvas().save();
  surface_->canvas().translate(area.left, area.top);
  const auto filled = paint_triangulated_area(area, source_, gpu_->direct_context(), preset, kVertices, nullptr,
                                              true, surface_->canvas(), 2, whole);
  surface_->canvas().restore();
  ASSERT_TRUE(filled.ok());
  read_back();
  std::vector<Px> fills;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) fills.push_back(px(x, y));
  }
  // How far a pixel lies inside a shape (negative: outside all of them).
  const auto depth = [&](int x, int y) {
    float best = -1e9f;
    for (const gfx::Rect& s : shapes) {
      best = std::max(best, std::min({x - s.left, s.right - (x + 1), y - s.top, s.bottom - (y + 1)}));
    }
    return best;
  };

  for (const float feathering : {0.0f, 3.0f}) {
    set_source_pattern();
    gfx::Paint feather;
    reset_effect_paint(feather, feathering);
    ASSERT_TRUE(paint_triangulated_area(area, source_, gpu_->direct_context(), preset, kVertices, &path,
                                        feathering == 0, surface_->canvas(), 2, feather)
                    .ok());
    read_back();
    const float rim = feathering > 0 ? 3 * feathering + 1 : 1;
    int inside = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const Px got = px(x, y), fill = fills[std::size_t(y) * kW + x], was = src(x, y);
        const float d = depth(x, y);
        if (d >= rim) {
          ++inside;
          for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], fill[k], 1) << x << "," << y << " feathering " << feathering;
        } else if (d <= -rim) {
          EXPECT_EQ(got, was) << x << "," << y << " feathering " << feathering;
        } else {
          for (int k = 0; k < 4; ++k) {
            EXPECT_GE(got[k], std::min(fill[k], was[k]) - 1) << x << "," << y << " feathering " << feathering;
            EXPECT_LE(got[k], std::max(fill[k], was[k]) + 1) << x << "," << y << " feathering " << feathering;
          }
        }
      }
    }
    EXPECT_GT(inside, 100) << feathering;
  }
}

TEST_F(TriangleTest, EdgeShaderCompilesOncePerContext) {
  const auto preset = triangle_preset(ColorMode::Auto, ColorMode::Auto);
  ASSERT_TRUE(paint(preset, {entry(30, 20, 66, 44)}).ok());
  const std::size_t compiles = gfx::runtime_effect_compiles(gpu_->direct_context());
  ASSERT_TRUE(paint(preset, {entry(30, 20, 66, 44)}).ok());
  ASSERT_TRUE(paint_reverse(preset, {entry(30, 20, 66, 44)}).ok());
  EXPECT_EQ(gfx::runtime_effect_compiles(gpu_->direct_context()), compiles);
}

// Auto fill under a hairline Custom outline, with so few edge pixels that
// every one becomes a vertex: they lie side by side on the cone's slope, the
// triangles there shrink to half pixels, each filled with the colour of the
// pixel it covers, and the picture was copied as it was (44 % of the middle
// detection). Detections in two corners make the working area the whole
// 480 × 360 frame, so the vertex budget is large.
TEST_F(TriangleTest, CrowdedEdgePixelsDoNotCopyThePicture) {
  make_surface(480, 360);
  set_source([&](int x, int y) -> Px {
    // A cone (its slope stays an edge after the blur) with noise in blue, so
    // neighbouring pixels differ.
    const int v = std::max(0, int(220 - 20 * std::hypot(float(x - 240), float(y - 180))));
    return {v, v, 40 + ((x * 29 + y * 23) & 63), 255};
  });
  TrianglePresetConfig preset = triangle_preset(ColorMode::Auto, ColorMode::Custom);
  preset.vertex_count = 782;
  preset.threshold = 42.5f;
  preset.accuracy = 0.72f;
  preset.blurring = 4.35f;
  preset.stroke_width = 0.1f;  // 0.04 px at this frame's scale
  const std::array<std::array<int, 4>, 3> boxes = {{{224, 164, 256, 196}, {0, 0, 10, 10}, {470, 350, 480, 360}}};
  std::vector<SimpleEntry> entries;
  for (const auto& b : boxes) entries.push_back(entry(float(b[0]), float(b[1]), float(b[2]), float(b[3])));
  ASSERT_TRUE(paint(preset, entries).ok());
  for (const auto& [l, t, r, b] : boxes) {
    // Each detection less a one-pixel rim: at most a tenth may show the source.
    const int inner = (r - l - 2) * (b - t - 2);
    EXPECT_LE(count_unchanged(l + 1, t + 1, r - 1, b - 1), inner / 10) << l << "," << t;
  }
}

}  // namespace
}  // namespace quenvara::censoring
