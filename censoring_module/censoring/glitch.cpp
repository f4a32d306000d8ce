#include "censoring_module/censoring/glitch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "gfx/gradient.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

constexpr std::string_view kGreenBlender = R"(
uniform float intensity;
half4 main(half4 src, half4 dst) {
  return half4(dst.r, src.g * intensity + dst.g * (1.0 - intensity), dst.b, src.a);
}
)";

constexpr std::string_view kRedBlender = R"(
uniform float intensity;
half4 main(half4 src, half4 dst) {
  return half4(src.r * intensity + dst.r * (1.0 - intensity), dst.g, dst.b, src.a);
}
)";

constexpr std::array<std::string_view, 1> kIntensity = {"intensity"};
constexpr RuntimeEffectSlot kGreenSlot(gfx::RuntimeEffect::Kind::Blender, kGreenBlender, kIntensity);
constexpr RuntimeEffectSlot kRedSlot(gfx::RuntimeEffect::Kind::Blender, kRedBlender, kIntensity);

constexpr const char* kDrawsNothing = "Glitch preset draws nothing over a region";
// A colour intensity below one 8-bit step changes no pixel.
constexpr float kLeastIntensity = 1.0f / 255;
// Largest shift intensity: shifts of up to 1.2 mean region sides.
constexpr float kMaxShiftIntensity = 4;

bool overlaps(const gfx::Rect& a, const Rect& b) {
  return a.is_finite() && std::fmin(a.right, b.right) > std::fmax(a.left, b.left) &&
         std::fmin(a.bottom, b.bottom) > std::fmax(a.top, b.top);
}

// Whether one displaced band lands on its region.
bool bands_reach_region(const Rect& r, const GlitchAberrationBands& bands) {
  float y = r.top;
  for (const GlitchBand& b : bands.rows) {
    if (overlaps(gfx::Rect{r.left + b.shift, y, r.right + b.shift, y + b.size}, r)) return true;
    y += b.size;
  }
  float x = r.left;
  for (const GlitchBand& b : bands.columns) {
    if (overlaps(gfx::Rect{x, r.top + b.shift, x + b.size, r.bottom + b.shift}, r)) return true;
    x += b.size;
  }
  return false;
}

// Rounds half away from zero.
float rnd(float v) { return std::round(v); }

gfx::BlenderPtr make_blender(const RuntimeEffectSlot& slot, float intensity) {
  gfx::RuntimeEffectBuilder builder(slot.get());
  builder.set_uniform("intensity", intensity);
  return builder.make_blender();
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

bool chance(RandomSource& rng, float p) { return rng.chance(p); }

// The panel size factor range [lo, hi).
struct SizeRange {
  float lo, hi;
};
SizeRange panel_size_range(const GlitchPresetConfig& p) {
  const float lo = p.multiple_panels_min_size;
  // fmax: a NaN second operand gives min_size + 1.
  return {lo, std::fmax(lo + 1, p.multiple_panels_max_size - 1 + p.scale)};
}

float scatter_draw(RandomSource& rng, float scatter, float extent) {
  const float a = -scatter * extent;
  return glitch_uniform(rng, a, std::fmax(a + 1, scatter * extent));
}

gfx::Rect grown(const gfx::Rect& r, float gx, float gy, float w, float h, float dx, float dy) {
  const float ex = (gx - 1) * w / 2;
  const float ey = (gy - 1) * h / 2;
  return gfx::Rect{rnd(r.left - ex) + dx, rnd(r.top - ey) + dy, rnd(r.right + ex) + dx, rnd(r.bottom + ey) + dy};
}

Result<void> draw_chromatic_aberration(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                       const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng) {
  std::vector<GlitchAberrationBands> bands;
  bands.reserve(params.entries.size());
  for (const auto& entry : params.entries) {
    bands.push_back(glitch_aberration_bands(entry, *params.preset_config, rng));
    if (!bands_reach_region(entry.rect, bands.back())) return Error(kDrawsNothing);
  }

  for (std::size_t i = 0; i < params.entries.size(); ++i) {
    const Rect& r = params.entries[i].rect;
    gfx::Path path;
    float y = r.top;
    for (const GlitchBand& b : bands[i].rows) {
      const gfx::Rect band{r.left + b.shift, y, r.right + b.shift, y + b.size};
      if (band.is_finite()) path.add_rect(band);
      y += b.size;
    }
    float x = r.left;
    for (const GlitchBand& b : bands[i].columns) {
      const gfx::Rect band{x, r.top + b.shift, x + b.size, r.bottom + b.shift};
      if (band.is_finite()) path.add_rect(band);
      x += b.size;
    }
    paint.reset();
    gfx::ShaderPtr shader =
        source ? source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                     gfx::SamplingOptions(gfx::FilterMode::Linear))
               : nullptr;
    if (!shader) return Error("Failed to create shader from image");
    paint.set_shader(std::move(shader));
    canvas.draw_path(path, paint);
  }
  return paint_glitch_channel_shifts(canvas, paint, source, params.entries, bands, *params.preset_config);
}

