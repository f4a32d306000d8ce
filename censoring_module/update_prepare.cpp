/*
 * Prepares a censoring-module update against a copy of the basis, charging each decoded record,
 * caption layout, sticker picture and font against the update budget before keeping it.
 * Preparation::run applies the config part, then the sticker collections, then the fonts, and
 * stops at the first part that fails. The parts done before that failure stay in the result with
 * error and error_part set, and the caller's basis still moves on to the copy. used_ tracks what
 * the budget counts and prepared_.released sums what replaced or removed items will free. Both
 * entry points turn std::bad_alloc and std::length_error into a refused result and leave the basis
 * as it was.
 */
#include "censoring_module/update_prepare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

namespace quenvara::censoring {
namespace {

constexpr const char* kConfigPart = "Failed to update config";
constexpr const char* kStickerPart = "Failed to update sticker collections";
constexpr const char* kFontPart = "Failed to update fonts";

// Rounds up to whole MiB: 1 byte gives 1, 1048576 gives 1, and 1048577 gives 2.
std::size_t mib(std::size_t bytes) { return (bytes + (std::size_t{1} << 20) - 1) >> 20; }

// Takes the text by value so lowering it leaves the caller's text alone, and passes each char
// through unsigned char so std::tolower gets a valid value. The match ignores case, so "Out Of
// Memory" counts.
bool out_of_memory_text(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("out of memory") != std::string::npos;
}

// The face of the family with exactly this style, if any.
gfx::TypefacePtr face_of_style(const FontStore& store, const std::string& family, const FontStyle& style) {
  // Returns nullptr for an unknown family or when no face has the style; otherwise it returns the
  // first face whose style matches.
  const auto it = store.families.find(family);
  if (it == store.families.end()) return nullptr;
  for (const auto& face : it->second) {
    if (face->style() == style) return face;
  }
  return nullptr;
}

// One preparation over a copy of the basis, committed only when it is not refused.
class Preparation {
 public:
  // next_ is a copy, so a failure or an exception during run leaves the caller's basis untouched.
  // used_ starts at everything the budget must already count: the installed state plus what
  // earlier prepared updates still hold.
  Preparation(const UpdateBasis& basis, const UpdateBudget& budget, std::size_t held)
      : next_(basis), budget_(budget), used_(basis.total() + held) {}

  PreparedUpdate run(Update update, const DecodeCharges& charges) {
    // The decoded records stay in memory while the update is prepared.
    used_ += charges.total;
    // Order matters: caption layouts are derived from the fonts as they were before this update,
    // and a failing part returns what was prepared so far.
    if (update.config_update && !config(std::move(update.config_update->modified_config), charges)) return finish();
    if (update.sticker_collections_update && !stickers(std::move(*update.sticker_collections_update))) {
      return finish();
    }
    // The fonts part is last, so its failure needs no early return; fonts() has already recorded
    // the error.
    if (update.fonts_update) (void)fonts(*update.fonts_update);
    return finish();
  }

  UpdateBasis& next() { return next_; }

 private:
  UpdateBasis next_;
  const UpdateBudget& budget_;
  std::size_t used_;  // what the budget counts now, this update's additions included
  PreparedUpdate prepared_;

  std::size_t left() const { return bytes_left(budget_.total, used_); }

  // Gives the result the costs as they will be once it is installed. Because prepared_ is moved
  // out, this is called once per Preparation.
  PreparedUpdate finish() {
    prepared_.cost = next_.cost;
    return std::move(prepared_);
  }

  // Returns false so callers can write `return fail(...)`. Only the first failure is recorded,
  // because every caller stops right after it.
  bool fail(Error error, const char* part) {
    prepared_.error = std::move(error);
    prepared_.error_part = part;
    return false;
  }

