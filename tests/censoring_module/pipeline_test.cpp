// The platform-free half of a paint call: content filter, reverse-mode rule,
// censor type and preset resolution, entries, and the mixed layers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "censoring_module/pipeline.hpp"
#include "engine_fixtures.hpp"

namespace quenvara::censoring {
namespace {

using testing::base_config;
using testing::Det;
using testing::make_detections;
using testing::named;
using testing::random_preset;
using testing::ScriptedRandom;
using testing::test_labels;

struct Filtered {
  Result<std::optional<ResolvedCensor>> result;
};

// Runs the content filter with the shared test labels; raw is passed through unchanged, and the
// callers here set it to the number of detections. When rng is null, a default ScriptedRandom
// local to this call is used, so any draws made on it are not visible to the caller.
Result<std::optional<ResolvedCensor>> run_filter(const ModuleConfig& config, RandomPickMap& picks,
                                                 const std::vector<Det>& dets, std::uint32_t raw,
                                                 const PaintOverrides& overrides = {}, RandomSource* rng = nullptr) {
  ScriptedRandom fallback;
  const auto labels = test_labels();
  return filter_detections_by_content(labels, config, picks, make_detections(dets), raw, overrides,
                                      rng ? *rng : fallback);
}

// Each Det is the box corners, class, score and object id. Base config keeps classes 1 and 3 and
// drops 0 and 2, and the kept detections must carry their own box, score and id. ignore_content
// keeps all four detections.
TEST(ContentFilter, KeepsEnabledLabelsWithTheirBoxScoreAndObjectTogether) {
  const ModuleConfig config = base_config();
  RandomPickMap picks;
  const std::vector<Det> dets = {{0, 0, 10, 10, 0, 0.1f, 1},
                                 {10, 10, 20, 20, 1, 0.2f, 2},
                                 {20, 20, 30, 30, 2, 0.3f, 3},
                                 {30, 30, 40, 40, 3, 0.4f, 4}};
  auto result = run_filter(config, picks, dets, 4);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result.value().has_value());
  EXPECT_EQ(result.value()->detections, make_detections({dets[1], dets[3]}));

  PaintOverrides ignore;
  ignore.ignore_content = true;
  auto all = run_filter(config, picks, dets, 4, ignore);
  ASSERT_TRUE(all.ok() && all.value().has_value());
  EXPECT_EQ(all.value()->detections, make_detections(dets));
}

// A class index outside the label table fails with the index named. Mismatched list lengths fail
// with every length listed, so neither case reads past a list.
TEST(ContentFilter, InvalidDetectionsAreErrors) {
  const ModuleConfig config = base_config();
  RandomPickMap picks;
  auto unknown = run_filter(config, picks, {{0, 0, 1, 1, 1}, {0, 0, 1, 1, 7}}, 2);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(),
            "No class with index `7` found while filtering detections by enabled content");

  Detections uneven = make_detections({{0, 0, 1, 1, 1}, {0, 0, 1, 1, 3}});
  uneven.object_ids.pop_back();
  ScriptedRandom rng;
  const auto labels = test_labels();
  auto result = filter_detections_by_content(labels, config, picks, uneven, 2, {}, rng);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Detections have lists of unequal length: 2 boxes, 2 classes, 2 scores, 1 object ids");

  // With the content filter skipped, a class past the table still fails
  // when the entries are built instead of reading outside it.
  auto entries = build_simple_entries(make_detections({{0, 0, 1, 1, 9}}), labels);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().to_string(),
            "No class with index `9` found while filtering detections by enabled content");
}

