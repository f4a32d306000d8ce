// Interim definitions of the engine resources (see resources_seam.hpp). Each
// keeps the part of its contract the pipeline depends on (where picks are
// stored, which errors come back for empty lists) and refuses clearly what it
// cannot do yet: decoding sticker pictures, loading fonts, laying out captions
// and generating the parameters of randomized presets.

#include "censoring_module/resources_seam.hpp"

#include <string>
#include <utility>

#include "assets/assets.hpp"
#include "censoring_module/math_util.hpp"

namespace quenvara::censoring {
namespace {

// Until the generators exist a randomized pick carries the type's record with
// its start values.
std::optional<CensorPresetConfig> interim_generated_preset(std::int32_t censor_type) {
  // Maps a censor type to that type's record with its default values; Mixed and any number outside
  // the nine types give nothing, so the pick stays type-only.
  switch (static_cast<CensorType>(censor_type)) {
    case CensorType::Pixel: return CensorPresetConfig{PixelPresetConfig{}};
    case CensorType::Blur: return CensorPresetConfig{BlurPresetConfig{}};
    case CensorType::Black: return CensorPresetConfig{BarPresetConfig{}};
    case CensorType::Triangle: return CensorPresetConfig{TrianglePresetConfig{}};
    case CensorType::Box: return CensorPresetConfig{BoxPresetConfig{}};
    case CensorType::Glitch: return CensorPresetConfig{GlitchPresetConfig{}};
    case CensorType::Sticker: return CensorPresetConfig{StickerPresetConfig{}};
    case CensorType::Sobel: return CensorPresetConfig{SobelPresetConfig{}};
    case CensorType::Splatter: return CensorPresetConfig{SplatterPresetConfig{}};
    default: return std::nullopt;
  }
}

}  // namespace

Result<void> pick_random_preset(std::uint64_t index, const ModuleConfig& config, RandomPickMap& picks,
                                bool exclude_mixed, RandomSource& rng) {
  // The key is the index in decimal (index 7 gives "7"); find_random_pick builds the same text, so
  // a pick is found under the index it was stored with.
  const std::string key = std::to_string(index);
  // An existing pick is kept and no draw is taken, so a censor keeps its type and preset from
  // frame to frame.
  if (picks.contains(key)) return ok();
  const auto& presets = config.random_configuration.presets;
  if (presets.empty()) return Error("No Random preset could be aquired");
  // An index past the list falls back to the first preset, but the pick is still filed under the
  // given index: with two presets, index 5 uses presets[0] and is stored as "5".
  const RandomPresetConfig& preset = index < presets.size() ? presets[index].config : presets.front().config;

  std::vector<std::int32_t> types;
  std::vector<float> weights;
  // Types and weights stay parallel, in the order of censor_weights, so the index drawn from the
  // weights selects the matching type.
  for (const auto& [type, weight] : preset.censor_weights) {
    if (exclude_mixed && type == static_cast<std::int32_t>(CensorType::Mixed)) continue;
    types.push_back(type);
    weights.push_back(weight);
  }
  // Reached, for example, when Mixed is the only weighted type and exclude_mixed is set; nothing
  // is stored then.
  if (types.empty()) return Error("No Random preset could be aquired");
  const std::int32_t type = types[weighted_random_index(weights, rng)];

  RandomPick pick{type, std::nullopt};
  // Only Randomized mode attaches a preset record; other modes store the type alone.
  if (preset.mode == RandomMode::Randomized) pick.preset = interim_generated_preset(type);
  // The key was checked absent above, so this always inserts.
  picks.emplace(key, std::move(pick));
  return ok();
}

FoundRandomPick find_random_pick(std::uint64_t index, const RandomPickMap& picks) {
  const std::string key = std::to_string(index);
  const auto it = picks.find(key);
  if (it == picks.end()) return std::monostate{};
  // A pick without a record paints with its type's own selected preset; one with a record refers
  // to the record held in this map entry, named from the same key, such as "randomized_7".
  if (!it->second.preset) return RandomPickTypeOnly{it->second.censor_type};
  return RandomPickGenerated{preset_ref(*it->second.preset), "randomized_" + key, it->second.censor_type};
}

Result<ConfigDerives> update_config_derives(const CensorExtraConfig<CaptionPresetConfig>& captions) {
  ConfigDerives derives;
  // With captions disabled the derives are empty.
  if (!captions.enabled) return derives;
  // No layouts until text can be measured: captions stay empty.
  for (std::size_t i = 0; i < captions.presets.size(); ++i) derives.emplace(std::to_string(i), DerivedCaptionPreset{});
  // One empty layout per caption preset, keyed by its position: three presets give "0", "1" and
  // "2".
  return derives;
}

Result<ConfigDerives> create_config_derives(const ModuleConfig& config) {
  return update_config_derives(config.caption_configuration);
}

Result<void> caption_value_for_preset(std::span<CensorEntry* const> /*entries*/, std::int32_t /*index*/,
                                      const ModuleConfig& config, const ConfigDerives& /*derives*/,
                                      CensoringContext& /*context*/, float /*frame_scale*/) {
  // Only the empty list is an error; otherwise the entries are left untouched.
  if (config.caption_configuration.presets.empty()) return Error("No caption preset found");
  return ok();
}

void pick_caption_values(std::span<CensorEntry* const> /*entries*/, const CaptionPresetConfig& /*preset*/,
                         const std::string& /*key*/, float /*frame_scale*/, const ConfigDerives& /*derives*/,
                         CensoringContext& /*context*/) {}

Result<LoadedStickerCollection> load_sticker_collection(StickerCollection collection) {
  // Any sticker in the list fails the whole collection; an empty one loads with its name kept.
  if (!collection.stickers.empty()) {
    return Error("Sticker pictures cannot be decoded yet").context("Failed to load sticker");
  }
  return LoadedStickerCollection{{}, std::move(collection.name)};
}

Result<std::vector<LoadedStickerCollection>> load_sticker_collections(std::vector<StickerCollection> collections) {
  std::vector<LoadedStickerCollection> loaded;
  // The first failing collection ends the load; earlier collections are dropped with the error.
  for (auto& collection : collections) {
    QV_TRY_ASSIGN_CTX(LoadedStickerCollection one, load_sticker_collection(std::move(collection)),
                      "Failed to load sticker collection");
    loaded.push_back(std::move(one));
  }
  return loaded;
}

gfx::TypefacePtr match_typeface(std::string_view /*family_name*/, const gfx::FontStyle& /*style*/) {
  // Built once per thread on first call from the bundled font bytes and shared by every later call
  // on that thread, whatever family or style is asked for; a failed build panics.
  thread_local const gfx::TypefacePtr default_typeface = [] {
    const auto bytes = assets::default_font();
    gfx::TypefacePtr typeface = gfx::Typeface::make_from_data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!typeface) panic("Failed to default typeface from data");
    return typeface;
  }();
  return default_typeface;
}

Result<void> update_fonts(FontsUpdate update) {
  // Updates that add no fonts succeed and change nothing.
  if (!update.added.empty()) return Error("Fonts cannot be loaded yet");
  return ok();
}

}  // namespace quenvara::censoring
