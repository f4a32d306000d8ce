/*
 * Draws the noise censor with a runtime shader built once from kNoiseShader. draw_noise binds a
 * fresh seed, the amount and the colour mode, sets the source image as the shader's child, and
 * fills either a path or the whole canvas. paint_noise passes it to paint_forward_frame to fill
 * the censor path, and paint_noise_reverse passes it to paint_reverse_frame to fill the canvas.
 * Both set the Src blend mode first, so the noise replaces the pixels under it.
 */
#include "censoring_module/censoring/noise.hpp"

#include <cmath>

#include "censoring_module/censoring/painter.hpp"

namespace quenvara::censoring {
namespace {

// A block whose blue or red mean is 0 would divide by zero for its mix
// factor; it takes the mean factor instead, amount clamped to [0, 1].
constexpr std::string_view kNoiseShader = R"(
uniform shader image;
uniform float seed;
uniform float amount;
uniform int monochromatic;

const float PI = 3.1415926535897932384626433832795;

float random(float2 v) {
  return fract(sin(dot(v, float2(12.9898 + seed, 78.233 + seed))) * 43758.5453123);
}

float channel(float2 v) {
  float r = random(v);
  if (r < 0.25) return 0.0;
  if (r > 0.75) return 1.0;
  return r;
}

float normal(float2 u, float mean, float std_dev) {
  return std_dev * sqrt(-2.0 * log(1.0 - u.x)) * cos(2.0 * PI * u.y) + mean;
}

half4 main(float2 p) {
  float2 block = floor(p / 2.0) * 2.0;
  half4 c = (image.eval(block) + image.eval(block + float2(1.0, 0.0)) + image.eval(block + float2(0.0, 1.0)) +
             image.eval(block + float2(1.0, 1.0))) / 4.0;
  half4 noise;
  if (monochromatic == 1) {
    float n = channel(block + c.rg);
    noise = half4(n, n, n, c.a);
  } else {
    noise = half4(channel(block + c.rg), channel(block + c.gb), channel(block + c.br), c.a);
  }
  float t;
  if (c.b == 0.0 || c.r == 0.0) {
    t = clamp(amount, 0.0, 1.0);
  } else {
    t = clamp(normal(fract(block / c.br), amount, 0.2), 0.0, 1.0);
  }
  return c + (noise - c) * t;
}
)";

// These names must match the shader's uniform declarations, since draw_noise sets each uniform by
// name.
constexpr std::string_view kNoiseUniforms[] = {"seed", "amount", "monochromatic"};

}  // namespace

// The function-local static builds the effect on the first call only; later calls return the same
// slot.
const RuntimeEffectSlot& noise_shader_effect() {
  static const RuntimeEffectSlot slot(gfx::RuntimeEffect::Kind::Shader, kNoiseShader, kNoiseUniforms);
  return slot;
}

void draw_noise(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint, const gfx::Path* path,
                float amount, bool monochromatic, RandomSource& rng) {
  gfx::RuntimeEffectBuilder builder(noise_shader_effect().get());
  // A new seed on every draw changes the weights in random()'s dot product, so the grain differs
  // between frames.
  builder.set_uniform("seed", rng.unit());
  // fmax: NaN and amounts below 0 count as 0, where about half the blocks
  // still get noise; far below 0 none would, and the blocks would show their
  // plain means (little more than the picture).
  builder.set_uniform("amount", std::fmax(amount, 0.0f));
  // Passed as a 32-bit integer to match the shader's int uniform, which is compared with 1.
  builder.set_uniform("monochromatic", std::int32_t{monochromatic ? 1 : 0});
  gfx::ShaderPtr image = image_child(source);
  // A missing image child or shader goes to panic rather than returning an error.
  if (!image) panic("The noise has no source image");
  builder.set_child("image", std::move(image));
  gfx::ShaderPtr shader = builder.make_shader();
  if (!shader) panic("The noise shader cannot be made");
  paint.set_shader(std::move(shader));
  // With a path, only its inside changes; without one, draw_paint covers the whole canvas, as the
  // reverse painter needs.
  if (path) {
    canvas.draw_path(*path, paint);
  } else {
    canvas.draw_paint(paint);
  }
}

Result<void> paint_noise(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                         const gfx::ImagePtr& source, gfx::Paint& paint,
                         const ShapedCensoringParams<NoisePresetConfig>& params) {
  const NoisePresetConfig& preset = *params.preset_config;
  return paint_forward_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
                               // A null source is reported as an error here, before draw_noise is
                               // called.
                               if (!source) return Error("Failed to create image shader");
                               p.set_blend_mode(gfx::BlendMode::Src);
                               draw_noise(canvas, source, p, &path, preset.amount, preset.monochromatic);
                               return ok();
                             });
}

// The reverse form draws noise over the whole canvas, with no path, inside paint_reverse_frame.
Result<void> paint_noise_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint,
                                 const ShapedCensoringParams<NoisePresetConfig>& params) {
  const NoisePresetConfig& preset = *params.preset_config;
  return paint_reverse_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p) -> Result<void> {
                               if (!source) return Error("Failed to create image shader");
                               p.set_blend_mode(gfx::BlendMode::Src);
                               draw_noise(canvas, source, p, nullptr, preset.amount, preset.monochromatic);
                               return ok();
                             });
}

}  // namespace quenvara::censoring
