/*
 * Censors with opaque black bars only. init_censoring_module stores the labels and the
 * configuration, apply_update merges partial configuration changes into them, and paint_censors
 * covers each detection whose label key is enabled. Sticker collections and most paint arguments
 * are ignored here. Updates and paints both fail until init has run.
 */
#include "display_process/paint/censoring_engine.hpp"

#include <algorithm>

namespace quenvara::display_process {

Result<void> BarOnlyCensoringEngine::init_censoring_module(std::vector<censoring::Label> labels,
                                                           censoring::ModuleConfig config,
                                                           std::vector<censoring::StickerCollection>) {
  labels_ = std::move(labels);
  config_ = std::move(config);
  initialised_ = true;
  return ok();
}

Result<void> BarOnlyCensoringEngine::apply_update(censoring::Update update) {
  if (!initialised_) return Error("The censoring module is not initialised");
  // Only the configuration part of an update is used here; an update without one changes nothing
  // and still succeeds.
  if (update.config_update) censoring::merge_partial_config(config_, std::move(update.config_update->modified_config));
  return ok();
}

Result<void> BarOnlyCensoringEngine::paint_censors(FrameSurface& surface, std::uint8_t,
                                                   const censoring::Detections& detections, std::uint32_t,
                                                   std::optional<std::uint32_t>, const censoring::PaintOverrides&,
                                                   std::optional<censoring::DebugEntries> debug_entries, bool) {
  if (!initialised_) return Error("The censoring module is not initialised");
  // Stored on every initialised paint, even when nothing is drawn.
  last_debug_entries_ = std::move(debug_entries);
  // Any censor type other than "black" paints nothing and reports success.
  if (config_.censor_type != "black") return ok();
  const auto& enabled = config_.content_configuration.labels;
  std::vector<censoring::Rect> bars;
  for (std::size_t i = 0; i < detections.classes.size(); ++i) {
    auto label = censoring::find_label(labels_, detections.classes[i]);
    // A class missing from the label table fails the whole paint before any bar is drawn, because
    // bars are drawn only after the loop.
    if (!label.ok()) return std::move(label).error();
    if (std::find(enabled.begin(), enabled.end(), (*label)->key) == enabled.end()) continue;
    const auto& box = detections.boxes[i];
    // Boxes are corner pairs, x0, y0, x1, y1, as make_detections builds them.
    bars.push_back({box[0], box[1], box[2], box[3]});
  }
  if (!bars.empty()) surface.cover_black(bars);
  return ok();
}

}  // namespace quenvara::display_process
