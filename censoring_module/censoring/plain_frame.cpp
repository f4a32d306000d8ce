/*
 * Gives the plain presets their caption layer and the bounds of their rectangles.
 * plain_caption_params runs first; the empty optional it returns when captions are off makes
 * paint_plain_caption do nothing, so callers need no check of their own. The caption scale comes
 * from image_width and image_height.
 */
#include "censoring_module/censoring/plain_frame.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "censoring_module/censoring/painter.hpp"

namespace quenvara::censoring {

Result<std::optional<CaptionPaintingParams>> plain_caption_params(const CensoringGlobal& state, bool caption,
                                                                  std::int32_t caption_preset_index,
                                                                  const gfx::ImagePtr& source) {
  // Captions being off, globally or for this preset, is not an error: the result is an empty
  // optional.
  if (!state.config.caption_configuration.enabled || !caption) return std::optional<CaptionPaintingParams>();
  std::string key;
  const CaptionPresetConfig* preset =
      preset_at_or_first(state.config.caption_configuration.presets, caption_preset_index, key);
  if (!preset) return Error("No caption preset found");
  // Mean side over 1024: a 1920×1080 source gives (1920 + 1080) / 2 / 1024 ≈ 1.46, and a 1024×1024
  // one gives 1. Without an image the scale is 0.
  const float scale = (image_width(source) + image_height(source)) / 2 / 1024;
  QV_TRY_ASSIGN_CTX(CaptionPaintingParams params,
                    create_caption_painting_params(state.config_derives, key, *preset, source, scale),
                    "While creating caption painting params");
  return std::optional<CaptionPaintingParams>(std::move(params));
}

Result<void> paint_plain_caption(const std::optional<CaptionPaintingParams>& params,
                                 const CensoringParamsEntry& entry, gfx::Canvas& canvas) {
  if (!params) return ok();
  QV_TRY_CTX(paint_caption(*params, entry, canvas), "While painting caption");
  return ok();
}

gfx::Rect plain_rects_bounds(std::span<const gfx::Rect> rects, float width, float height) {
  return union_within(rects, [](const gfx::Rect& r) -> const gfx::Rect& { return r; }, width, height);
}

float image_width(const gfx::ImagePtr& image) { return image ? static_cast<float>(image->width()) : 0.0f; }
float image_height(const gfx::ImagePtr& image) { return image ? static_cast<float>(image->height()) : 0.0f; }

}  // namespace quenvara::censoring
