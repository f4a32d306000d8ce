#pragma once
// The splatter: random filled circles over each region, each ringed by
// smaller ones over several levels, coloured from the picture under them or
// from a weighted colour pool.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// Circles (main splats and sub-splats together) one paint may draw or try;
// a preset that asks for more fails the paint rather than stall the overlay.
inline constexpr std::uint32_t kMaxSplatsPerPaint = 10000;
// Samples averaged for a main splat's position, at most.
inline constexpr std::int32_t kMaxSplatCentering = 256;
// Levels of sub-splats, at most (each level is one level of recursion).
inline constexpr std::int32_t kMaxSplatRecursions = 32;

// The source picture read back once per paint: rows of width * 4 bytes
// (red, green, blue, alpha); all zero when the read fails.
struct SplatterPixels {
  std::vector<std::uint8_t> bytes;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
SplatterPixels read_splatter_pixels(const gfx::ImagePtr& source);

// The pixel under (x, y), both cut into the picture, with its alpha
// multiplied by `opacity` (cut to 0..255, NaN giving 0).
Color splatter_pixel_color(const SplatterPixels& pixels, float x, float y, float opacity);

// `size` and `sub_size` that are not positive, finite numbers count as 1;
// radii are cut to [1, (frame width + height) / 4], a NaN giving 1.
struct Splat {
  float x = 0, y = 0, radius = 0;
  Color color;
  std::int32_t level = 0;  // 0 for a main splat, 1.. for sub-splats
};
using SplatDraw = std::function<void(const Splat&)>;

// What every splat of one paint shares.
struct SplatterRun {
  const SplatterPresetConfig& preset;
  const SplatterPixels& pixels;
  std::vector<float> pool_weights;
  RandomSource& rng;
  SplatDraw draw;
  std::uint32_t budget = kMaxSplatsPerPaint;  // splats left to try
  std::uint32_t visible = 0;                  // splats drawn that can show: finite, a radius, some alpha
};

// The main splats of one rectangle, each with its sub-splats. With
// `colouring` clear every splat is opaque black (the reverse form's cut-outs).
Result<void> splat_rect(SplatterRun& run, bool colouring, const Rect& rect);

// One group of sub-splats around the splat at `center`.
Result<void> splat_around(SplatterRun& run, bool colouring, float cx, float cy, float parent_radius,
                          const float* parent_angle, std::int32_t levels_left);

// splat_rect that fails with "Splatter draws nothing over a region" when no
// splat it drew can show (no splat at all, radii of 0, colours without alpha),
// so a region is never left bare by a paint that succeeds.
Result<void> splat_rect_visibly(SplatterRun& run, const Rect& rect);

// "Custom splatter colours need a colour pool with a positive weight" when
// the preset is in Custom mode without one.
Result<void> check_splatter_pool(const SplatterPresetConfig& preset);

Result<void> paint_splatter(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                            const gfx::ImagePtr& source, gfx::Paint& paint,
                            const CensoringParams<SplatterPresetConfig>& params, std::uint8_t forward_flag,
                            gfx::DirectContext& direct_context);
Result<void> paint_splatter_with_rng(const CensoringGlobal& state, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                     gfx::Paint& paint, const CensoringParams<SplatterPresetConfig>& params,
                                     RandomSource& rng, gfx::DirectContext* direct_context = nullptr);

// Splats over the whole frame, with splat-shaped holes over the regions (cut
// to the regions' rectangles) and between the splats where the source shows.
Result<void> paint_splatter_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                    const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const CensoringParams<SplatterPresetConfig>& params, std::uint8_t forward_flag,
                                    gfx::DirectContext& direct_context);
Result<void> paint_splatter_reverse_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                             const CensoringParams<SplatterPresetConfig>& params, RandomSource& rng,
                                             gfx::DirectContext* direct_context = nullptr);

// The reverse form's cut-outs: opaque black splats over each region, drawn
// with the paint (destination-out) so they erase.
Result<void> splatter_cut_entries(SplatterRun& run, const CensoringParams<SplatterPresetConfig>& params);

}  // namespace quenvara::censoring
