#pragma once
// Caption picking as the parameter building and the mixed path call it. The
// definitions in caption_seam.cpp are interim ones until captions are built:
// they keep the error for an empty caption preset list and choose no caption.

#include <cstdint>
#include <span>
#include <string>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// Fills the entries' caption values for a preset whose caption flag is on;
// "No caption preset found" when the caption preset list is empty.
Result<void> caption_value_for_preset(std::span<CensorEntry* const> entries, std::int32_t caption_preset_index,
                                      const ModuleConfig& config, const ConfigDerives& derives,
                                      CensoringContext& context, float frame_scale);

// The mixed path's picking over one caption bucket.
void pick_caption_values(std::span<CensorEntry* const> entries, const CaptionPresetConfig& caption_preset,
                         const std::string& key, float frame_scale, const ConfigDerives& derives,
                         CensoringContext& context);

}  // namespace quenvara::censoring
