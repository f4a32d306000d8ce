#pragma once
// The pixel censor: square cells (Mosaic, and Glitch, which paints the same),
// flat-topped hexagon cells, or a printed-dot screen (halftone_pixel.hpp).
// Painters run on the painting (display-process) thread.

#include <array>
#include <cstdint>

#include "censoring_module/censoring/runtime_effects.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "censoring_module/params.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

const RuntimeEffectSlot& pixel_square_shader_effect();
const RuntimeEffectSlot& pixel_hexagon_shader_effect();

// The cell shaders' uniform values, in declaration order.
struct PixelCellUniforms {
  float pixel_size = 0;
  float color_precision = 0;
  float grid_width = 0;
  std::array<float, 4> grid_color{};  // red, green, blue, alpha, each / 256
  std::int32_t accurate_sampling = 0;
  std::int32_t grayscale = 0;
  std::array<float, 2> frame_size{};  // the source's width and height
};

// Uniforms for a preset with grid scale `a` and cell scale `b` on a frame of
// width × height. Whatever the preset holds, the cell is at least 2 pixels,
// at least twice its grid line and at most the frame's longer side (the grid
// at most half of that); one level per channel quantises to 0.
PixelCellUniforms pixel_cell_uniforms(const PixelPresetConfig& preset, PixelCellEffect effect, float a, float b,
                                      float width, float height);

// Sets the cell shader on the paint and draws the path (the whole canvas
// without one). Fails with "Failed to create shader".
Result<void> draw_pixel_cell_shader(gfx::Canvas& canvas, gfx::Paint& paint, const PixelPresetConfig& preset,
                                    PixelCellEffect effect, const gfx::ShaderPtr& image, float a, float b,
                                    const gfx::Path* path, float width, float height);

Result<void> paint_pixel_shader(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                const gfx::ImagePtr& source, gfx::Paint& paint,
                                const ShapedCensoringParams<PixelPresetConfig>& params, PixelCellEffect effect);

Result<void> paint_pixel_shader_reverse(const CensoringGlobal& state, CensoringContext& context,
                                        gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                        const ShapedCensoringParams<PixelPresetConfig>& params,
                                        PixelCellEffect effect);

// One cell size for the frame.
Result<void> paint_pixel_cells(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                               const gfx::ImagePtr& source, gfx::Paint& paint,
                               const ShapedCensoringParams<PixelPresetConfig>& params, PixelCellEffect effect,
                               const gfx::ShaderPtr& image);

// Cells sized by each entry's largest detection; every entry is drawn whole
// (cells, word wall, caption, border) before the next.
Result<void> paint_pixel_cells_per_entry(const CensoringGlobal& state, CensoringContext& context,
                                         gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                         const ShapedCensoringParams<PixelPresetConfig>& params,
                                         PixelCellEffect effect, const gfx::ShaderPtr& image);

Result<void> paint_pixel_cells_reverse(const CensoringGlobal& state, CensoringContext& context,
                                       gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                       const ShapedCensoringParams<PixelPresetConfig>& params,
                                       PixelCellEffect effect, const gfx::ShaderPtr& image);

// Halftone.
Result<void> paint_pixel(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                         const gfx::ImagePtr& source, gfx::Paint& paint,
                         const ShapedCensoringParams<PixelPresetConfig>& params);

Result<void> paint_pixel_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint,
                                 const ShapedCensoringParams<PixelPresetConfig>& params);

}  // namespace quenvara::censoring
