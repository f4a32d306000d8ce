/*
 * Picks, for each censored entry, a caption layout from the derived preset under a key, and the
 * scale at which it fits. Each entry's region is first reduced to a free box, a ratio, an object
 * id and a label. A layout remembered in the context for the entry's object is kept first while it
 * still roughly fits. The other entries draw by weight from a pool filled from one chosen group;
 * each taken layout leaves the pool until the pool empties and is refilled. Taken layouts are
 * remembered per object id in the caption memory for the key, so later calls can keep them.
 */
#include "censoring_module/caption_seam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quenvara::censoring {
namespace {

// Compared against the absolute mask angle in radians: a region turned further has its width and
// height swapped before the margin comes off.
constexpr float kQuarterTurn = 0.7853982f;  // pi / 4: beyond it text runs across the region

// What picking needs of one censor entry.
struct Region {
  float free_width = 0;
  float free_height = 0;
  float ratio = 0;
  std::uint32_t object_id = 0;
  std::optional<std::int32_t> label;
};

// A 300 by 120 mask with margin 10 at angle 0 gives a free box of 280 by 100 and ratio 2.8; at
// angle 1.2 the box becomes 100 by 280. The object id is the smallest among the merged source
// entries and the label is the first one's. With no source entries the id stays 0 and there is no
// label.
Region region_of(const CensorEntry& entry, float margin) {
  const RectGeometry g = entry.mask_geometry();
  Region r;
  const float w = g.width();
  const float h = g.height();
  if (std::fabs(g.angle()) > kQuarterTurn) {
    r.free_width = h - 2 * margin;
    r.free_height = w - 2 * margin;
  } else {
    r.free_width = w - 2 * margin;
    r.free_height = h - 2 * margin;
  }
  r.ratio = r.free_width / r.free_height;
  const auto& orig = entry.orig_entries();
  if (!orig.empty()) {
    r.object_id = orig.front().object_id;
    for (const SimpleEntry& e : orig) r.object_id = std::min(r.object_id, e.object_id);
    r.label = orig.front().label.index;
  }
  return r;
}

// The scale at which the layout fills the free box; a term that is not a
// number is ignored (fmin lets the other one win).
float fit(const Region& r, const DerivedCaptionEntryValue& v) {
  // The second term is the scale the height allows, the layout's height being its width over its
  // aspect ratio. A 200 by 100 box and a layout 100 wide with ratio 4 give min(2, 4) = 2.
  return std::fmin(r.free_width / v.width, r.free_height * v.aspect_ratio / v.width);
}

// Always at least 1: the larger ratio over the smaller, so box ratio 2 with layout ratio 4 gives
// 2, as do 4 and 2.
float ratio_distance(const Region& r, const DerivedCaptionEntryValue& v) {
  return r.ratio > v.aspect_ratio ? r.ratio / v.aspect_ratio : v.aspect_ratio / r.ratio;
}

bool big_enough(float scale, float minimum_size) { return kCaptionReferenceSize * scale > minimum_size; }

// The first index whose running sum of weights exceeds u times their total,
// u one unit draw; nothing when no index does (all weights 0, NaN, none).
std::optional<std::size_t> draw_weighted(const std::vector<float>& weights, RandomSource& rng) {
  // Weights 1 and 3 with u = 0.5 give threshold 2: the running sum 1 does not exceed it and 4
  // does, so index 1 wins.
  float total = 0;
  for (float w : weights) total += w;
  const float threshold = rng.unit() * total;
  float running = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    if (running > threshold) return i;
  }
  return std::nullopt;
}

// Groups with at least one layout per entry are drawn by weight, and a draw that picks none gives
// null rather than falling back. Only when no group is big enough is the largest taken, a later
// group winning a tie. No groups at all gives null.
const CaptionGroup* choose_group(const DerivedCaptionPreset& derived, std::size_t entry_count, RandomSource& rng) {
  std::vector<const CaptionGroup*> candidates;
  std::vector<float> weights;
  for (const CaptionGroup& group : derived.groups) {
    if (group.entries.size() >= entry_count) {
      candidates.push_back(&group);
      weights.push_back(group.weight);
    }
  }
  if (!candidates.empty()) {
    const auto won = draw_weighted(weights, rng);
    return won ? candidates[*won] : nullptr;
  }
  const CaptionGroup* largest = nullptr;
  for (const CaptionGroup& group : derived.groups) {
    if (!largest || group.entries.size() >= largest->entries.size()) largest = &group;
  }
  return largest;
}

// pool_position indexes the pool as it stood during the scan, so that take can erase the chosen
// layout from it.
struct Choice {
  std::shared_ptr<const DerivedCaptionEntryValue> value;
  float scale = 0;
  std::size_t pool_position = 0;
};

// An entry without a label matches no pooled layout, so it can only get a remembered one.
bool shows_on(const DerivedCaptionEntry& entry, const std::optional<std::int32_t>& label) {
  return label && std::find(entry.on_content.begin(), entry.on_content.end(), *label) != entry.on_content.end();
}

}  // namespace

