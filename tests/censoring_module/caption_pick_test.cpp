// Caption picking: which layout each censored area shows, kept from frame to
// frame per object, drawn from weighted groups and a pool that refills.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "censoring_module/caption_seam.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "engine_fixtures.hpp"

namespace quenvara::censoring {
namespace {

using testing::ScriptedRandom;
using ValuePtr = std::shared_ptr<const DerivedCaptionEntryValue>;

// A layout 227 wide, so its fit is min(free width, free height * ratio) / 227.
ValuePtr layout(float aspect_ratio, const char* text = "x") {
  // Each call makes a new object, so tests compare pointers to tell layouts apart even when their
  // texts match.
  auto v = std::make_shared<DerivedCaptionEntryValue>();
  v->lines = {text};
  v->line_widths = {227};
  v->width = 227;
  v->aspect_ratio = aspect_ratio;
  return v;
}

// The defaults, on_content {1} and chance 1, match the label that region() gives by default. So an
// entry qualifies unless a test overrides one of them.
DerivedCaptionEntry caption(std::vector<ValuePtr> values, std::vector<std::int32_t> on_content = {1},
                            float chance = 1) {
  return DerivedCaptionEntry{std::move(values), std::move(on_content), chance};
}

// The rect starts at the origin, so w / h is the region's ratio. object_id picks the slot in
// caption_memory, and label is what on_content is checked against.
CensoringParamsEntry region(float w, float h, std::uint32_t object_id = 1, std::int32_t label = 1) {
  SimpleEntry e;
  e.rect = Rect{0, 0, w, h};
  e.label.index = label;
  e.object_id = object_id;
  return CensoringParamsEntry(e.rect, {e});
}

// Holds one preset under key "0", a fresh context and a random source scripted to draw 0. Tests
// can replace rng or seed context.caption_memory before calling pick.
struct Picker {
  ConfigDerives derives;
  CensoringContext context;
  ScriptedRandom rng{{0}};

