#pragma once
// The censoring engine's entry points. The engine keeps its state per thread:
// the display process initialises it once, applies every decoded update and
// paints every frame, all on its own thread. One entry point runs at a time;
// a call made while another is running on the same engine (a painter calling
// back in, for instance) is refused with an error.

#include <cstdint>
#include <optional>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/debug_overlay.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/gfx_fwd.hpp"
#include "censoring_module/global.hpp"
#include "censoring_module/label.hpp"
#include "censoring_module/update.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// One engine: its state and the borrow that keeps entry points from
// overlapping. The display process uses the thread's engine through the free
// functions below; tests make their own.
class CensoringEngine {
 public:
  // Random draws (random presets) come from `rng`, which must outlive the engine.
  explicit CensoringEngine(RandomSource& rng);
  CensoringEngine();  // draws from the thread's generator

  Result<void> init(std::vector<Label> labels, ModuleConfig config,
                    std::vector<StickerCollection> sticker_collections);
  Result<void> apply_update(Update update);
  Result<void> update_config(PartialConfig partial);
  Result<void> update_sticker_collections(StickerCollectionsUpdate update);
  Result<void> paint(gfx::DirectContext& direct_context, gfx::Surface& surface, std::uint8_t forward_flag,
                     Detections detections, std::uint32_t raw_detection_count,
                     std::optional<std::uint32_t> context_id, const PaintOverrides& overrides,
                     std::optional<DebugEntries> debug_entries, bool flush);

  // The state, for inspection; null before init.
  const CensoringGlobal* state() const { return state_ ? &*state_ : nullptr; }

 private:
  class Borrow;
  Result<CensoringGlobal*> borrow_initialised(const char* entry_point);

  RandomSource* rng_;
  std::optional<CensoringGlobal> state_;
  bool borrowed_ = false;
};

// The calling thread's engine, created on first use and ended with the thread.
CensoringEngine& thread_censoring_engine();

// The entry points on the calling thread's engine.
Result<void> init_censoring_module(std::vector<Label> labels, ModuleConfig config,
                                   std::vector<StickerCollection> sticker_collections);
Result<void> apply_update(Update update);
Result<void> update_config(PartialConfig partial);
Result<void> update_sticker_collections(StickerCollectionsUpdate update);
Result<void> paint_censors(gfx::DirectContext& direct_context, gfx::Surface& surface, std::uint8_t forward_flag,
                           Detections detections, std::uint32_t raw_detection_count,
                           std::optional<std::uint32_t> context_id, const PaintOverrides& overrides,
                           std::optional<DebugEntries> debug_entries, bool flush);

// The body of a paint call on a borrowed state.
Result<void> global_paint(CensoringGlobal& state, gfx::DirectContext& direct_context, gfx::Surface& surface,
                          std::uint8_t forward_flag, Detections detections, std::uint32_t raw_detection_count,
                          std::optional<std::uint32_t> context_id, const PaintOverrides& overrides,
                          std::optional<DebugEntries> debug_entries, bool flush, RandomSource& rng);

// Stores the four parts (replacing earlier ones) and discards every context.
void install_censoring_state(CensoringGlobal& state, std::vector<Label> labels, ModuleConfig config,
                             ConfigDerives derives, std::vector<LoadedStickerCollection> sticker_collections);

}  // namespace quenvara::censoring
