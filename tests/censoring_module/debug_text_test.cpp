/*
 * Tests the debug text of values. Floats print in their shortest form that reads back to the same
 * float. Strings are quoted with escapes. Structs print as `Name { field: value }` in field order.
 * Variants print as `Alternative(inner)`, optionals as `None` or `Some(...)`, lists in brackets
 * and maps in braces. Nested records use the same rules all the way down, so whole censoring
 * parameters can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/debug_text.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/geometry.hpp"

namespace quenvara::censoring {
namespace {

// Magnitudes from 1e-4 up to just under 1e16 print in plain decimal, and whole values gain ".0".
// Smaller or larger magnitudes use an exponent with no plus sign or padding. 123456.789f prints as
// 123456.79 because that is the shortest decimal that reads back to the same float. Negative zero
// keeps its sign.
TEST(DebugText, FloatsInShortestRoundTripForm) {
  const struct {
    float value;
    const char* text;
  } table[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.87f, "0.87"},
      {-2.25f, "-2.25"},
      {123456.789f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e15f, "1000000000000000.0"},
      {9.999999e15f, "9999999000000000.0"},
      {1e16f, "1e16"},
      {1.5e16f, "1.5e16"},
      {-2e20f, "-2e20"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {1e-4f, "0.0001"},
      {0.00012345f, "0.00012345"},
      {9.9e-5f, "9.9e-5"},
      {1e-5f, "1e-5"},
      {-1.5e-7f, "-1.5e-7"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {1.5707964f, "1.5707964"},
      {4.1666665f, "4.1666665"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "NaN"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(float_debug_text(row.value), row.text);
  }
}

TEST(DebugText, StringsQuotedWithEscapes) {
  EXPECT_EQ(string_debug_text("plain"), "\"plain\"");
  EXPECT_EQ(string_debug_text(""), "\"\"");
  EXPECT_EQ(string_debug_text("say \"hi\"\\ it's"), "\"say \\\"hi\\\"\\\\ it's\"");
  EXPECT_EQ(string_debug_text("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
  EXPECT_EQ(string_debug_text(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(string_debug_text("caf\xc3\xa9 \xe2\x99\xa5"), "\"caf\xc3\xa9 \xe2\x99\xa5\"");
}

// 1e16 reaches the exponent threshold, so bottom prints as 1e16 while the other fields stay
// decimal. A MaskRect shows its alternative name around the struct.
TEST(DebugText, GeometryAndOptionals) {
  EXPECT_EQ(debug_text(Rect{0, -1.5f, 10, 1e16f}),
            "Rect { left: 0.0, top: -1.5, right: 10.0, bottom: 1e16 }");
  EXPECT_EQ(debug_text(MaskRect(AngledRect{1, 2, 3.5f, 4, 1.5707964f})),
            "AngledRect(AngledRect { cx: 1.0, cy: 2.0, w: 3.5, h: 4.0, theta: 1.5707964 })");
  EXPECT_EQ(debug_text(MaskRect(Rect{1, 2, 3, 4})),
            "Rect(Rect { left: 1.0, top: 2.0, right: 3.0, bottom: 4.0 })");
  EXPECT_EQ(debug_text(std::optional<MaskRect>()), "None");
  EXPECT_EQ(debug_text(std::vector<std::int32_t>{}), "[]");
}

// Every field prints, defaults included, in declaration order. Color nests its inner value as a
// decimal integer, and the outer variant name is Splatter.
TEST(DebugText, PresetVariantsAndNestedLists) {
  SplatterPresetConfig splatter;
  splatter.scale = 1;
  splatter.shape = Shape::Line;
  splatter.feathering = 2.5f;
  splatter.color_mode = ColorMode::Custom;
  splatter.opacity = 0.75f;
  splatter.color_pool = {{Color{0xFFFF0000}, 2.5f}};
  splatter.centering = 3;
  splatter.size = 1;
  splatter.amount = 2;
  splatter.sub_size = 0.5f;
  splatter.sub_amount = 2;
  splatter.recursions = 1;
  splatter.word_wall = true;
  splatter.word_wall_preset_index = 2;
  EXPECT_EQ(debug_text(CensorPresetConfig{splatter}),
            "Splatter(SplatterPresetConfig { scale: 1.0, shape: Line, feathering: 2.5, "
            "color_mode: Custom, opacity: 0.75, color_pool: [SplatterColorPoolEntry { color: "
            "Color { inner: Color(4294901760) }, weight: 2.5 }], centering: 3, size: 1.0, "
            "amount: 2, sub_size: 0.5, sub_amount: 2, recursions: 1, cluster: false, "
            "cluster_preset_index: 0, caption: false, caption_preset_index: 0, word_wall: true, "
            "word_wall_preset_index: 2 })");

  EXPECT_EQ(debug_text(CensorPresetConfig{BarPresetConfig{}}),
            "Bar(BarPresetConfig { scale: 0.0, shape: Rectangle, feathering: 0.0, rounding: 0.0, "
            "border_width: 0.0, border_color: Color { inner: Color(4278190080) }, ty: Paint, "
            "color: Color { inner: Color(4278190080) }, opacity: 0.0, cluster: false, "
            "cluster_preset_index: 0, caption: false, caption_preset_index: 0, word_wall: false, "
            "word_wall_preset_index: 0 })");

  // The map has one entry, so its printed order is fixed.
  RandomPresetConfig random{RandomMode::Randomized, {{2, 1.0f}}};
  EXPECT_EQ(debug_text(random), "RandomPresetConfig { mode: Randomized, censor_weights: {2: 1.0} }");

  MixedEntryLayer layer;
  // A present optional prints wrapped in Some(...), an empty map as {}.
  layer.reverse_entry = MixedEntry{11, 4};
  EXPECT_EQ(debug_text(layer),
            "MixedEntryLayer { content_entries: {}, reverse_entry: Some(MixedEntry { "
            "censor_type: 11, censor_preset_index: 4 }) }");
}

// The caption is held through a shared pointer but prints as the pointed-to value, not as an
// address. Entry fields print as rect, scaled_caption_value, orig_entries, which is not the order
// of the emplace_back arguments.
TEST(DebugText, PlainCensoringParamsByteForByte) {
  BoxPresetConfig box;
  box.scale = 1.25f;
  box.shape = Shape::Heart;
  box.display = BoxDisplay::Name;
  box.font = "Noto \"Sans\"";
  box.font_weight = FontWeight::Bold;
  box.font_slant = FontSlant::Italic;
  box.font_size = 2;
  box.font_color = Color{0xFFFFFFFF};
  box.fill_color = Color{0x80000000};
  box.cluster = true;
  // A negative preset index prints signed as -1.
  box.cluster_preset_index = -1;

  // The rect is used both as the entry's rect and as the original entry's rect, so it appears
  // twice in the expected text.
  const Rect rect{10, 20.5f, 110, 1e16f};
  const Label label{"FEMALEBREASTEXPOSED", "Breast", "Breasts", 3, 2, true, false};
  auto caption = std::make_shared<const DerivedCaptionEntryValue>(
      DerivedCaptionEntryValue{{"HI", "there"}, {1.5f, 2}, 2, 0.0001f});

  CensoringParams<BoxPresetConfig> params;
  params.preset_config = &box;
  params.preset_ident = "randomized_0";
  params.entries.emplace_back(rect, std::vector<SimpleEntry>{{rect, label, 0.87f, 7}},
                              ScaledCaptionValue{caption, 1e-5f});

  EXPECT_EQ(
      debug_text(params),
      "CensoringParams { preset_config: BoxPresetConfig { scale: 1.25, shape: Heart, "
      "feathering: 0.0, display: Name, font: \"Noto \\\"Sans\\\"\", font_weight: Bold, "
      "font_slant: Italic, font_size: 2.0, font_color: Color { inner: Color(4294967295) }, "
      "fill_color: Color { inner: Color(2147483648) }, border_color: Color { inner: "
      "Color(4278190080) }, cluster: true, cluster_preset_index: -1, caption: false, "
      "caption_preset_index: 0, word_wall: false, word_wall_preset_index: 0 }, preset_ident: "
      "\"randomized_0\", entries: [CensoringParamsEntry { rect: Rect { left: 10.0, top: 20.5, "
      "right: 110.0, bottom: 1e16 }, scaled_caption_value: Some(ScaledCaptionValue { value: "
      "DerivedCaptionEntryValue { lines: [\"HI\", \"there\"], line_widths: [1.5, 2.0], width: "
      "2.0, aspect_ratio: 0.0001 }, scale: 1e-5 }), orig_entries: [SimpleEntry { rect: Rect { "
      "left: 10.0, top: 20.5, right: 110.0, bottom: 1e16 }, label: Label { key: "
      "\"FEMALEBREASTEXPOSED\", name: \"Breast\", plural_name: \"Breasts\", index: 3, "
      "body_part_index: 2, nude: true, erotic: false }, score: 0.87, object_id: 7 }] }] }");
}

}  // namespace
}  // namespace quenvara::censoring
