/*
 * Keeps typefaces grouped by the family name each font declares, builds them from raw font bytes,
 * and measures text with renderer fonts for caption layout. A store starts with one default
 * typeface. update_fonts applies removals and then additions through remove_typeface and
 * add_typeface. match_typeface falls back to the default typeface whenever a family has no faces.
 * The per-thread store lives in detail::thread_font_store and is reached through with_font_store,
 * whose busy flag makes nested use panic; update_fonts and the config-derive functions that take
 * no store go through it.
 */
#include "censoring_module/font_store.hpp"

#include <algorithm>

#include "assets/assets.hpp"

namespace quenvara::censoring {

// The bytes are copied into an owned vector for the renderer, and a null typeface becomes an error
// instead of a stored entry.
Result<gfx::TypefacePtr> typeface_from_data(std::span<const std::uint8_t> font_bytes) {
  // Pushed fonts are untrusted: FreeType refusing them is an error, never a crash.
  gfx::TypefacePtr typeface =
      gfx::Typeface::make_from_data(std::vector<std::uint8_t>(font_bytes.begin(), font_bytes.end()));
  if (!typeface) return Error("Failed to create typeface from data");
  return typeface;
}

Result<FontStore> create_font_store(std::span<const std::uint8_t> font_bytes) {
  gfx::TypefacePtr typeface =
      gfx::Typeface::make_from_data(std::vector<std::uint8_t>(font_bytes.begin(), font_bytes.end()));
  if (!typeface) return Error("Failed to default typeface from data");
  FontStore store;
  // The default is also filed under its own family, so requests for that family find it there. A
  // later add of the same family and style replaces this list entry, while default_typeface keeps
  // the old face.
  store.families[typeface->family_name()].push_back(typeface);
  store.default_typeface = std::move(typeface);
  return store;
}

gfx::TypefacePtr match_typeface(const FontStore& store, std::string_view family, const FontStyle& style) {
  const auto it = store.families.find(std::string(family));
  // An absent family and one emptied by removals both fall back to the default typeface, since
  // remove_typeface never erases the key.
  if (it == store.families.end() || it->second.empty()) return store.default_typeface;
  // Styles are gathered in face order, so the index best_style_index returns addresses the same
  // face in it->second.
  std::vector<FontStyle> styles;
  styles.reserve(it->second.size());
  for (const auto& typeface : it->second) styles.push_back(typeface->style());
  return it->second[best_style_index(styles, style)];
}

void add_typeface(FontStore& store, gfx::TypefacePtr typeface) {
  // operator[] creates the family's list on first use.
  auto& faces = store.families[typeface->family_name()];
  const FontStyle style = typeface->style();
  // Style equality decides replacement: adding the same family and style twice keeps one face, at
  // the first one's position.
  const auto same = std::find_if(faces.begin(), faces.end(),
                                 [&](const gfx::TypefacePtr& face) { return face->style() == style; });
  if (same != faces.end()) {
    *same = std::move(typeface);
  } else {
    faces.push_back(std::move(typeface));
  }
}

bool remove_typeface(FontStore& store, std::string_view family, const FontStyle& style) {
  const auto it = store.families.find(std::string(family));
  if (it == store.families.end()) return false;
  auto& faces = it->second;
  const auto same = std::find_if(faces.begin(), faces.end(),
                                 [&](const gfx::TypefacePtr& face) { return face->style() == style; });
  if (same == faces.end()) return false;
  // Only the face is erased; the family key stays even when its list becomes empty.
  faces.erase(same);
  return true;
}

Result<void> update_fonts(FontStore& store, const FontsUpdate& update) {
  // Removals run first, so an update that removes and re-adds a style ends with the new face. A
  // removal that matches nothing is ignored.
  for (const RemovedFont& removed : update.removed) {
    const ParsableFontStyle& s = removed.details.style;
    (void)remove_typeface(store, removed.details.family_name, font_style_from_parts(s.weight, s.width, s.slant));
  }
  for (const AddedFont& added : update.added) {
    // The first font that cannot be made returns its error here, and the removals and earlier
    // additions stay applied.
    QV_TRY_ASSIGN(gfx::TypefacePtr typeface, typeface_from_data(added.data));
    add_typeface(store, std::move(typeface));
  }
  return ok();
}

namespace detail {

std::pair<FontStore*, bool*> thread_font_store() {
  // Plain FreeType objects, nothing of GL: a thread-local is safe here.
  thread_local FontStore store = [] {
    auto created = create_font_store(assets::default_font());
    if (!created.ok()) panic(created.error().to_string());
    return std::move(created).value();
  }();
  // Set and cleared only by with_font_store.
  thread_local bool busy = false;
  return {&store, &busy};
}

void font_store_reentered() { panic("The font store is already in use on this thread"); }

}  // namespace detail

Result<void> update_fonts(const FontsUpdate& update) {
  return with_font_store([&](FontStore& store) { return update_fonts(store, update); });
}

FittedFontSize fit_font_size(const gfx::TypefacePtr& typeface, std::string_view text, float max_width,
                             float min_size, float max_size) {
  return fit_font_size_with(
      [&](float size) {
        // Sizes below 5 are measured at 5. Scale 1 and no skew give the plain advance width of the
        // text.
        gfx::Font font(typeface, std::fmax(size, 5.0f));
        font.set_scale_x(1);
        font.set_skew_x(0);
        return font.measure_text(text);
      },
      max_width, min_size, max_size);
}

gfx::Font caption_reference_font(gfx::TypefacePtr typeface) {
  return unhinted_font(std::move(typeface), kCaptionReferenceSize);
}

gfx::Font unhinted_font(gfx::TypefacePtr typeface, float size) {
  gfx::Font font(std::move(typeface), size);
  font.set_scale_x(1);
  font.set_skew_x(0);
  // Subpixel positioning, no baseline snapping and linear metrics keep advances from being rounded
  // to whole pixels.
  font.set_subpixel(true);
  font.set_baseline_snap(false);
  font.set_linear_metrics(true);
  return font;
}

TextBounds FontMeasurer::bounds(std::string_view text) {
  gfx::Rect ink;
  // ink receives the bounds of the drawn glyphs; the advance that measure_text returns is not used
  // here.
  font_.measure_text(text, &ink);
  return TextBounds{ink.left, ink.top, ink.right, ink.bottom};
}

float FontMeasurer::advance(std::string_view text) { return font_.measure_text(text); }

Result<ConfigDerives> derive_caption_layouts(const CensorExtraConfig<CaptionPresetConfig>& captions,
                                             const FontStore& store) {
  ConfigDerives derives;
  // When captions are disabled, an empty map is returned and the store is not read.
  if (!captions.enabled) return derives;
  // derive_config gets a factory that builds a measurer for each family and style on the matched
  // typeface at the caption reference size. Unknown families measure with the default typeface.
  derive_config(captions.presets, derives, [&](const std::string& family, const FontStyle& style) {
    return std::make_unique<FontMeasurer>(caption_reference_font(match_typeface(store, family, style)));
  });
  return derives;
}

Result<ConfigDerives> create_config_derives(const ModuleConfig& config) {
  return update_config_derives(config.caption_configuration);
}

Result<ConfigDerives> update_config_derives(const CensorExtraConfig<CaptionPresetConfig>& captions) {
  // The thread's store is held for the whole derivation, so a with_font_store call made from
  // inside it would panic.
  return with_font_store([&](FontStore& store) { return derive_caption_layouts(captions, store); });
}

}  // namespace quenvara::censoring
