#pragma once
// The censoring engine of the display thread behind the paint step's interface.
// Thread: the display-process thread (the engine keeps its state per thread).

#include "display_process/paint/censoring_engine.hpp"
#include "gfx/context.hpp"

namespace quenvara::display_process {

class ThreadCensoringEngine final : public CensoringEngine {
 public:
  explicit ThreadCensoringEngine(gfx::DirectContext& context) : context_(context) {}
  // The thread's engine outlives this object: its update worker ends here,
  // with the display process.
  ~ThreadCensoringEngine() override;
  Result<void> init_censoring_module(std::vector<censoring::Label> labels, censoring::ModuleConfig config,
                                     std::vector<censoring::StickerCollection> sticker_collections) override;
  Result<void> apply_update(censoring::Update update) override;
  Result<void> submit_update(std::vector<std::uint8_t> bytes) override;
  std::vector<Result<void>> install_prepared_updates() override;
  void set_update_ready_callback(std::function<void()> ready) override;
  Result<void> paint_censors(FrameSurface& surface, std::uint8_t forward_flag, const censoring::Detections& detections,
                             std::uint32_t raw_detection_count, std::optional<std::uint32_t> context_id,
                             const censoring::PaintOverrides& overrides,
                             std::optional<censoring::DebugEntries> debug_entries, bool flush) override;
  bool reverse_mode_enabled() const override;

 private:
  gfx::DirectContext& context_;
};

}  // namespace quenvara::display_process
