/*
 * Implements the engine that owns one thread's censoring state and keeps its entry points from
 * overlapping. Synchronous updates are prepared against a basis copied from the installed fonts
 * and costs, then install swaps the prepared parts into the state. Asynchronous ones are queued on
 * a lazily created UpdateWorker and installed later by install_prepared_updates, with in_flight_
 * counting those not yet installed. Entry points that touch the state check the borrowed_ flag and
 * initialisation first, and a Borrow holds the flag while the state is changed or painted.
 * Allocation failures become Error results instead of escaping as exceptions, and the free
 * functions at the end forward to the thread-local engine.
 */
#include "censoring_module/engine.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "censoring_module/frame_ops.hpp"
#include "censoring_module/pipeline.hpp"
#include "censoring_module/font_store.hpp"
#include "censoring_module/sticker_collection.hpp"
#include "censoring_module/update_budget.hpp"

namespace quenvara::censoring {
namespace {

// Assigning an empty value drops every context, so the next paint with any id starts from a new
// context.
void discard_contexts(CensoringGlobal& state) { state.contexts = {}; }

// Runs one update entry point; running out of memory anywhere in it refuses
// the update instead of leaving the engine as an exception.
template <class F>
auto refusing_on_exhaustion(const char* context, F&& body) -> decltype(body()) {
  // A null context yields the bare error; update entry points given kMessageContext get it wrapped
  // under that message.
  const auto refused = [&] {
    Error error("Out of memory while preparing the update, which is refused");
    return context ? std::move(error).context(context) : error;
  };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // length_error is treated as running out of memory too, since it also comes from containers
    // that cannot grow.
    return refused();
  } catch (const std::length_error&) {
    return refused();
  }
}

constexpr const char* kMessageContext = "Failed to update censoring module";

}  // namespace

// Marks the engine busy for one entry point.
class CensoringEngine::Borrow {
 public:
  // The flag is set on construction and cleared on destruction, so it is also released on early
  // returns and exceptions. It is reset to false, not to a previous value, so Borrows are never
  // nested.
  explicit Borrow(bool& flag) : flag_(flag) { flag_ = true; }
  ~Borrow() { flag_ = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  bool& flag_;
};

CensoringEngine::CensoringEngine(RandomSource& rng) : rng_(&rng) {}
CensoringEngine::CensoringEngine() : rng_(&thread_rng()) {}
CensoringEngine::~CensoringEngine() = default;

void CensoringEngine::set_update_budget(UpdateBudget budget) { budget_ = budget; }

// Only checks; it does not set the flag. Callers that need exclusion construct a Borrow
// afterwards. The result points into state_, which stays valid because state_ is only ever
// emplaced, never reset.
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
  // Everything that can fail (caption sizes, derives, sticker loading) runs before the Borrow and
  // before state_ is touched, so a failed init leaves any earlier state and cost as they were.
  if (borrowed_) return Error("The censoring engine is already in use on this thread; init refused");
  QV_TRY_CTX(check_caption_text_sizes(config.caption_configuration), "Failed to create config derives");
  QV_TRY_ASSIGN_CTX(ConfigDerives derives, create_config_derives(config), "Failed to create config derives");
  QV_TRY_ASSIGN(std::vector<LoadedStickerCollection> loaded, load_sticker_collections(std::move(sticker_collections)));
  Borrow borrow(borrowed_);
  if (!state_) state_.emplace();
  // The initial content is the program's own; it counts against the budget
  // like what updates bring.
  InstalledCost cost;
  // Caption derives are charged only when captions are enabled; otherwise cost.derives keeps its
  // default.
  if (config.caption_configuration.enabled) cost.derives = caption_derives_cost(config.caption_configuration.presets);
  for (const LoadedStickerCollection& collection : loaded) {
    std::size_t bytes = 0;
    for (const auto& sticker : collection.stickers) {
      // A sticker without an image is charged as a 0 by 0 image.
      bytes += sticker_cost(sticker->image ? sticker->image->width() : 0, sticker->image ? sticker->image->height() : 0);
    }
    cost.collections.push_back({collection.name, bytes});
  }
  install_censoring_state(*state_, std::move(labels), std::move(config), std::move(derives), std::move(loaded));
  cost_ = std::move(cost);
  return ok();
}

UpdateBasis CensoringEngine::installed_basis() const {
  // The font store is returned by value from the lambda, so the basis holds a copy and later
  // changes to the installed store do not affect it.
  return UpdateBasis{with_font_store([](const FontStore& store) { return store; }), cost_};
}

