#pragma once
// The sticker: each region covered with a picture from the loaded sticker
// collections, chosen by weighted chance and remembered in the context per
// body part or per tracked object, so a region keeps its sticker.

#include <cstdint>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "censoring_module/sticker_collection.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// The sticker for a detection (or, without one, for the whole frame) under
// the preset's memory `preset_ident` in the context; null when no sticker
// fits. `keyed` picks are remembered per object id (PerDetection).
StickerRef pick_sticker(const std::vector<LoadedStickerCollection>& collections, CensoringContext& context,
                        const StickerPresetConfig& preset, const std::string& preset_ident,
                        const SimpleEntry* detection, bool keyed, std::uint32_t object_id, RandomSource& rng);

// The reverse form's frame-wide sticker: picked once and remembered in the
// preset's sticker state, so it changes only when the configuration or the
// collections do.
StickerRef pick_frame_wide_sticker(const std::vector<LoadedStickerCollection>& collections,
                                   CensoringContext& context, const StickerPresetConfig& preset,
                                   const std::string& preset_ident, RandomSource& rng);

// Where the sticker lands over `rect`: scaled to cover it (or to fit inside
// it with `contain`), centred, grown by the sticker's own scale, edges
// rounded.
gfx::Rect sticker_target_rect(const gfx::Rect& rect, const LoadedSticker& sticker, bool contain);

// Draws the sticker over `rect` with the paint (cubic resampling, B = C = 0).
// Fails with "Failed to place sticker `<name>`" when its target is not a
// finite, non-empty rectangle (a record with no size, a scale that is not a
// number), so a region is never left bare by a sticker that cannot show.
Result<void> draw_sticker_in_rect(gfx::Canvas& canvas, const gfx::Paint& paint, const gfx::Rect& rect,
                                  const LoadedSticker& sticker, bool contain);

// Cuts each region's rectangle out of what the layer holds. The hole is the
// region itself, never the sticker that would cover it: a covering sticker
// reaches past a region of another shape (a 200 x 10 region under a square
// sticker would spare a 200 x 200 square).
void erase_entry_rects(gfx::Canvas& canvas, gfx::Paint& paint, const CensoringParams<StickerPresetConfig>& params);

// Forward: every region gets its sticker, then its caption. A region for
// which no sticker can be picked fails the paint with "No sticker found for
// label `<key>`" rather than staying bare.
Result<void> paint_sticker(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                           const gfx::ImagePtr& source, gfx::Paint& paint,
                           const CensoringParams<StickerPresetConfig>& params, std::uint8_t forward_flag);
Result<void> paint_sticker_with_rng(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                    const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const CensoringParams<StickerPresetConfig>& params, RandomSource& rng);

// Reverse: the frame-wide sticker, contained in the frame (the bars it
// leaves black), with each region's rectangle cut out of it so the source
// shows there and nowhere else. Without a frame-wide sticker it fails with
// "No sticker found to cover the frame".
Result<void> paint_sticker_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                   const gfx::ImagePtr& source, gfx::Paint& paint,
                                   const CensoringParams<StickerPresetConfig>& params, std::uint8_t forward_flag);
Result<void> paint_sticker_reverse_with_rng(const CensoringGlobal& state, CensoringContext& context,
                                            gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                            const CensoringParams<StickerPresetConfig>& params, RandomSource& rng);

}  // namespace quenvara::censoring
