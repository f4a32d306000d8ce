/*
 * A GPU test fixture and a CPU reference for effect tests. SetUp creates the GPU context and a 96
 * by 64 surface, writes a gradient source picture into it and snapshots it as source_. Tests then
 * build parameters with params(), run painters on canvas() and compare read_back() against
 * Picture::sample through stored() and max_diff. TearDown releases the image and surface before
 * the context.
 */
#pragma once
// A small GPU surface for effect tests: a source picture written into it,
// painters run on it, pixels read back; plus CPU bilinear sampling of the
// source as an image shader with clamped edges and linear filtering sees it.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring::testing {

using Px = std::array<int, 4>;    // premultiplied r, g, b, a as stored
using Pxf = std::array<float, 4>; // the same in [0, 1]

// Formats a pixel for assertion messages.
inline std::string str(Px p) {
  return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
         std::to_string(p[3]) + ")";
}

// The largest difference over the four channels, used as a per-pixel tolerance.
inline int max_diff(Px a, Px b) {
  int d = 0;
  for (int k = 0; k < 4; ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

// Only the rect is set; label, score and object id keep their defaults.
inline SimpleEntry entry_at(float l, float t, float r, float b) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  return e;
}

// A picture stored as RGBA8 premultiplied.
struct Picture {
  // Pixels are stored row-major, four bytes each, with no row padding.
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;

  Picture() = default;
  Picture(int width, int height) : w(width), h(height), rgba(std::size_t(width) * height * 4, 0) {}

  static Picture filled(int width, int height, Px c) {
    Picture p(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) p.set(x, y, c);
    return p;
  }
  static Picture made(int width, int height, const std::function<Px(int, int)>& f) {
    Picture p(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) p.set(x, y, f(x, y));
    return p;
  }
  // Smooth and distinct from pixel to pixel, opaque.
  static Picture gradient(int width, int height) {
    return made(width, height, [&](int x, int y) {
      // Red ramps from 0 to 255 across the picture and green down it, and the blue term makes
      // neighbours differ. For width 96, x = 95 gives red 255 and x = 1 gives 2. The max with 1
      // keeps a one-pixel side from dividing by zero.
      return Px{x * 255 / std::max(width - 1, 1), y * 255 / std::max(height - 1, 1), (x * 3 + y * 5) % 256, 255};
    });
  }

  void set(int x, int y, Px c) {
    std::uint8_t* q = &rgba[(std::size_t(y) * w + x) * 4];
    // Channels are narrowed to a byte without clamping, so callers pass values from 0 to 255.
    for (int k = 0; k < 4; ++k) q[k] = std::uint8_t(c[k]);
  }
  Px at(int x, int y) const {
    const std::uint8_t* q = &rgba[(std::size_t(y) * w + x) * 4];
    return {q[0], q[1], q[2], q[3]};
  }
  // Linear filtering with clamped edges at a point in pixel units (pixel
  // centres at half-integers).
  Pxf sample(float x, float y) const {
    // Subtracting half a pixel puts texel centres on whole numbers. For example, sample(10.5, 3.5)
    // gives u = 10 and tx = 0, which returns texel (10, 3) alone.
    const float u = x - 0.5f, v = y - 0.5f;
    const float fu = std::floor(u), fv = std::floor(v);
    const float tx = u - fu, ty = v - fv;
    const auto texel = [&](float i, float j) {
      // Clamping repeats the edge texels, so a floor of -1 at the left edge reads column 0.
      const int ix = std::clamp(int(i), 0, w - 1), iy = std::clamp(int(j), 0, h - 1);
      const Px p = at(ix, iy);
      return Pxf{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    };
    const Pxf a = texel(fu, fv), b = texel(fu + 1, fv), c = texel(fu, fv + 1), d = texel(fu + 1, fv + 1);
    Pxf out{};
    for (int k = 0; k < 4; ++k) {
      // Mixes horizontally in both rows, then vertically between them.
      out[k] = (a[k] * (1 - tx) + b[k] * tx) * (1 - ty) + (c[k] * (1 - tx) + d[k] * tx) * ty;
    }
    return out;
  }
};

// Stored the way the surface stores a float colour.
inline Px stored(Pxf c) {
  Px p{};
  // Rounds half away from zero after clamping, so 0.5 becomes 128.
  for (int k = 0; k < 4; ++k) p[k] = int(std::lround(std::clamp(c[k], 0.0f, 1.0f) * 255.0f));
  return p;
}

class EffectSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
    resize(96, 64);
  }
  void TearDown() override {
    source_.reset();
    surface_.reset();
    gpu_.reset();
  }

  void resize(int w, int h) {
    auto s = gfx::create_render_surface(gpu_->direct_context(), w, h, gfx::ColorType::RGBA_8888);
    ASSERT_TRUE(s.ok());
    surface_ = *s;
    // The source is always rebuilt at the new size, so picture_ and source_ match the surface.
    set_source(Picture::gradient(w, h));
  }
  int width() const { return surface_->width(); }
  int height() const { return surface_->height(); }
  // The mean of width and height over 1024; 96 by 64 gives 80 / 1024 = 0.078125.
  float frame_scale() const { return float(width() + height()) / 2 / 1024; }

  void set_source(const Picture& p) {
    ASSERT_EQ(p.w, surface_->width());
    ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(p.w, p.h), p.rgba.data(), p.w * 4, 0, 0));
    // The snapshot keeps the original pixels, so painters can read them while drawing over the
    // same surface.
    source_ = surface_->make_image_snapshot();
    ASSERT_TRUE(source_);
    // The CPU copy gives the expected values for sample().
    picture_ = p;
  }

  // Builds parameters with preset ident "0", the global config and the surface's size and frame
  // scale.
  template <class T>
  ShapedCensoringParams<T> params(const T& preset, std::vector<SimpleEntry> entries) {
    auto made = create_shaped_censoring_params(preset, "0", std::move(entries), state_.config, float(width()),
                                               float(height()), frame_scale());
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }

  Picture read_back() {
    Picture p(width(), height());
    EXPECT_TRUE(surface_->read_pixels(gfx::ImageInfo::make_rgba_premul(p.w, p.h), p.rgba.data(), p.w * 4, 0, 0));
    return p;
  }

  gfx::Canvas& canvas() { return surface_->canvas(); }

  // Optional so the context can be made in SetUp and destroyed last in TearDown.
  std::optional<gfx::GpuContext> gpu_;
  gfx::SurfacePtr surface_;
  gfx::ImagePtr source_;
  Picture picture_;
  CensoringGlobal state_;
  CensoringContext context_;
  gfx::Paint paint_;
};

}  // namespace quenvara::censoring::testing