// With reverse mode off, painting needs an enabled detection and force does nothing. With it on,
// Always paints even with nothing detected, AnyDetection needs any detection, EnabledDetection
// needs an enabled one, and force paints whatever is detected. In every case, kept counts only
// detections of enabled classes.
TEST(ReverseModeRule, DecidesWhetherAnythingIsPainted) {
  const struct {
    const char* name;
    bool enabled;
    ReverseMode mode;
    bool force;
    std::vector<Det> dets;
    bool paints;
    std::size_t kept;
  } table[] = {
      {"off, only disabled labels", false, ReverseMode::Always, false, {{0, 0, 1, 1, 0}}, false, 0},
      {"off, one enabled", false, ReverseMode::Always, false, {{0, 0, 1, 1, 0}, {0, 0, 1, 1, 1}}, true, 1},
      {"off, force changes nothing", false, ReverseMode::Always, true, {}, false, 0},
      {"always, no detections", true, ReverseMode::Always, false, {}, true, 0},
      {"any detection, all disabled", true, ReverseMode::AnyDetection, false, {{0, 0, 1, 1, 0}}, true, 0},
      {"any detection, none", true, ReverseMode::AnyDetection, false, {}, false, 0},
      {"enabled detection, all disabled", true, ReverseMode::EnabledDetection, false, {{0, 0, 1, 1, 0}}, false,
       0},
      {"enabled detection, one enabled", true, ReverseMode::EnabledDetection, false, {{0, 0, 1, 1, 3}}, true, 1},
      {"force overrides the condition", true, ReverseMode::EnabledDetection, true, {}, true, 0},
  };
  for (const auto& row : table) {
    ModuleConfig config = base_config();
    config.reverse_mode_configuration = {row.enabled, row.mode};
    RandomPickMap picks;
    PaintOverrides overrides;
    overrides.force = row.force;
    auto result = run_filter(config, picks, row.dets, static_cast<std::uint32_t>(row.dets.size()), overrides);
    ASSERT_TRUE(result.ok()) << row.name << ": " << result.error().to_string();
    ASSERT_EQ(result.value().has_value(), row.paints) << row.name;
    if (row.paints) {
      EXPECT_EQ(result.value()->detections.boxes.size(), row.kept) << row.name;
    }
  }
}

// Index 2 lies past the bar list and -1 is negative; both fall back to preset 0. An index override
// wins over the selected index. A type override reads the selected index of the overriding type's
// own list.
TEST(PresetResolution, SelectedIndexOverridesAndFallbacks) {
  const ModuleConfig config = base_config();
  const auto& bars = config.bar_configuration.presets;
  const struct {
    const char* name;
    std::int32_t selected;
    std::optional<std::uint64_t> override_index;
    std::optional<CensorType> override_type;
    CensorType type;
    std::string ident;
    const void* preset;
  } table[] = {
      {"selected", 1, {}, {}, CensorType::Black, "1", &bars[1].config},
      {"beyond the list", 2, {}, {}, CensorType::Black, "0", &bars[0].config},
      {"negative", -1, {}, {}, CensorType::Black, "0", &bars[0].config},
      {"index override", 1, 0, {}, CensorType::Black, "0", &bars[0].config},
      {"type override uses that type's selection", 1, {}, CensorType::Blur, CensorType::Blur, "1",
       &config.blur_configuration.presets[1].config},
  };
  for (const auto& row : table) {
    // The resolved preset is checked by address against c, so the filter must receive this copy
    // rather than config.
    ModuleConfig c = config;
    c.bar_configuration.selected_preset_index = row.selected;
    PaintOverrides overrides;
    overrides.preset_index = row.override_index;
    overrides.censor_type = row.override_type;
    RandomPickMap picks;
    auto result = run_filter(c, picks, {{0, 0, 1, 1, 1}}, 1, overrides);
    ASSERT_TRUE(result.ok() && result.value().has_value()) << row.name;
    EXPECT_EQ(result.value()->censor_type, row.type) << row.name;
    EXPECT_EQ(result.value()->preset_ident, row.ident) << row.name;
    // The preset is referenced in place; compare against the element of the
    // configuration that was copied (same list position).
    const PresetRef& ref = result.value()->preset;
    // The ident is the preset's list position as text, which lets the expected address be rebuilt
    // from it.
    const std::size_t position = std::stoul(row.ident);
    if (row.type == CensorType::Black) {
      ASSERT_TRUE(std::holds_alternative<const BarPresetConfig*>(ref)) << row.name;
      EXPECT_EQ(std::get<const BarPresetConfig*>(ref), &c.bar_configuration.presets[position].config) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<const BlurPresetConfig*>(ref)) << row.name;
      EXPECT_EQ(std::get<const BlurPresetConfig*>(ref), &c.blur_configuration.presets[position].config)
          << row.name;
    }
  }
}