  bool config(PartialConfig partial, const DecodeCharges& charges) {
    if (partial.caption_configuration) {
      const auto& captions = *partial.caption_configuration;
      // Refused before anything of the part is applied.
      if (auto sizes = check_caption_text_sizes(captions); !sizes.ok()) {
        return fail(std::move(sizes).error(), kConfigPart);
      }
      // Disabled captions cost 0 but still replace the old layouts, so their cost is released.
      const std::size_t cost = captions.enabled ? caption_derives_cost(captions.presets) : 0;
      // For example, layouts needing 30 MiB with 20 MiB left are refused before
      // derive_caption_layouts allocates anything.
      if (cost > left()) {
        return fail(Error(fmt::format("The caption layouts would take {} MiB, more than the {} MiB left of the "
                                      "memory budget for updates ({} MiB)",
                                      mib(cost), mib(left()), mib(budget_.total))),
                    kConfigPart);
      }
      auto derived = derive_caption_layouts(captions, next_.fonts);
      if (!derived.ok()) return fail(std::move(derived).error(), kConfigPart);
      prepared_.derives = std::move(derived).value();
      used_ += cost;
      // Swaps the old layouts' charge for the new one: the old bytes are released on install and
      // the new cost takes their place.
      prepared_.released += next_.cost.derives;
      next_.cost.derives = cost;
    }
    // Index i is used for both next_.cost.config_parts and charges.config_parts, so this order is
    // what pairs each part with its cost.
    const bool present[kPartialConfigParts] = {
        partial.content_configuration.has_value(),    partial.censor_type.has_value(),
        partial.bar_configuration.has_value(),        partial.pixel_configuration.has_value(),
        partial.blur_configuration.has_value(),       partial.noise_configuration.has_value(),
        partial.triangle_configuration.has_value(),   partial.box_configuration.has_value(),
        partial.glitch_configuration.has_value(),     partial.sticker_configuration.has_value(),
        partial.sobel_configuration.has_value(),      partial.splatter_configuration.has_value(),
        partial.random_configuration.has_value(),     partial.mixed_configuration.has_value(),
        partial.clustering_configuration.has_value(), partial.caption_configuration.has_value(),
        partial.word_wall_configuration.has_value(),  partial.reverse_mode_configuration.has_value()};
    for (std::size_t i = 0; i < kPartialConfigParts; ++i) {
      if (!present[i]) continue;
      // A present part replaces the installed one: its old cost is released and the decoder's
      // charge becomes its new cost. Absent parts keep their cost.
      prepared_.released += next_.cost.config_parts[i];
      next_.cost.config_parts[i] = charges.config_parts[i];
    }
    prepared_.config = std::move(partial);
    return true;
  }

  bool stickers(StickerCollectionsUpdate update) {
    auto& costs = next_.cost.collections;
    // Finds the first collection of that name, matching the rule that removals and replacements
    // act on the first one.
    const auto first_named = [&](const std::string& name) {
      return std::find_if(costs.begin(), costs.end(), [&](const InstalledCost::Collection& c) { return c.name == name; });
    };
    // Created even when nothing is added or removed, so the sticker part is present whenever the
    // update had one.
    StickerChanges& changes = prepared_.stickers.emplace();
    for (RemovedStickerCollection& removed : update.removed) {
      // A name with no cost entry releases nothing, but it is still passed on as a removal.
      if (const auto it = first_named(removed.name); it != costs.end()) {
        prepared_.released += it->bytes;
        costs.erase(it);
      }
      changes.removed.push_back(std::move(removed.name));
    }
    for (AddedStickerCollection& added : update.added) {
      std::size_t bytes = 0;
      LoadedStickerCollection loaded;
      loaded.stickers.reserve(added.sticker_collection.stickers.size());
      for (Sticker& sticker : added.sticker_collection.stickers) {
        // Each picture's canvas must fit what is left, the earlier pictures of
        // this collection counted.
        const gfx::DecodeLimits limits = picture_limits(budget_, bytes_left(left(), bytes));
        auto one = load_sticker(std::move(sticker), limits);
        // A decoder that ran out of memory says so in its text (it cannot
        // throw through the C library it drives): that is no fault of the
        // picture, and refuses the whole update like any allocation failure.
        if (!one.ok() && out_of_memory_text(one.error().root_cause())) throw std::bad_alloc();
        if (!one.ok()) {
          // Collections already in changes.added stay and are installed; complete = false tells
          // the installer this part stopped partway.
          changes.complete = false;
          return fail(
              std::move(one).error().context("Failed to load sticker").context("Failed to load added sticker collection"),
              kStickerPart);
        }
        // A sticker without an image is charged as 0 by 0.
        bytes += sticker_cost(one->image ? one->image->width() : 0, one->image ? one->image->height() : 0);
        loaded.stickers.push_back(std::make_shared<const LoadedSticker>(std::move(one).value()));
      }
      loaded.name = std::move(added.sticker_collection.name);
      // The collection is charged only after all its pictures loaded; until then bytes is counted
      // through the per-picture limits.
      used_ += bytes;
      // An existing entry of this name is replaced in place, its old bytes released; otherwise the
      // new collection is appended.
      if (const auto it = first_named(added.name); it != costs.end()) {
        prepared_.released += it->bytes;
        it->bytes = bytes;
      } else {
        costs.push_back({added.name, bytes});
      }
      changes.added.push_back({std::move(added.name), std::move(loaded)});
    }
    return true;
  }

