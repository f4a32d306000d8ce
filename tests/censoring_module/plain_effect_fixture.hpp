/*
 * Provides a gtest fixture and helpers for effects painted over plain rectangles. Each test gets a
 * GPU context and an RGBA render surface filled with a known source picture. A CPU copy of that
 * picture lets read-back results be compared pixel by pixel with src(). SetUp builds the context
 * and a 96 by 64 surface. Calling make_surface again swaps in another size and resets the source
 * to the uniform colour. read_back must run after painting and before px or count, which read
 * pixels_.
 */
#pragma once
// A GPU surface (EGL surfaceless) with a known source picture, for the tests
// of the effects that paint over plain rectangles.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring::testing {

using Px = std::array<int, 4>;  // premultiplied r, g, b, a

// True only when all four channels differ by at most tolerance. For example, (200, 120, 40, 255)
// and (202, 119, 40, 255) are near at tolerance 2 but not at tolerance 1.
inline bool near(Px a, Px b, int tolerance) {
  for (int k = 0; k < 4; ++k) {
    if (std::abs(a[k] - b[k]) > tolerance) return false;
  }
  return true;
}

// Formats a pixel as "(r, g, b, a)" for assertion messages.
inline std::string str(Px p) {
  return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
         std::to_string(p[3]) + ")";
}

// Builds one SimpleEntry from edge coordinates in l, t, r, b order, with the given label, score
// and id.
inline SimpleEntry detection(float l, float t, float r, float b, const Label& label = {}, float score = 0.9f,
                             std::uint32_t object_id = 0) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  e.label = label;
  e.score = score;
  e.object_id = object_id;
  return e;
}

// One params entry per detection, over the detection's own rectangle.
template <class T>
CensoringParams<T> plain_params(const T& preset, std::vector<SimpleEntry> detections, std::string ident = "0") {
  // params keeps the address of preset, so preset must outlive the returned params.
  CensoringParams<T> params;
  params.preset_config = &preset;
  params.preset_ident = std::move(ident);
  // Each detection becomes its own entry, keyed by its own rect and holding only itself, so no two
  // detections share an entry.
  for (auto& d : detections) params.entries.emplace_back(d.rect, std::vector<SimpleEntry>{d});
  return params;
}

class PlainEffectTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may assume gpu_ holds a context.
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
    make_surface(96, 64);
  }
  void TearDown() override {
    // Releases the image and surface before the context they were created from.
    source_.reset();
    surface_.reset();
    gpu_.reset();
  }

  void make_surface(int w, int h) {
    w_ = w;
    h_ = h;
    // The surface is created on the fixture's direct context, so it is only usable while gpu_
    // holds that context.
    auto s = gfx::create_render_surface(gpu_->direct_context(), w, h, gfx::ColorType::RGBA_8888);
    ASSERT_TRUE(s.ok());
    surface_ = *s;
    // Every new surface starts from the same opaque colour, and source_ is refreshed to the new
    // size.
    set_source_uniform({200, 120, 40, 255});
  }

  // Opaque pixels varying with position, so a misplaced copy shows.
  void set_source_pattern() {
    // Each channel is a function of position. For example, pixel (3, 2) gets (16, 11, 47, 255),
    // with blue from (21 + 26) % 256.
    std::vector<std::uint8_t> p(std::size_t(w_) * h_ * 4);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        std::uint8_t* q = &p[(std::size_t(y) * w_ + x) * 4];
        // Wraps at 256 for wide surfaces: x = 123 gives 256, stored as 0.
        q[0] = std::uint8_t(x * 2 + 10);
        q[1] = std::uint8_t(y * 3 + 5);
        q[2] = std::uint8_t((x * 7 + y * 13) % 256);
        q[3] = 255;
      }
    }
    set_source(p);
  }
  void set_source_uniform(Px c) {
    std::vector<std::uint8_t> p(std::size_t(w_) * h_ * 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
      for (int k = 0; k < 4; ++k) p[i + k] = std::uint8_t(c[k]);
    }
    set_source(p);
  }
  void set_source(const std::vector<std::uint8_t>& p) {
    // The write starts at (0, 0) with one row of w_ * 4 bytes. Pixels are treated as
    // premultiplied, so every colour a test passes should already be premultiplied.
    ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(w_, h_), p.data(), std::size_t(w_) * 4, 0, 0));
    // The snapshot is taken after the write, so source_ holds exactly the bytes in p.
    source_ = surface_->make_image_snapshot();
    ASSERT_TRUE(source_);
    // The CPU copy is what src() reads; it always matches the snapshot above.
    source_pixels_ = p;
  }

  void read_back() {
    // Resizes and zeroes first, so a failed read leaves zeros rather than stale pixels.
    pixels_.assign(std::size_t(w_) * h_ * 4, 0);
    ASSERT_TRUE(surface_->read_pixels(gfx::ImageInfo::make_rgba_premul(w_, h_), pixels_.data(),
                                      std::size_t(w_) * 4, 0, 0));
  }
  // Reads pixels_ in the same row-major RGBA layout as the write, so px(x, y) and src(x, y)
  // compare like for like.
  Px px(int x, int y) const {
    const std::uint8_t* q = &pixels_[(std::size_t(y) * w_ + x) * 4];
    return {q[0], q[1], q[2], q[3]};
  }
  Px src(int x, int y) const {
    const std::uint8_t* q = &source_pixels_[(std::size_t(y) * w_ + x) * 4];
    return {q[0], q[1], q[2], q[3]};
  }
  // How many pixels of the rectangle [l, r) x [t, b) are within `tolerance` of `c`.
  int count(int l, int t, int r, int b, Px c, int tolerance = 2) const {
    int n = 0;
    for (int y = t; y < b; ++y) {
      for (int x = l; x < r; ++x) n += near(px(x, y), c, tolerance) ? 1 : 0;
    }
    return n;
  }

  gfx::Canvas& canvas() { return surface_->canvas(); }
  gfx::DirectContext& direct() { return gpu_->direct_context(); }

  int w_ = 0;
  int h_ = 0;
  std::optional<gfx::GpuContext> gpu_;
  gfx::SurfacePtr surface_;
  gfx::ImagePtr source_;
  std::vector<std::uint8_t> source_pixels_;
  std::vector<std::uint8_t> pixels_;
  CensoringGlobal state_;
  CensoringContext context_;
  gfx::Paint paint_;
};

}  // namespace quenvara::censoring::testing