void pick_caption_values(std::span<CensorEntry* const> entries, const std::string& key, float minimum_size,
                         float margin, const ConfigDerives& derives, CensoringContext& context, RandomSource& rng) {
  const auto found = derives.find(key);
  if (found == derives.end()) return;  // captions were not derived: nothing fits
  const DerivedCaptionPreset& derived = found->second;
  // operator[] makes an empty memory the first time a key is seen.
  auto& memory = context.caption_memory[key];

  std::vector<Region> regions;
  regions.reserve(entries.size());
  for (const CensorEntry* entry : entries) regions.push_back(region_of(*entry, margin));

  // Keeping: a remembered layout stays while its ratio is within 1.75.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // This pass only checks the remembered layout: a kept one is neither taken from the pool nor
    // rewritten in memory. Entries without source entries all share object id 0.
    const auto kept = memory.find(regions[i].object_id);
    if (kept == memory.end() || !kept->second.value) continue;
    const DerivedCaptionEntryValue& v = *kept->second.value;
    const float scale = fit(regions[i], v);
    if (ratio_distance(regions[i], v) < 1.75f && big_enough(scale, minimum_size)) {
      entries[i]->scaled_caption_value() = ScaledCaptionValue{kept->second.value, scale};
    }
  }

  // Chosen once per call; with no group the pool stays empty and only memory can supply captions.
  const CaptionGroup* group = choose_group(derived, entries.size(), rng);
  std::vector<const DerivedCaptionEntry*> pool;
  const auto refill = [&] {
    if (!group) return;
    for (const DerivedCaptionEntry& e : group->entries) pool.push_back(&e);
  };
  refill();

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->scaled_caption_value()) continue;
    const Region& region = regions[i];
    // Once every layout of the group is taken, the whole group comes back, so more entries than
    // layouts still get captions, with repeats.
    if (pool.empty()) refill();

    std::vector<Choice> candidates;
    std::vector<float> chances;
    std::optional<Choice> fallback;
    float fallback_distance = std::numeric_limits<float>::infinity();
    for (std::size_t at = 0; at < pool.size(); ++at) {
      const DerivedCaptionEntry& pooled = *pool[at];
      if (!shows_on(pooled, region.label)) continue;
      // In one pooled entry, the first value under ratio distance 1.5 that is big enough becomes
      // its only candidate, weighted by the entry's chance. A value under 1.5 that is too small is
      // skipped and cannot become the fallback either. Values at 1.5 or more compete, across the
      // whole pool, to be the fallback with the least distance.
      for (const auto& value : pooled.values) {
        if (!value) continue;
        const float scale = fit(region, *value);
        const float distance = ratio_distance(region, *value);
        if (distance < 1.5f) {
          if (!big_enough(scale, minimum_size)) continue;
          candidates.push_back(Choice{value, scale, at});
          chances.push_back(pooled.chance);
          break;
        }
        if (distance < fallback_distance) {
          fallback_distance = distance;
          fallback = Choice{value, scale, at};
        }
      }
    }

    const auto take = [&](const Choice& choice) {
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(choice.pool_position));
      const ScaledCaptionValue chosen{choice.value, choice.scale};
      entries[i]->scaled_caption_value() = chosen;
      memory[region.object_id] = chosen;
    };
    if (!candidates.empty()) {
      // If there are candidates but all chances are 0 or NaN, the draw fails and the entry gets no
      // caption; memory and the fallback are not tried.
      if (const auto won = draw_weighted(chances, rng)) take(candidates[*won]);
      continue;
    }
    // Next comes the remembered layout, this time with no ratio limit, only the size check; it is
    // set without touching the pool or the memory.
    const auto remembered = memory.find(region.object_id);
    if (remembered != memory.end() && remembered->second.value) {
      const float scale = fit(region, *remembered->second.value);
      if (big_enough(scale, minimum_size)) {
        entries[i]->scaled_caption_value() = ScaledCaptionValue{remembered->second.value, scale};
        continue;
      }
    }
    // Last comes the closest-ratio value, if it is drawn large enough; otherwise the entry stays
    // without a caption.
    if (fallback && big_enough(fallback->scale, minimum_size)) take(*fallback);
  }
}

void pick_caption_values(std::span<CensorEntry* const> entries, const CaptionPresetConfig& caption_preset,
                         const std::string& key, float frame_scale, const ConfigDerives& derives,
                         CensoringContext& context) {
  // Sizes follow the frame: at frame_scale 0.5 the minimum is 12, and a padding of 8 becomes a
  // margin of 4. Draws use the thread's random source.
  pick_caption_values(entries, key, kCaptionMinimumSize * frame_scale, caption_preset.padding * frame_scale, derives,
                      context, thread_rng());
}

Result<void> caption_value_for_preset(std::span<CensorEntry* const> entries, std::int32_t caption_preset_index,
                                      const ModuleConfig& config, const ConfigDerives& derives,
                                      CensoringContext& context, float frame_scale) {
  const auto& presets = config.caption_configuration.presets;
  if (presets.empty()) return Error("No caption preset found");
  std::size_t used = 0;
  // A negative or too large index falls back to preset 0. The key is the used index in decimal,
  // such as "0", and the derived preset is looked up under it, so a missing one picks nothing.
  if (caption_preset_index >= 0 && static_cast<std::size_t>(caption_preset_index) < presets.size()) {
    used = static_cast<std::size_t>(caption_preset_index);
  }
  pick_caption_values(entries, presets[used].config, std::to_string(used), frame_scale, derives, context);
  return ok();
}

}  // namespace quenvara::censoring