Result<void> draw_multiple_panels(gfx::Canvas& canvas, gfx::Paint& paint,
                                  const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng) {
  for (const auto& entry : params.entries) {
    const std::vector<GlitchPanel> panels = glitch_panels(entry, *params.preset_config, rng);
    if (std::none_of(panels.begin(), panels.end(), [&](const GlitchPanel& p) { return overlaps(p.rect, entry.rect); })) {
      return Error(kDrawsNothing);
    }
    for (const GlitchPanel& panel : panels) {
      Result<void> drawn = paint_glitch_panel(canvas, paint, panel.rect, *params.preset_config);
      if (drawn.ok()) continue;
      if (panel.half) {
        return std::move(drawn).error().context("While drawing panel").context("While drawing split panels");
      }
      return std::move(drawn).error();
    }
  }
  return ok();
}

}  // namespace

const RuntimeEffectSlot& glitch_blender_effect() { return kGreenSlot; }
const RuntimeEffectSlot& glitch_blender_effect_2() { return kRedSlot; }

float glitch_uniform(RandomSource& rng, float a, float b) {
  const float u = static_cast<float>(rng.next_u32() >> 9) * (1.0f / 8388608.0f);
  if (!(std::isfinite(a) && std::isfinite(b) && a < b && std::isfinite(b - a))) return a;
  return a + (b - a) * u;
}

std::vector<GlitchBand> glitch_band_offsets(float extent, float lo, float hi, float min_shift, float max_shift,
                                            RandomSource& rng) {
  std::vector<GlitchBand> bands;
  float remaining = extent;
  float previous = 0;
  while (remaining > 0 && bands.size() < kMaxGlitchBands) {
    const float size = glitch_uniform(rng, lo, std::fmax(lo + 1, hi));
    float step = min_shift + glitch_uniform(rng, 0, std::fmax(max_shift - min_shift, 1.0f));
    if (chance(rng, 0.5f)) step = -step;
    float shift = previous + step;
    if (shift > max_shift || shift < -max_shift) shift = previous - step;
    bands.push_back({shift, size});
    remaining -= size;
    previous = shift;
  }
  return bands;
}

bool has_erotic_detection(const CensoringParamsEntry& entry) {
  const auto& d = entry.orig_entries();
  return std::any_of(d.begin(), d.end(), [](const SimpleEntry& e) { return e.label.erotic; });
}

GlitchAberrationBands glitch_aberration_bands(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                              RandomSource& rng) {
  const Rect& r = entry.rect;
  const float w = r.right - r.left;
  const float h = r.bottom - r.top;
  const float intensity = std::fmin(std::fmax(preset.chromatic_aberration_shift_intensity, 0.0f), kMaxShiftIntensity);
  const float c = finite_or_zero(std::ceil((w + h) / 2 * 0.3f * intensity));
  GlitchAberrationBands out;
  if (preset.chromatic_aberration_horizontal_shift) {
    out.rows = glitch_band_offsets(h, std::floor(h * 0.05f), rnd(h * 0.1f), rnd(c * 0.25f), c, rng);
  }
  if (preset.chromatic_aberration_vertical_shift) {
    out.columns = glitch_band_offsets(w, std::floor(w * 0.05f), rnd(w * 0.1f), rnd(c / 12), rnd(c * 0.5f), rng);
  }
  out.erotic = has_erotic_detection(entry);
  return out;
}

