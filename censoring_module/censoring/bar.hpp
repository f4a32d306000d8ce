#pragma once
// The bar: the shapes filled with one colour, or (Erase) made see-through.

#include <cstdint>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// Alpha that Erase leaves of the source: 255 - trunc(clamp(opacity * 255, 0, 255));
// a NaN opacity erases fully (0).
std::uint8_t erase_alpha(float opacity);

Result<void> paint_bar(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                       const gfx::ImagePtr& source, gfx::Paint& paint,
                       const ShapedCensoringParams<BarPresetConfig>& params, Color color);

Result<void> paint_bar_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                               const gfx::ImagePtr& source, gfx::Paint& paint,
                               const ShapedCensoringParams<BarPresetConfig>& params, Color color, float width,
                               float height);

}  // namespace quenvara::censoring
