// The font store with real fonts: the embedded Noto Sans Regular and, from
// the same system folder, its bold and italic faces and Noto Serif.
#include "censoring_module/font_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "assets/assets.hpp"

namespace quenvara::censoring {
namespace {

// Reads the whole file from the test font folder into bytes; a file that does not open records a
// non-fatal failure, and the test goes on with whatever was read.
Bytes font_file(const std::string& name) {
  std::ifstream in(std::string(CENSORING_TEST_FONT_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Function-local statics: each file is read once per test run and shared by every test that uses
// it.
const Bytes& bold_bytes() {
  static const Bytes bytes = font_file("NotoSans-Bold.ttf");
  return bytes;
}
const Bytes& italic_bytes() {
  static const Bytes bytes = font_file("NotoSans-Italic.ttf");
  return bytes;
}
const Bytes& serif_bytes() {
  static const Bytes bytes = font_file("NotoSerif-Regular.ttf");
  return bytes;
}

// Builds a store from the embedded default font only, so each test starts from one family holding
// one face.
FontStore fresh_store() {
  auto store = create_font_store(assets::default_font());
  EXPECT_TRUE(store.ok());
  return std::move(store).value();
}

// Gives null on a parse failure so the test goes on, after recording it, and fails at its later
// checks.
gfx::TypefacePtr typeface(const Bytes& bytes) {
  auto made = typeface_from_data(bytes);
  EXPECT_TRUE(made.ok());
  return made.ok() ? *made : nullptr;
}

// The claimed family defaults to a name that matches nothing, because the store files an added
// font under the family its data declares.
AddedFont added(const Bytes& data, std::string claimed_family = "anything") {
  return AddedFont{ParsableTypefaceDetails{std::move(claimed_family), {}}, data};
}

// Width is fixed at 5, as in the styles below. Slant is a raw integer: both 0 and 5 remove an
// upright face.
RemovedFont removed(std::string family, std::int32_t weight, std::int32_t slant) {
  return RemovedFont{ParsableTypefaceDetails{std::move(family), {weight, 5, slant}}};
}

// Styles are {weight, width, slant}. All four share width 5, so matching here turns only on weight
// and slant.
constexpr FontStyle kRegular{400, 5, TypefaceSlant::Upright};
constexpr FontStyle kBold{700, 5, TypefaceSlant::Upright};
constexpr FontStyle kLight{300, 5, TypefaceSlant::Upright};
constexpr FontStyle kItalic{400, 5, TypefaceSlant::Italic};

TEST(FontStore, AFreshStoreAnswersEverythingWithTheDefault) {
  const FontStore store = fresh_store();
  ASSERT_NE(store.default_typeface, nullptr);
  EXPECT_EQ(store.default_typeface->family_name(), "Noto Sans");
  EXPECT_EQ(store.default_typeface->style(), kRegular);
  ASSERT_EQ(store.families.size(), 1u);
  EXPECT_EQ(store.families.at("Noto Sans").front(), store.default_typeface);

  // Known, unknown, empty and lower-cased names, crossed with four styles: 16 lookups, each
  // answered by the one face there is.
  for (const char* family : {"Noto Sans", "Noto Sans Symbols", "", "noto sans"}) {
    for (const FontStyle& style : {kRegular, kBold, kLight, kItalic}) {
      EXPECT_EQ(match_typeface(store, family, style), store.default_typeface) << family;
    }
  }
}

TEST(FontStore, MatchesAddedFacesByStyle) {
  FontStore store = fresh_store();
  add_typeface(store, typeface(bold_bytes()));
  add_typeface(store, typeface(italic_bytes()));
  add_typeface(store, typeface(serif_bytes()));
  const auto& sans = store.families.at("Noto Sans");
  ASSERT_EQ(sans.size(), 3u);  // appended in order after the default
  EXPECT_EQ(sans[1]->style(), kBold);
  EXPECT_EQ(sans[2]->style(), kItalic);

  // Light 300 is 100 from 400 and 400 from 700, so the regular wins. For {700, italic}, bold
  // differs only in slant while the italic face is 300 off in weight, so bold wins.
  const struct {
    const char* family;
    FontStyle style;
    const gfx::Typeface* expected;
  } table[] = {
      {"Noto Sans", kBold, sans[1].get()},
      {"Noto Sans", kRegular, sans[0].get()},
      {"Noto Sans", kLight, sans[0].get()},  // 400 beats 700 for a light request
      {"Noto Sans", kItalic, sans[2].get()},
      {"Noto Sans", {700, 5, TypefaceSlant::Italic}, sans[1].get()},  // the nearer weight outweighs slant
      {"Noto Serif", kBold, store.families.at("Noto Serif")[0].get()},
      {"Unknown", kBold, store.default_typeface.get()},
  };
  // Raw pointers are compared, because the table holds the expected faces as raw pointers.
  for (const auto& row : table) {
    EXPECT_EQ(match_typeface(store, row.family, row.style).get(), row.expected) << row.family;
  }
}

TEST(FontStore, AnEqualStyleReplacesInPlaceAndRemovalLeavesAnEmptyFamily) {
  FontStore store = fresh_store();
  add_typeface(store, typeface(bold_bytes()));
  const gfx::TypefacePtr old_regular = store.families.at("Noto Sans")[0];
  // A fresh parse of the same embedded bytes is a distinct object with the regular style. The
  // inequality below shows it took slot 0 in place rather than being appended.
  const gfx::TypefacePtr new_regular = typeface(Bytes(assets::default_font().begin(), assets::default_font().end()));
  add_typeface(store, new_regular);
  ASSERT_EQ(store.families.at("Noto Sans").size(), 2u);
  EXPECT_EQ(store.families.at("Noto Sans")[0], new_regular);
  EXPECT_NE(new_regular, old_regular);

  // Removal needs both the family and an existing style: an absent italic and an unknown family
  // both answer false and change nothing.
  EXPECT_FALSE(remove_typeface(store, "Noto Sans", kItalic));
  EXPECT_FALSE(remove_typeface(store, "Nothing", kRegular));
  EXPECT_TRUE(remove_typeface(store, "Noto Sans", kRegular));
  EXPECT_TRUE(remove_typeface(store, "Noto Sans", kBold));
  EXPECT_TRUE(store.families.at("Noto Sans").empty());  // the key stays
  // An empty family falls back to the default, which outlives its removal.
  EXPECT_EQ(match_typeface(store, "Noto Sans", kBold), store.default_typeface);
  // The default is held apart from the families map, so emptying the family leaves it usable.
  EXPECT_EQ(store.default_typeface->family_name(), "Noto Sans");
}

TEST(UpdateFonts, RemovesFirstThenAddsAndStopsAtABadFont) {
  {  // a font is filed under the family it declares, not the one the update names
    FontStore store = fresh_store();
    // Serif data claimed as Noto Sans lands under Noto Serif, and Noto Sans keeps only the
    // default.
    ASSERT_TRUE(update_fonts(store, FontsUpdate{{added(serif_bytes(), "Noto Sans")}, {}}).ok());
    EXPECT_EQ(store.families.at("Noto Sans").size(), 1u);
    EXPECT_EQ(store.families.at("Noto Serif").size(), 1u);
  }
  {  // removal and replacement in one update end with the replacement
    FontStore store = fresh_store();
    const Bytes regular(assets::default_font().begin(), assets::default_font().end());
    // Removals run before additions. Otherwise the regular added here would be replaced and then
    // removed, leaving the family empty. One face that is not the default shows the new one
    // stayed.
    ASSERT_TRUE(update_fonts(store, FontsUpdate{{added(regular)}, {removed("Noto Sans", 400, 0)}}).ok());
    ASSERT_EQ(store.families.at("Noto Sans").size(), 1u);
    EXPECT_NE(store.families.at("Noto Sans")[0], store.default_typeface);
  }
  {  // slant 5 counts as upright; removing what is absent is no error
    FontStore store = fresh_store();
    // Removing the absent "Gone" is no error. The second removal takes the default's upright face,
    // leaving the key with no faces.
    ASSERT_TRUE(update_fonts(store, FontsUpdate{{}, {removed("Gone", 400, 0), removed("Noto Sans", 400, 5)}}).ok());
    EXPECT_TRUE(store.families.at("Noto Sans").empty());
  }
  {  // a bad font in the middle: removals and earlier additions stay, the rest is dropped
    FontStore store = fresh_store();
    // Text bytes that are no font sit between two real faces.
    const FontsUpdate update{{added(bold_bytes()), added(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}),
                              added(italic_bytes())},
                             {removed("Noto Sans", 400, 0)}};
    const Result<void> result = update_fonts(store, update);
    ASSERT_FALSE(result.ok());
    // The parse error passes through update_fonts unchanged.
    EXPECT_EQ(result.error().to_string(), "Failed to create typeface from data");
    const auto& sans = store.families.at("Noto Sans");
    // The regular was removed and bold was added before the bad font; italic, after it, never was.
    ASSERT_EQ(sans.size(), 1u);
    EXPECT_EQ(sans[0]->style(), kBold);
  }
}

TEST(Typefaces, BytesThatAreNoFontAreErrors) {
  // None of these parse, and create_font_store reports its own message for a bad default.
  for (const Bytes& bytes : {Bytes{}, Bytes{0, 1, 0, 0, 0, 0, 0, 0}, Bytes(4096, 0xAB)}) {
    auto made = typeface_from_data(bytes);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().to_string(), "Failed to create typeface from data");
    auto store = create_font_store(bytes);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().to_string(), "Failed to default typeface from data");
  }
  // A real font cut short.
  const Bytes cut(bold_bytes().begin(), bold_bytes().begin() + 200);
  // Only a 200-byte prefix of a real font: this must fail rather than be taken as a font.
  EXPECT_FALSE(typeface_from_data(cut).ok());
}

// with_font_store lends the thread's store to a callback and returns the callback's result. A
// nested call while the store is lent throws Panic.
TEST(ThreadFontStore, IsExclusiveWhileInUse) {
  const std::string family =
      with_font_store([](FontStore& store) { return store.default_typeface->family_name(); });
  EXPECT_EQ(family, "Noto Sans");
  EXPECT_THROW(with_font_store([](FontStore&) { with_font_store([](FontStore&) {}); }), Panic);
  // The store is free again after the failed use.
  EXPECT_NO_THROW(with_font_store([](FontStore&) {}));
}

TEST(FitFontSize, MeasuresAdvanceWidthsAtWholeSizes) {
  const gfx::TypefacePtr face = fresh_store().default_typeface;
  // Widths are measured directly with gfx::Font as a reference for fit_font_size's answers.
  const auto width_at = [&](float size) { return gfx::Font(face, size).measure_text("Hello world"); };

  // Fits at max_size: answered with the width measured there.
  EXPECT_EQ(fit_font_size(face, "Hello world", 1000, 5, 40), (FittedFontSize{40, width_at(40)}));
  // Bisection: the answer fits and one size more does not.
  const float limit = width_at(23.5f);
  const FittedFontSize fitted = fit_font_size(face, "Hello world", limit, 5, 100);
  EXPECT_EQ(fitted.size, 23);
  EXPECT_LE(width_at(fitted.size), limit);
  EXPECT_GT(width_at(fitted.size + 1), limit);
  // No size fits: min_size.
  EXPECT_EQ(fit_font_size(face, "Hello world", 1, 8, 100).size, 8);
  // Fonts are never made smaller than 5: size 2 is measured as 5.
  EXPECT_EQ(fit_font_size(face, "Hello world", width_at(5), 1, 2), (FittedFontSize{2, width_at(5)}));
  // Just under the width at 5, even size 2, measured as 5, no longer fits, and the answer falls to
  // min_size 1.
  EXPECT_EQ(fit_font_size(face, "Hello world", width_at(5) - 0.01f, 1, 2).size, 1);
}

TEST(ConfigDerives, MeasuresCaptionsWithTheReferenceFont) {
  ModuleConfig config;
  CaptionPresetConfig preset = default_caption_preset_config();
  preset.font = "Noto Sans";
  preset.line_height = 1.0f;
  preset.entries["0"] = CaptionEntry{"Hello there world", {1}, 1.0f, {}};
  config.caption_configuration.presets.push_back({preset, "captions"});

  // Captions are disabled by default, so no derives are made.
  auto disabled = create_config_derives(config);
  ASSERT_TRUE(disabled.ok());
  EXPECT_TRUE(disabled->empty());

  config.caption_configuration.enabled = true;
  auto derives = create_config_derives(config);
  ASSERT_TRUE(derives.ok());
  ASSERT_EQ(derives->size(), 1u);
  // Derives are keyed by the entry key "0".
  const DerivedCaptionPreset& derived = derives->at("0");

  // The expected heights come from the reference font over the thread store's default face. "N"
  // gives the cap height; "Ng" adds the descender, so full height exceeds cap height.
  const gfx::Font font =
      caption_reference_font(with_font_store([](FontStore& store) { return store.default_typeface; }));
  gfx::Rect n, ng, whole;
  font.measure_text("N", &n);
  font.measure_text("Ng", &ng);
  font.measure_text("Hello there world", &whole);
  EXPECT_EQ(derived.cap_height, n.bottom - n.top);
  EXPECT_EQ(derived.full_height, ng.bottom - ng.top);
  EXPECT_GT(derived.full_height, derived.cap_height);
  ASSERT_EQ(derived.groups.size(), 1u);
  const DerivedCaptionEntry& entry = derived.groups[0].entries.at(0);
  ASSERT_EQ(entry.values.size(), 3u);
  // Width is the text bounds' left plus right.
  EXPECT_EQ(entry.values[0]->width, whole.left + whole.right);
  // The third value breaks the caption into one word per line.
  EXPECT_EQ(entry.values[2]->lines, (std::vector<std::string>{"Hello", "there", "world"}));

  // An update with captions disabled likewise yields no derives.
  auto updated = update_config_derives(CensorExtraConfig<CaptionPresetConfig>{true, {}});
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated->empty());
}

}  // namespace
}  // namespace quenvara::censoring
