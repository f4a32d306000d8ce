/*
 * Carries one frame's detections to resolved presets and to mixed layers that are ready to paint.
 * filter_detections_by_content keeps the detections whose label is enabled and applies the
 * reverse-mode rule. It then resolves the censor type and index, drawing a random pick first when
 * the type is Random. resolve_preset reads that pick back, either as a generated preset or as a
 * type whose selected preset is then looked up. prepare_mixed_layers picks every random preset up
 * front, builds params per censor type and slot for each layer, adds reverse params for the
 * layer's exempt entries, and then picks captions per bucket. The caller's pick map is shared
 * state: a pick filed under an index is reused by later calls.
 */
#include "censoring_module/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "censoring_module/caption_seam.hpp"
#include "censoring_module/random_preset.hpp"

namespace quenvara::censoring {
namespace {

std::uint32_t type_number(CensorType type) { return static_cast<std::uint32_t>(type); }

// A signed preset index widened with its sign, so a negative index turns into
// one beyond every list.
std::uint64_t widen_index(std::int32_t index) {
  // Example: -1 widens to 18446744073709551615, which find_pick then looks up under that full
  // decimal text.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
}

// Each detection is spread over four lists that are read at one shared position, so callers check
// that the lengths match first; otherwise reading by index could go past the end of a shorter
// list.
Result<void> check_parallel_lists(const Detections& d) {
  if (d.boxes.size() == d.classes.size() && d.boxes.size() == d.scores.size() &&
      d.boxes.size() == d.object_ids.size()) {
    return ok();
  }
  return Error(fmt::format(
      "Detections have lists of unequal length: {} boxes, {} classes, {} scores, {} object ids",
      d.boxes.size(), d.classes.size(), d.scores.size(), d.object_ids.size()));
}

bool label_enabled(const ContentConfig& content, const Label& label) {
  return std::find(content.labels.begin(), content.labels.end(), label.key) != content.labels.end();
}

// With reverse mode off, at least one detection must have passed the content filter. With it on,
// `force` wins. Always paints even an empty frame, AnyDetection needs one raw detection before
// filtering, and EnabledDetection needs one passing detection. Example: reverse on, AnyDetection,
// 2 raw detections and none enabled gives true.
bool reverse_rule_allows(const ReverseModeConfig& reverse, bool force, std::uint32_t raw_detection_count,
                         std::size_t passing) {
  if (!reverse.enabled) return passing >= 1;
  if (force) return true;
  switch (reverse.mode) {
    case ReverseMode::Always: return true;
    case ReverseMode::AnyDetection: return raw_detection_count >= 1;
    case ReverseMode::EnabledDetection: return passing >= 1;
  }
  // Reached only for a mode value outside the three cases; it paints nothing.
  return false;
}

std::vector<CensorEntry*> entry_pointers(PresetParams& params) { return censor_entries(params); }

// Preset indexes are 64-bit here (a negative selected index widens to one past
// 32 bits) and pick_random_preset files a pick under the full decimal text, so
// such a pick is looked up under that same text.
FoundRandomPick find_pick(std::uint64_t index, const RandomPickMap& picks) {
  // Indexes that fit in 32 bits go through find_random_pick, which builds the same decimal key and
  // identifier.
  if (index <= std::numeric_limits<std::uint32_t>::max()) {
    return find_random_pick(static_cast<std::uint32_t>(index), picks);
  }
  const std::string key = std::to_string(index);
  const auto it = picks.find(key);
  if (it == picks.end()) return std::monostate{};
  if (!it->second.preset) return RandomPickTypeOnly{it->second.censor_type};
  return RandomPickGenerated{preset_ref(*it->second.preset), "randomized_" + key, it->second.censor_type};
}

}  // namespace

Result<std::optional<ResolvedCensor>> filter_detections_by_content(
    std::span<const Label> labels, const ModuleConfig& config, RandomPickMap& random_picks,
    Detections detections, std::uint32_t raw_detection_count, const PaintOverrides& overrides,
    RandomSource& rng) {
  // Unequal lists fail before any filtering or picking, so a bad frame leaves the random pick map
  // untouched.
  QV_TRY(check_parallel_lists(detections));

  Detections passing;
  // With ignore_content every detection passes and no label is looked up, so an unknown class
  // cannot fail here.
  if (overrides.ignore_content) {
    passing = std::move(detections);
  } else {
    for (std::size_t i = 0; i < detections.boxes.size(); ++i) {
      // A class that find_label cannot match ends the whole call with its error, not just this
      // detection.
      QV_TRY_ASSIGN(const Label* label, find_label(labels, detections.classes[i]));
      if (!label_enabled(config.content_configuration, *label)) continue;
      passing.boxes.push_back(detections.boxes[i]);
      passing.classes.push_back(detections.classes[i]);
      passing.scores.push_back(detections.scores[i]);
      passing.object_ids.push_back(detections.object_ids[i]);
    }
  }

  // The rule sees the count both before and after filtering, so reverse mode can paint a frame
  // where no detection passed.
  if (!reverse_rule_allows(config.reverse_mode_configuration, overrides.force, raw_detection_count,
                           passing.boxes.size())) {
    return std::optional<ResolvedCensor>();
  }

  CensorType censor_type;
  if (overrides.censor_type) {
    censor_type = *overrides.censor_type;
  } else {
    QV_TRY_ASSIGN_CTX(censor_type, parse_censor_type(config.censor_type),
                      fmt::format("Failed to convert censor name `{}` to type", config.censor_type));
  }
  // Normal means no censor, so no index is chosen and no random pick is made.
  if (censor_type == CensorType::Normal) return std::optional<ResolvedCensor>();

  const std::uint64_t index = overrides.preset_index
                                  ? *overrides.preset_index
                                  : widen_index(selected_preset_index(config, censor_type).value_or(0));

  // Mixed is allowed here. pick_random_preset keeps any existing pick for the same index, so the
  // type chosen for an index holds as long as the caller keeps random_picks.
  if (censor_type == CensorType::Random) {
    QV_TRY_CTX(pick_random_preset(index, config, random_picks, false, rng),
               fmt::format("Failed to pick random primary censor type for random selected preset index `{}`",
                           index));
  }

  QV_TRY_ASSIGN(std::optional<ResolvedPreset> resolved, resolve_preset(config, random_picks, censor_type, index));
  // Nothing here means the random pick named Normal, since a direct Normal already returned above.
  if (!resolved) return std::optional<ResolvedCensor>();
  return std::optional<ResolvedCensor>(ResolvedCensor{resolved->censor_type, std::move(resolved->preset_ident),
                                                      resolved->preset, std::move(passing)});
}

Result<std::optional<ResolvedPreset>> resolve_preset(const ModuleConfig& config, const RandomPickMap& picks,
                                                     CensorType censor_type, std::uint64_t index) {
  if (censor_type == CensorType::Random) {
    FoundRandomPick found = find_pick(index, picks);
    if (std::holds_alternative<std::monostate>(found)) {
      return Error(fmt::format("Failed to get random pick for random preset index `{}`", index));
    }
    if (auto* generated = std::get_if<RandomPickGenerated>(&found)) {
      return std::optional<ResolvedPreset>(ResolvedPreset{std::move(generated->preset_ident),
                                                          static_cast<CensorType>(generated->censor_type),
                                                          generated->preset});
    }
    // A type-only pick stands for the configured preset of that type, and the random index plays
    // no further part. Example: random index 2 picks Blur, and Blur's selected index is 1, so the
    // preset is looked up as Blur at 1 with ident "1".
    censor_type = static_cast<CensorType>(std::get<RandomPickTypeOnly>(found).censor_type);
    index = widen_index(selected_preset_index(config, censor_type).value_or(0));
  }
  if (censor_type == CensorType::Normal) return std::optional<ResolvedPreset>();

  std::optional<PresetRef> preset = get_preset_config(config, censor_type, index);
  if (!preset) {
    return Error(fmt::format("Failed to get censor preset config for resolved censor type `{}`",
                             type_number(censor_type)));
  }
  // A configured preset's identifier is its index in decimal, e.g. "1", while a generated pick's
  // is e.g. "randomized_2".
  return std::optional<ResolvedPreset>(ResolvedPreset{std::to_string(index), censor_type, *preset});
}

Result<std::vector<SimpleEntry>> build_simple_entries(const Detections& detections,
                                                      std::span<const Label> labels) {
  QV_TRY(check_parallel_lists(detections));
  std::vector<SimpleEntry> entries;
  entries.reserve(detections.boxes.size());
  for (std::size_t i = 0; i < detections.boxes.size(); ++i) {
    // The class is used as a position through label_at; a class past the table fails the whole
    // list rather than skipping that entry.
    QV_TRY_ASSIGN(const Label* label, label_at(labels, detections.classes[i]));
    const auto& box = detections.boxes[i];
    entries.push_back(SimpleEntry{Rect{box[0], box[1], box[2], box[3]}, *label, detections.scores[i],
                                  detections.object_ids[i]});
  }
  return entries;
}

// Exempt entries alone do not count: a layer with only exempt entries and no reverse params has
// nothing to paint.
bool MixedLayer::has_anything_to_paint() const {
  if (reverse_params) return true;
  for (const auto& [type, slots] : params) {
    for (const auto& slot : slots) {
      if (slot) return true;
    }
  }
  return false;
}

Result<std::vector<MixedLayer>> prepare_mixed_layers(const CensoringGlobal& state, CensoringContext& context,
                                                     RandomPickMap& mixed_picks, const MixedPresetConfig& preset,
                                                     const Detections& detections, float width, float height,
                                                     float frame_scale, RandomSource& rng) {
  const ModuleConfig& config = state.config;
  QV_TRY(check_parallel_lists(detections));

  // A random preset that cannot be had fails only the entries that use it:
  // its error is kept and returned when an entry resolves to it.
  std::vector<std::optional<Error>> pick_errors(config.random_configuration.presets.size());
  // Each random preset index is picked once up front with Mixed excluded, so a mixed preset cannot
  // resolve into another mixed preset; picks already in mixed_picks are kept.
  for (std::size_t r = 0; r < pick_errors.size(); ++r) {
    Result<void> picked = pick_random_preset(r, config, mixed_picks, true, rng);
    if (!picked.ok()) pick_errors[r] = std::move(picked).error().context(fmt::format("Failed to pick random for index `{}`", r));
  }
  const auto resolve = [&](std::int32_t type, std::uint64_t index) -> Result<std::optional<ResolvedPreset>> {
    // Only Random slots with a stored error fail with it. A Random slot at or past the number of
    // random presets was never picked, so resolve_preset reports the missing pick; e.g. with two
    // random presets, slot 3 fails.
    if (static_cast<CensorType>(type) == CensorType::Random && index < pick_errors.size() && pick_errors[index]) {
      return *pick_errors[index];
    }
    return resolve_preset(config, mixed_picks, static_cast<CensorType>(type), index);
  };

  std::vector<MixedLayer> layers;
  const std::size_t layer_count = std::min(preset.entry_layers.size(), kMixedLayerLimit);
  layers.reserve(layer_count);
  for (std::size_t layer_number = 0; layer_number < layer_count; ++layer_number) {
    const MixedEntryLayer& layer_config = preset.entry_layers[layer_number];
    MixedLayer layer;

    // std::map keeps censor types in ascending order, which fixes the order in which params are
    // built and caption entries are bucketed.
    std::map<std::int32_t, std::array<std::vector<SimpleEntry>, 4>> groups;
    for (std::size_t i = 0; i < detections.boxes.size(); ++i) {
      QV_TRY_ASSIGN(const Label* label, label_at(state.labels, detections.classes[i]));
      // Detections whose label index has no content entry in this layer are skipped entirely; they
      // do not become exempt entries.
      const auto entry = layer_config.content_entries.find(label->index);
      if (entry == layer_config.content_entries.end()) continue;
      const MixedEntry& mixed = entry->second;
      // The slot number indexes a four-element array, so any value above 3 fails the whole
      // preparation.
      if (mixed.censor_preset_index > 3) return Error("Expected value");
      const auto& box = detections.boxes[i];
      groups[mixed.censor_type][mixed.censor_preset_index].push_back(
          SimpleEntry{Rect{box[0], box[1], box[2], box[3]}, *label, detections.scores[i],
                      detections.object_ids[i]});
    }

    for (auto& [type, slots] : groups) {
      for (std::uint32_t k = 0; k < 4; ++k) {
        if (slots[k].empty()) continue;
        QV_TRY_ASSIGN(std::optional<ResolvedPreset> resolved, resolve(type, k));
        if (!resolved) {
          // Entries whose slot resolves to Normal stay uncensored as exempt entries; these are the
          // regions the reverse censor below spares.
          std::move(slots[k].begin(), slots[k].end(), std::back_inserter(layer.exempt_entries));
          continue;
        }
        // pick_captions is false here because captions are picked per bucket across all layers
        // after this loop.
        QV_TRY_ASSIGN_CTX(PresetParams params,
                          create_censoring_params(state, context, std::move(resolved->preset_ident),
                                                  resolved->preset, std::move(slots[k]), width, height,
                                                  frame_scale, false),
                          fmt::format("Failed to create censoring params for reverse entry at layer `{}` with "
                                      "censor type `{}` and preset ident `{}`",
                                      layer_number, static_cast<std::uint32_t>(type), k));
        layer.params[type][k] = std::move(params);
      }
    }

    if (config.reverse_mode_configuration.enabled && layer_config.reverse_entry) {
      const MixedEntry& reverse = *layer_config.reverse_entry;
      QV_TRY_ASSIGN(std::optional<ResolvedPreset> resolved,
                    resolve(reverse.censor_type, reverse.censor_preset_index));
      if (resolved) {
        // The exempt entries are cloned so the layer keeps its own list. covering is false, so the
        // reverse censor paints around these shapes rather than inside them.
        QV_TRY_ASSIGN_CTX(PresetParams params,
                          create_censoring_params(state, context, std::move(resolved->preset_ident),
                                                  resolved->preset, clone_entries(layer.exempt_entries), width,
                                                  height, frame_scale, false, false),
                          fmt::format("Failed to create censoring params for mixed reverse entry at layer `{}` "
                                      "with censor type `{}` and preset ident `{}`",
                                      layer_number, static_cast<std::uint32_t>(reverse.censor_type),
                                      reverse.censor_preset_index));
        layer.reverse_params = std::move(params);
      }
    }
    layers.push_back(std::move(layer));
  }

  // Buckets are filled only after every layer is built, so one caption bucket gathers entries from
  // all layers; reverse params are never bucketed.
  if (config.caption_configuration.enabled) {
    std::array<std::vector<CensorEntry*>, 4> buckets;
    for (auto& layer : layers) {
      for (auto& [type, slots] : layer.params) {
        for (auto& slot : slots) {
          if (!slot) continue;
          const CaptionUse use = caption_use(*slot);
          if (!use.eligible) continue;
          // The bucket number comes from caption_preset_index and must be 0 to 3; e.g. an eligible
          // slot with index 4 fails the whole preparation.
          if (use.caption_preset_index < 0 || use.caption_preset_index > 3) {
            return Error(fmt::format("No caption bucket for caption preset index `{}`; mixed censors use 0 to 3",
                                     use.caption_preset_index));
          }
          auto entries = entry_pointers(*slot);
          auto& bucket = buckets[static_cast<std::size_t>(use.caption_preset_index)];
          bucket.insert(bucket.end(), entries.begin(), entries.end());
        }
      }
    }
    const auto& caption_presets = config.caption_configuration.presets;
    for (std::size_t c = 0; c < buckets.size(); ++c) {
      if (buckets[c].empty()) continue;
      // A bucket with entries needs a caption preset at its own position, and empty buckets need
      // none; e.g. two caption presets are enough while buckets 2 and 3 stay empty.
      if (c >= caption_presets.size()) {
        return Error(fmt::format("No caption preset found for caption bucket `{}`", c));
      }
      pick_caption_values(buckets[c], caption_presets[c].config, std::to_string(c), frame_scale,
                          state.config_derives, context);
    }
  }
  return layers;
}

}  // namespace quenvara::censoring
