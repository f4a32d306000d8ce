#pragma once
// The road from one frame's detections to the painters: the content filter,
// the reverse-mode rule, censor type and preset resolution (random presets
// included), the entries, and the single and mixed paths.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/gfx_fwd.hpp"
#include "censoring_module/global.hpp"
#include "censoring_module/label.hpp"
#include "censoring_module/params.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// What filter_detections_by_content answers when there is something to paint.
struct ResolvedCensor {
  CensorType censor_type = CensorType::Normal;  // never Random: the picked type
  std::string preset_ident;
  PresetRef preset;
  Detections detections;  // those that passed the content filter
};

// A resolved preset: identifier, censor type and the preset record.
struct ResolvedPreset {
  std::string preset_ident;
  CensorType censor_type = CensorType::Normal;
  PresetRef preset;
};

// Keeps the detections whose label is enabled, applies the reverse-mode rule
// and resolves the censor type and preset. Nothing (no error) when there is
// nothing to paint. Lists of unequal length are an error.
Result<std::optional<ResolvedCensor>> filter_detections_by_content(
    std::span<const Label> labels, const ModuleConfig& config, RandomPickMap& random_picks,
    Detections detections, std::uint32_t raw_detection_count, const PaintOverrides& overrides,
    RandomSource& rng);

// The preset of `censor_type` at `index` (the first one for an index beyond
// the list); for Random, the pick stored under the index. Nothing for Normal.
Result<std::optional<ResolvedPreset>> resolve_preset(const ModuleConfig& config, const RandomPickMap& picks,
                                                     CensorType censor_type, std::uint64_t index);

// One entry per detection, in order, each with the label at the position its
// class names (a class past the table is an error).
Result<std::vector<SimpleEntry>> build_simple_entries(const Detections& detections,
                                                      std::span<const Label> labels);

// One layer of a mixed preset, made ready to paint.
struct MixedLayer {
  // censor type number (ascending) -> params of preset slots 0 to 3
  std::map<std::int32_t, std::array<std::optional<PresetParams>, 4>> params;
  std::vector<SimpleEntry> exempt_entries;  // detections whose entry resolved to "normal"
  std::optional<PresetParams> reverse_params;

  bool has_anything_to_paint() const;
};

inline constexpr std::size_t kMixedLayerLimit = 3;

// Steps before painting of a mixed preset: a pick for every random preset in
// `mixed_picks`, then the first three layers' groups, params and reverse
// params, then the captions. Errors come without the path's outer context.
Result<std::vector<MixedLayer>> prepare_mixed_layers(const CensoringGlobal& state, CensoringContext& context,
                                                     RandomPickMap& mixed_picks, const MixedPresetConfig& preset,
                                                     const Detections& detections, float width, float height,
                                                     float frame_scale, RandomSource& rng);

// Paints the resolved censor onto the surface: the single path, or the mixed
// path for a mixed preset. `source` is the surface's snapshot taken before.
Result<void> paint_entries(gfx::DirectContext& direct_context, const CensoringGlobal& state,
                           CensoringContext& context, gfx::ImagePtr source, gfx::Surface& surface,
                           std::uint8_t forward_flag, ResolvedCensor resolved, RandomSource& rng);

}  // namespace quenvara::censoring
