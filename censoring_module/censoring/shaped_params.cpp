#include "censoring_module/censoring/shaped_params.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "censoring_module/censoring/clustering.hpp"

namespace quenvara::censoring {

void debug_fmt(std::string& out, const ShapedCensoringParamsEntry& entry) {
  DebugStruct(out, "ShapedCensoringParamsEntry")
      .field("mask_rect", entry.mask_rect)
      .field("fill_rect", entry.fill_rect())
      .field("scaled_caption_value", entry.scaled_caption_value())
      .field("orig_entries", entry.orig_entries())
      .finish();
}

Result<const ClusterPresetConfig*> cluster_preset_for(const ModuleConfig& config,
                                                      std::int32_t cluster_preset_index) {
  const auto& presets = config.clustering_configuration.presets;
  if (presets.empty()) return Error("Clustering is enabled but no cluster preset exists");
  if (cluster_preset_index >= 0 && static_cast<std::size_t>(cluster_preset_index) < presets.size()) {
    return &presets[static_cast<std::size_t>(cluster_preset_index)].config;
  }
  return &presets.front().config;
}

Rect scale_rect_about_center(const Rect& r, float s) {
  const float dx = (r.right - r.left) * (s - 1) * 0.5f;
  const float dy = (r.bottom - r.top) * (s - 1) * 0.5f;
  return Rect{std::round(r.left - dx), std::round(r.top - dy), std::round(r.right + dx),
              std::round(r.bottom + dy)};
}

std::vector<CensoringParamsEntry> cluster_bounding_rects(std::vector<std::vector<SimpleEntry>> clusters,
                                                         float preset_scale) {
  std::vector<CensoringParamsEntry> out;
  out.reserve(clusters.size());
  for (auto& cluster : clusters) {
    const Rect rect = scale_rect_about_center(entries_bounding_rect(cluster), preset_scale);
    out.emplace_back(rect, std::move(cluster));
  }
  return out;
}

std::vector<CensoringParamsEntry> single_entry_rects(std::vector<SimpleEntry> entries, float preset_scale) {
  std::vector<CensoringParamsEntry> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    const Rect rect = scale_rect_about_center(entry.rect, preset_scale);
    std::vector<SimpleEntry> members;
    members.push_back(std::move(entry));
    out.emplace_back(rect, std::move(members));
  }
  return out;
}

float scaled_border_width(float border_width, float frame_scale) {
  if (!(border_width > 0)) return 0;
  return std::fmax(std::round(border_width * frame_scale), 1.0f);
}

ShapedCensoringParamsEntry shaped_entry_from_rect(const Rect& rect, float preset_scale, Shape shape,
                                                  float border_w, float feathering,
                                                  std::vector<SimpleEntry> members) {
  Rect r = rect;
  if (shape == Shape::Circle || shape == Shape::Heart) {
    const float w = r.right - r.left;
    const float h = r.bottom - r.top;
    const float side = (w + h) * 0.5f;
    const float mx = (side - w) * 0.5f;
    const float my = (side - h) * 0.5f;
    r = Rect{std::round(r.left - mx), std::round(r.top - my), std::round(r.right + mx),
             std::round(r.bottom + my)};
  }
  r = scale_rect_about_center(r, preset_scale);
  r = Rect{std::round(r.left - border_w), std::round(r.top - border_w), std::round(r.right + border_w),
           std::round(r.bottom + border_w)};
  Rect mask = r;
  Rect fill = r;
  if (feathering > 0) {
    const float margin = 2.4f * feathering * 0.5f;
    mask = Rect{std::round(r.left - margin), std::round(r.top - margin), std::round(r.right + margin),
                std::round(r.bottom + margin)};
    const float extra = 4.8f * feathering * 0.5f;
    fill = Rect{std::round(mask.left - extra), std::round(mask.top - extra), std::round(mask.right + extra),
                std::round(mask.bottom + extra)};
  }
  return ShapedCensoringParamsEntry(MaskRect(mask), fill, std::move(members));
}

template <class T>
Result<ShapedCensoringParams<T>> create_shaped_censoring_params(const T& preset, std::string preset_ident,
                                                                std::vector<SimpleEntry> entries,
                                                                const ModuleConfig& config, float /*width*/,
                                                                float /*height*/, float frame_scale) {
  ShapedCensoringParams<T> params;
  params.preset_config = &preset;
  params.preset_ident = std::move(preset_ident);
  params.rounding = preset.rounding * frame_scale;
  params.feathering = preset.feathering * frame_scale;
  params.border_w = scaled_border_width(preset.border_width, frame_scale);

  std::vector<std::vector<SimpleEntry>> groups;
  if (config.clustering_configuration.enabled && preset.cluster) {
    QV_TRY_ASSIGN(const ClusterPresetConfig* cluster_preset,
                  cluster_preset_for(config, preset.cluster_preset_index));
    groups = cluster_entries(std::move(entries), preset.scale, *cluster_preset);
  } else {
    groups.reserve(entries.size());
    for (auto& entry : entries) groups.push_back({std::move(entry)});
  }

  params.entries.reserve(groups.size());
  for (auto& group : groups) {
    const Rect rect = group.size() == 1 ? group.front().rect : entries_bounding_rect(group);
    params.entries.push_back(shaped_entry_from_rect(rect, preset.scale, preset.shape, params.border_w,
                                                    params.feathering, std::move(group)));
  }
  return params;
}

#define QV_INSTANTIATE_SHAPED(T)                                                                   \
  template Result<ShapedCensoringParams<T>> create_shaped_censoring_params<T>(                     \
      const T&, std::string, std::vector<SimpleEntry>, const ModuleConfig&, float, float, float);
QV_INSTANTIATE_SHAPED(BarPresetConfig)
QV_INSTANTIATE_SHAPED(PixelPresetConfig)
QV_INSTANTIATE_SHAPED(BlurPresetConfig)
QV_INSTANTIATE_SHAPED(NoisePresetConfig)
QV_INSTANTIATE_SHAPED(TrianglePresetConfig)
QV_INSTANTIATE_SHAPED(SobelPresetConfig)
#undef QV_INSTANTIATE_SHAPED

}  // namespace quenvara::censoring
