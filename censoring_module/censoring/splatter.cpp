#include "censoring_module/censoring/splatter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "censoring_module/censoring/plain_frame.hpp"
#include "censoring_module/math_util.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

constexpr Color kOpaqueBlack = Color::argb(255, 0, 0, 0);

Result<void> spend(SplatterRun& run) {
  if (run.budget == 0) {
    return Error(fmt::format("Splatter needs more than {} circles in one paint", kMaxSplatsPerPaint));
  }
  --run.budget;
  return ok();
}

Color pool_pick(SplatterRun& run) {
  const std::size_t i = weighted_random_index(run.pool_weights, run.rng);
  return i < run.preset.color_pool.size() ? run.preset.color_pool[i].color : kOpaqueBlack;
}

std::vector<float> pool_weights(const SplatterPresetConfig& preset) {
  std::vector<float> weights;
  weights.reserve(preset.color_pool.size());
  for (const auto& entry : preset.color_pool) weights.push_back(entry.weight);
  return weights;
}

// A size factor that is not a positive, finite number counts as 1.
float usable_size(float size) { return size > 0 && std::isfinite(size) ? size : 1.0f; }

// A splat's radius: at least 1 (a radius too small, or not a number, still
// marks its place) and at most a quarter of the frame's width plus height,
// the largest that size 2 gives over the whole frame; larger circles would
// only cost coverage masks of many megabytes.
float splat_radius(const SplatterRun& run, float radius) {
  const float largest = std::fmax(float(run.pixels.width + run.pixels.height) / 4, 1.0f);
  return std::fmin(std::fmax(radius, 1.0f), largest);
}

void draw(SplatterRun& run, const Splat& splat) {
  if (std::isfinite(splat.x) && std::isfinite(splat.y) && std::isfinite(splat.radius) && splat.radius > 0 &&
      splat.color.alpha() > 0) {
    ++run.visible;
  }
  run.draw(splat);
}

// Circles drawn between two submissions of the queued GPU work: each holds
// its coverage mask until the work is submitted, so thousands of them at
// once would hold many megabytes.
constexpr std::uint32_t kSplatsPerSubmit = 32;

SplatDraw canvas_draw(gfx::Canvas& canvas, gfx::Paint& paint, gfx::DirectContext* direct) {
  return [&canvas, &paint, direct, drawn = std::uint32_t{0}](const Splat& s) mutable {
    paint.set_color(s.color.inner);
    canvas.draw_circle(s.x, s.y, s.radius, paint);
    if (direct && ++drawn % kSplatsPerSubmit == 0) direct->flush_and_submit();
  };
}

}  // namespace

SplatterPixels read_splatter_pixels(const gfx::ImagePtr& source) {
  SplatterPixels pixels;
  if (!source) return pixels;
  pixels.width = source->width();
  pixels.height = source->height();
  pixels.bytes.assign(std::size_t(pixels.width) * std::size_t(pixels.height) * 4, 0);
  const auto info = gfx::ImageInfo::make_rgba_premul(pixels.width, pixels.height);
  // A failed read leaves the buffer zero: every sampled colour transparent black.
  (void)source->read_pixels(info, pixels.bytes.data(), std::size_t(pixels.width) * 4, 0, 0);
  return pixels;
}

Color splatter_pixel_color(const SplatterPixels& pixels, float x, float y, float opacity) {
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.bytes.empty()) return Color::argb(0, 0, 0, 0);
  const float cx = std::fmin(std::fmax(x, 0.0f), float(pixels.width - 1));
  const float cy = std::fmin(std::fmax(y, 0.0f), float(pixels.height - 1));
  const std::size_t ix = saturating_cast<std::uint32_t>(cx);
  const std::size_t iy = saturating_cast<std::uint32_t>(cy);
  const std::uint8_t* p = &pixels.bytes[(iy * std::size_t(pixels.width) + ix) * 4];
  const float alpha = std::fmin(std::fmax(float(p[3]) * opacity, 0.0f), 255.0f);
  return Color::argb(saturating_cast<std::uint8_t>(alpha), p[0], p[1], p[2]);
}