// "normal" succeeds with nothing to paint. Censor names are case-sensitive, so "Black" is
// rejected. "sticker" resolves to type 7 but has no preset in base config, so it fails naming the
// number.
TEST(PresetResolution, NormalPaintsNothingAndBadNamesAndEmptyListsFail) {
  ModuleConfig config = base_config();
  RandomPickMap picks;
  config.censor_type = "normal";
  auto normal = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_TRUE(normal.ok());
  EXPECT_FALSE(normal.value().has_value());

  config.censor_type = "Black";
  auto bad = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Failed to convert censor name `Black` to type: `Black` is not a valid censor name");

  config.censor_type = "sticker";
  auto empty = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "Failed to get censor preset config for resolved censor type `7`");

  // A number that names no censor (a random weight key, a mixed entry).
  auto unnamed = resolve_preset(config, picks, static_cast<CensorType>(-3), 0);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().to_string(), "Failed to get censor preset config for resolved censor type `4294967293`");
}

// The pick map is keyed by the random preset index as text. TypeOnly stores only the picked type,
// which then uses that type's selected preset. Randomized stores a generated preset in the map,
// and the resolved pointer points into that map entry, so the map must outlive any use of the
// result.
TEST(RandomResolution, TypeOnlyAndRandomizedPicks) {
  ModuleConfig config = base_config();
  config.censor_type = "random";
  config.random_configuration.presets = {
      named(random_preset(RandomMode::TypeOnly, {{2, 1.0f}})),
      named(random_preset(RandomMode::Randomized, {{3, 1.0f}})),
  };

  // TypeOnly: the picked type paints with its own selected preset.
  RandomPickMap picks;
  auto type_only = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_TRUE(type_only.ok() && type_only.value().has_value());
  EXPECT_EQ(type_only.value()->censor_type, CensorType::Blur);
  EXPECT_EQ(type_only.value()->preset_ident, "1");
  EXPECT_EQ(std::get<const BlurPresetConfig*>(type_only.value()->preset),
            &config.blur_configuration.presets[1].config);
  ASSERT_TRUE(picks.contains("0"));

  // Randomized: the generated preset lives in the pick map.
  config.random_configuration.selected_preset_index = 1;
  RandomPickMap generated_picks;
  auto generated = run_filter(config, generated_picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_TRUE(generated.ok() && generated.value().has_value());
  EXPECT_EQ(generated.value()->censor_type, CensorType::Black);
  EXPECT_EQ(generated.value()->preset_ident, "randomized_1");
  ASSERT_TRUE(generated_picks.contains("1"));
  ASSERT_TRUE(generated_picks.at("1").preset.has_value());
  EXPECT_EQ(std::get<const BarPresetConfig*>(generated.value()->preset),
            &std::get<BarPresetConfig>(generated_picks.at("1").preset->value));

  // An index beyond the list picks from the first preset, stored under its own text.
  PaintOverrides beyond;
  beyond.preset_index = 5;
  RandomPickMap beyond_picks;
  auto far = run_filter(config, beyond_picks, {{0, 0, 1, 1, 1}}, 1, beyond);
  ASSERT_TRUE(far.ok() && far.value().has_value());
  EXPECT_EQ(far.value()->censor_type, CensorType::Blur);
  EXPECT_TRUE(beyond_picks.contains("5"));

  // A negative selected index widens past 32 bits and is found again under the same text.
  config.random_configuration.selected_preset_index = -1;
  RandomPickMap negative_picks;
  auto negative = run_filter(config, negative_picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_TRUE(negative.ok()) << negative.error().to_string();
  ASSERT_TRUE(negative.value().has_value());
  EXPECT_EQ(negative.value()->censor_type, CensorType::Blur);
  EXPECT_TRUE(negative_picks.contains("18446744073709551615"));
}

// Because the pick for "0" is stored on the first frame, the second frame makes no draw and paints
// the same type; the unused 0xFFFFFFFF draw shows that.
TEST(RandomResolution, AStoredPickIsKeptFromFrameToFrame) {
  ModuleConfig config = base_config();
  config.censor_type = "random";
  config.random_configuration.presets = {named(random_preset(RandomMode::TypeOnly, {{2, 1.0f}, {3, 1.0f}}))};
  // The first draw selects one end of the weights, a second draw would select the other.
  ScriptedRandom rng({0x00000000u, 0xFFFFFFFFu});
  RandomPickMap picks;
  auto first = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1, {}, &rng);
  auto second = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1, {}, &rng);
  ASSERT_TRUE(first.ok() && first.value() && second.ok() && second.value());
  EXPECT_EQ(rng.draws, 1);
  EXPECT_EQ(first.value()->censor_type, second.value()->censor_type);
}

