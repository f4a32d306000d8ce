/*
 * Gives each GPU test a fresh GPU context, plus helpers that build render surfaces from it, read
 * them back, wrap byte vectors as raster images and make repeatable premultiplied test pixels.
 * SetUp creates the context and TearDown drops it, so surfaces from surface() belong to one test
 * only. Every pixel buffer here is tightly packed RGBA, four bytes per pixel, with a row stride of
 * width times four.
 */
#pragma once
// A GPU context per test, and pixel helpers for comparing with CPU references.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace gfx_test {

class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    // A fatal failure here returns from SetUp with gpu_ still empty, and gtest then skips the test
    // body.
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
  }
  void TearDown() override { gpu_.reset(); }
  gfx::DirectContext& ctx() { return gpu_->direct_context(); }

  gfx::SurfacePtr surface(int w, int h) {
    auto s = gfx::create_render_surface(ctx(), w, h, gfx::ColorType::RGBA_8888);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    // EXPECT is non-fatal, so on failure the test carries on and gets a null surface.
    return s.ok() ? *s : nullptr;
  }

  std::optional<gfx::GpuContext> gpu_;
};

// Deterministic bytes (xorshift).
struct Rng {
  uint32_t state;
  uint32_t next() {
    // Xorshift with shifts 13, 17 and 5, so the same seed always yields the same sequence.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Takes the top eight bits of the next state.
  uint8_t byte() { return uint8_t(next() >> 24); }
};

// Random premultiplied RGBA pixels (every channel ≤ alpha), alpha 0 and 255 included.
inline std::vector<uint8_t> random_premul(int w, int h, uint32_t seed) {
  Rng rng{seed};
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) {
    // A pick of 0 (one time in eight) gives alpha 0, a pick of 1 gives alpha 255, and any other
    // pick gives a random alpha.
    const uint32_t pick = rng.next() % 8;
    const uint8_t a = pick == 0 ? 0 : pick == 1 ? 255 : rng.byte();
    // Taking the value modulo a + 1 keeps each colour channel in [0, a]; for example, a = 10 gives
    // 0 to 10.
    for (int c = 0; c < 3; ++c) p[i + c] = a == 0 ? 0 : uint8_t(rng.next() % (unsigned(a) + 1));
    p[i + 3] = a;
  }
  return p;
}

inline std::vector<uint8_t> read_all(gfx::Surface& s) {
  std::vector<uint8_t> out(size_t(s.width()) * s.height() * 4, 0);
  EXPECT_TRUE(s.read_pixels(gfx::ImageInfo::make_rgba_premul(s.width(), s.height()), out.data(),
                            size_t(s.width()) * 4, 0, 0));
  return out;
}

inline gfx::ImagePtr raster(int w, int h, const std::vector<uint8_t>& rgba,
                            gfx::AlphaType at = gfx::AlphaType::Premul) {
  auto img = gfx::Image::make_raster_copy(gfx::ImageInfo::make(w, h, gfx::ColorType::RGBA_8888, at), rgba.data(),
                                          size_t(w) * 4);
  EXPECT_TRUE(img.ok());
  return img.ok() ? *img : nullptr;
}

inline uint8_t to_byte(float v) {
  // The negated test also sends NaN to 0.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  // Rounds to the nearest byte: 0.5 gives 128.
  return uint8_t(v * 255.0f + 0.5f);
}

}  // namespace gfx_test
