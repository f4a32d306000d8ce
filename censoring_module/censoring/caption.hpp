#pragma once
// Caption drawing: the caption text of each censored area, written over it.

#include <string>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/entries.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// What one painter call needs to draw the captions of one caption preset.
struct CaptionPaintingParams {
  const CaptionPresetConfig* preset = nullptr;
  std::string key;  // the preset's index in decimal
  gfx::ImagePtr source;
  float scale = 0;  // frame scale
};

Result<CaptionPaintingParams> create_caption_painting_params(const ConfigDerives& derives, const std::string& key,
                                                             const CaptionPresetConfig& preset,
                                                             const gfx::ImagePtr& source, float scale);

// Draws the entry's caption value, when it has one.
Result<void> paint_caption(const CaptionPaintingParams& params, const CensorEntry& entry, gfx::Canvas& canvas);

}  // namespace quenvara::censoring
