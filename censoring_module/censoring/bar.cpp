/*
 * Paints bar censors through the shared forward and reverse frame painters, supplying the draw for
 * each shape's path or for the whole frame in the reverse case. A bar either fills with a colour,
 * putting the source back first under a see-through colour, or (Erase) writes the source itself at
 * an alpha taken from the preset's opacity. Source pixels are sampled nearest and clamped at the
 * edges.
 */
#include "censoring_module/censoring/bar.hpp"

#include <cmath>

#include "censoring_module/censoring/painter.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

// Bars copy source pixels one to one, so they sample without filtering.
gfx::ShaderPtr nearest_source_shader(const gfx::ImagePtr& source) {
  // A null source gives a null shader, which every caller turns into the "Failed to create image
  // shader" error.
  if (!source) return nullptr;
  return source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp, gfx::SamplingOptions(gfx::FilterMode::Nearest));
}

}  // namespace

std::uint8_t erase_alpha(float opacity) {
  // A NaN opacity erases fully: an undefined value must not leave the shapes
  // showing their source.
  if (std::isnan(opacity)) return 0;
  // Opacity 0.3 gives 76.5, kept as 76, so the alpha is 179. Opacity 2 clamps to 255 and leaves 0,
  // and a negative opacity leaves 255.
  const float kept = std::fmin(std::fmax(opacity * 255.0f, 0.0f), 255.0f);
  return static_cast<std::uint8_t>(255 - saturating_cast<std::uint8_t>(kept));
}

Result<void> paint_bar(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                       const gfx::ImagePtr& source, gfx::Paint& paint,
                       const ShapedCensoringParams<BarPresetConfig>& params, Color color) {
  const BarPresetConfig& preset = *params.preset_config;
  return paint_forward_frame(
      state, context, canvas, source, paint, shaped_frame(params),
      [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
        // Erase writes the source with Src, so what lies under the shape is replaced rather than
        // blended, with the paint's alpha setting how much of the source is left.
        if (preset.ty == BarType::Erase) {
          gfx::ShaderPtr shader = nearest_source_shader(source);
          if (!shader) return Error("Failed to create image shader");
          p.set_argb(erase_alpha(preset.opacity), 0, 0, 0);
          p.set_blend_mode(gfx::BlendMode::Src);
          p.set_shader(std::move(shader));
          canvas.draw_path(path, p);
          return ok();
        }
        if (color.alpha() < 255) {
          // Clear the shapes and put the source back, so a see-through colour
          // tints the source rather than what earlier layers painted there.
          p.set_blend_mode(gfx::BlendMode::DstOut);
          canvas.draw_path(path, p);
          gfx::ShaderPtr shader = nearest_source_shader(source);
          if (!shader) return Error("Failed to create image shader");
          p.set_blend_mode(gfx::BlendMode::Plus);
          p.set_shader(std::move(shader));
          canvas.draw_path(path, p);
          // The shader is dropped so that the colour fill that follows draws the flat colour, not
          // the source.
          p.set_shader(nullptr);
        }
        // Every non-Erase bar ends by blending the colour over the shape; for an opaque colour
        // this draw alone covers it.
        p.set_blend_mode(gfx::BlendMode::SrcOver);
        p.set_color(color.inner);
        canvas.draw_path(path, p);
        return ok();
      });
}

Result<void> paint_bar_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                               const gfx::ImagePtr& source, gfx::Paint& paint,
                               const ShapedCensoringParams<BarPresetConfig>& params, Color color, float width,
                               float height) {
  const BarPresetConfig& preset = *params.preset_config;
  ShapedFrame frame = shaped_frame(params);
  // An opaque colour is all the bar leaves over the frame.
  if (preset.ty != BarType::Erase && color.alpha() == 255) {
    frame.reverse_fill = ReverseFill{color, {0, 0, width, height}};
  }
  // The reverse draws cover the whole frame. Erase paints all of it with the source at the erase
  // alpha, and a see-through colour first copies the source over the frame with Src so the tint
  // lands on the source.
  return paint_reverse_frame(state, context, canvas, source, paint, frame,
                             [&](gfx::Paint& p) -> Result<void> {
                               if (preset.ty == BarType::Erase) {
                                 gfx::ShaderPtr shader = nearest_source_shader(source);
                                 if (!shader) return Error("Failed to create image shader");
                                 p.set_argb(erase_alpha(preset.opacity), 0, 0, 0);
                                 p.set_blend_mode(gfx::BlendMode::Src);
                                 p.set_shader(std::move(shader));
                                 canvas.draw_paint(p);
                                 return ok();
                               }
                               if (color.alpha() < 255) {
                                 p.set_blend_mode(gfx::BlendMode::Src);
                                 canvas.draw_image(source, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest),
                                                   &p);
                               }
                               // The colour rectangle starts at the origin and spans width by
                               // height, the same rectangle given as the opaque reverse fill.
                               p.set_blend_mode(gfx::BlendMode::SrcOver);
                               p.set_color(color.inner);
                               canvas.draw_rect(gfx::Rect{0, 0, width, height}, p);
                               return ok();
                             });
}

}  // namespace quenvara::censoring