Result<void> splat_rect(SplatterRun& run, bool colouring, const Rect& rect) {
  const SplatterPresetConfig& preset = run.preset;
  const bool custom = preset.color_mode == ColorMode::Custom;
  Color color = kOpaqueBlack;
  if (colouring && custom) color = pool_pick(run);

  const float w = rect.right - rect.left;
  const float h = rect.bottom - rect.top;
  const std::int32_t n = saturating_cast<std::int32_t>(std::ceil(float(preset.amount) * std::sqrt(w * h) / 10));
  const std::int32_t centering = std::min(preset.centering, kMaxSplatCentering);
  const std::int32_t recursions = std::min(preset.recursions, kMaxSplatRecursions);
  for (std::int32_t i = 0; i < n; ++i) {
    QV_TRY(spend(run));
    float y = rect.top + std::floor(run.rng.unit() * h);
    float x = rect.left + std::floor(run.rng.unit() * w);
    if (centering >= 1) {
      for (std::int32_t k = 1; k < centering; ++k) {
        y += rect.top + std::floor(run.rng.unit() * h);
        x += rect.left + std::floor(run.rng.unit() * w);
      }
      y = std::floor(y / float(centering));
      x = std::floor(x / float(centering));
    }
    const float radius = splat_radius(run, std::floor(run.rng.unit() * ((w + h) * usable_size(preset.size) / 8 - 1)) + 1);
    if (colouring && !custom) color = splatter_pixel_color(run.pixels, x, y, preset.opacity);
    draw(run, Splat{x, y, radius, color, 0});
    if (recursions > 0) QV_TRY(splat_around(run, colouring, x, y, radius, nullptr, recursions));
  }
  return ok();
}

Result<void> splat_around(SplatterRun& run, bool colouring, float cx, float cy, float parent_radius,
                          const float* parent_angle, std::int32_t levels_left) {
  const SplatterPresetConfig& preset = run.preset;
  const bool custom = preset.color_mode == ColorMode::Custom;
  Color color = kOpaqueBlack;
  if (colouring && custom) color = pool_pick(run);
  const std::int32_t level = std::min(preset.recursions, kMaxSplatRecursions) - levels_left + 1;
  const float rp = parent_radius;
  for (std::int32_t i = 0; i < preset.sub_amount; ++i) {
    QV_TRY(spend(run));
    const float d = std::floor(run.rng.unit() * rp * 0.8f + rp);
    float angle;
    if (!parent_angle) {
      angle = std::floor(run.rng.unit() * 360);
    } else {
      const float sign = std::round(run.rng.unit()) == 1 ? 1.0f : -1.0f;
      angle = *parent_angle + sign * std::floor(run.rng.unit() * 90);
    }
    const float f = (1.5f * rp - d / 2) * usable_size(preset.sub_size);
    // Too small (or not a number): this sub-splat and its branch are left out.
    if (!(f > 2)) continue;
    const float radius = splat_radius(run, std::floor(run.rng.unit() * (2 * f * usable_size(preset.size) / 8 - 1)) + 1);
    const float direction = angle * std::numbers::pi_v<float> / 180;
    const float x = cx + d * std::cos(direction);
    const float y = cy + d * std::sin(direction);
    if (colouring && !custom) color = splatter_pixel_color(run.pixels, std::round(x), std::round(y), preset.opacity);
    draw(run, Splat{x, y, radius, color, level});
    if (levels_left > 1) QV_TRY(splat_around(run, colouring, x, y, radius, &angle, levels_left - 1));
  }
  return ok();
}

Result<void> splat_rect_visibly(SplatterRun& run, const Rect& rect) {
  const std::uint32_t before = run.visible;
  QV_TRY(splat_rect(run, true, rect));
  if (run.visible == before) return Error("Splatter draws nothing over a region");
  return ok();
}