// Without any random preset the pick fails with a nested message. A generated pick of weight key 0
// (normal) paints nothing. Resolving a Random type with an empty pick map fails instead of
// drawing.
TEST(RandomResolution, FailuresAndNormalPicks) {
  ModuleConfig config = base_config();
  config.censor_type = "random";
  RandomPickMap picks;
  auto none = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "Failed to pick random primary censor type for random selected preset index `0`: "
            "No Random preset could be aquired");

  config.random_configuration.presets = {named(random_preset(RandomMode::Randomized, {{0, 1.0f}}))};
  auto normal = run_filter(config, picks, {{0, 0, 1, 1, 1}}, 1);
  ASSERT_TRUE(normal.ok());
  EXPECT_FALSE(normal.value().has_value());

  RandomPickMap empty;
  auto missing = resolve_preset(config, empty, CensorType::Random, 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Failed to get random pick for random preset index `3`");
}

// Each entry takes the label at its detection's class position and keeps the box, score and object
// id in that order.
TEST(SimpleEntries, LabelAtTheClassPositionAndFieldsInOrder) {
  const auto labels = test_labels();
  auto entries = build_simple_entries(make_detections({{1, 2, 3, 4, 3, 0.5f, 7}, {5, 6, 7, 8, 1, 0.25f, 0}}), labels);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value().size(), 2u);
  EXPECT_EQ(entries.value()[0], (SimpleEntry{Rect{1, 2, 3, 4}, labels[3], 0.5f, 7}));
  EXPECT_EQ(entries.value()[1], (SimpleEntry{Rect{5, 6, 7, 8}, labels[1], 0.25f, 0}));
}

// ---------------------------------------------------------------- mixed layers

MixedEntryLayer layer(std::unordered_map<std::int32_t, MixedEntry> entries,
                      std::optional<MixedEntry> reverse = std::nullopt) {
  return MixedEntryLayer{std::move(entries), reverse};
}

// picks and rng live as long as the fixture, so random picks stored by one prepare call are reused
// by the next.
struct MixedFixture {
  CensoringGlobal state;
  CensoringContext context;
  RandomPickMap picks;
  ScriptedRandom rng;

  MixedFixture() {
    state.labels = test_labels();
    state.config = base_config();
  }

  // Every call prepares layers for a 100 by 100 frame.
  Result<std::vector<MixedLayer>> prepare(const MixedPresetConfig& preset, const std::vector<Det>& dets) {
    return prepare_mixed_layers(state, context, picks, preset, make_detections(dets), 100, 100,
                                frame_scale_of(100, 100), rng);
  }
};

// Gives one string per slot of the given censor type: the slot's preset ident, or "-" for an empty
// slot. A type with no slots gives an empty list.
std::vector<std::string> idents_of(const MixedLayer& layer, std::int32_t type) {
  std::vector<std::string> out;
  const auto it = layer.params.find(type);
  if (it == layer.params.end()) return out;
  for (const auto& slot : it->second) {
    out.push_back(slot ? std::visit([](const auto& p) { return p.preset_ident; }, *slot) : "-");
  }
  return out;
}

std::size_t entry_count(const PresetParams& params) {
  return std::visit([](const auto& p) { return p.entries.size(); }, params);
}

