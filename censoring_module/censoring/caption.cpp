#include "censoring_module/censoring/caption.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "censoring_module/font_store.hpp"
#include "censoring_module/text_layout.hpp"
#include "gfx/letters_sprite.hpp"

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

namespace {

// Where and how a caption's outline is laid: its font, its lines' pen
// positions relative to its centre, the turn about the centre, and the
// centre itself, on a quarter-pixel grid (so that a caption moved by a
// fraction of a pixel is laid as one of four positions a pixel each way).
struct CaptionLayout {
  gfx::Font font;
  const DerivedCaptionEntryValue* value = nullptr;
  std::vector<gfx::Point> pens;  // relative to the centre
  float turned = 0;              // radians
  gfx::Point centre;
};

constexpr float kCentreSteps = 4;

std::optional<CaptionLayout> caption_layout(const CaptionPaintingParams& params, const CensorEntry& entry) {
  const auto& caption = entry.scaled_caption_value();
  if (!caption || !caption->value || !params.derived || !params.preset) return std::nullopt;
  const DerivedCaptionEntryValue& value = *caption->value;
  const float s = caption->scale;
  CaptionLayout layout{unhinted_font(params.typeface, std::fmax(kCaptionReferenceSize * s, 5.0f)), &value, {}, 0, {}};

  const RectGeometry geometry = entry.mask_geometry();
  layout.centre = {std::round(geometry.center_x() * kCentreSteps) / kCentreSteps,
                   std::round(geometry.center_y() * kCentreSteps) / kCentreSteps};
  const std::size_t n = value.lines.size();
  const float step = s * params.derived->full_height * params.preset->line_height;
  const float y0 = -static_cast<float>(n - 1) * step / 2 + s * params.derived->cap_height / 2;
  layout.pens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float line_width = i < value.line_widths.size() ? value.line_widths[i] : 0.0f;
    layout.pens.push_back({-line_width * s / 2, y0 + static_cast<float>(i) * step});
  }

  const float theta = geometry.angle();
  // Past a quarter turn the text was fitted across the region: turn it a
  // quarter turn back so it never reads upside down.
  if (theta != 0) layout.turned = std::fabs(theta) > kQuarterTurn ? theta - std::copysign(kHalfPi, theta) : theta;
  return layout;
}

// The layout's outline with its centre at `centre`.
gfx::Path layout_path(const CaptionLayout& layout, gfx::Point centre) {
  gfx::Path path;
  for (std::size_t i = 0; i < layout.pens.size(); ++i) {
    path.add_path(layout.font.text_path(layout.value->lines[i], centre.x + layout.pens[i].x,
                                        centre.y + layout.pens[i].y));
  }
  if (layout.turned != 0) {
    path.transform(gfx::Matrix::rotate_deg(layout.turned * kDegreesPerRadian, centre.x, centre.y));
  }
  return path;
}

// The shadow's paint: the letters' own coverage blurred and kept outside them.
gfx::Paint shadow_paint(const CaptionPaintingParams& params) {
  gfx::Paint shadow;
  shadow.set_anti_alias(true);
  shadow.set_color(params.preset->shadow_color.inner);
  shadow.set_mask_filter(params.shadow);
  return shadow;
}

template <class T>
void append_bytes(std::vector<std::uint8_t>& key, const T* data, std::size_t count) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(data);
  key.insert(key.end(), b, b + count * sizeof(T));
}

}  // namespace

std::optional<gfx::Path> caption_path(const CaptionPaintingParams& params, const CensorEntry& entry) {
  const std::optional<CaptionLayout> layout = caption_layout(params, entry);
  if (!layout) return std::nullopt;
  return layout_path(*layout, layout->centre);
}

bool captions_kept(const CaptionPaintingParams& params, const gfx::Canvas& canvas) {
  return params.shadow && params.typeface && params.preset &&
         gfx::letters_with_shadow_keepable(canvas, params.paint, shadow_paint(params));
}

bool draw_kept_caption(const CaptionPaintingParams& params, const CensorEntry& entry, gfx::Canvas& canvas) {
  if (!captions_kept(params, canvas)) return false;
  const std::optional<CaptionLayout> layout = caption_layout(params, entry);
  if (!layout) return false;
  // The centre's whole pixels place the kept pixels; its quarters are part
  // of what they were drawn from.
  const float cx = std::floor(layout->centre.x), cy = std::floor(layout->centre.y);
  if (!(std::fabs(cx) < 1e6f && std::fabs(cy) < 1e6f)) return false;
  const gfx::Point phase{layout->centre.x - cx, layout->centre.y - cy};
  std::vector<std::uint8_t> key;
  const gfx::Typeface* typeface = params.typeface.get();
  append_bytes(key, &typeface, 1);
  const float numbers[4] = {layout->font.size(), layout->turned, phase.x, phase.y};
  append_bytes(key, numbers, 4);
  for (std::size_t i = 0; i < layout->pens.size(); ++i) {
    const std::string& line = layout->value->lines[i];
    const std::uint64_t length = line.size();
    append_bytes(key, &length, 1);
    append_bytes(key, line.data(), line.size());
    append_bytes(key, &layout->pens[i], 1);
  }

  return gfx::draw_kept_letters_with_shadow(
      canvas, key, params.typeface, gfx::IPoint{std::int32_t(cx), std::int32_t(cy)},
      [&] { return std::optional<gfx::Path>(layout_path(*layout, phase)); }, params.paint, shadow_paint(params));
}

void draw_captions(const CaptionPaintingParams& params, std::span<const gfx::Path> paths, gfx::Canvas& canvas) {
  // The letters' own coverage blurred and kept outside them: one
  // rasterisation of the letters, no clip.
  const gfx::Paint shadow = params.shadow ? shadow_paint(params) : gfx::Paint{};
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
  if (draw_kept_caption(params, entry, canvas)) return ok();
  if (const auto path = caption_path(params, entry)) draw_captions(params, std::span(&*path, 1), canvas);
  return ok();
}

}  // namespace quenvara::censoring