  explicit Picker(std::vector<CaptionGroup> groups) {
    derives["0"] = DerivedCaptionPreset{std::move(groups), 100, 130};
  }
  // With minimum and margin at 0, only the ratio test decides which layout is chosen.
  void pick(std::vector<CensoringParamsEntry>& entries, float minimum = 0, float margin = 0) {
    std::vector<CensorEntry*> targets;
    for (auto& e : entries) targets.push_back(&e);
    pick_caption_values(targets, "0", minimum, margin, derives, context, rng);
  }
};

// Gives the raw pointer of the chosen layout, or nullptr when no caption was set, so results
// compare directly against values[i].get().
const DerivedCaptionEntryValue* shown(const CensorEntry& entry) {
  const auto& v = entry.scaled_caption_value();
  return v ? v->value.get() : nullptr;
}

TEST(CaptionPicking, TheFirstLayoutWithinOneAndAHalfWinsNotTheClosest) {
  // Region ratio 1.2 against layouts of 1 to 5 lines.
  const std::vector<ValuePtr> values = {layout(8), layout(3.5f), layout(2.2f), layout(1.5f), layout(1.1f)};
  Picker p({CaptionGroup{{caption(values)}, 1}});
  std::vector<CensoringParamsEntry> entries = {region(120, 100)};
  p.pick(entries);
  ASSERT_TRUE(entries[0].scaled_caption_value());
  EXPECT_EQ(shown(entries[0]), values[3].get());  // 4 lines, distance 1.25 (5 lines: 1.09)
  // For layout ratio 1.5, the free width is 120 and the free height times the ratio is 150. The
  // width is smaller, so the scale is 120 / 227, about 0.53.
  EXPECT_FLOAT_EQ(entries[0].scaled_caption_value()->scale, std::fmin(120.0f / 227, 100 * 1.5f / 227));
  // The chosen value is also stored under object id 1, where the next frame looks first.
  EXPECT_EQ(p.context.caption_memory["0"].at(1).value, values[3]);
}

// The remembered layout has ratio 1.0 and each region is 100 tall. Widths up to 174 keep it. At
// 176, 1.76 / 1.0 passes 1.75, so the fresh layout is picked: 1.76 / 1.7 is within 1.5, and so is
// 2.5 / 1.7 at width 250.
TEST(CaptionPicking, KeepsARememberedLayoutUpToOneAndThreeQuartersAway) {
  const ValuePtr remembered = layout(1.0f, "kept");
  const ValuePtr fresh = layout(1.7f, "fresh");
  const struct {
    float width;  // height 100: the region's ratio
    const DerivedCaptionEntryValue* expected;
  } table[] = {
      {100, remembered.get()},  // 1.0: the same ratio
      {160, remembered.get()},  // 1.6: drifted between 1.5 and 1.75, kept
      {174, remembered.get()},
      {176, fresh.get()},       // beyond 1.75: chosen anew
      {250, fresh.get()},
  };
  for (const auto& row : table) {
    Picker p({CaptionGroup{{caption({fresh})}, 1}});
    // Seeds slot 1, the object id that region() uses by default, before the pick runs.
    p.context.caption_memory["0"][1] = ScaledCaptionValue{remembered, 0.1f};
    std::vector<CensoringParamsEntry> entries = {region(row.width, 100)};
    p.pick(entries);
    EXPECT_EQ(shown(entries[0]), row.expected) << row.width;
  }
}

// Both texts in one caption are more than 1.5 times away from ratio 1. Ratio 3 wins the fallback
// even though 5 is listed first, because it is nearer.
TEST(CaptionPicking, WithoutCandidatesTheMemoryThenTheClosestLayoutServes) {
  const ValuePtr wide = layout(3), wider = layout(5), remembered = layout(9, "memory");
  // Region ratio 1: every layout is at least 3 away.
  {
    Picker p({CaptionGroup{{caption({wider, wide})}, 1}});
    std::vector<CensoringParamsEntry> entries = {region(100, 100)};
    p.pick(entries);
    EXPECT_EQ(shown(entries[0]), wide.get()) << "the fallback is the closest layout";
    EXPECT_EQ(p.context.caption_memory["0"].at(1).value, wide);
  }
  {
    Picker p({CaptionGroup{{caption({wider, wide})}, 1}});
    p.context.caption_memory["0"][1] = ScaledCaptionValue{remembered, 1};
    std::vector<CensoringParamsEntry> entries = {region(100, 100)};
    p.pick(entries);
    EXPECT_EQ(shown(entries[0]), remembered.get()) << "the memory comes before the fallback, whatever its ratio";
    EXPECT_EQ(p.context.caption_memory["0"].at(1).value, remembered);
  }
  {
    // Too small for the minimum size: no caption at all.
    Picker p({CaptionGroup{{caption({wider, wide})}, 1}});
    std::vector<CensoringParamsEntry> entries = {region(100, 100)};
    // A minimum of 1000 is more than a 100 by 100 region can give with any layout. Nothing is
    // shown, and nothing is written to memory.
    p.pick(entries, 1000);
    EXPECT_EQ(shown(entries[0]), nullptr);
    EXPECT_TRUE(p.context.caption_memory["0"].empty());
  }
}

// Group sizes are 2, 2 and 1, so the second group, the last of the largest, is used, and its
// weight 5 or 1 plays no part. Zero draws take c, then d. The pool then refills and c comes again.
// There are three draws, one per entry.
TEST(CaptionPicking, ThreeEntriesUseTheLargestGroupAndRefillItsPool) {
  const ValuePtr a = layout(1, "a"), b = layout(1, "b"), c = layout(1, "c"), d = layout(1, "d");
  // No group holds three entries: the largest, the last among equals, serves.
  Picker p({CaptionGroup{{caption({a}), caption({b})}, 1}, CaptionGroup{{caption({c}), caption({d})}, 1},
            CaptionGroup{{caption({a})}, 5}});
  std::vector<CensoringParamsEntry> entries = {region(100, 100, 1), region(100, 100, 2), region(100, 100, 3)};
  p.pick(entries);
  EXPECT_EQ(shown(entries[0]), c.get());
  EXPECT_EQ(shown(entries[1]), d.get());
  EXPECT_EQ(shown(entries[2]), c.get()) << "the emptied pool refills, so texts repeat";
  EXPECT_EQ(p.rng.draws, 3) << "no group draw without a group large enough";
}

// Two groups of weight 1 split the 32-bit draw at 0x80000000: lower values choose the first group,
// higher values the second. The second scripted draw picks the entry inside the group.
TEST(CaptionPicking, GroupsLargeEnoughAreDrawnByWeight) {
  const ValuePtr a = layout(1, "a"), b = layout(1, "b");
  const struct {
    std::uint32_t draw;
    const DerivedCaptionEntryValue* expected;
  } table[] = {{0, a.get()}, {0x7FFFFFFF, a.get()}, {0x80000000, b.get()}, {0xFFFFFFFF, b.get()}};
  for (const auto& row : table) {
    Picker p({CaptionGroup{{caption({a})}, 1}, CaptionGroup{{caption({b})}, 1}});
    p.rng = ScriptedRandom({row.draw, 0});
    std::vector<CensoringParamsEntry> entries = {region(100, 100)};
    p.pick(entries);
    EXPECT_EQ(shown(entries[0]), row.expected) << row.draw;
  }
}

// Object id 0 gives every untracked detection the same slot, so within one frame the pool still
// hands out a and then b.
TEST(CaptionPicking, UntrackedDetectionsShareOneMemorySlot) {
  const ValuePtr a = layout(1, "a"), b = layout(1, "b");
  Picker p({CaptionGroup{{caption({a}), caption({b})}, 1}});
  std::vector<CensoringParamsEntry> first = {region(100, 100, 0), region(100, 100, 0)};
  p.pick(first);
  EXPECT_EQ(shown(first[0]), a.get());
  EXPECT_EQ(shown(first[1]), b.get());
  EXPECT_EQ(p.context.caption_memory["0"].at(0).value, b) << "the later choice overwrites the slot";

  // On the next frame both regions reuse b from slot 0. The 110-wide one has ratio 1.1, which
  // keeps the remembered ratio 1. Its scale is min(110, 100 × 1) / 227.
  std::vector<CensoringParamsEntry> next = {region(100, 100, 0), region(110, 100, 0)};
  p.pick(next);
  EXPECT_EQ(shown(next[0]), b.get());
  EXPECT_EQ(shown(next[1]), b.get());
  EXPECT_FLOAT_EQ(next[1].scaled_caption_value()->scale, 100.0f / 227) << "kept at the new region's fit";
}

// The region has label 1. A listed label allows the entry, an unlisted one blocks it, and an empty
// list blocks it always. A remembered value is still shown when the label is not listed.
TEST(CaptionPicking, OnContentLimitsEntriesToTheirLabels) {
  const ValuePtr a = layout(1, "a"), memory = layout(1, "memory");
  const struct {
    const char* name;
    std::vector<std::int32_t> on_content;
    bool remembered;
    const DerivedCaptionEntryValue* expected;
  } table[] = {
      {"listed label", {2, 1}, false, a.get()},
      {"other label", {2}, false, nullptr},
      {"other label, remembered", {2}, true, memory.get()},
      {"empty on_content never", {}, false, nullptr},
  };
  for (const auto& row : table) {
    Picker p({CaptionGroup{{caption({a}, row.on_content)}, 1}});
    if (row.remembered) p.context.caption_memory["0"][1] = ScaledCaptionValue{memory, 1};
    std::vector<CensoringParamsEntry> entries = {region(100, 100, 1, 1)};
    p.pick(entries);
    EXPECT_EQ(shown(entries[0]), row.expected) << row.name;
  }
}

// A draw of 0xFFFFFFFF sits at the top of any weighted range. Even then, zero chances, zero
// weights, a NaN chance, no groups or empty groups leave both regions without a caption.
TEST(CaptionPicking, DrawsThatFindNothingGiveNoCaption) {
  const ValuePtr a = layout(1, "a");
  const struct {
    const char* name;
    std::vector<CaptionGroup> groups;
  } table[] = {
      {"all chances 0", {CaptionGroup{{caption({a}, {1}, 0), caption({a}, {1}, 0)}, 1}}},
      {"all group weights 0", {CaptionGroup{{caption({a}), caption({a})}, 0}}},
      {"NaN chance", {CaptionGroup{{caption({a}, {1}, NAN)}, 1}}},
      {"no groups", {}},
      {"only empty groups", {CaptionGroup{{}, 1}, CaptionGroup{{}, 1}}},
  };
  for (const auto& row : table) {
    Picker p(row.groups);
    p.rng = ScriptedRandom({0xFFFFFFFF});
    std::vector<CensoringParamsEntry> entries = {region(100, 100), region(100, 100, 2)};
    p.pick(entries);
    EXPECT_EQ(shown(entries[0]), nullptr) << row.name;
    EXPECT_EQ(shown(entries[1]), nullptr) << row.name;
  }
}

// The region is 50 along its angle and 100 across it. At angles 0 and 0.7 the text gets 50, which
// is below the minimum of 60. At ±1.0472 it is read across, so the ratio is 2, matching the
// layout, with scale 100 / 227. The sign of the angle makes no difference.
TEST(CaptionPicking, RegionsTurnedPastAQuarterTurnFitTheirHeightAsWidth) {
  const ValuePtr wide = layout(2, "wide");
  const struct {
    float theta;
    bool fits;
  } table[] = {{0, false}, {0.7f, false}, {1.0472f, true}, {-1.0472f, true}};
  for (const auto& row : table) {
    Picker p({CaptionGroup{{caption({wide})}, 1}});
    SimpleEntry e;
    e.label.index = 1;
    e.object_id = 1;
    // 50 along the angle, 100 across it: ratio 0.5, or 2 when read across.
    ShapedCensoringParamsEntry entry(MaskRect(AngledRect{100, 100, 50, 100, row.theta}), Rect{}, {e});
    std::vector<CensorEntry*> targets = {&entry};
    p.derives["0"].groups[0].entries[0].values = {wide};
    // At least 60 tall: across the region the text gets 100, along it only 50.
    pick_caption_values(targets, "0", 60, 0, p.derives, p.context, p.rng);
    EXPECT_EQ(shown(entry) != nullptr, row.fits) << row.theta;
    if (row.fits) {
      EXPECT_FLOAT_EQ(entry.scaled_caption_value()->scale, 100.0f / 227);
    }
  }
}

// Padding 10 on each side, scaled by frame_scale, is taken off the region. For example, side 100
// at frame scale 2 leaves 60 free. The size limit doubles with frame_scale, from 24 to 48, as the
// table's notes show.
TEST(CaptionPicking, MinimumSizeAndMarginFollowTheFrameScale) {
  ModuleConfig config;
  CaptionPresetConfig preset;
  preset.padding = 10;
  config.caption_configuration.enabled = true;
  config.caption_configuration.presets = {testing::named(preset)};
  const ValuePtr a = layout(1, "a");
  ConfigDerives derives;
  derives["0"] = DerivedCaptionPreset{{CaptionGroup{{caption({a})}, 1}}, 100, 130};

  const struct {
    std::int32_t index;
    float side;  // a square region
    float frame_scale;
    bool shown;
  } table[] = {
      {0, 100, 1, true},      // free 80: 227 * 80 / 227 = 80 > 24
      {5, 100, 1, true},      // an index beyond the list takes the first preset
      {-1, 100, 1, true},
      {0, 40, 1, false},      // free 20: 20 is not above 24
      {0, 100, 2, true},      // free 60 > 48
      {0, 80, 2, false},      // free 40, not above 48
  };
  for (const auto& row : table) {
    CensoringContext context;
    std::vector<CensoringParamsEntry> entries = {region(row.side, row.side)};
    std::vector<CensorEntry*> targets = {&entries[0]};
    // An index outside the preset list, such as 5 or -1, falls back to the first preset instead of
    // failing.
    ASSERT_TRUE(caption_value_for_preset(targets, row.index, config, derives, context, row.frame_scale).ok());
    EXPECT_EQ(shown(entries[0]) != nullptr, row.shown) << row.index << " " << row.side << " " << row.frame_scale;
    if (row.shown) {
      // The scale is the free side over the layout width. For example, side 80 at frame scale 1
      // gives 60 / 227.
      EXPECT_FLOAT_EQ(entries[0].scaled_caption_value()->scale, (row.side - 20 * row.frame_scale) / 227);
    }
  }
  // With no presets at all, even index 0 fails, and it fails with the message checked below.
  config.caption_configuration.presets.clear();
  CensoringContext context;
  std::vector<CensoringParamsEntry> entries = {region(100, 100)};
  std::vector<CensorEntry*> targets = {&entries[0]};
  auto failed = caption_value_for_preset(targets, 0, config, derives, context, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "No caption preset found");
}

}  // namespace
}  // namespace quenvara::censoring
