#pragma once
// The engine's typefaces: a per-thread store keyed by family name, seeded
// with the embedded Noto Sans Regular and changed by the fonts part of
// censoring-module updates; and the text measuring that captions and label
// boxes need (renderer fonts: glyphs by character map, no shaping).
//
// The store belongs to the thread that paints (the display process's); it is
// created on that thread's first use and lives as long as the thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "censoring_module/config_derives.hpp"
#include "censoring_module/text_layout.hpp"
#include "censoring_module/update.hpp"
#include "gfx/text.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

struct FontStore {
  // Family name (exact, case-sensitive) -> its faces in order. A family key
  // stays once created, even when its list becomes empty.
  std::unordered_map<std::string, std::vector<gfx::TypefacePtr>> families;
  gfx::TypefacePtr default_typeface;  // also the first face of its family
};

// A store seeded with the typeface of `font_bytes`; fails with "Failed to
// default typeface from data" when they are no font.
Result<FontStore> create_font_store(std::span<const std::uint8_t> font_bytes);

// A typeface of font bytes (face 0); "Failed to create typeface from data"
// when FreeType cannot open them as a scalable font.
Result<gfx::TypefacePtr> typeface_from_data(std::span<const std::uint8_t> font_bytes);

// The family's face that best serves the style (style_score, the first of
// equal scores); the default typeface for a family that is absent or empty.
gfx::TypefacePtr match_typeface(const FontStore& store, std::string_view family, const FontStyle& style);

// Files the typeface under the family and style the font itself declares,
// replacing the first face of an equal style in place, else appending.
void add_typeface(FontStore& store, gfx::TypefacePtr typeface);

// Removes the family's first face of an equal style; false when there is none.
bool remove_typeface(FontStore& store, std::string_view family, const FontStyle& style);

// Removals first, then additions, in list order; stops at the first font that
// cannot be made and returns its error, keeping what was done before it.
// An added font's details are not read: the font names itself.
Result<void> update_fonts(FontStore& store, const FontsUpdate& update);

// The calling thread's store for the duration of `use`. The store is made
// from the embedded font on first use (a failure there panics). Using the
// store again from inside `use` is a programming error and panics.
template <class F>
decltype(auto) with_font_store(F&& use);

// update_fonts on the calling thread's store.
Result<void> update_fonts(const FontsUpdate& update);

// The largest whole size in [min_size, max_size] at which the text's advance
// width fits max_width (fonts are never made smaller than 5), with the
// advance width measured last.
FittedFontSize fit_font_size(const gfx::TypefacePtr& typeface, std::string_view text, float max_width,
                             float min_size, float max_size);

// The caption reference font of a typeface: size 227, scale 1, no skew,
// subpixel positions, linear metrics, no baseline snapping, no hinting.
gfx::Font caption_reference_font(gfx::TypefacePtr typeface);
// The same settings at another size (captions and word walls draw with them).
gfx::Font unhinted_font(gfx::TypefacePtr typeface, float size);

// Measures with a renderer font.
class FontMeasurer final : public TextMeasurer {
 public:
  explicit FontMeasurer(gfx::Font font) : font_(std::move(font)) {}
  TextBounds bounds(std::string_view text) override;
  float advance(std::string_view text) override;

 private:
  gfx::Font font_;
};

// The caption part's derives when it is enabled, else an empty map, measured
// with the typefaces of `store` (which may be used from any thread).
Result<ConfigDerives> derive_caption_layouts(const CensorExtraConfig<CaptionPresetConfig>& captions,
                                             const FontStore& store);
// The same with the calling thread's store.
Result<ConfigDerives> create_config_derives(const ModuleConfig& config);
Result<ConfigDerives> update_config_derives(const CensorExtraConfig<CaptionPresetConfig>& captions);

// ---------------------------------------------------------------- details

namespace detail {
// The thread's store and whether it is in use.
std::pair<FontStore*, bool*> thread_font_store();
[[noreturn]] void font_store_reentered();
}  // namespace detail

template <class F>
decltype(auto) with_font_store(F&& use) {
  auto [store, busy] = detail::thread_font_store();
  if (*busy) detail::font_store_reentered();
  struct Release {
    bool* busy;
    ~Release() { *busy = false; }
  } release{busy};
  *busy = true;
  return std::forward<F>(use)(*store);
}

}  // namespace quenvara::censoring
