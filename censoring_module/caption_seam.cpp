// Interim caption picking (see caption_seam.hpp): no caption is chosen yet.

#include "censoring_module/caption_seam.hpp"

namespace quenvara::censoring {

Result<void> caption_value_for_preset(std::span<CensorEntry* const> /*entries*/, std::int32_t /*index*/,
                                      const ModuleConfig& config, const ConfigDerives& /*derives*/,
                                      CensoringContext& /*context*/, float /*frame_scale*/) {
  if (config.caption_configuration.presets.empty()) return Error("No caption preset found");
  return ok();
}

void pick_caption_values(std::span<CensorEntry* const> /*entries*/, const CaptionPresetConfig& /*preset*/,
                         const std::string& /*key*/, float /*frame_scale*/, const ConfigDerives& /*derives*/,
                         CensoringContext& /*context*/) {}

}  // namespace quenvara::censoring
