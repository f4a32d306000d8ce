#pragma once
// The censoring engine's entry points. The engine keeps its state per thread:
// the display process initialises it once, applies every decoded update and
// paints every frame, all on its own thread. One entry point runs at a time;
// a call made while another is running on the same engine (a painter calling
// back in, for instance) is refused with an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/debug_overlay.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/gfx_fwd.hpp"
#include "censoring_module/global.hpp"
#include "censoring_module/label.hpp"
#include "censoring_module/update.hpp"
#include "censoring_module/update_budget.hpp"
#include "censoring_module/update_prepare.hpp"
#include "censoring_module/update_worker.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// One engine: its state and the borrow that keeps entry points from
// overlapping, and the worker that prepares updates. The display process uses
// the thread's engine through the free functions below; tests make their own.
class CensoringEngine {
 public:
  // Random draws (random presets) come from `rng`, which must outlive the engine.
  explicit CensoringEngine(RandomSource& rng);
  CensoringEngine();  // draws from the thread's generator
  ~CensoringEngine();
  CensoringEngine(const CensoringEngine&) = delete;
  CensoringEngine& operator=(const CensoringEngine&) = delete;

  // The memory budget of what updates install (the default until set).
  void set_update_budget(UpdateBudget budget);
  const UpdateBudget& update_budget() const { return budget_; }

  Result<void> init(std::vector<Label> labels, ModuleConfig config,
                    std::vector<StickerCollection> sticker_collections);

  // Updates prepared and installed on the calling thread, at once.
  Result<void> apply_update(Update update);
  Result<void> update_config(PartialConfig partial);
  Result<void> update_sticker_collections(StickerCollectionsUpdate update);
  // An encoded message, decoded under the budget; errors carry "Failed to
  // decode censoring module update" or "Failed to update censoring module".
  Result<void> apply_update_message(std::span<const std::uint8_t> bytes);

  // Updates prepared off the calling thread. submit_update queues the message
  // for the engine's worker, which decodes and prepares one update after the
  // other; it refuses the message when too many wait already ("Failed to
  // update censoring module" over the reason). Until a prepared update is
  // installed the engine paints with what it had.
  Result<void> submit_update(std::vector<std::uint8_t> bytes);
  // Installs every update prepared since the last call, in the order they
  // were submitted: one result each (errors as apply_update_message's).
  std::vector<Result<void>> install_prepared_updates();
  // Called on the worker's thread whenever a prepared update is ready.
  void set_update_ready_callback(std::function<void()> ready);
  // Submitted and not yet installed.
  std::size_t updates_in_flight() const { return in_flight_; }
  // Ends the worker (after the preparation at hand) and drops what waits.
  void stop_updates();
  Result<void> paint(gfx::DirectContext& direct_context, gfx::Surface& surface, std::uint8_t forward_flag,
                     Detections detections, std::uint32_t raw_detection_count,
                     std::optional<std::uint32_t> context_id, const PaintOverrides& overrides,
                     std::optional<DebugEntries> debug_entries, bool flush);

  // The state, for inspection; null before init.
  const CensoringGlobal* state() const { return state_ ? &*state_ : nullptr; }

 private:
  class Borrow;
  Result<CensoringGlobal*> borrow_initialised(const char* entry_point);

  // The fonts and costs installed now: what a preparation starts from when
  // no update is in flight.
  UpdateBasis installed_basis() const;
  // How an error of a part is reported: alone (update_config), under the
  // part's context (apply_update), or under that and "Failed to update
  // censoring module" (messages).
  enum class ErrorForm { Bare, Part, Message };
  // Swaps the prepared parts in; what they replace goes to `replaced`.
  Result<void> install(PreparedUpdate prepared, ReplacedParts& replaced, ErrorForm form);
  Result<void> apply_now(PreparedUpdate prepared, ErrorForm form);

  RandomSource* rng_;
  std::optional<CensoringGlobal> state_;
  bool borrowed_ = false;
  UpdateBudget budget_;
  InstalledCost cost_;
  std::unique_ptr<UpdateWorker> worker_;
  std::function<void()> ready_;
  std::size_t in_flight_ = 0;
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
