#pragma once
// The blur censor: a Gaussian blur by the renderer's blur filter, or a
// diffusion blur that takes each pixel from a random point of a disc about it.
// Painters run on the painting (display-process) thread.

#include <span>

#include "censoring_module/censoring/runtime_effects.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

const RuntimeEffectSlot& blur_shader_effect();

// max(strength × s, 1), at most a sixth of the frame's longer side: a wider
// blur shows nothing more, and the renderer's working copies for it would
// outgrow the frame. A NaN, infinite or negative strength takes that most.
float blur_sigma(float strength, float s, float width, float height);

// Gaussian blur with sigma on both axes, edges clamped; with grayscale a
// colour matrix that keeps alpha follows.
gfx::ImageFilterPtr gaussian_blur_filter(float sigma, bool grayscale);

// Without a path: the blurred source replaces the whole canvas, except
// that it may leave alone the pixels a later draw replaces whole (`given_back`:
// device rectangles a later draw feathered by a blur of `given_back_feather`
// fills whole before its feathering). With one: the blurred part `rect` of
// the source through the path, directly when unfeathered, otherwise through
// an auxiliary surface so the paint's feathering applies; `read_within`:
// device pixels beyond which that feathered draw reads nothing (none:
// anywhere), so the blur is worked only where they reach. Fails with "Failed
// to create auxiliary surface" or "Failed to create image shader".
Result<void> draw_gaussian_blur(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                const gfx::Path* path, bool unfeathered, const gfx::Rect& rect, float sigma,
                                bool grayscale, std::span<const gfx::Rect> given_back = {},
                                float given_back_feather = 0, std::span<const gfx::IRect> read_within = {});

// The pixels a feathered draw of the entries' shapes (one path, as the
// forward frame draws them) reads its shader at: each shape's bounds grown
// by the feathering's reach and a pixel of anti-aliasing. None (read
// anywhere) when a shape's bounds are not finite or not on any frame.
std::vector<gfx::IRect> feathered_shape_reads(std::span<const ShapedCensoringParamsEntry> entries, Shape shape,
                                              float rounding, const gfx::Paint& paint);

// The diffusion shader through the path (the whole canvas without one),
// replacing what lies there.
void draw_diffusion_blur(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint, const gfx::Path* path,
                         float sigma, bool grayscale);

Result<void> paint_blur(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                        const gfx::ImagePtr& source, gfx::Paint& paint,
                        const ShapedCensoringParams<BlurPresetConfig>& params);

Result<void> paint_blur_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                const gfx::ImagePtr& source, gfx::Paint& paint,
                                const ShapedCensoringParams<BlurPresetConfig>& params);

}  // namespace quenvara::censoring
