// Runtime shaders and blenders against CPU references, uniform layout,
// compile counting and the panics of broken effect texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gfx/runtime_effect.hpp"
#include "gl_support.hpp"

namespace {

using gfx_test::GlTest;

// Swaps red and blue of its child and scales the colour: gain above 1
// overshoots, which only the store clamps.
const char* const SWAP_SHADER = R"(
uniform shader image;
uniform float gain;   // declared first: offset 0
uniform int swap;
// A helper and a global of the effect's own (their names must not clash in a program).
const float ONE = 1.0;
vec4 pick(vec4 c) { return swap != 0 ? c.bgra : c; }
vec4 main(vec2 p) {
  vec4 c = pick(image.eval(p));
  return vec4(c.rgb * gain * ONE, c.a);
}
)";

// The green channel of the source blended into the destination with intensity I.
const char* const GREEN_BLENDER = R"(
uniform float intensity;
half4 main(half4 src, half4 dst) {
  return half4(dst.r, src.g * intensity + dst.g * (1.0 - intensity), dst.b, src.a);
}
)";

uint8_t store(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// Returns the largest absolute per-byte difference, or 0 for empty input. The caller must make `b`
// at least as long as `a`, since only `a`'s size bounds the loop.
int worst_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Uniforms get offsets in declaration order, each 4 bytes here. `gain` (float) sits at 0, `swap`
// (int) at 4, so the block is 8 bytes. The `uniform shader` is listed as a child, never as a
// uniform.
TEST(RuntimeEffects, LayOutUniformsInDeclarationOrderAndCheckBlocks) {
  auto made = gfx::RuntimeEffect::make_for_shader(SWAP_SHADER);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const gfx::RuntimeEffect& effect = **made;
  ASSERT_EQ(effect.uniforms().size(), 2u);
  EXPECT_EQ(effect.uniforms()[0].name, "gain");
  EXPECT_EQ(effect.uniforms()[0].offset, 0u);
  EXPECT_EQ(effect.find_uniform("swap")->offset, 4u);
  EXPECT_EQ(effect.uniform_size(), 8u);
  EXPECT_EQ(effect.children(), std::vector<std::string>{"image"});
  EXPECT_EQ(effect.find_uniform("image"), nullptr);
  // A block of the wrong size, a missing child or the wrong kind makes nothing.
  const std::vector<uint8_t> short_block(4), block(8);
  // Four bytes fail the size check even though the one child slot is filled.
  EXPECT_FALSE(effect.make_shader(short_block, {nullptr}));
  EXPECT_FALSE(effect.make_shader(block, {}));
  // An effect made for a shader refuses to make a blender, even with a correct block and child
  // count.
  EXPECT_FALSE(effect.make_blender(block, {nullptr}));
  // A null entry fills the single child slot, so only the count of children is checked here.
  EXPECT_TRUE(effect.make_shader(block, {nullptr}));
}

// The first two texts use the other kind's `main` signature. The third has the right shader entry
// point, so its rejection rests on the array uniform.
TEST(RuntimeEffects, RejectTextsWithoutTheirEntryPoint) {
  EXPECT_FALSE(gfx::RuntimeEffect::make_for_shader("vec4 main(vec4 a, vec4 b) { return a; }").ok());
  EXPECT_FALSE(gfx::RuntimeEffect::make_for_blender("vec4 main(vec2 p) { return vec4(p, 0, 1); }").ok());
  EXPECT_FALSE(gfx::RuntimeEffect::make_for_shader("uniform float a[2]; vec4 main(vec2 p) { return vec4(a[0]); }").ok());
  EXPECT_TRUE(gfx::RuntimeEffect::make_for_blender(GREEN_BLENDER).ok());
}

// Linear sampling exactly at pixel centres returns each texel unchanged, so the reference is the
// source with red and blue swapped and scaled. The expected colour is clamped only to [0, 1], not
// to alpha. For gain 1.75, a channel of 200 gives 200/255 × 1.75 ≈ 1.37, stored as 255, while
// alpha stays as it was.
TEST_F(GlTest, RuntimeShaderSamplesItsImageChildAtPixelCentresUnclamped) {
  constexpr int W = 37, H = 23;
  const std::vector<uint8_t> src = gfx_test::random_premul(W, H, 7);
  const gfx::ImagePtr image = gfx_test::raster(W, H, src);
  const gfx::RuntimeEffectPtr effect =
      gfx::RuntimeEffect::make_or_panic(gfx::RuntimeEffect::Kind::Shader, SWAP_SHADER, ctx(), {"gain", "swap"});
  for (const float gain : {1.0f, 1.75f}) {
    SCOPED_TRACE(gain);
    gfx::RuntimeEffectBuilder builder(effect);
    builder.set_uniform("gain", gain);
    builder.set_uniform("swap", int32_t(1));
    builder.set_child("image", image->make_shader(gfx::SamplingOptions(gfx::FilterMode::Linear)));
    gfx::SurfacePtr s = surface(W, H);
    gfx::Paint paint;
    paint.set_shader(builder.make_shader());
    // Src replaces the destination, so the surface holds only the shader's output.
    paint.set_blend_mode(gfx::BlendMode::Src);
    s->canvas().draw_paint(paint);
    std::vector<uint8_t> want(src.size());
    for (size_t i = 0; i < src.size(); i += 4) {
      // The reference swaps red and blue: output red comes from source byte i+2, and output blue
      // from byte i.
      want[i] = store(src[i + 2] / 255.0 * gain);
      want[i + 1] = store(src[i + 1] / 255.0 * gain);
      want[i + 2] = store(src[i] / 255.0 * gain);
      want[i + 3] = src[i + 3];
    }
    EXPECT_LE(worst_difference(gfx_test::read_all(*s), want), 1);
  }
}

// With intensity 2 the green channel becomes 2·src − dst, which can fall below 0 or rise above 1.
// For example, src 200 and dst 50 give 350/255, stored as 255. Red and blue come from the
// destination and alpha from the source.
TEST_F(GlTest, RuntimeBlenderReadsTheDestinationAndOvershoots) {
  constexpr int W = 31, H = 19;
  const std::vector<uint8_t> dst = gfx_test::random_premul(W, H, 11);
  const std::vector<uint8_t> src = gfx_test::random_premul(W, H, 12);
  const gfx::RuntimeEffectPtr effect =
      gfx::RuntimeEffect::make_or_panic(gfx::RuntimeEffect::Kind::Blender, GREEN_BLENDER, ctx(), {"intensity"});
  for (const float intensity : {0.5f, 2.0f}) {
    SCOPED_TRACE(intensity);
    gfx::SurfacePtr s = surface(W, H);
    // Writes the destination with a tight row stride of W × 4 bytes.
    s->write_pixels(gfx::ImageInfo::make_rgba_premul(W, H), dst.data(), size_t(W) * 4, 0, 0);
    gfx::RuntimeEffectBuilder builder(effect);
    builder.set_uniform("intensity", intensity);
    gfx::Paint paint;
    paint.set_blender(builder.make_blender());
    // Drawn over a part only: the rest keeps the destination.
    s->canvas().draw_image_rect(gfx_test::raster(W, H, src), gfx::Rect::from_ltrb(0, 0, 20, 12),
                                gfx::Rect::from_ltrb(0, 0, 20, 12), {}, &paint);
    std::vector<uint8_t> want = dst;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 20; ++x) {
        // Only the 20 × 12 drawn block is recomputed. The rest of `want` keeps the destination.
        const size_t i = (size_t(y) * W + x) * 4;
        want[i + 1] = store(src[i + 1] / 255.0 * intensity + dst[i + 1] / 255.0 * (1 - intensity));
        want[i + 3] = src[i + 3];
      }
    EXPECT_LE(worst_difference(gfx_test::read_all(*s), want), 1);
  }
}

