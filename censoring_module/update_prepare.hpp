#pragma once
// A censoring-module update in two steps. Preparing does all the work an
// update needs (decoding the message, decoding its pictures and fonts,
// deriving its caption layouts), under the update budget, on any thread and
// without touching the engine; installing swaps the prepared parts into the
// engine on its painting thread, which costs about as little as moving them.
//
// A part that fails ends the preparation: the parts before it are installed
// and the error is reported, as if the update had been applied directly. An
// update that cannot be decoded, or whose preparation runs out of memory, is
// refused whole: nothing of it is installed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/font_store.hpp"
#include "censoring_module/sticker_collection.hpp"
#include "censoring_module/update.hpp"
#include "censoring_module/update_budget.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// What the next preparation starts from: the fonts and the installed costs
// as they will be once every update prepared before it has been installed.
struct UpdateBasis {
  FontStore fonts;
  InstalledCost cost;
  std::size_t total() const { return cost.total() + font_store_cost(fonts); }
};

struct StickerChanges {
  std::vector<std::string> removed;  // in order; each removes the first collection of its name
  struct Added {
    std::string name;  // where it goes: in place of the first of that name, else at the end
    LoadedStickerCollection collection;
  };
  std::vector<Added> added;
  bool complete = true;  // false when an addition failed: the painting contexts then stay
};

struct PreparedUpdate {
  // Each part is present when the update had it and its preparation got that far.
  std::optional<PartialConfig> config;
  std::optional<ConfigDerives> derives;  // with a config part that held the captions
  std::optional<StickerChanges> stickers;
  std::optional<FontStore> fonts;  // the whole store once the fonts part is applied
  // The first failure, reported after the parts before it are installed;
  // `error_part` names the part it ended ("Failed to update config", ...),
  // which apply_update puts in front of it. A refusal's error is complete.
  std::optional<Error> error;
  std::string error_part;
  // Nothing of the update is installed: it could not be decoded or prepared.
  bool refused = false;
  InstalledCost cost;         // the engine's once this is installed
  std::size_t released = 0;   // what installing it lets go (replaced and removed items)
};

// Decodes the message and prepares it. `held` is what the budget must count
// besides the basis (items that updates already prepared will release only
// when installed). On success `basis` moves on to the state after the update;
// a refused update leaves it unchanged. Refusals carry "Failed to decode
// censoring module update" or "Failed to update censoring module" over the cause.
//
// Whatever the message holds, this returns: running out of memory refuses
// the update, it does not end the program.
PreparedUpdate prepare_update_message(std::span<const std::uint8_t> bytes, UpdateBasis& basis,
                                      const UpdateBudget& budget, std::size_t held);

// The same for an update decoded already; `charges` are the decoder's (zero
// when unknown).
PreparedUpdate prepare_update(Update update, const DecodeCharges& charges, UpdateBasis& basis,
                              const UpdateBudget& budget, std::size_t held);

// What installing an update replaced, to be released off the painting thread.
struct ReplacedParts {
  PartialConfig config;
  ConfigDerives derives;
  std::optional<FontStore> fonts;
};

}  // namespace quenvara::censoring
