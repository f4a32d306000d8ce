#pragma once
// Caption drawing: the caption text of each censored area, centred on it, as
// glyph outlines in the caption colour or filled with the source image, with
// an optional soft shadow around (never over) the letters.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/entries.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/paint.hpp"
#include "gfx/text.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// What one painter call needs to draw the captions of one caption preset.
// The pointers refer into the engine state, which outlives the call.
struct CaptionPaintingParams {
  const CaptionPresetConfig* preset = nullptr;
  const DerivedCaptionPreset* derived = nullptr;  // cap_height and full_height
  gfx::TypefacePtr typeface;
  gfx::Paint paint;  // the letters
  // The shadow: the letters' coverage blurred, in the shadow colour, only
  // where the letters do not cover (an outer blur). Null: no shadow.
  gfx::MaskFilterPtr shadow;
  float shadow_sigma = 0;
};

// The shadow's blur is capped at the frame's size (W + H) times this, so a
// pushed size cannot make the blur unbounded.
inline constexpr float kMaxCaptionShadowSigmaPerScale = 2048.0f;

// "Failed to create image shader" (mode Auto without a source), "Failed to
// create drop shadow filter"; also an error when the key has no derived preset.
Result<CaptionPaintingParams> create_caption_painting_params(const ConfigDerives& derives, const std::string& key,
                                                             const CaptionPresetConfig& preset,
                                                             const gfx::ImagePtr& source, float scale);

// Draws the entry's caption value, when it has one; turned with an angled mask.
Result<void> paint_caption(const CaptionPaintingParams& params, const CensorEntry& entry, gfx::Canvas& canvas);

// The outline of the entry's caption in frame coordinates, centred on the
// entry's centre taken to the nearest quarter of a pixel each way (glyphs
// keep their subpixel places within the lines); none when it has no caption.
std::optional<gfx::Path> caption_path(const CaptionPaintingParams& params, const CensorEntry& entry);

// Past this many captions the check that their shadows stay apart (pairwise)
// is skipped and each caption is drawn with its own shadow.
inline constexpr std::size_t kMaxCaptionsDrawnTogether = 256;

// Draws caption outlines (from caption_path), each with its shadow: the
// pixels are those of one paint_caption per outline, in order.
void draw_captions(const CaptionPaintingParams& params, std::span<const gfx::Path> paths, gfx::Canvas& canvas);

// Whether captions in these params are drawn from kept pixels on this
// canvas (draw_kept_caption): letters in a colour over a shadow, on a canvas
// moved by whole pixels at most, without a clip shape.
bool captions_kept(const CaptionPaintingParams& params, const gfx::Canvas& canvas);

// The entry's caption drawn from pixels kept by its text, size, turn, colours
// and the quarters of a pixel its centre lies on, placed by the centre's whole
// pixels (drawn and kept when they are not yet): a caption on a region that
// moves has its outline made, rasterised and blurred only once. The pixels are those of
// draw_captions over caption_path, the outline moved by whole pixels. False,
// nothing drawn, when the entry has no caption or it cannot be drawn so.
bool draw_kept_caption(const CaptionPaintingParams& params, const CensorEntry& entry, gfx::Canvas& canvas);

// paint_caption over every entry: one by one from kept pixels where
// captions_kept holds, else with their shadows blurred together where they
// stay apart.
template <class Entries>
Result<void> paint_captions(const CaptionPaintingParams& params, const Entries& entries, gfx::Canvas& canvas) {
  if (captions_kept(params, canvas)) {
    for (const auto& entry : entries) QV_TRY(paint_caption(params, entry, canvas));
    return ok();
  }
  std::vector<gfx::Path> paths;
  for (const auto& entry : entries) {
    if (auto path = caption_path(params, entry)) paths.push_back(std::move(*path));
  }
  draw_captions(params, paths, canvas);
  return ok();
}

}  // namespace quenvara::censoring