// Each case is drawn twice onto the same random destination: once with built-in source-over and
// once with the runtime blender. Results must agree within 1.
TEST_F(GlTest, BlenderDrawsReadTheDestinationUnderEveryPixelTheyTouch) {
  // A blender giving source-over must paint what plain source-over paints,
  // soft edges included: a pixel the draw touches whose destination it did
  // not read would come out wrong.
  constexpr int W = 64, H = 48;
  const std::vector<uint8_t> dst = gfx_test::random_premul(W, H, 21);
  const gfx::RuntimeEffectPtr over = gfx::RuntimeEffect::make_or_panic(
      gfx::RuntimeEffect::Kind::Blender, "half4 main(half4 src, half4 dst) { return src + dst * (1.0 - src.a); }",
      ctx());
  struct Case {
    const char* name;
    float degrees;
    bool circle;
    gfx::Rect rect;
  };
  const Case cases[] = {
      {"fractional rect", 0, false, gfx::Rect::from_ltrb(3.3f, 2.6f, 17.7f, 11.2f)},
      {"turned rect", 17, false, gfx::Rect::from_ltrb(20.4f, 9.5f, 41.1f, 30.8f)},
      {"circle", 0, true, gfx::Rect::from_ltrb(30.25f, 20.75f, 52.5f, 43.0f)},
      {"rect past the edges", 0, false, gfx::Rect::from_ltrb(-5.5f, 40.3f, 70.2f, 60.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got[2];
    for (int with_blender = 0; with_blender < 2; ++with_blender) {
      gfx::SurfacePtr s = surface(W, H);
      s->write_pixels(gfx::ImageInfo::make_rgba_premul(W, H), dst.data(), size_t(W) * 4, 0, 0);
      gfx::Canvas& canvas = s->canvas();
      gfx::Paint paint;
      paint.set_anti_alias(true);
      // Alpha 200 makes the source partly transparent, so the result depends on the destination
      // under every covered pixel.
      paint.set_color(gfx::color_set_argb(200, 250, 40, 90));
      if (with_blender != 0) paint.set_blender(gfx::RuntimeEffectBuilder(over).make_blender());
      // A rotation of 0 degrees leaves the matrix as identity for the unturned cases. The turned
      // case pivots about the surface centre.
      canvas.rotate(c.degrees, 32, 24);
      if (c.circle) {
        canvas.draw_path(gfx::Path().add_oval(c.rect), paint);
      } else {
        canvas.draw_rect(c.rect, paint);
      }
      got[with_blender] = gfx_test::read_all(*s);
    }
    // Guards against a draw that touched nothing, which would make the comparison below pass
    // trivially.
    EXPECT_NE(got[0], dst);
    EXPECT_LE(worst_difference(got[1], got[0]), 1);
  }
}

// Draws the rectangles one by one, then through `draw_rects_apart`, and requires byte-exact
// agreement.
TEST_F(GlTest, BlenderRectsDrawnApartPaintWhatTheyPaintOneByOne) {
  // Copies of the destination taken before any of the draws must give what
  // each draw reading its own copy gives: rects apart, touching, past the
  // edges, under a clip, moved, in a layer, and overlapping (drawn one by
  // one, the second reading the first).
  constexpr int W = 64, H = 48;
  const std::vector<uint8_t> dst = gfx_test::random_premul(W, H, 31);
  const gfx::RuntimeEffectPtr mix = gfx::RuntimeEffect::make_or_panic(
      gfx::RuntimeEffect::Kind::Blender,
      "half4 main(half4 src, half4 dst) { return half4(dst.g, dst.b, dst.r, 1.0) * 0.5 + src * 0.5; }", ctx());
  using R = gfx::Rect;
  struct Case {
    const char* name;
    std::vector<R> rects;
    // The default clip covers the whole surface, so only the clipped case restricts drawing.
    gfx::IRect clip{0, 0, W, H};
    float dx = 0, dy = 0;
    bool layer = false;
  };
  const Case cases[] = {
      {"apart", {R::from_ltrb(2, 3, 20, 15), R::from_ltrb(30.5f, 4.25f, 50.75f, 20.5f), R::from_ltrb(5, 30, 60, 44)}},
      {"touching", {R::from_ltrb(0, 0, 16, 16), R::from_ltrb(16, 0, 32, 16), R::from_ltrb(0, 16, 32, 40)}},
      {"past the edges", {R::from_ltrb(-10, -4, 12, 10), R::from_ltrb(50, 30, 90, 70), R::from_ltrb(70, 0, 80, 5)}},
      {"clipped and moved", {R::from_ltrb(0, 0, 20, 20), R::from_ltrb(25, 10, 45, 30)}, {4, 6, 40, 30}, 3, 2},
      {"in a layer", {R::from_ltrb(0, 0, 20, 20), R::from_ltrb(25, 10, 45, 30)}, {0, 0, W, H}, 0, 0, true},
      {"overlapping", {R::from_ltrb(2, 2, 30, 30), R::from_ltrb(20, 20, 50, 40), R::from_ltrb(40, 2, 60, 12)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<gfx::Paint> paints;
    for (size_t i = 0; i < c.rects.size(); ++i) {
      gfx::Paint& p = paints.emplace_back();
      // Anti-aliasing alternates, on for even indices, so hard and soft edges are both exercised.
      p.set_anti_alias(i % 2 == 0);
      // For i = 0, 1, 2 this gives colours (0, 200, 250), (60, 200, 180) and (120, 200, 110). All
      // are opaque.
      p.set_color(gfx::color_set_argb(255, uint8_t(60 * i), 200, uint8_t(250 - 70 * i)));
      p.set_blender(gfx::RuntimeEffectBuilder(mix).make_blender());
    }
    std::vector<uint8_t> got[2];
    for (int together = 0; together < 2; ++together) {
      gfx::SurfacePtr s = surface(W, H);
      s->write_pixels(gfx::ImageInfo::make_rgba_premul(W, H), dst.data(), size_t(W) * 4, 0, 0);
      gfx::Canvas& canvas = s->canvas();
      canvas.clip_rect(gfx::Rect::from_irect(c.clip));
      const gfx::Rect bounds = gfx::Rect::from_ltrb(3, 5, 60, 45);
      if (c.layer) canvas.save_layer(&bounds);
      // The translation is applied after the clip and layer, so both stay in device space while
      // the rectangles move.
      canvas.translate(c.dx, c.dy);
      if (together != 0) {
        canvas.draw_rects_apart(c.rects, paints);
      } else {
        for (size_t i = 0; i < c.rects.size(); ++i) canvas.draw_rect(c.rects[i], paints[i]);
      }
      if (c.layer) canvas.restore();
      got[together] = gfx_test::read_all(*s);
    }
    EXPECT_NE(got[0], dst);
    // Both paths must match exactly, not just within rounding.
    EXPECT_EQ(worst_difference(got[1], got[0]), 0);
  }
}

// Two rounds of four draws on one context add exactly two compiles. The clip, anti-aliasing and
// added blender do not recompile either effect. A fresh context starts its own count.
TEST_F(GlTest, EffectsCompileOncePerContext) {
  auto made = gfx::RuntimeEffect::make_for_shader(SWAP_SHADER);
  ASSERT_TRUE(made.ok());
  const gfx::RuntimeEffectPtr effect = *made;
  const gfx::RuntimeEffectPtr blender =
      *gfx::RuntimeEffect::make_for_blender(GREEN_BLENDER);
  const gfx::ImagePtr image = gfx_test::raster(8, 8, gfx_test::random_premul(8, 8, 3));
  // Each call makes its own 16 × 16 surface on the given context, so the same effects are drawn
  // under both contexts.
  const auto draw_all = [&](gfx::DirectContext& context) {
    auto s = gfx::create_render_surface(context, 16, 16, gfx::ColorType::RGBA_8888);
    ASSERT_TRUE(s.ok());
    gfx::Canvas& canvas = (*s)->canvas();
    gfx::RuntimeEffectBuilder b(effect);
    b.set_child("image", image->make_shader(gfx::SamplingOptions(gfx::FilterMode::Linear)));
    gfx::Paint paint;
    // Different programs around the same effect: plain, clipped, anti-aliased, with a blender.
    paint.set_shader(b.make_shader());
    canvas.draw_paint(paint);
    canvas.save();
    // An anti-aliased circle clip makes the second draw a clipped program variant.
    canvas.clip_path(gfx::Path().add_circle(8, 8, 5), gfx::ClipOp::Intersect, true);
    canvas.draw_paint(paint);
    canvas.restore();
    paint.set_anti_alias(true);
    canvas.draw_rect(gfx::Rect::from_ltrb(1.5f, 1.5f, 9.25f, 7.5f), paint);
    paint.set_blender(gfx::RuntimeEffectBuilder(blender).make_blender());
    canvas.draw_paint(paint);
  };
  const size_t before = gfx::runtime_effect_compiles(ctx());
  draw_all(ctx());
  draw_all(ctx());
  EXPECT_EQ(gfx::runtime_effect_compiles(ctx()) - before, 2u);  // the shader and the blender, once each

  // A second GPU context, whose compile counter is checked from zero below.
  auto other = gfx::create_gpu_context();
  ASSERT_TRUE(other.ok());
  draw_all(other->direct_context());
  EXPECT_EQ(gfx::runtime_effect_compiles(other->direct_context()), 2u);
}

// Expected bytes: red = 1.0 × 0.25 → 63.75 → 64, green = 0 + 0.5 → 127.5 → 128. Blue is the
// cleared destination's 200, and alpha is 255. If the two `k` uniforms shared storage, one of the
// first two checks would fail; a shared 0.5 would give red 128.
TEST_F(GlTest, EffectsWithTheSameNamesShareOneDraw) {
  // Both declare `k` and `scaled`: each keeps its own.
  const gfx::RuntimeEffectPtr shader = gfx::RuntimeEffect::make_or_panic(
      gfx::RuntimeEffect::Kind::Shader,
      "uniform float k; float scaled(float v) { return v * k; }\n"
      "vec4 main(vec2 p) { return vec4(scaled(1.0), 0.0, 0.0, 1.0); }",
      ctx());
  const gfx::RuntimeEffectPtr blender = gfx::RuntimeEffect::make_or_panic(
      gfx::RuntimeEffect::Kind::Blender,
      "uniform float k; float scaled(float v) { return v + k; }\n"
      "vec4 main(vec4 src, vec4 dst) { return vec4(src.r, scaled(0.0), dst.b, 1.0); }",
      ctx());
  gfx::RuntimeEffectBuilder s(shader), b(blender);
  s.set_uniform("k", 0.25f);
  b.set_uniform("k", 0.5f);
  gfx::SurfacePtr surf = surface(3, 2);
  // The opaque clear supplies the destination blue that the blender passes through.
  surf->canvas().clear(gfx::color_set_argb(255, 0, 0, 200));
  gfx::Paint paint;
  paint.set_shader(s.make_shader());
  paint.set_blender(b.make_blender());
  surf->canvas().draw_paint(paint);
  const std::vector<uint8_t> got = gfx_test::read_all(*surf);
  for (size_t i = 0; i < got.size(); i += 4) {
    EXPECT_NEAR(got[i], 64, 1);
    EXPECT_NEAR(got[i + 1], 128, 1);
    EXPECT_EQ(got[i + 2], 200);
    EXPECT_EQ(got[i + 3], 255);
  }
}

// Returns the `Panic` message thrown by `f`, or an empty string if `f` returns normally. An empty
// string makes the `find` checks fail. Any other exception propagates.
std::string panic_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quenvara::Panic& p) {
    return p.what();
  }
  return "";
}

TEST_F(GlTest, BrokenEffectsPanicWithTheCompilersMessage) {
  const std::string compile = panic_text_of([&] {
    gfx::RuntimeEffect::make_or_panic(gfx::RuntimeEffect::Kind::Shader,
                                      "vec4 main(vec2 p) { return vec4(undeclared_name); }", ctx());
  });
  EXPECT_NE(compile.find("Failed to compile runtime effect"), std::string::npos) << compile;
  EXPECT_NE(compile.find("undeclared_name"), std::string::npos) << compile;

  const std::string missing = panic_text_of([&] {
    // `GREEN_BLENDER` declares only `intensity`, so asking for `seed` panics with this exact text.
    gfx::RuntimeEffect::make_or_panic(gfx::RuntimeEffect::Kind::Blender, GREEN_BLENDER, ctx(), {"intensity", "seed"});
  });
  EXPECT_EQ(missing, "Runtime effect has no uniform `seed`");

  // An effect made without compiling fails on its first draw.
  auto lazy = gfx::RuntimeEffect::make_for_shader("vec4 main(vec2 p) { return nope; }");
  // The undeclared name does not stop creation here, so the compile error is deferred to the draw.
  ASSERT_TRUE(lazy.ok());
  gfx::SurfacePtr s = surface(4, 4);
  gfx::Paint paint;
  // The effect has no uniforms and no children, so an empty block and child list are accepted.
  paint.set_shader((*lazy)->make_shader({}));
  const std::string on_draw = panic_text_of([&] { s->canvas().draw_paint(paint); });
  // The panic raised at draw time carries the compiler's message, which names the unknown
  // identifier.
  EXPECT_NE(on_draw.find("nope"), std::string::npos) << on_draw;
}

}  // namespace