Result<void> CensoringEngine::install(PreparedUpdate prepared, ReplacedParts& replaced, ErrorForm form) {
  // A refused update returns its error before the borrow check and without touching the state or
  // cost_.
  if (prepared.refused) return std::move(*prepared.error);
  QV_TRY_ASSIGN(CensoringGlobal * state, borrow_initialised("apply_update"));
  Borrow borrow(borrowed_);
  // Only moves and swaps here: the prepared parts take the installed ones'
  // places and those go to `replaced`, to be released elsewhere.
  try {
    // The only allocation of an install, made before anything changes.
    if (prepared.stickers) {
      state->sticker_collections.reserve(state->sticker_collections.size() + prepared.stickers->added.size());
    }
    if (prepared.config) {
      // After the swap, *prepared.config holds the displaced values, which is why it is moved into
      // replaced.
      swap_in_partial_config(state->config, *prepared.config);
      replaced.config = std::move(*prepared.config);
      if (prepared.derives) {
        replaced.derives = std::exchange(state->config_derives, std::move(*prepared.derives));
      }
      // Contexts are dropped on any configuration change, whether or not derives came with it.
      discard_contexts(*state);
    }
    if (prepared.stickers) {
      StickerChanges& changes = *prepared.stickers;
      auto& collections = state->sticker_collections;
      const auto first_named = [&](const std::string& name) {
        return std::find_if(collections.begin(), collections.end(),
                            [&](const LoadedStickerCollection& c) { return c.name == name; });
      };
      // Only the first collection with a removed name is erased; a name that is not installed is
      // ignored.
      for (const std::string& name : changes.removed) {
        if (const auto it = first_named(name); it != collections.end()) collections.erase(it);
      }
      // An addition replaces the first collection of the same name in place, else it is appended.
      // Because the reserve above counted every addition, including replacements, push_back never
      // reallocates.
      for (StickerChanges::Added& added : changes.added) {
        if (const auto it = first_named(added.name); it != collections.end()) {
          *it = std::move(added.collection);
        } else {
          collections.push_back(std::move(added.collection));
        }
      }
      // After a failed addition the contexts stay: what they picked they hold
      // by shared ownership, so nothing is left dangling.
      if (changes.complete) discard_contexts(*state);
    }
    if (prepared.fonts) {
      // The installed font store is exchanged inside with_font_store, and the old one goes to
      // replaced.fonts.
      replaced.fonts =
          with_font_store([&](FontStore& store) { return std::exchange(store, std::move(*prepared.fonts)); });
    }
  } catch (const std::bad_alloc&) {
    return Error("Out of memory while installing the update");
  } catch (const std::length_error&) {
    return Error("Out of memory while installing the update");
  }
  // Reached also when prepared.error is set but the update was not refused: the parts it did
  // prepare are installed and their cost recorded, then the error is reported.
  cost_ = std::move(prepared.cost);
  if (!prepared.error) return ok();
  Error error = std::move(*prepared.error);
  // For example, with ErrorForm::Message and a non-empty error_part, the result reads as the
  // part's context over the error, with "Failed to update censoring module" outermost.
  if (form == ErrorForm::Bare || prepared.error_part.empty()) return error;
  error = std::move(error).context(prepared.error_part);
  if (form == ErrorForm::Message) error = std::move(error).context("Failed to update censoring module");
  return error;
}

Result<void> CensoringEngine::apply_now(PreparedUpdate prepared, ErrorForm form) {
  ReplacedParts replaced;
  // replaced is a local here, so the displaced parts are released when this call returns.
  return install(std::move(prepared), replaced, form);
}

Result<void> CensoringEngine::apply_update(Update update) {
  // Refuses before any decoding or preparation when the engine is busy or uninitialised; install
  // checks again and takes the Borrow.
  QV_TRY(borrow_initialised("apply_update"));
  return refusing_on_exhaustion(nullptr, [&]() -> Result<void> {
    UpdateBasis basis = installed_basis();
    return apply_now(prepare_update(std::move(update), DecodeCharges{}, basis, budget_, 0), ErrorForm::Part);
  });
}

Result<void> CensoringEngine::apply_update_message(std::span<const std::uint8_t> bytes) {
  QV_TRY(borrow_initialised("apply_update"));
  return refusing_on_exhaustion(kMessageContext, [&]() -> Result<void> {
    UpdateBasis basis = installed_basis();
    return apply_now(prepare_update_message(bytes, basis, budget_, 0), ErrorForm::Message);
  });
}

Result<void> CensoringEngine::update_config(PartialConfig partial) {
  QV_TRY(borrow_initialised("update_config"));
  return refusing_on_exhaustion(nullptr, [&]() -> Result<void> {
    Update update;
    update.config_update = ConfigUpdate{std::move(partial)};
    UpdateBasis basis = installed_basis();
    return apply_now(prepare_update(std::move(update), DecodeCharges{}, basis, budget_, 0), ErrorForm::Bare);
  });
}

