// Interim definitions for the word-wall layout and the caption drawing: until
// they are built, a preset that asks for them fails its paint with a clear
// error instead of silently painting without them.

#include "censoring_module/censoring/caption.hpp"
#include "censoring_module/censoring/word_wall.hpp"

namespace quenvara::censoring {

Result<WordWallLayout> create_word_wall_layout(WordWallState&, const WordWallPresetConfig&, float) {
  return Error("Word wall layout is not available");
}

Result<CaptionPaintingParams> create_caption_painting_params(const ConfigDerives&, const std::string&,
                                                             const CaptionPresetConfig&, const gfx::ImagePtr&,
                                                             float) {
  return Error("Caption painting is not available");
}

Result<void> paint_caption(const CaptionPaintingParams&, const CensorEntry&, gfx::Canvas&) {
  return Error("Caption painting is not available");
}

}  // namespace quenvara::censoring
