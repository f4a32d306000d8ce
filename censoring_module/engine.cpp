#include "censoring_module/engine.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "censoring_module/frame_ops.hpp"
#include "censoring_module/pipeline.hpp"
#include "censoring_module/font_store.hpp"
#include "censoring_module/sticker_collection.hpp"

namespace quenvara::censoring {
namespace {

void discard_contexts(CensoringGlobal& state) { state.contexts = {}; }

}  // namespace

// Marks the engine busy for one entry point.
class CensoringEngine::Borrow {
 public:
  explicit Borrow(bool& flag) : flag_(flag) { flag_ = true; }
  ~Borrow() { flag_ = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  bool& flag_;
};

CensoringEngine::CensoringEngine(RandomSource& rng) : rng_(&rng) {}
CensoringEngine::CensoringEngine() : rng_(&thread_rng()) {}

Result<CensoringGlobal*> CensoringEngine::borrow_initialised(const char* entry_point) {
  if (borrowed_) {
    return Error(std::string("The censoring engine is already in use on this thread; ") + entry_point +
                 " was called from inside another entry point");
  }
  if (!state_) return Error(std::string("The censoring module is not initialised; ") + entry_point + " refused");
  return &*state_;
}

void install_censoring_state(CensoringGlobal& state, std::vector<Label> labels, ModuleConfig config,
                             ConfigDerives derives, std::vector<LoadedStickerCollection> sticker_collections) {
  state.labels = std::move(labels);
  state.config = std::move(config);
  state.config_derives = std::move(derives);
  state.sticker_collections = std::move(sticker_collections);
  discard_contexts(state);
}

Result<void> CensoringEngine::init(std::vector<Label> labels, ModuleConfig config,
                                   std::vector<StickerCollection> sticker_collections) {
  if (borrowed_) return Error("The censoring engine is already in use on this thread; init refused");
  QV_TRY_CTX(check_caption_text_sizes(config.caption_configuration), "Failed to create config derives");
  QV_TRY_ASSIGN_CTX(ConfigDerives derives, create_config_derives(config), "Failed to create config derives");
  QV_TRY_ASSIGN(std::vector<LoadedStickerCollection> loaded, load_sticker_collections(std::move(sticker_collections)));
  Borrow borrow(borrowed_);
  if (!state_) state_.emplace();
  install_censoring_state(*state_, std::move(labels), std::move(config), std::move(derives), std::move(loaded));
  return ok();
}

Result<void> CensoringEngine::apply_update(Update update) {
  if (update.config_update) {
    QV_TRY_CTX(update_config(std::move(update.config_update->modified_config)), "Failed to update config");
  }
  if (update.sticker_collections_update) {
    QV_TRY_CTX(update_sticker_collections(std::move(*update.sticker_collections_update)),
               "Failed to update sticker collections");
  }
  if (update.fonts_update) {
    if (borrowed_) return Error("The censoring engine is already in use on this thread; apply_update refused");
    Borrow borrow(borrowed_);
    QV_TRY_CTX(update_fonts(*update.fonts_update), "Failed to update fonts");
  }
  return ok();
}

Result<void> CensoringEngine::update_config(PartialConfig partial) {
  QV_TRY_ASSIGN(CensoringGlobal * state, borrow_initialised("update_config"));
  Borrow borrow(borrowed_);
  const bool captions_changed = partial.caption_configuration.has_value();
  // Refused before the merge: nothing of such an update is applied.
  if (captions_changed) QV_TRY(check_caption_text_sizes(*partial.caption_configuration));
  merge_partial_config(state->config, std::move(partial));
  if (captions_changed) {
    // On failure the merged configuration stays; the old layouts and the
    // contexts that refer to them stay with it.
    QV_TRY_ASSIGN(ConfigDerives derives, update_config_derives(state->config.caption_configuration));
    state->config_derives = std::move(derives);
  }
  discard_contexts(*state);
  return ok();
}

Result<void> CensoringEngine::update_sticker_collections(StickerCollectionsUpdate update) {
  QV_TRY_ASSIGN(CensoringGlobal * state, borrow_initialised("update_sticker_collections"));
  Borrow borrow(borrowed_);
  auto& collections = state->sticker_collections;
  const auto first_named = [&](const std::string& name) {
    return std::find_if(collections.begin(), collections.end(),
                        [&](const LoadedStickerCollection& c) { return c.name == name; });
  };

  for (const RemovedStickerCollection& removed : update.removed) {
    const auto it = first_named(removed.name);
    if (it != collections.end()) collections.erase(it);
  }
  for (AddedStickerCollection& added : update.added) {
    Result<LoadedStickerCollection> loaded = load_sticker_collection(std::move(added.sticker_collection));
    // The contexts stay: the stickers they picked are theirs by shared
    // ownership, so a removal or replacement before the failure leaves
    // nothing dangling.
    if (!loaded.ok()) return std::move(loaded).error().context("Failed to load added sticker collection");
    const auto it = first_named(added.name);
    if (it != collections.end()) {
      *it = std::move(loaded).value();
    } else {
      collections.push_back(std::move(loaded).value());
    }
  }
  discard_contexts(*state);
  return ok();
}

Result<void> CensoringEngine::paint(gfx::DirectContext& direct_context, gfx::Surface& surface,
                                    std::uint8_t forward_flag, Detections detections,
                                    std::uint32_t raw_detection_count, std::optional<std::uint32_t> context_id,
                                    const PaintOverrides& overrides, std::optional<DebugEntries> debug_entries,
                                    bool flush) {
  QV_TRY_ASSIGN(CensoringGlobal * state, borrow_initialised("paint_censors"));
  Borrow borrow(borrowed_);
  // Memory that runs out while painting fails this frame (the display covers
  // it) instead of ending the thread.
  try {
    return global_paint(*state, direct_context, surface, forward_flag, std::move(detections), raw_detection_count,
                        context_id, overrides, std::move(debug_entries), flush, *rng_);
  } catch (const std::bad_alloc&) {
    return Error("Out of memory while painting censors");
  } catch (const std::length_error&) {
    return Error("Out of memory while painting censors");
  }
}

Result<void> global_paint(CensoringGlobal& state, gfx::DirectContext& direct_context, gfx::Surface& surface,
                          std::uint8_t forward_flag, Detections detections, std::uint32_t raw_detection_count,
                          std::optional<std::uint32_t> context_id, const PaintOverrides& overrides,
                          std::optional<DebugEntries> debug_entries, bool flush, RandomSource& rng) {
  CensoringContext call_context;
  CensoringContext* context = &call_context;
  if (context_id) {
    context = &state.contexts.try_emplace(*context_id, new_censoring_context()).first->second;
  } else {
    call_context = new_censoring_context();
  }

  // Taken out for the call: the resolved preset may live in this map while
  // the painters use the context. Any failure below drops it, so the next
  // frame picks afresh.
  RandomPickMap random_picks = std::exchange(context->random_picks, RandomPickMap{});

  QV_TRY_ASSIGN(std::optional<ResolvedCensor> resolved,
                filter_detections_by_content(state.labels, state.config, random_picks, std::move(detections),
                                             raw_detection_count, overrides, rng));
  const bool painting = resolved.has_value();
  if (resolved) {
    QV_TRY_ASSIGN_CTX(gfx::ImagePtr source, snapshot_surface(surface), "Failed to paint censor");
    QV_TRY_CTX(paint_entries(direct_context, state, *context, std::move(source), surface, forward_flag,
                             std::move(*resolved), rng),
               "Failed to paint censor");
  }
  const bool debugging = debug_entries.has_value();
  if (debug_entries) {
    QV_TRY_CTX(paint_debug_entries(surface, std::move(*debug_entries)), "Failed to paint debug entries");
  }
  if (flush && (painting || debugging)) flush_and_submit(direct_context, surface);

  resolved.reset();  // may point into the picks
  context->random_picks = std::move(random_picks);
  return ok();
}

CensoringEngine& thread_censoring_engine() {
  thread_local CensoringEngine engine;
  return engine;
}

Result<void> init_censoring_module(std::vector<Label> labels, ModuleConfig config,
                                   std::vector<StickerCollection> sticker_collections) {
  return thread_censoring_engine().init(std::move(labels), std::move(config), std::move(sticker_collections));
}

Result<void> apply_update(Update update) { return thread_censoring_engine().apply_update(std::move(update)); }

Result<void> update_config(PartialConfig partial) {
  return thread_censoring_engine().update_config(std::move(partial));
}

Result<void> update_sticker_collections(StickerCollectionsUpdate update) {
  return thread_censoring_engine().update_sticker_collections(std::move(update));
}

Result<void> paint_censors(gfx::DirectContext& direct_context, gfx::Surface& surface, std::uint8_t forward_flag,
                           Detections detections, std::uint32_t raw_detection_count,
                           std::optional<std::uint32_t> context_id, const PaintOverrides& overrides,
                           std::optional<DebugEntries> debug_entries, bool flush) {
  return thread_censoring_engine().paint(direct_context, surface, forward_flag, std::move(detections),
                                         raw_detection_count, context_id, overrides, std::move(debug_entries),
                                         flush);
}

}  // namespace quenvara::censoring