// Types 3, 5 and 0 are black, box and normal. Detections of class 1 go to black slot 1, class 3 to
// box slot 0, and class 0 to normal, which marks them exempt. Only three layers are built, so the
// fourth layer's mapping is never read.
TEST(MixedLayers, GroupsBySlotExemptsNormalAndIgnoresAFourthLayer) {
  MixedFixture f;
  f.state.config.reverse_mode_configuration = {true, ReverseMode::Always};
  const std::int32_t black = 3, box = 5, normal = 0;
  MixedPresetConfig preset;
  preset.entry_layers = {
      layer({{1, {black, 1}}, {3, {box, 0}}, {0, {normal, 0}}}, MixedEntry{black, 9}),
      layer({{1, {black, 0}}}),
      layer({}),
      layer({{1, {black, 2}}}),  // a fourth layer is never used
  };
  auto result = f.prepare(preset, {{0, 0, 10, 10, 1}, {20, 20, 30, 30, 3}, {40, 40, 50, 50, 0}, {5, 5, 9, 9, 1}});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const auto& layers = result.value();
  ASSERT_EQ(layers.size(), 3u);

  // Layer 0: both breasts in black slot 1 (bar preset "1"), buttocks in box slot 0,
  // the face exempt and spared by the reverse censor built over it.
  EXPECT_EQ(idents_of(layers[0], black), (std::vector<std::string>{"-", "1", "-", "-"}));
  EXPECT_EQ(entry_count(*layers[0].params.at(black)[1]), 2u);
  EXPECT_EQ(idents_of(layers[0], box), (std::vector<std::string>{"0", "-", "-", "-"}));
  ASSERT_EQ(layers[0].exempt_entries.size(), 1u);
  EXPECT_EQ(layers[0].exempt_entries[0].label.key, "FACE");
  ASSERT_TRUE(layers[0].reverse_params.has_value());
  EXPECT_EQ(std::visit([](const auto& p) { return p.preset_ident; }, *layers[0].reverse_params), "0");
  EXPECT_EQ(entry_count(*layers[0].reverse_params), 1u);

  // Layer 1 paints the breasts a second time; layer 2 has nothing.
  EXPECT_EQ(idents_of(layers[1], black), (std::vector<std::string>{"0", "-", "-", "-"}));
  EXPECT_FALSE(layers[1].reverse_params.has_value());
  EXPECT_FALSE(layers[2].has_anything_to_paint());

  // With reverse mode off the exempt detections are simply not painted.
  f.state.config.reverse_mode_configuration.enabled = false;
  // Only the exempt face detection is present here, so with reverse mode off, layer 0 has nothing
  // to paint.
  auto off = f.prepare(preset, {{40, 40, 50, 50, 0}});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value()[0].has_anything_to_paint());
}

// Each row names a failure and its exact message. Black slot 4 fails because slots 0 to 3 are the
// only ones, and type 10 is refused whether it appears as a content entry or as the reverse entry.
TEST(MixedLayers, ErrorTexts) {
  const std::int32_t black = 3, mixed = 10, random = 11;
  const struct {
    const char* name;
    MixedEntryLayer layer;
    bool reverse;
    std::string error;
  } table[] = {
      {"slot above 3", layer({{1, {black, 4}}}), false, "Expected value"},
      {"mixed content entry", layer({{1, {mixed, 0}}}), false,
       "Failed to create censoring params for reverse entry at layer `0` with censor type `10` and preset "
       "ident `0`: Mixed preset config is not supported here"},
      {"mixed reverse entry", layer({{1, {black, 0}}}, MixedEntry{mixed, 0}), true,
       "Failed to create censoring params for mixed reverse entry at layer `0` with censor type `10` and preset "
       "ident `0`: Mixed preset config is not supported here"},
      {"random entry without a random preset", layer({{1, {random, 1}}}), false,
       "Failed to get random pick for random preset index `1`"},
  };
  // Each row gets a fresh fixture with one TypeOnly random preset at index 0, so a random entry
  // that asks for index 1 finds no pick.
  for (const auto& row : table) {
    MixedFixture f;
    f.state.config.reverse_mode_configuration = {row.reverse, ReverseMode::Always};
    f.state.config.random_configuration.presets = {named(random_preset(RandomMode::TypeOnly, {{2, 1.0f}}))};
    MixedPresetConfig preset;
    preset.entry_layers = {row.layer};
    f.state.config.mixed_configuration.presets = {named(preset)};
    auto result = f.prepare(preset, {{0, 0, 10, 10, 1}});
    ASSERT_FALSE(result.ok()) << row.name;
    EXPECT_EQ(result.error().to_string(), row.error) << row.name;
  }
}

