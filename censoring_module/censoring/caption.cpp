#include "censoring_module/censoring/caption.hpp"

#include <cmath>
#include <vector>

#include "censoring_module/font_store.hpp"
#include "censoring_module/text_layout.hpp"

namespace quenvara::censoring {
namespace {

constexpr float kQuarterTurn = 0.7853982f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kDegreesPerRadian = 57.29578f;

}  // namespace

Result<CaptionPaintingParams> create_caption_painting_params(const ConfigDerives& derives, const std::string& key,
                                                             const CaptionPresetConfig& preset,
                                                             const gfx::ImagePtr& source, float scale) {
  const auto found = derives.find(key);
  if (found == derives.end()) return Error("No derived caption preset for key `" + key + "`");
  CaptionPaintingParams params;
  params.preset = &preset;
  params.derived = &found->second;
  params.typeface = with_font_store(
      [&](const FontStore& store) { return match_typeface(store, preset.font, preset_font_style(preset)); });

  params.paint.set_anti_alias(true);
  if (preset.mode == ColorMode::Custom) {
    params.paint.set_color(preset.color.inner);
  } else {
    params.paint.set_blend_mode(gfx::BlendMode::Src);
    gfx::ShaderPtr shader =
        source ? source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                     gfx::SamplingOptions(gfx::FilterMode::Linear))
               : nullptr;
    if (!shader) return Error("Failed to create image shader");
    params.paint.set_shader(std::move(shader));
  }

  float sigma = scale * preset.shadow_size;
  // A blur under a sixteenth of a pixel moves nothing visible: no shadow.
  if (sigma >= gfx::kMinMaskBlurSigma) {
    sigma = std::fmin(sigma, std::fabs(scale) * kMaxCaptionShadowSigmaPerScale);
    params.shadow = gfx::mask_filters::blur(sigma, gfx::BlurStyle::Outer);
    if (!params.shadow) return Error("Failed to create drop shadow filter");
    params.shadow_sigma = sigma;
  }
  return params;
}

std::optional<gfx::Path> caption_path(const CaptionPaintingParams& params, const CensorEntry& entry) {
  const auto& caption = entry.scaled_caption_value();
  if (!caption || !caption->value || !params.derived || !params.preset) return std::nullopt;
  const DerivedCaptionEntryValue& value = *caption->value;
  const float s = caption->scale;
  const gfx::Font font = unhinted_font(params.typeface, std::fmax(kCaptionReferenceSize * s, 5.0f));

  const RectGeometry geometry = entry.mask_geometry();
  const float cx = geometry.center_x();
  const float cy = geometry.center_y();
  const std::size_t n = value.lines.size();
  const float step = s * params.derived->full_height * params.preset->line_height;
  const float y0 = cy - static_cast<float>(n - 1) * step / 2 + s * params.derived->cap_height / 2;

  gfx::Path path;
  for (std::size_t i = 0; i < n; ++i) {
    const float line_width = i < value.line_widths.size() ? value.line_widths[i] : 0.0f;
    const float x = cx - line_width * s / 2;
    path.add_path(font.text_path(value.lines[i], x, y0 + static_cast<float>(i) * step));
  }

  const float theta = geometry.angle();
  if (theta != 0) {
    // Past a quarter turn the text was fitted across the region: turn it a
    // quarter turn back so it never reads upside down.
    const float turned = std::fabs(theta) > kQuarterTurn ? theta - std::copysign(kHalfPi, theta) : theta;
    path.transform(gfx::Matrix::rotate_deg(turned * kDegreesPerRadian, cx, cy));
  }
  return path;
}

void draw_captions(const CaptionPaintingParams& params, std::span<const gfx::Path> paths, gfx::Canvas& canvas) {
  gfx::Paint shadow;
  if (params.shadow) {
    // The letters' own coverage blurred and kept outside them: one
    // rasterisation of the letters, no clip.
    shadow.set_anti_alias(true);
    shadow.set_color(params.preset->shadow_color.inner);
    shadow.set_mask_filter(params.shadow);
  }
  // Captions whose shadows cannot reach one another (each one's bounds
  // grown by more than its blur reads) come out the same drawn in any
  // order: all letters as one path, then all shadows as one, so the
  // shadows are blurred together rather than one blur per caption.
  bool apart = params.shadow != nullptr && paths.size() > 1 && paths.size() <= kMaxCaptionsDrawnTogether;
  if (apart) {
    const float reach = 4 * params.shadow_sigma + 4;
    std::vector<gfx::Rect> grown;
    grown.reserve(paths.size());
    for (const gfx::Path& path : paths) {
      const gfx::Rect b = canvas.total_matrix().map_rect(path.bounds());
      if (!b.is_finite() || !(reach < 1e6f)) {
        apart = false;
        break;
      }
      grown.push_back(gfx::Rect{b.left - reach, b.top - reach, b.right + reach, b.bottom + reach});
    }
    for (std::size_t i = 0; apart && i < grown.size(); ++i) {
      for (std::size_t j = i + 1; apart && j < grown.size(); ++j) {
        const gfx::Rect& a = grown[i];
        const gfx::Rect& b = grown[j];
        apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      }
    }
  }
  if (apart) {
    gfx::Path letters;
    for (const gfx::Path& path : paths) letters.add_path(path);
    canvas.draw_letters_with_shadow(letters, params.paint, shadow);
    return;
  }
  for (const gfx::Path& path : paths) {
    if (params.shadow) {
      canvas.draw_letters_with_shadow(path, params.paint, shadow);
    } else {
      canvas.draw_path(path, params.paint);
    }
  }
}

Result<void> paint_caption(const CaptionPaintingParams& params, const CensorEntry& entry, gfx::Canvas& canvas) {
  if (const auto path = caption_path(params, entry)) draw_captions(params, std::span(&*path, 1), canvas);
  return ok();
}

}  // namespace quenvara::censoring
