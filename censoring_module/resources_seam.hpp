#pragma once
// What the engine's entry points and pipeline use of the engine resources
// (random presets, caption layouts and picking, sticker collections, fonts)
// under the names those resources give them. The definitions in
// resources_seam.cpp are interim ones that keep the engine whole until the
// resources themselves are built; they go when the real ones arrive.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/sticker_collection.hpp"
#include "censoring_module/update.hpp"
#include "util/error.hpp"
#include "util/random.hpp"
#include "gfx/text.hpp"

namespace quenvara::censoring {

// ---------------------------------------------------------------- random presets

// Stores a pick under the index's decimal text unless one is stored there
// already; fails with "No Random preset could be aquired" when there is no
// random preset to pick from.
Result<void> pick_random_preset(std::uint64_t index, const ModuleConfig& config, RandomPickMap& picks,
                                bool exclude_mixed, RandomSource& rng);

struct RandomPickTypeOnly {
  std::int32_t censor_type = 0;
};
struct RandomPickGenerated {
  PresetRef preset;          // into the pick map
  std::string preset_ident;  // "randomized_<index>"
  std::int32_t censor_type = 0;
};
using FoundRandomPick = std::variant<std::monostate, RandomPickTypeOnly, RandomPickGenerated>;

// The pick stored under the index's decimal text. The index is 64-bit, as
// the preset indexes that reach it are, so a pick stored under a large index
// is found again under the same text.
FoundRandomPick find_random_pick(std::uint64_t index, const RandomPickMap& picks);

// ---------------------------------------------------------------- caption layouts

Result<ConfigDerives> create_config_derives(const ModuleConfig& config);
Result<ConfigDerives> update_config_derives(const CensorExtraConfig<CaptionPresetConfig>& caption_configuration);

// ---------------------------------------------------------------- caption picking

// Fills the entries' caption values for a preset whose caption flag is on;
// "No caption preset found" when the caption preset list is empty.
Result<void> caption_value_for_preset(std::span<CensorEntry* const> entries, std::int32_t caption_preset_index,
                                      const ModuleConfig& config, const ConfigDerives& derives,
                                      CensoringContext& context, float frame_scale);

// The mixed path's picking over one caption bucket.
void pick_caption_values(std::span<CensorEntry* const> entries, const CaptionPresetConfig& caption_preset,
                         const std::string& key, float frame_scale, const ConfigDerives& derives,
                         CensoringContext& context);

// ---------------------------------------------------------------- sticker collections and fonts

Result<LoadedStickerCollection> load_sticker_collection(StickerCollection collection);
Result<std::vector<LoadedStickerCollection>> load_sticker_collections(std::vector<StickerCollection> collections);

// The calling thread's typeface closest to the family and style; the default
// typeface (Noto Sans Regular) for a family that is not loaded.
gfx::TypefacePtr match_typeface(std::string_view family_name, const gfx::FontStyle& style);

// Applies the fonts part of an update to the calling thread's font store.
Result<void> update_fonts(FontsUpdate update);

}  // namespace quenvara::censoring
