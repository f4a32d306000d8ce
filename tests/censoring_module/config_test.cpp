/*
 * Tests the censor-type names and numbers, preset lookup by censor type and index, whole-part
 * merging of partial configs, default records, the mapping of wire numbers to enumerations, and
 * the text of decode errors. Each censor name maps to exactly one enumerator and number. An index
 * outside a preset list falls back to the first preset and is written back as 0. A partial config
 * replaces only the parts it carries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "censoring_module/config.hpp"
#include "censoring_module/update_decode_error.hpp"

namespace quenvara::censoring {
namespace {

// The table pins every name to its enumerator and its number in both directions, so reordering the
// enumeration or renaming a wire name fails here.
TEST(CensorType, NamesMatchNumbersExactly) {
  const struct {
    const char* name;
    CensorType type;
    int number;
  } table[] = {{"normal", CensorType::Normal, 0},     {"pixel", CensorType::Pixel, 1},
               {"blur", CensorType::Blur, 2},         {"black", CensorType::Black, 3},
               {"triangle", CensorType::Triangle, 4}, {"box", CensorType::Box, 5},
               {"glitch", CensorType::Glitch, 6},     {"sticker", CensorType::Sticker, 7},
               {"sobel", CensorType::Sobel, 8},       {"splatter", CensorType::Splatter, 9},
               {"mixed", CensorType::Mixed, 10},      {"random", CensorType::Random, 11},
               {"noise", CensorType::Noise, 12}};
  for (const auto& row : table) {
    const auto parsed = parse_censor_type(row.name);
    ASSERT_TRUE(parsed.ok()) << row.name;
    EXPECT_EQ(*parsed, row.type) << row.name;
    EXPECT_EQ(static_cast<int>(row.type), row.number);
    EXPECT_EQ(censor_name(row.type), row.name);
  }
  // 13 is one past the last enumerator, and censor_name gives an empty string for it instead of
  // failing.
  EXPECT_EQ(censor_name(static_cast<CensorType>(13)), "");
  // debug_text gives the enumerator's capitalised name, which differs from the lower-case wire
  // name.
  EXPECT_EQ(debug_text(CensorType::Black), "Black");
}

TEST(CensorType, OtherTextsFailWithTheTextQuoted) {
  // Matching is exact: a different case, surrounding spaces, the empty string and unknown words
  // are all rejected, and the error quotes the input between backticks.
  for (const std::string text : {"Blur", "blur ", " blur", "BLACK", "", "bar"}) {
    const auto parsed = parse_censor_type(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().to_string(), "`" + text + "` is not a valid censor name");
  }
  // std::string with an embedded NUL is compared byte for byte, not as a C string.
  EXPECT_FALSE(parse_censor_type(std::string("blur\0x", 6)).ok());
}

// The bar presets differ only in opacity, so the returned opacity tells which preset was picked.
BarPresetConfig bar(float opacity) {
  BarPresetConfig preset;
  preset.opacity = opacity;
  return preset;
}

// Three bar presets with opacities 0.1, 0.2 and 0.3, plus single-preset mixed, noise and random
// lists for the other lookups.
ModuleConfig config_with_three_bars() {
  ModuleConfig config;
  config.bar_configuration.presets = {{bar(0.1f), "a"}, {bar(0.2f), "b"}, {bar(0.3f), "c"}};
  config.mixed_configuration.presets = {{MixedPresetConfig{{default_mixed_entry_layer()}}, "m"}};
  NoisePresetConfig noise;
  noise.amount = 0.5f;
  config.noise_configuration.presets = {{noise, "n"}};
  config.random_configuration.presets = {{default_random_preset_config(), "r"}};
  return config;
}

// The index is passed by reference. In range it picks that preset and stays unchanged. Out of
// range it picks preset 0 and is reset to 0; for example, index 3 with three presets gives opacity
// 0.1 and index 0.
TEST(GetPresetConfig, IndexesBeyondTheListSelectTheFirstPreset) {
  const ModuleConfig config = config_with_three_bars();
  // Converting -1 to an unsigned 64-bit value wraps to the largest value, so the last two rows
  // reach the same fallback from both spellings.
  const std::uint64_t negative_one = static_cast<std::uint64_t>(std::int64_t{-1});
  const struct {
    std::uint64_t index;
    float opacity;
    std::uint64_t index_after;
  } table[] = {{0, 0.1f, 0}, {1, 0.2f, 1}, {2, 0.3f, 2}, {3, 0.1f, 0}, {7, 0.1f, 0},
               {negative_one, 0.1f, 0}, {std::numeric_limits<std::uint64_t>::max(), 0.1f, 0}};
  for (const auto& row : table) {
    std::uint64_t index = row.index;
    const auto preset = get_preset_config(config, CensorType::Black, index);
    ASSERT_TRUE(preset.has_value()) << row.index;
    // Black censoring reads the bar presets, and the returned reference holds the Bar alternative
    // at variant index 0.
    ASSERT_EQ(preset->index(), 0u) << "black presets are tagged Bar";
    EXPECT_EQ(std::get<const BarPresetConfig*>(*preset)->opacity, row.opacity) << row.index;
    EXPECT_EQ(index, row.index_after);
  }
}

// Pixel has no presets in this config, and Random yields nothing even though random_configuration
// has a preset. 13 and -1 are not enumerators at all.
TEST(GetPresetConfig, TypesWithoutPresetsGiveNothing) {
  const ModuleConfig config = config_with_three_bars();
  for (const CensorType type : {CensorType::Normal, CensorType::Random, CensorType::Pixel,
                                static_cast<CensorType>(13), static_cast<CensorType>(-1)}) {
    std::uint64_t index = 5;
    EXPECT_FALSE(get_preset_config(config, type, index).has_value()) << static_cast<int>(type);
  }

  // Noise has a single preset, so index 3 falls back to it.
  std::uint64_t index = 3;
  const auto noise = get_preset_config(config, CensorType::Noise, index);
  ASSERT_TRUE(noise.has_value());
  EXPECT_EQ(kPresetVariantNames[noise->index()], "Noise");
  EXPECT_EQ(std::get<const NoisePresetConfig*>(*noise)->amount, 0.5f);

  index = 0;
  const auto mixed = get_preset_config(config, CensorType::Mixed, index);
  ASSERT_TRUE(mixed.has_value());
  // The reference points into the config's own preset list, so it is valid only while the config
  // lives.
  EXPECT_EQ(std::get<const MixedPresetConfig*>(*mixed),
            &config.mixed_configuration.presets[0].config);

  EXPECT_EQ(selected_preset_index(config, CensorType::Normal), std::nullopt);
}

// preset_ref turns an owned preset variant into a reference with the same alternative, pointing
// into `generated`.
TEST(GetPresetConfig, RandomPicksAreReferencedWithTheirVariant) {
  SobelPresetConfig sobel;
  sobel.inverted_color = true;
  const CensorPresetConfig generated{sobel};
  const PresetRef ref = preset_ref(generated);
  EXPECT_EQ(kPresetVariantNames[ref.index()], "Sobel");
  EXPECT_TRUE(std::get<const SobelPresetConfig*>(ref)->inverted_color);
  EXPECT_EQ(generated.variant_name(), "Sobel");
}

// Each part present in the partial config replaces the stored part whole. Absent parts keep their
// stored values.
TEST(PartialConfig, PresentPartsReplaceStoredPartsWhole) {
  ModuleConfig stored = config_with_three_bars();
  stored.censor_type = "black";
  stored.bar_configuration.selected_preset_index = 2;
  stored.content_configuration.labels = {"A", "B"};
  const ModuleConfig before = stored;

  merge_partial_config(stored, PartialConfig{});
  EXPECT_EQ(stored, before) << "an empty partial record changes nothing";

  PartialConfig partial;
  // An empty list replaces the three stored presets. The selected index 3 is stored as given, even
  // though it lies beyond the new list.
  partial.bar_configuration = CensorConfig<BarPresetConfig>{.presets = {}, .selected_preset_index = 3};
  // A present empty string still counts as a value and overwrites "black"; only absence leaves a
  // field alone.
  partial.censor_type = "";
  partial.reverse_mode_configuration = ReverseModeConfig{true, ReverseMode::EnabledDetection};
  merge_partial_config(stored, partial);

  EXPECT_TRUE(stored.bar_configuration.presets.empty()) << "lists are replaced, not merged";
  EXPECT_EQ(stored.bar_configuration.selected_preset_index, 3);
  EXPECT_EQ(stored.censor_type, "");
  EXPECT_TRUE(stored.reverse_mode_configuration.enabled);
  EXPECT_EQ(stored.reverse_mode_configuration.mode, ReverseMode::EnabledDetection);
  EXPECT_EQ(stored.content_configuration, before.content_configuration);
  EXPECT_EQ(stored.mixed_configuration, before.mixed_configuration);
  EXPECT_EQ(stored.noise_configuration, before.noise_configuration);
  EXPECT_EQ(stored.random_configuration, before.random_configuration);
}

// Start values that decoded records rely on when a field is missing from the message.
TEST(Defaults, StartValuesOfTheDecodedRecords) {
  const CaptionPresetConfig caption = default_caption_preset_config();
  EXPECT_EQ(caption.mode, ColorMode::Auto);
  EXPECT_TRUE(caption.tags.empty());
  EXPECT_TRUE(caption.entries.empty());
  EXPECT_EQ(caption.color.inner, 0xFF000000u);
  EXPECT_EQ(caption.shadow_color.inner, 0xFF000000u);
  EXPECT_EQ(caption.font, "");
  EXPECT_EQ(caption.font_weight, FontWeight::Light);
  EXPECT_EQ(caption.font_slant, FontSlant::Upright);
  EXPECT_EQ(caption.shadow_size, 0.0f);
  EXPECT_EQ(caption.line_height, 0.0f);
  EXPECT_EQ(caption.padding, 0.0f);

  const RandomPresetConfig random = default_random_preset_config();
  EXPECT_EQ(random.mode, RandomMode::TypeOnly);
  EXPECT_TRUE(random.censor_weights.empty());

  const MixedEntryLayer layer = default_mixed_entry_layer();
  EXPECT_TRUE(layer.content_entries.empty());
  EXPECT_FALSE(layer.reverse_entry.has_value());

  const BarPresetConfig bar_start;
  EXPECT_EQ(bar_start.border_color.inner, 0xFF000000u);
  EXPECT_EQ(bar_start.color.inner, 0xFF000000u);
  EXPECT_EQ(bar_start.shape, Shape::Rectangle);
}

// enum_from_number returns nullopt for any number without an enumerator. 0xFFFFFFFF is how -1
// arrives as an unsigned 32-bit wire value.
TEST(Enumerations, WireNumbersOutsideTheValuesNameNothing) {
  EXPECT_EQ(enum_from_number<Shape>(4), Shape::Line);
  EXPECT_EQ(enum_from_number<Shape>(5), std::nullopt);
  EXPECT_EQ(enum_from_number<PixelType>(3), PixelType::Halftone);
  EXPECT_EQ(enum_from_number<BoxDisplay>(4), std::nullopt);
  EXPECT_EQ(enum_from_number<ReverseMode>(2), ReverseMode::EnabledDetection);
  EXPECT_EQ(enum_from_number<ReverseMode>(0xFFFFFFFFu), std::nullopt) << "-1 on the wire";
  EXPECT_EQ(enum_from_number<FontSlant>(1), FontSlant::Italic);
  EXPECT_EQ(debug_text(WordWallDrawMode::RandomWords), "RandomWords");
  EXPECT_EQ(debug_text(GlitchType::ChromaticAberration), "ChromaticAberration");
}

TEST(DecodeErrors, TextsCarryTheContextInnermostFirst) {
  UpdateDecodeError e = value_decode_error("String is not a valid color");
  // push returns the error, so calls chain. Contexts print in push order, innermost first, each as
  // Type.field, ahead of the error kind and its message.
  e.push("BarPresetConfig", "color").push("Preset", "config").push("Update", "config_update");
  EXPECT_EQ(e.to_string(),
            "failed to decode Protobuf message: BarPresetConfig.color: Preset.config: "
            "Update.config_update: Failed to convert to value: String is not a valid color");
  EXPECT_EQ(enum_decode_error().to_string(),
            "failed to decode Protobuf message: Failed to convert i32 to enum value: Invalid "
            "value for enum");
}

}  // namespace
}  // namespace quenvara::censoring
