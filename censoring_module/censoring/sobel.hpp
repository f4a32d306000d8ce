#pragma once
// The Sobel censor: a grey edge picture (the magnitude of the luminance
// gradient), white edges on black or black on white when inverted.
// Painters run on the painting (display-process) thread.

#include <cstdint>

#include "censoring_module/censoring/runtime_effects.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

const RuntimeEffectSlot& sobel_shader_effect();

// forward_flag is accepted for the dispatcher and not used.
Result<void> paint_sobel(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                         const gfx::ImagePtr& source, gfx::Paint& paint,
                         const ShapedCensoringParams<SobelPresetConfig>& params, std::uint8_t forward_flag);

Result<void> paint_sobel_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint,
                                 const ShapedCensoringParams<SobelPresetConfig>& params,
                                 std::uint8_t forward_flag);

}  // namespace quenvara::censoring