// All random presets are picked before any layer resolves. Preset 0 gets type 3 even though mixed
// (type 10) carries weight 1 against 0, because mixed is never a candidate. Type 3 resolves to a
// bar preset and type 2 to a blur preset.
TEST(MixedLayers, EveryRandomPresetIsPickedWithoutMixedBeforeLayersResolve) {
  MixedFixture f;
  f.state.config.random_configuration.presets = {
      named(random_preset(RandomMode::TypeOnly, {{10, 1.0f}, {3, 0.0f}})),
      named(random_preset(RandomMode::TypeOnly, {{2, 1.0f}})),
  };
  MixedPresetConfig preset;
  preset.entry_layers = {layer({{1, {11, 0}}, {3, {11, 1}}})};
  auto result = f.prepare(preset, {{0, 0, 10, 10, 1}, {20, 20, 30, 30, 3}});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(f.picks.at("0").censor_type, 3);  // "mixed" excluded even at weight 1
  EXPECT_EQ(f.picks.at("1").censor_type, 2);
  // Random slots 0 and 1 resolve to the picked types' own selected presets.
  EXPECT_EQ(idents_of(result.value()[0], 11), (std::vector<std::string>{"1", "1", "-", "-"}));
  EXPECT_TRUE(std::holds_alternative<ShapedCensoringParams<BarPresetConfig>>(*result.value()[0].params.at(11)[0]));
  EXPECT_TRUE(std::holds_alternative<ShapedCensoringParams<BlurPresetConfig>>(*result.value()[0].params.at(11)[1]));

  // Stored picks stay: the next frame draws nothing new.
  const int draws = f.rng.draws;
  ASSERT_TRUE(f.prepare(preset, {{0, 0, 10, 10, 1}}).ok());
  EXPECT_EQ(f.rng.draws, draws);
}

// Random preset 1 has no weights and can never be picked. Its failure is held back until a content
// entry or the reverse entry actually needs it, and until then no pick is stored under "1".
TEST(MixedLayers, ARandomPresetThatCannotBeHadFailsOnlyTheEntriesThatUseIt) {
  const std::int32_t random = 11;
  MixedFixture f;
  f.state.config.random_configuration.presets = {
      named(random_preset(RandomMode::TypeOnly, {{2, 1.0f}})),
      named(random_preset(RandomMode::TypeOnly, {})),  // no weight: nothing can be picked
  };
  MixedPresetConfig preset;
  preset.entry_layers = {layer({{1, {random, 0}}, {3, {random, 1}}}, MixedEntry{random, 1})};

  // Frames whose detections do not use random preset 1 paint as usual.
  auto usable = f.prepare(preset, {{0, 0, 10, 10, 1}});
  ASSERT_TRUE(usable.ok()) << usable.error().to_string();
  EXPECT_EQ(idents_of(usable.value()[0], random), (std::vector<std::string>{"1", "-", "-", "-"}));
  EXPECT_EQ(f.picks.count("1"), 0u);

  // A content entry or a reverse entry that uses it fails the frame with the pick's own error.
  const std::string expected = "Failed to pick random for index `1`: No Random preset could be aquired";
  auto content = f.prepare(preset, {{0, 0, 10, 10, 1}, {20, 20, 30, 30, 3}});
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().to_string(), expected);
  f.state.config.reverse_mode_configuration.enabled = true;
  auto reverse = f.prepare(preset, {{0, 0, 10, 10, 1}});
  ASSERT_FALSE(reverse.ok());
  EXPECT_EQ(reverse.error().to_string(), expected);
}

// The bar asks for caption bucket 1, but only one caption preset exists, so preparing fails.
// Pointing it at bucket 0 lets the same layer prepare.
TEST(MixedLayers, CaptionBucketsNeedACaptionPreset) {
  MixedFixture f;
  f.state.config.caption_configuration.enabled = true;
  f.state.config.caption_configuration.presets = {named(CaptionPresetConfig{})};
  auto captioned = testing::bar(1);
  captioned.caption = true;
  captioned.caption_preset_index = 1;
  f.state.config.bar_configuration.presets = {named(captioned)};
  MixedPresetConfig preset;
  preset.entry_layers = {layer({{1, {3, 0}}})};
  auto result = f.prepare(preset, {{0, 0, 10, 10, 1}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No caption preset found for caption bucket `1`");

  f.state.config.bar_configuration.presets[0].config.caption_preset_index = 0;
  EXPECT_TRUE(f.prepare(preset, {{0, 0, 10, 10, 1}}).ok());
}

}  // namespace
}  // namespace quenvara::censoring
