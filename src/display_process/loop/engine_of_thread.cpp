/*
 * Puts the censoring module's per-thread engine and free functions behind the CensoringEngine
 * interface, forwarding each call. It adds only three things: an update budget scaled to the
 * machine's physical memory, set just before the module is initialised; a check that the frame has
 * a renderer surface before painting; and stopping the thread engine's updates when this object is
 * destroyed. Every call works on the calling thread's engine state, so all calls must come from
 * the one display thread.
 */
#include "display_process/loop/engine_of_thread.hpp"

#include "censoring_module/engine.hpp"

#include <unistd.h>

namespace quenvara::display_process {

namespace {

// Multiplies the page count by the page size, for example 4,000,000 pages of 4096 bytes give
// 16,384,000,000 bytes. It returns 0 when sysconf gives a non-positive value for either.
std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

Result<void> ThreadCensoringEngine::init_censoring_module(std::vector<censoring::Label> labels,
                                                          censoring::ModuleConfig config,
                                                          std::vector<censoring::StickerCollection> collections) {
  // The budget is set before init_censoring_module, so the module starts out with it.
  censoring::thread_censoring_engine().set_update_budget(censoring::update_budget_for_memory(physical_memory_bytes()));
  return censoring::init_censoring_module(std::move(labels), std::move(config), std::move(collections));
}

// Only the updates stop here; the thread's engine itself stays alive.
ThreadCensoringEngine::~ThreadCensoringEngine() { censoring::thread_censoring_engine().stop_updates(); }

Result<void> ThreadCensoringEngine::apply_update(censoring::Update update) {
  return censoring::apply_update(std::move(update));
}

Result<void> ThreadCensoringEngine::submit_update(std::vector<std::uint8_t> bytes) {
  return censoring::thread_censoring_engine().submit_update(std::move(bytes));
}

std::vector<Result<void>> ThreadCensoringEngine::install_prepared_updates() {
  return censoring::thread_censoring_engine().install_prepared_updates();
}

void ThreadCensoringEngine::set_update_ready_callback(std::function<void()> ready) {
  censoring::thread_censoring_engine().set_update_ready_callback(std::move(ready));
}

Result<void> ThreadCensoringEngine::paint_censors(FrameSurface& surface, std::uint8_t forward_flag,
                                                  const censoring::Detections& detections,
                                                  std::uint32_t raw_detection_count,
                                                  std::optional<std::uint32_t> context_id,
                                                  const censoring::PaintOverrides& overrides,
                                                  std::optional<censoring::DebugEntries> debug_entries, bool flush) {
  gfx::Surface* target = surface.renderer_surface();
  // A frame without a renderer surface fails with an error and nothing is painted.
  if (!target) return Error("The frame has no renderer surface");
  return censoring::paint_censors(context_, *target, forward_flag, detections, raw_detection_count, context_id,
                                  overrides, std::move(debug_entries), flush);
}

bool ThreadCensoringEngine::reverse_mode_enabled() const {
  const censoring::CensoringGlobal* state = censoring::thread_censoring_engine().state();
  // Before the thread's engine has any state, reverse mode counts as enabled.
  return !state || state->config.reverse_mode_configuration.enabled;
}

}  // namespace quenvara::display_process
