#pragma once
// Caption picking: which caption layout each censored area shows and at which
// scale, keeping the same text on the same tracked object from frame to frame
// while it still fits. Called while the censoring parameters are built (and by
// the mixed path for its caption buckets), on the display-process thread.

#include <cstdint>
#include <span>
#include <string>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// Minimum caption size and free margin per side, before the frame scale.
inline constexpr float kCaptionMinimumSize = 24.0f;

// Fills the entries' caption values for a preset whose caption flag is on,
// with the caption preset at `caption_preset_index` (the first one for an
// index outside the list); "No caption preset found" when the list is empty.
Result<void> caption_value_for_preset(std::span<CensorEntry* const> entries, std::int32_t caption_preset_index,
                                      const ModuleConfig& config, const ConfigDerives& derives,
                                      CensoringContext& context, float frame_scale);

// The mixed path's picking over one caption bucket.
void pick_caption_values(std::span<CensorEntry* const> entries, const CaptionPresetConfig& caption_preset,
                         const std::string& key, float frame_scale, const ConfigDerives& derives,
                         CensoringContext& context);

// The picking itself: layouts of the derived preset under `key` whose text,
// drawn at least `minimum_size` tall, fits each entry's region less `margin`
// on every side. Entries that nothing fits get no caption. Draws from `rng`.
void pick_caption_values(std::span<CensorEntry* const> entries, const std::string& key, float minimum_size,
                         float margin, const ConfigDerives& derives, CensoringContext& context, RandomSource& rng);

}  // namespace quenvara::censoring
