/*
 * Paints the Sobel censor: a runtime shader turns the source image's luminance gradient into a
 * grey edge picture, keeping the source pixel's alpha. sobel_shader_effect keeps the effect slot
 * in a function-local static, built on its first call. make_sobel_shader binds the inverted flag
 * and the source image, as child "img", for each draw. paint_sobel and paint_sobel_reverse hand a
 * drawing callback to the forward and reverse frame painters: the forward one fills the given
 * path, the reverse one fills with draw_paint.
 */
#include "censoring_module/censoring/sobel.hpp"

#include "censoring_module/censoring/painter.hpp"

namespace quenvara::censoring {
namespace {

// gx weighs the rows (j) and gy the columns (i) with the kernel (1, 2, 1).
constexpr std::string_view kSobelShader = R"(
uniform shader img;
uniform int inverted_color;

half4 main(float2 p) {
  half gx = 0.0;
  half gy = 0.0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      half4 s = img.eval(p + float2(float(i), float(j)));
      half l = 0.299 * s.r + 0.587 * s.g + 0.114 * s.b;
      half wi = i == 0 ? 2.0 : 1.0;
      half wj = j == 0 ? 2.0 : 1.0;
      gx += l * wi * float(j);
      gy += l * float(i) * wj;
    }
  }
  half e = sqrt(gx * gx + gy * gy);
  if (inverted_color == 1) e = 1.0 - e;
  return half4(e, e, e, img.eval(p).a);
}
)";

// Names the shader's one uniform; make_sobel_shader sets it under the same name.
constexpr std::string_view kSobelUniforms[] = {"inverted_color"};

Result<gfx::ShaderPtr> make_sobel_shader(const gfx::ImagePtr& source, bool inverted_color) {
  gfx::RuntimeEffectBuilder builder(sobel_shader_effect().get());
  // The shader tests inverted_color == 1, so true is sent as 1 and false as 0.
  builder.set_uniform("inverted_color", std::int32_t{inverted_color ? 1 : 0});
  // The kernel reads only pixel centres, where linear filtering gives the
  // pixel itself: nearest sampling paints the same for a quarter of the reads.
  gfx::ShaderPtr image = source ? source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                      gfx::SamplingOptions(gfx::FilterMode::Nearest))
                                : nullptr;
  // A null source, or a source whose make_shader fails, panics; only a failed builder shader below
  // becomes an Error.
  if (!image) panic("The Sobel effect has no source image");
  builder.set_child("img", std::move(image));
  gfx::ShaderPtr shader = builder.make_shader();
  if (!shader) return Error("Failed to make sobel shader");
  return shader;
}

}  // namespace

const RuntimeEffectSlot& sobel_shader_effect() {
  static const RuntimeEffectSlot slot(gfx::RuntimeEffect::Kind::Shader, kSobelShader, kSobelUniforms);
  return slot;
}

Result<void> paint_sobel(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                         const gfx::ImagePtr& source, gfx::Paint& paint,
                         const ShapedCensoringParams<SobelPresetConfig>& params, std::uint8_t) {
  // Read once here and captured by reference, so every callback call builds its shader with the
  // same flag.
  const bool inverted = params.preset_config->inverted_color;
  return paint_forward_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
                               // A new shader is built on each call of the callback; a failed
                               // build ends the callback with that Error.
                               QV_TRY_ASSIGN(gfx::ShaderPtr shader, make_sobel_shader(source, inverted));
                               p.set_shader(std::move(shader));
                               canvas.draw_path(path, p);
                               return ok();
                             });
}

Result<void> paint_sobel_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint,
                                 const ShapedCensoringParams<SobelPresetConfig>& params, std::uint8_t) {
  const bool inverted = params.preset_config->inverted_color;
  return paint_reverse_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p) -> Result<void> {
                               QV_TRY_ASSIGN(gfx::ShaderPtr shader, make_sobel_shader(source, inverted));
                               p.set_shader(std::move(shader));
                               // draw_paint fills the canvas's whole clip rather than a path,
                               // unlike the forward painter.
                               canvas.draw_paint(p);
                               return ok();
                             });
}

}  // namespace quenvara::censoring
