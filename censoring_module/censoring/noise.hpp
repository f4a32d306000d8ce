#pragma once
// The noise censor: 2 × 2 blocks pulled, each by a random amount, toward a
// random extreme colour, with a new seed on every draw so the grain moves.
// Painters run on the painting (display-process) thread.

#include "censoring_module/censoring/runtime_effects.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

const RuntimeEffectSlot& noise_shader_effect();

// The noise shader through the path (the whole canvas without one) with a
// seed drawn from `rng`; the paint keeps the blend mode the caller set. A NaN
// or negative amount counts as 0.
void draw_noise(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint, const gfx::Path* path,
                float amount, bool monochromatic, RandomSource& rng = thread_rng());

Result<void> paint_noise(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                         const gfx::ImagePtr& source, gfx::Paint& paint,
                         const ShapedCensoringParams<NoisePresetConfig>& params);

Result<void> paint_noise_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint,
                                 const ShapedCensoringParams<NoisePresetConfig>& params);

}  // namespace quenvara::censoring
