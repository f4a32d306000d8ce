// The painting half of the pipeline: the single path and the mixed path.

#include <fmt/format.h>

#include <utility>

#include "censoring_module/frame_ops.hpp"
#include "censoring_module/pipeline.hpp"

namespace quenvara::censoring {
namespace {

// Bundles the references every paint path needs so that they travel as one argument; it lives only
// for one paint_entries call.
struct CallFrame {
  gfx::DirectContext& direct_context;
  const CensoringGlobal& state;
  CensoringContext& context;
  gfx::Surface& surface;
  gfx::Canvas& canvas;
  gfx::Paint& paint;
  std::uint8_t forward_flag;
};

Result<void> paint_single(CallFrame& f, const gfx::ImagePtr& source, ResolvedCensor resolved, float width,
                          float height, float frame_scale) {
  QV_TRY_ASSIGN(std::vector<SimpleEntry> entries, build_simple_entries(resolved.detections, f.state.labels));
  // In reverse mode, caption picking and covering are both switched off for the params, and the
  // reverse painter replaces the source redraw.
  const bool reverse = f.state.config.reverse_mode_configuration.enabled;
  QV_TRY_ASSIGN_CTX(PresetParams params,
                    create_censoring_params(f.state, f.context, std::move(resolved.preset_ident), resolved.preset,
                                            std::move(entries), width, height, frame_scale, !reverse, !reverse),
                    fmt::format("Failed to create censoring params for censor type `{}`",
                                static_cast<std::uint32_t>(resolved.censor_type)));
  if (reverse) {
    return paint_reverse_censor_with_params(params, f.state, f.context, f.direct_context, f.canvas, source,
                                            f.forward_flag, f.paint);
  }
  // Forward mode first puts the untouched frame on the canvas, then paints the censor over it.
  draw_source_image(f.canvas, source);
  return paint_censor_with_params(params, f.state, f.context, f.direct_context, f.canvas, source, f.forward_flag,
                                  f.paint);
}

Result<void> paint_mixed_layers(CallFrame& f, gfx::ImagePtr source, const std::vector<MixedLayer>& layers) {
  // Tracks whether any layer had work; the first such layer paints from the original source
  // without a snapshot.
  bool painted_any = false;
  for (const MixedLayer& layer : layers) {
    if (!layer.has_anything_to_paint()) continue;
    if (!painted_any) {
      painted_any = true;
      // The first working layer either runs its reverse pass or redraws the source, not both.
      if (layer.reverse_params) {
        QV_TRY(paint_reverse_censor_with_params(*layer.reverse_params, f.state, f.context, f.direct_context,
                                                f.canvas, source, f.forward_flag, f.paint));
      } else {
        draw_source_image(f.canvas, source);
      }
    } else {
      // Each later layer reads what the layers before it painted.
      QV_TRY_ASSIGN(source, snapshot_surface(f.surface));
      // Pending drawing is flushed and submitted before this layer's passes are recorded.
      flush_and_submit(f.direct_context, f.surface);
      // A later layer without reverse params paints over what is already on the canvas.
      if (layer.reverse_params) {
        QV_TRY(paint_reverse_censor_with_params(*layer.reverse_params, f.state, f.context, f.direct_context,
                                                f.canvas, source, f.forward_flag, f.paint));
      }
    }
    // Each censor type holds slots that may be empty. Every filled slot paints from the current
    // source, which for later layers is the latest snapshot.
    for (const auto& [type, slots] : layer.params) {
      for (const auto& slot : slots) {
        if (!slot) continue;
        QV_TRY(paint_censor_with_params(*slot, f.state, f.context, f.direct_context, f.canvas, source,
                                        f.forward_flag, f.paint));
      }
    }
  }
  // When no layer had work, the untouched frame is still drawn.
  if (!painted_any) draw_source_image(f.canvas, source);
  return ok();
}

Result<void> paint_mixed(CallFrame& f, const gfx::ImagePtr& source, const MixedPresetConfig& preset,
                         const Detections& detections, float width, float height, float frame_scale,
                         RandomSource& rng) {
  // Taken out for the call; a failure leaves the context an empty map, so the
  // next frame picks afresh.
  RandomPickMap picks = std::exchange(f.context.mixed_random_picks, RandomPickMap{});
  QV_TRY_ASSIGN(std::vector<MixedLayer> layers, prepare_mixed_layers(f.state, f.context, picks, preset, detections,
                                                                     width, height, frame_scale, rng));
  // An early return destroys layers before picks, because layers was declared later.
  QV_TRY(paint_mixed_layers(f, source, layers));
  layers.clear();  // params may point into the picks
  f.context.mixed_random_picks = std::move(picks);
  return ok();
}

}  // namespace

Result<void> paint_entries(gfx::DirectContext& direct_context, const CensoringGlobal& state,
                           CensoringContext& context, gfx::ImagePtr source, gfx::Surface& surface,
                           std::uint8_t forward_flag, ResolvedCensor resolved, RandomSource& rng) {
  // One default paint per call, lent to every painter through the frame and freed when the call
  // returns.
  CallPaint paint;
  CallFrame frame{direct_context, state, context, surface, surface_canvas(surface), paint.get(), forward_flag};
  // Sizes come from the source image, not the surface.
  const PixelSize size = image_size(*source);
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  // For example, a 1920 x 1080 source gives (1920 + 1080) / 2 / 1024 ≈ 1.465.
  const float frame_scale = frame_scale_of(size.width, size.height);

  // A mixed preset takes the layered path, which uses rng; every other preset goes through
  // paint_single, which does not use rng.
  if (const auto* mixed = std::get_if<const MixedPresetConfig*>(&resolved.preset)) {
    return paint_mixed(frame, source, **mixed, resolved.detections, width, height, frame_scale, rng)
        .context("Failed to paint mixed censor");
  }
  return paint_single(frame, source, std::move(resolved), width, height, frame_scale)
      .context("Failed to paint single censor");
}

}  // namespace quenvara::censoring