GlitchIntensities glitch_intensities(const GlitchPresetConfig& preset) {
  const float i = finite_or_zero(preset.chromatic_aberration_color_intensity);
  return {i, finite_or_zero(5 * i)};
}

Result<void> paint_glitch_channel_shifts(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                         const std::vector<CensoringParamsEntry>& entries,
                                         const std::vector<GlitchAberrationBands>& bands,
                                         const GlitchPresetConfig& preset) {
  const GlitchIntensities intensity = glitch_intensities(preset);
  const gfx::SamplingOptions nearest(gfx::FilterMode::Nearest);

  const gfx::BlenderPtr green = make_blender(glitch_blender_effect(), intensity.regular);
  if (!green) return Error("While creating regular blender from green channel adding runtime effect");
  const gfx::BlenderPtr green_harsh = make_blender(glitch_blender_effect(), intensity.harsher);
  if (!green_harsh) return Error("While creating harsher blender from green channel adding runtime effect");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Rect& r = entries[i].rect;
    paint.set_blender(bands[i].erotic ? green_harsh : green);
    float y = r.top;
    for (const GlitchBand& b : bands[i].rows) {
      const gfx::Rect src{r.left, y, r.right, y + b.size};
      const gfx::Rect dst{r.left + b.shift, y, r.right + b.shift, y + b.size};
      if (src.is_finite() && dst.is_finite()) canvas.draw_image_rect(source, src, dst, nearest, &paint);
      y += b.size;
    }
  }

  const gfx::BlenderPtr red = make_blender(glitch_blender_effect_2(), intensity.regular);
  if (!red) return Error("While creating regular blender from red channel adding runtime effect");
  const gfx::BlenderPtr red_harsh = make_blender(glitch_blender_effect_2(), intensity.harsher);
  if (!red_harsh) return Error("While creating harsher blender from red channel adding runtime effect");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Rect& r = entries[i].rect;
    paint.set_blender(bands[i].erotic ? red_harsh : red);
    float x = r.left;
    for (const GlitchBand& b : bands[i].columns) {
      const gfx::Rect src{x, r.top, x + b.size, r.bottom};
      const gfx::Rect dst{x, r.top + b.shift, x + b.size, r.bottom + b.shift};
      if (src.is_finite() && dst.is_finite()) canvas.draw_image_rect(source, src, dst, nearest, &paint);
      x += b.size;
    }
  }
  return ok();
}

std::vector<GlitchPanel> glitch_panels(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                       RandomSource& rng) {
  const gfx::Rect r{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom};
  const float w = r.width();
  const float h = r.height();
  const SizeRange size = panel_size_range(preset);
  const float scatter = preset.multiple_panels_scatter;
  const float split_chance = std::fmin(std::fmax(preset.multiple_panels_split_chance, 0.0f), 1.0f);
  const std::int32_t steps = std::min(preset.multiple_panels_amount, kMaxGlitchPanelSteps) +
                             (has_erotic_detection(entry) ? 1 : 0);

  std::vector<GlitchPanel> panels;
  float gx = 1, gy = 1, ox = 0, oy = 0;
  for (std::int32_t step = 0; step < steps; ++step) {
    const bool split = chance(rng, split_chance);
    if (!split) {
      panels.push_back({grown(r, gx, gy, w, h, ox, oy), false});
    } else {
      gfx::Rect base;
      float dx = 0, dy = 0;  // how far each half lies from the base
      if (chance(rng, 0.5f)) {
        base = {rnd(r.left), rnd(r.top + h / 4), rnd(r.right), rnd(r.bottom - h / 4)};
        dy = base.height() / 2;
      } else {
        base = {rnd(r.left + w / 4), rnd(r.top), rnd(r.right - w / 4), rnd(r.bottom)};
        dx = base.width() / 2;
      }
      const gfx::Rect halves[2] = {
          {base.left - dx, base.top - dy, base.right - dx, base.bottom - dy},
          {base.left + dx, base.top + dy, base.right + dx, base.bottom + dy},
      };
      for (const gfx::Rect& half : halves) {
        const float w1 = half.width();
        const float h1 = half.height();
        const float hx = scatter_draw(rng, scatter, w1);
        const float hy = scatter_draw(rng, scatter, h1);
        const float sx = glitch_uniform(rng, size.lo, size.hi);
        const float sy = glitch_uniform(rng, size.lo, size.hi);
        panels.push_back({grown(half, sx, sy, w1, h1, hx, hy), true});
      }
    }
    gx = glitch_uniform(rng, size.lo, size.hi);
    gy = glitch_uniform(rng, size.lo, size.hi);
    ox = scatter_draw(rng, scatter, w);
    oy = scatter_draw(rng, scatter, h);
  }
  return panels;
}

