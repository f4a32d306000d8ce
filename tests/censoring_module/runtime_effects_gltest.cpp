// The runtime-effect registry: one parse per thread, one compile per context,
// required uniforms checked, programming errors as panics.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

#include "censoring_module/censoring/runtime_effects.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/surface.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {
namespace {

// Scales every channel, alpha included, by amount; a nonzero invert first replaces rgb with alpha
// minus rgb.
constexpr std::string_view kDim = R"(
uniform shader image;
uniform float amount;
uniform int invert;
vec4 main(vec2 p) {
  vec4 c = image.eval(p);
  if (invert != 0) c = vec4(c.a - c.rgb, c.a);
  return c * amount;
}
)";
constexpr std::string_view kDimUniforms[] = {"amount", "invert"};
constexpr RuntimeEffectSlot kDimSlot(gfx::RuntimeEffect::Kind::Shader, kDim, kDimUniforms);

// "strength" is not declared in kDim, so get() must panic naming it.
constexpr std::string_view kMissing[] = {"amount", "strength"};
constexpr RuntimeEffectSlot kMissingUniformSlot(gfx::RuntimeEffect::Kind::Shader, kDim, kMissing);

constexpr std::string_view kBroken = "uniform float amount;\nvec4 main(vec2 p) { return vec4(amount) + undefined_name; }\n";
constexpr RuntimeEffectSlot kBrokenSlot(gfx::RuntimeEffect::Kind::Shader, kBroken, {});

class RuntimeEffectsTest : public testing::Test {
 protected:
  // An ASSERT here ends the test before its body runs; gpu_ is optional because the context only
  // exists once creation succeeds.
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
  }
  gfx::DirectContext& ctx() { return gpu_->direct_context(); }
  std::optional<gfx::GpuContext> gpu_;
};

TEST_F(RuntimeEffectsTest, CompiledOncePerThreadAndDrawsWithItsUniforms) {
  const gfx::RuntimeEffectPtr first = kDimSlot.get();
  const gfx::RuntimeEffectPtr again = kDimSlot.get();
  // A second get() on the same thread returns the pointer it already holds.
  EXPECT_EQ(first, again);

  auto surface = *gfx::create_render_surface(ctx(), 4, 4, gfx::ColorType::RGBA_8888);
  surface->canvas().clear(0xFFC86428);  // (200, 100, 40)
  const gfx::ImagePtr source = surface->make_image_snapshot();
  for (int frame = 0; frame < 3; ++frame) {
    gfx::RuntimeEffectBuilder builder(kDimSlot.get());
    builder.set_uniform("amount", 0.5f);
    builder.set_uniform("invert", std::int32_t{0});
    builder.set_child("image", image_child(source));
    gfx::Paint paint;
    paint.set_blend_mode(gfx::BlendMode::Src);
    paint.set_shader(builder.make_shader());
    surface->canvas().draw_paint(paint);
  }
  EXPECT_EQ(gfx::runtime_effect_compiles(ctx()), 1u);
  std::uint8_t px[4] = {};
  ASSERT_TRUE(surface->read_pixels(gfx::ImageInfo::make_rgba_premul(1, 1), px, 4, 1, 1));
  // Each channel is halved: 200→100, 100→50, 40→20, and alpha 255→127.5, within 1 of 128.
  EXPECT_NEAR(px[0], 100, 1);
  EXPECT_NEAR(px[1], 50, 1);
  EXPECT_NEAR(px[2], 20, 1);
  EXPECT_NEAR(px[3], 128, 1);

  // Another thread keeps its own.
  gfx::RuntimeEffectPtr other;
  // Joined before the checks, so other is fully written when it is read.
  std::thread([&] { other = kDimSlot.get(); }).join();
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
}

TEST_F(RuntimeEffectsTest, ProgrammingErrorsPanicWithTheReason) {
  try {
    // The missing uniform is reported by get() itself, before any draw.
    kMissingUniformSlot.get();
    ADD_FAILURE() << "no panic for a missing uniform";
  } catch (const Panic& p) {
    EXPECT_NE(std::string(p.what()).find("strength"), std::string::npos) << p.what();
  }
  // Parsing passes; the GLSL compiler finds the fault on the first draw.
  const gfx::RuntimeEffectPtr broken = kBrokenSlot.get();
  gfx::RuntimeEffectBuilder builder(broken);
  builder.set_uniform("amount", 1.0f);
  gfx::Paint paint;
  paint.set_shader(builder.make_shader());
  auto surface = *gfx::create_render_surface(ctx(), 4, 4, gfx::ColorType::RGBA_8888);
  try {
    surface->canvas().draw_paint(paint);
    // The flush forces the draw to run, so the compile panic is raised inside this try.
    surface->flush();
    ADD_FAILURE() << "no panic for a text that does not compile";
  } catch (const Panic& p) {
    EXPECT_NE(std::string(p.what()).find("undefined_name"), std::string::npos) << p.what();
  }
}

}  // namespace
}  // namespace quenvara::censoring