Result<void> check_splatter_pool(const SplatterPresetConfig& preset) {
  if (preset.color_mode != ColorMode::Custom) return ok();
  const bool any = std::any_of(preset.color_pool.begin(), preset.color_pool.end(),
                               [](const SplatterColorPoolEntry& e) { return e.weight > 0; });
  if (!any) return Error("Custom splatter colours need a colour pool with a positive weight");
  return ok();
}

Result<void> splatter_cut_entries(SplatterRun& run, const CensoringParams<SplatterPresetConfig>& params) {
  for (const auto& entry : params.entries) QV_TRY(splat_rect(run, false, entry.rect));
  return ok();
}

Result<void> paint_splatter_with_rng(const CensoringGlobal& state, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                     gfx::Paint& paint, const CensoringParams<SplatterPresetConfig>& params,
                                     RandomSource& rng, gfx::DirectContext* direct_context) {
  const SplatterPresetConfig& preset = *params.preset_config;
  QV_TRY_ASSIGN(auto captions, plain_caption_params(state, preset.caption, preset.caption_preset_index, source));
  QV_TRY(check_splatter_pool(preset));
  const SplatterPixels pixels = read_splatter_pixels(source);
  SplatterRun run{preset, pixels, pool_weights(preset), rng, canvas_draw(canvas, paint, direct_context)};
  for (const auto& entry : params.entries) {
    paint.reset();
    paint.set_anti_alias(true);
    QV_TRY(splat_rect_visibly(run, entry.rect));
    QV_TRY(paint_plain_caption(captions, entry, canvas));
  }
  return ok();
}

Result<void> paint_splatter(const CensoringGlobal& state, CensoringContext& /*context*/, gfx::Canvas& canvas,
                            const gfx::ImagePtr& source, gfx::Paint& paint,
                            const CensoringParams<SplatterPresetConfig>& params, std::uint8_t /*forward_flag*/,
                            gfx::DirectContext& direct_context) {
  return paint_splatter_with_rng(state, canvas, source, paint, params, thread_rng(), &direct_context);
}

Result<void> paint_splatter_reverse_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                             const CensoringParams<SplatterPresetConfig>& params, RandomSource& rng,
                                             gfx::DirectContext* direct_context) {
  const SplatterPresetConfig& preset = *params.preset_config;
  QV_TRY(check_splatter_pool(preset));
  const SplatterPixels pixels = read_splatter_pixels(source);
  SplatterRun run{preset, pixels, pool_weights(preset), rng, canvas_draw(canvas, paint, direct_context)};

  canvas.draw_color(0, gfx::BlendMode::Src);
  paint.reset();
  paint.set_anti_alias(true);
  QV_TRY(splat_rect_visibly(run, Rect{0, 0, image_width(source), image_height(source)}));

  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::DstOut);
  paint.set_anti_alias(true);
  // The holes stay inside the regions: a large splat must not uncover the
  // frame around them.
  gfx::Path regions;
  for (const auto& entry : params.entries) {
    regions.add_rect(gfx::Rect{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom});
  }
  canvas.save();
  canvas.clip_path(regions, gfx::ClipOp::Intersect, true);
  Result<void> cut = splatter_cut_entries(run, params);
  canvas.restore();
  QV_TRY(std::move(cut));

  paint.reset();
  paint.set_blend_mode(gfx::BlendMode::DstOver);
  canvas.draw_image(source, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest), &paint);
  return ok();
}

Result<void> paint_splatter_reverse(const CensoringGlobal& /*state*/, CensoringContext& /*context*/,
                                    gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const CensoringParams<SplatterPresetConfig>& params, std::uint8_t /*forward_flag*/,
                                    gfx::DirectContext& direct_context) {
  return paint_splatter_reverse_with_rng(canvas, source, paint, params, thread_rng(), &direct_context);
}

}  // namespace quenvara::censoring