Result<void> paint_glitch_panel(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Rect& p,
                                const GlitchPresetConfig& preset) {
  if (!p.is_finite()) return ok();
  const float pw = p.width();
  const float ph = p.height();
  std::vector<gfx::Color> colors;
  std::vector<float> positions;
  for (const auto& stop : preset.multiple_panels_gradient) {
    colors.push_back(stop.color.inner);
    positions.push_back(stop.offset);
  }
  gfx::ShaderPtr fill = gfx::shaders::radial_gradient({p.left, p.top}, std::sqrt(pw * pw + ph * ph), colors,
                                                      positions, gfx::TileMode::Clamp);
  if (!fill) return Error("While creating fill gradient");
  paint.set_shader(std::move(fill));
  canvas.draw_rect(p, paint);

  if (preset.multiple_panels_border) {
    paint.set_stroke_width(2);
    const gfx::Color edge[2] = {gfx::color_set_argb(207, 255, 255, 255), gfx::color_set_argb(0, 255, 255, 255)};
    const float edge_positions[2] = {0.9f, 0.98f};
    gfx::ShaderPtr top =
        gfx::shaders::linear_gradient({p.left, p.top}, {p.right, p.top}, edge, edge_positions, gfx::TileMode::Clamp);
    if (!top) return Error("While creating edge gradient top");
    paint.set_shader(std::move(top));
    canvas.draw_line(p.left + 1, p.top + 1, p.right - 1, p.top + 1, paint);
    gfx::ShaderPtr left = gfx::shaders::linear_gradient({p.left, p.top}, {p.left, p.bottom}, edge, edge_positions,
                                                        gfx::TileMode::Clamp);
    if (!left) return Error("While creating edge gradient left");
    paint.set_shader(std::move(left));
    canvas.draw_line(p.left + 1, p.bottom - 1, p.left + 1, p.top + 1, paint);
  }
  return ok();
}

Result<void> paint_glitch_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                   const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng) {
  paint.reset();
  const GlitchPresetConfig& preset = *params.preset_config;
  if (preset.ty == GlitchType::ChromaticAberration) {
    // Without a band list or without colour the regions would stay as they
    // are while the paint succeeds.
    const bool shifts = preset.chromatic_aberration_horizontal_shift || preset.chromatic_aberration_vertical_shift;
    if (!params.entries.empty() && (!shifts || std::fabs(glitch_intensities(preset).regular) < kLeastIntensity)) {
      return Error(kDrawsNothing);
    }
    QV_TRY_CTX(draw_chromatic_aberration(canvas, paint, source, params, rng), "While drawing chromatic aberration");
    return ok();
  }
  QV_TRY_CTX(draw_multiple_panels(canvas, paint, params, rng), "While drawing multiple panels");
  return ok();
}

Result<void> paint_glitch(const CensoringGlobal& /*state*/, CensoringContext& /*context*/, gfx::Canvas& canvas,
                          const gfx::ImagePtr& source, gfx::Paint& paint,
                          const CensoringParams<GlitchPresetConfig>& params, std::uint8_t /*forward_flag*/) {
  return paint_glitch_with_rng(canvas, source, paint, params, thread_rng());
}

}  // namespace quenvara::censoring
