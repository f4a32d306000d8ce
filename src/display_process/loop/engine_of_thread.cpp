#include "display_process/loop/engine_of_thread.hpp"

#include "censoring_module/engine.hpp"

namespace quenvara::display_process {

Result<void> ThreadCensoringEngine::init_censoring_module(std::vector<censoring::Label> labels,
                                                          censoring::ModuleConfig config,
                                                          std::vector<censoring::StickerCollection> collections) {
  return censoring::init_censoring_module(std::move(labels), std::move(config), std::move(collections));
}

Result<void> ThreadCensoringEngine::apply_update(censoring::Update update) {
  return censoring::apply_update(std::move(update));
}

Result<void> ThreadCensoringEngine::paint_censors(FrameSurface& surface, std::uint8_t forward_flag,
                                                  const censoring::Detections& detections,
                                                  std::uint32_t raw_detection_count,
                                                  std::optional<std::uint32_t> context_id,
                                                  const censoring::PaintOverrides& overrides,
                                                  std::optional<censoring::DebugEntries> debug_entries, bool flush) {
  gfx::Surface* target = surface.renderer_surface();
  if (!target) return Error("The frame has no renderer surface");
  return censoring::paint_censors(context_, *target, forward_flag, detections, raw_detection_count, context_id,
                                  overrides, std::move(debug_entries), flush);
}

bool ThreadCensoringEngine::reverse_mode_enabled() const {
  const censoring::CensoringGlobal* state = censoring::thread_censoring_engine().state();
  return !state || state->config.reverse_mode_configuration.enabled;
}

}  // namespace quenvara::display_process
