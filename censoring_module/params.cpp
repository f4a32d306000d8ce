/*
 * Turns a resolved preset and its detections into PresetParams, the per-type record the painters
 * use. create_censoring_params visits the preset reference. Shaped presets are built by
 * create_shaped_censoring_params, mixed presets are refused, and the rest get rectangles from
 * plain_entries, clustered when clustering is enabled for them. Captions are then written onto the
 * entries through caption_value_for_preset when the call asks for them, captions are enabled
 * globally and the preset takes them. censor_entries and caption_use give type-independent access
 * to a params' entries and caption settings.
 */
#include "censoring_module/params.hpp"

#include <type_traits>
#include <utility>

#include "censoring_module/censoring/clustering.hpp"
#include "censoring_module/caption_seam.hpp"

namespace quenvara::censoring {
namespace {

// The preset types built by create_shaped_censoring_params; each carries a shape field that
// takes_captions also checks.
template <class T>
constexpr bool is_shaped_record =
    std::is_same_v<T, BarPresetConfig> || std::is_same_v<T, PixelPresetConfig> ||
    std::is_same_v<T, BlurPresetConfig> || std::is_same_v<T, NoisePresetConfig> ||
    std::is_same_v<T, TrianglePresetConfig> || std::is_same_v<T, SobelPresetConfig>;

template <class T>
bool takes_captions(const T& preset) {
  if constexpr (std::is_same_v<T, GlitchPresetConfig>) {
    return false;
  } else if constexpr (is_shaped_record<T>) {
    // A line shape never takes captions, even with caption set.
    return preset.caption && preset.shape != Shape::Line;
  } else {
    return preset.caption;
  }
}

template <class T>
Result<std::vector<CensoringParamsEntry>> plain_entries(const T& preset, std::vector<SimpleEntry> entries,
                                                        const ModuleConfig& config) {
  const float scale = usable_scale(preset.scale);
  // Clustering needs both the global switch and the preset's own flag. A null result from
  // cluster_preset_for also falls back to one rectangle per entry.
  const ClusterPresetConfig* cluster_preset = config.clustering_configuration.enabled && preset.cluster
                                                  ? cluster_preset_for(config, preset.cluster_preset_index)
                                                  : nullptr;
  if (cluster_preset) {
    auto clusters = cluster_entries(std::move(entries), scale, *cluster_preset);
    return cluster_bounding_rects(std::move(clusters), scale);
  }
  return single_entry_rects(std::move(entries), scale);
}

template <class P>
std::vector<CensorEntry*> entry_pointers(P& params) {
  // The pointers address params.entries in place, so they are valid only while params lives and
  // its entries are not resized.
  std::vector<CensorEntry*> out;
  out.reserve(params.entries.size());
  for (auto& entry : params.entries) out.push_back(&entry);
  return out;
}

}  // namespace

void debug_fmt(std::string& out, const PresetParams& params) {
  std::visit([&](const auto& p) { debug_tuple(out, kPresetVariantNames[params.index()], p); }, params);
}

std::vector<CensorEntry*> censor_entries(PresetParams& params) {
  return std::visit([](auto& p) { return entry_pointers(p); }, params);
}

CaptionUse caption_use(const PresetParams& params) {
  return std::visit(
      [](const auto& p) {
        // Params without a preset config report the default CaptionUse.
        if (!p.preset_config) return CaptionUse{};
        return CaptionUse{takes_captions(*p.preset_config), p.preset_config->caption_preset_index};
      },
      params);
}

float frame_scale_of(std::int32_t width, std::int32_t height) {
  // The mean of width and height over 1024, summed in 64 bits so that large sizes cannot overflow;
  // 1024 x 1024 gives 1.0.
  return static_cast<float>(static_cast<std::int64_t>(width) + height) * 0.5f / 1024.0f;
}

Result<PresetParams> create_censoring_params(const CensoringGlobal& state, CensoringContext& context,
                                             std::string preset_ident, const PresetRef& preset,
                                             std::vector<SimpleEntry> entries, float width, float height,
                                             float frame_scale, bool pick_captions, bool covering) {
  const ModuleConfig& config = state.config;
  return std::visit(
      [&](const auto* record) -> Result<PresetParams> {
        using T = std::remove_cvref_t<decltype(*record)>;
        if constexpr (std::is_same_v<T, MixedPresetConfig>) {
          // Mixed presets have no single params; paint_entries sends them through
          // prepare_mixed_layers instead.
          return Error("Mixed preset config is not supported here");
        } else {
          PresetParams params;
          if constexpr (is_shaped_record<T>) {
            QV_TRY_ASSIGN(auto shaped, create_shaped_censoring_params(*record, std::move(preset_ident),
                                                                      std::move(entries), config, width,
                                                                      height, frame_scale, covering));
            params = std::move(shaped);
          } else {
            QV_TRY_ASSIGN(auto plain, plain_entries(*record, std::move(entries), config));
            params = CensoringParams<T>{record, std::move(preset_ident), std::move(plain)};
          }
          if (pick_captions && config.caption_configuration.enabled && takes_captions(*record)) {
            // These point into the params' own entries, so caption values are written straight
            // into the params that are returned.
            const std::vector<CensorEntry*> targets = censor_entries(params);
            QV_TRY_CTX(caption_value_for_preset(targets, record->caption_preset_index, config,
                                                state.config_derives, context, frame_scale),
                       "While picking captions values for a censor preset");
          }
          return params;
        }
      },
      preset);
}

}  // namespace quenvara::censoring
