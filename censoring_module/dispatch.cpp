// The painter table and the two dispatchers.

#include <fmt/format.h>

#include <type_traits>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/blur.hpp"
#include "censoring_module/censoring/box.hpp"
#include "censoring_module/censoring/glitch.hpp"
#include "censoring_module/censoring/noise.hpp"
#include "censoring_module/censoring/pixel.hpp"
#include "censoring_module/censoring/sobel.hpp"
#include "censoring_module/censoring/splatter.hpp"
#include "censoring_module/censoring/sticker.hpp"
#include "censoring_module/censoring/triangle.hpp"
#include "censoring_module/frame_ops.hpp"
#include "censoring_module/params.hpp"
#include "gfx/context.hpp"

namespace quenvara::censoring {
namespace {

// Builds a painter of the slot's exact signature that ignores all its arguments and fails naming
// the painter, so a table can fill a slot that has no real implementation.
template <class Params, class... Extras>
Painter<Params, Extras...> not_available(const char* name) {
  return [name](const CensoringGlobal&, CensoringContext&, gfx::Canvas&, const gfx::ImagePtr&, gfx::Paint&,
                const Params&, Extras...) -> Result<void> {
    return Error(fmt::format("Painter `{}` is not available", name));
  };
}

// Deduces the params and extra argument types from the slot itself, so callers need not spell out
// the signature.
template <class Params, class... Extras>
void set_not_available(Painter<Params, Extras...>& slot, const char* name) {
  slot = not_available<Params, Extras...>(name);
}

// Every slot of the builtin table points at its real painter; none is set to not available here.
PainterTable make_builtin_table() {
  PainterTable t;
  t.bar = paint_bar;
  t.bar_reverse = paint_bar_reverse;
  t.pixel = paint_pixel;
  t.pixel_reverse = paint_pixel_reverse;
  t.pixel_shader = paint_pixel_shader;
  t.pixel_shader_reverse = paint_pixel_shader_reverse;
  t.blur = paint_blur;
  t.blur_reverse = paint_blur_reverse;
  t.noise = paint_noise;
  t.noise_reverse = paint_noise_reverse;
  t.triangle = paint_triangle;
  t.triangle_reverse = paint_triangle_reverse;
  t.box = paint_box;
  t.box_reverse = paint_box_reverse;
  t.glitch = paint_glitch;
  t.glitch_reverse = paint_glitch_reverse;
  t.sticker = paint_sticker;
  t.sticker_reverse = paint_sticker_reverse;
  t.splatter = paint_splatter;
  t.splatter_reverse = paint_splatter_reverse;
  t.sobel = paint_sobel;
  t.sobel_reverse = paint_sobel_reverse;
  return t;
}

// Per-thread override of the painter table; null means the builtin one. Only a pointer is kept, so
// the table must outlive the scope that installed it.
thread_local const PainterTable* current_table = nullptr;

// A draw the renderer had to drop for want of memory leaves the censor
// incomplete: the painter's success does not stand.
Result<void> check_allocations(Result<void> painted, const gfx::DirectContext& direct_context,
                               std::uint64_t failed_before) {
  // Only a success is overridden: if the renderer's failed-allocation counter moved during the
  // paint, the censor is reported as failed; a painter's own error passes through unchanged.
  if (painted.ok() && direct_context.failed_allocations() != failed_before) {
    return Error("The renderer could not allocate what the censor needs, so part of it was not drawn");
  }
  return painted;
}

PixelCellEffect cell_effect(PixelType ty) {
  // Halftone is routed away before this is called, so every non-hexagon type that arrives here
  // draws square cells.
  return ty == PixelType::Hexagon ? PixelCellEffect::Hexagon : PixelCellEffect::Square;
}

}  // namespace

const PainterTable& builtin_painter_table() {
  // Built on first use; the function-local static is initialised once even if threads race to it.
  static const PainterTable table = make_builtin_table();
  return table;
}

// Consulted at the start of each dispatch, so a scoped table installed on this thread takes effect
// from the next censor painted.
const PainterTable& painter_table() { return current_table ? *current_table : builtin_painter_table(); }

// Saves the table that was current so nested scopes restore in the reverse order of their
// construction.
ScopedPainterTable::ScopedPainterTable(const PainterTable& table) : previous_(current_table) {
  current_table = &table;
}

// Restores the outer table, or null and with it the builtin table, when the scope ends.
ScopedPainterTable::~ScopedPainterTable() { current_table = previous_; }

Result<void> paint_censor_with_params(const PresetParams& params, const CensoringGlobal& state,
                                      CensoringContext& context, gfx::DirectContext& direct_context,
                                      gfx::Canvas& canvas, const gfx::ImagePtr& source, std::uint8_t forward_flag,
                                      gfx::Paint& paint) {
  // Read once, so a table change during the call does not alter which painter runs.
  const PainterTable& t = painter_table();
  // source must be non-null: it is dereferenced for its size before any painter runs.
  const PixelSize size = image_size(*source);
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  // Sampled before painting so that only allocations failed during this censor count against it.
  const std::uint64_t failed_before = direct_context.failed_allocations();
  Result<void> result = std::visit(
      [&](const auto& p) -> Result<void> {
        using P = std::remove_cvref_t<decltype(p)>;
        // Each alternative of PresetParams is matched at compile time; bar passes its colour, the
        // pixel branch picks a painter by cell type, and only some painters take forward_flag or
        // the direct context.
        if constexpr (std::is_same_v<P, ShapedCensoringParams<BarPresetConfig>>) {
          return t.bar(state, context, canvas, source, paint, p, p.preset_config->color);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<PixelPresetConfig>>) {
          // Halftone uses the plain pixel painter; square and hexagon go to the shader painter
          // with the matching cell effect.
          if (p.preset_config->ty == PixelType::Halftone) return t.pixel(state, context, canvas, source, paint, p);
          return t.pixel_shader(state, context, canvas, source, paint, p, cell_effect(p.preset_config->ty));
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<BlurPresetConfig>>) {
          return t.blur(state, context, canvas, source, paint, p);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<NoisePresetConfig>>) {
          return t.noise(state, context, canvas, source, paint, p);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<TrianglePresetConfig>>) {
          // Triangle gets the frame size and a scale from width plus height: a 1920 x 1080 source
          // gives (1920 + 1080) * 0.5 / 1024, about 1.465.
          const float frame_scale = (w + h) * 0.5f / 1024.0f;
          return t.triangle(state, context, canvas, source, paint, p, direct_context, w, h, frame_scale);
        } else if constexpr (std::is_same_v<P, CensoringParams<BoxPresetConfig>>) {
          return t.box(state, context, canvas, source, paint, p, forward_flag);
        } else if constexpr (std::is_same_v<P, CensoringParams<GlitchPresetConfig>>) {
          return t.glitch(state, context, canvas, source, paint, p, forward_flag);
        } else if constexpr (std::is_same_v<P, CensoringParams<StickerPresetConfig>>) {
          return t.sticker(state, context, canvas, source, paint, p, forward_flag);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<SobelPresetConfig>>) {
          return t.sobel(state, context, canvas, source, paint, p, forward_flag);
        } else {
          // Any alternative not matched above fails to compile here instead of being handed to the
          // splatter painter.
          static_assert(std::is_same_v<P, CensoringParams<SplatterPresetConfig>>);
          return t.splatter(state, context, canvas, source, paint, p, forward_flag, direct_context);
        }
      },
      params);
  result = check_allocations(std::move(result), direct_context, failed_before);
  if (!result.ok()) {
    // The error is wrapped with the full params in the fixed debug text form, so the message shows
    // exactly what was being painted.
    return std::move(result).error().context("Failed to paint censor with params `" + debug_text(params) + "`");
  }
  return ok();
}

// Mirrors paint_censor_with_params with the reverse painters: same table lookup, allocation check
// and error wrapping, with different extra arguments for bar and triangle.
Result<void> paint_reverse_censor_with_params(const PresetParams& params, const CensoringGlobal& state,
                                              CensoringContext& context, gfx::DirectContext& direct_context,
                                              gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                              std::uint8_t forward_flag, gfx::Paint& paint) {
  const PainterTable& t = painter_table();
  const PixelSize size = image_size(*source);
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  const std::uint64_t failed_before = direct_context.failed_allocations();
  Result<void> result = std::visit(
      [&](const auto& p) -> Result<void> {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ShapedCensoringParams<BarPresetConfig>>) {
          // bar_reverse takes the full source width and height besides the colour.
          return t.bar_reverse(state, context, canvas, source, paint, p, p.preset_config->color, w, h);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<PixelPresetConfig>>) {
          if (p.preset_config->ty == PixelType::Halftone) {
            return t.pixel_reverse(state, context, canvas, source, paint, p);
          }
          return t.pixel_shader_reverse(state, context, canvas, source, paint, p, cell_effect(p.preset_config->ty));
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<BlurPresetConfig>>) {
          return t.blur_reverse(state, context, canvas, source, paint, p);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<NoisePresetConfig>>) {
          return t.noise_reverse(state, context, canvas, source, paint, p);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<TrianglePresetConfig>>) {
          // The reverse triangle gets only the direct context, not the frame size and scale the
          // forward one uses.
          return t.triangle_reverse(state, context, canvas, source, paint, p, direct_context);
        } else if constexpr (std::is_same_v<P, CensoringParams<BoxPresetConfig>>) {
          return t.box_reverse(state, context, canvas, source, paint, p, forward_flag);
        } else if constexpr (std::is_same_v<P, CensoringParams<GlitchPresetConfig>>) {
          return t.glitch_reverse(state, context, canvas, source, paint, p, forward_flag);
        } else if constexpr (std::is_same_v<P, CensoringParams<StickerPresetConfig>>) {
          return t.sticker_reverse(state, context, canvas, source, paint, p, forward_flag);
        } else if constexpr (std::is_same_v<P, ShapedCensoringParams<SobelPresetConfig>>) {
          return t.sobel_reverse(state, context, canvas, source, paint, p, forward_flag);
        } else {
          static_assert(std::is_same_v<P, CensoringParams<SplatterPresetConfig>>);
          return t.splatter_reverse(state, context, canvas, source, paint, p, forward_flag, direct_context);
        }
      },
      params);
  result = check_allocations(std::move(result), direct_context, failed_before);
  if (!result.ok()) {
    // Names the reverse path so failures of the two dispatchers can be told apart.
    return std::move(result).error().context("Failed to paint reverse censor with params `" +
                                             debug_text(params) + "`");
  }
  return ok();
}

}  // namespace quenvara::censoring