Result<void> CensoringEngine::update_sticker_collections(StickerCollectionsUpdate update) {
  QV_TRY(borrow_initialised("update_sticker_collections"));
  return refusing_on_exhaustion(nullptr, [&]() -> Result<void> {
    Update whole;
    whole.sticker_collections_update = std::move(update);
    UpdateBasis basis = installed_basis();
    return apply_now(prepare_update(std::move(whole), DecodeCharges{}, basis, budget_, 0), ErrorForm::Bare);
  });
}

Result<void> CensoringEngine::submit_update(std::vector<std::uint8_t> bytes) {
  return refusing_on_exhaustion(kMessageContext, [&]() -> Result<void> {
    if (!worker_) {
      // The worker is created on the first submission and takes the budget as it is at that
      // moment; a later set_update_budget does not reach an existing worker.
      worker_ = std::make_unique<UpdateWorker>(budget_);
      // Passes the callback stored earlier, so one set before the worker existed still applies.
      worker_->set_ready_callback(ready_);
    }
    // With nothing in flight the worker starts again from what is installed,
    // so it never drifts from the engine.
    std::optional<UpdateBasis> basis;
    if (in_flight_ == 0) basis = installed_basis();
    QV_TRY_CTX(worker_->submit(std::move(bytes), std::move(basis)), kMessageContext);
    // Counted only after the worker accepted the message; a refused submission leaves in_flight_
    // unchanged.
    ++in_flight_;
    return ok();
  });
}

std::vector<Result<void>> CensoringEngine::install_prepared_updates() {
  std::vector<Result<void>> results;
  if (!worker_) return results;
  std::list<PreparedUpdate> ready = worker_->take_prepared();
  try {
    results.reserve(ready.size());
  } catch (const std::bad_alloc&) {
    // Nothing can be reported: they are installed at the next call.
    worker_->give_back(std::move(ready));
    // Returns an empty vector, and in_flight_ is left alone because the updates go back to the
    // worker.
    return results;
  }
  for (PreparedUpdate& prepared : ready) {
    // Decremented per taken update whether or not its install succeeds.
    --in_flight_;
    const std::size_t released = prepared.released;
    ReplacedParts replaced;
    results.push_back(refusing_on_exhaustion(
        kMessageContext, [&] { return install(std::move(prepared), replaced, ErrorForm::Message); }));
    // The worker is told of each install, even a failed one, together with the update's released
    // count, and is handed the displaced parts to release.
    worker_->installed(released);
    worker_->release(std::move(replaced));
  }
  return results;
}

void CensoringEngine::stop_updates() {
  // Dropping the worker drops the updates it still held, so nothing remains in flight.
  worker_.reset();
  in_flight_ = 0;
}

void CensoringEngine::set_update_ready_callback(std::function<void()> ready) {
  ready_ = std::move(ready);
  if (worker_) worker_->set_ready_callback(ready_);
}

Result<void> CensoringEngine::paint(gfx::DirectContext& direct_context, gfx::Surface& surface,
                                    std::uint8_t forward_flag, Detections detections,
                                    std::uint32_t raw_detection_count, std::optional<std::uint32_t> context_id,
                                    const PaintOverrides& overrides, std::optional<DebugEntries> debug_entries,
                                    bool flush) {
  // The Borrow is held for the whole paint, so a painter that calls back into an entry point is
  // refused instead of changing the state underneath.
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
    // An existing context for the id is reused and keeps its random picks across frames; without
    // an id, the call-local context is used and discarded when the call returns.
    context = &state.contexts.try_emplace(*context_id, new_censoring_context()).first->second;
  } else {
    call_context = new_censoring_context();
  }

  // Taken out for the call: the resolved preset may live in this map while
  // the painters use the context. Any failure below drops it, so the next
  // frame picks afresh.
  RandomPickMap random_picks = std::exchange(context->random_picks, RandomPickMap{});

  // Returning early through these macros skips restoring the picks, which is the drop described
  // above; with an id, the stored context stays in the map with empty picks.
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
  // The flush happens only when something was drawn this call, even if flush was requested.
  if (flush && (painting || debugging)) flush_and_submit(direct_context, surface);

  resolved.reset();  // may point into the picks
  // The resolved censor is dropped first because it may point into the picks, which leave this
  // frame to go back into the context.
  context->random_picks = std::move(random_picks);
  return ok();
}

CensoringEngine& thread_censoring_engine() {
  // One engine per thread, built with the default constructor, so it draws from the thread's
  // generator.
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