  bool fonts(const FontsUpdate& update) {
    FontStore& store = next_.fonts;
    // keep runs on failure too, so the fonts removed and added before the failing one are still
    // installed.
    const auto keep = [&] { prepared_.fonts = store; };
    for (const RemovedFont& removed : update.removed) {
      const ParsableFontStyle& s = removed.details.style;
      const FontStyle style = font_style_from_parts(s.weight, s.width, s.slant);
      if (const auto face = face_of_style(store, removed.details.family_name, style)) {
        // Removing the default typeface releases nothing from the count.
        if (face != store.default_typeface) prepared_.released += typeface_cost(*face);
        (void)remove_typeface(store, removed.details.family_name, style);
      }
    }
    for (const AddedFont& added : update.added) {
      // For example, a 2 MiB font is checked as 2 MiB plus kFontFaceOverheadBytes against what is
      // left.
      const std::size_t cost = added.data.size() + kFontFaceOverheadBytes;
      // Two limits apply: one font's own maximum, and what remains of the budget.
      if (added.data.size() > budget_.max_font_bytes() || cost > left()) {
        keep();
        return fail(Error(fmt::format("A font of {} bytes does not fit the memory budget for updates ({} MiB, "
                                      "{} MiB left; one font may take {} MiB)",
                                      added.data.size(), mib(budget_.total), mib(left()),
                                      mib(budget_.max_font_bytes()))),
                    kFontPart);
      }
      auto typeface = typeface_from_data(added.data);
      if (!typeface.ok()) {
        keep();
        return fail(std::move(typeface).error(), kFontPart);
      }
      const gfx::TypefacePtr& face = *typeface;
      // A new face with the same family and style as an existing one replaces it, so the old
      // face's cost is released unless it is the default.
      if (const auto same = face_of_style(store, face->family_name(), face->style());
          same && same != store.default_typeface) {
        prepared_.released += typeface_cost(*same);
      }
      // After loading, the face is charged by typeface_cost rather than by the estimate checked
      // above.
      used_ += typeface_cost(*face);
      add_typeface(store, std::move(typeface).value());
    }
    keep();
    return true;
  }
};

// No cost is set, so a refusal carries the default cost and released stays 0.
PreparedUpdate refused(Error error) {
  PreparedUpdate prepared;
  prepared.error = std::move(error);
  prepared.refused = true;
  return prepared;
}

PreparedUpdate out_of_memory() {
  return refused(Error("Out of memory while preparing the update, which is refused")
                     .context("Failed to update censoring module"));
}

}  // namespace

PreparedUpdate prepare_update(Update update, const DecodeCharges& charges, UpdateBasis& basis,
                              const UpdateBudget& budget, std::size_t held) {
  try {
    Preparation preparation(basis, budget, held);
    PreparedUpdate prepared = preparation.run(std::move(update), charges);
    // Reached even when a part failed: the parts before the failure will be installed, so the
    // basis follows them.
    basis = std::move(preparation.next());
    return prepared;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
}

PreparedUpdate prepare_update_message(std::span<const std::uint8_t> bytes, UpdateBasis& basis,
                                      const UpdateBudget& budget, std::size_t held) {
  try {
    Update update;
    DecodeCharges charges;
    // The decoder may use only what the budget has left after the basis and the held items.
    const std::size_t limit = bytes_left(budget.total, basis.total() + held);
    if (const auto error = decode_update(bytes, update, limit, &charges)) {
      return refused(Error(error->to_string()).context("Failed to decode censoring module update"));
    }
    return prepare_update(std::move(update), charges, basis, budget, held);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
}

}  // namespace quenvara::censoring
