// Parameter building: shaped and plain entries, clustering, caption picking rules.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "censoring_module/censoring/clustering.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/params.hpp"
#include "engine_fixtures.hpp"

namespace quenvara::censoring {
namespace {

using testing::base_config;
using testing::named;
using testing::test_labels;

// Builds a detection whose label is the entry at label_position in test_labels(), so that position
// must exist in that table; the score is fixed at 0.5 and only the rect, label and object id vary
// between calls.
SimpleEntry entry(Rect rect, std::uint32_t label_position, std::uint32_t object_id) {
  return SimpleEntry{rect, test_labels()[label_position], 0.5f, object_id};
}

// Reduces each cluster to its object ids in member order, so one EXPECT_EQ checks both which
// detections were grouped and the order they were listed in; a cluster with no members still gives
// an empty inner list.
std::vector<std::vector<std::uint32_t>> cluster_ids(const std::vector<std::vector<SimpleEntry>>& clusters) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& cluster : clusters) {
    out.emplace_back();
    for (const auto& e : cluster) out.back().push_back(e.object_id);
  }
  return out;
}

// In the chain, boxes 1 and 3 never touch, yet both reach box 2, so all three end in one cluster
// listed as 2, 3, 1. Boxes that only share the edge x = 10 stay apart, so contact alone does not
// join them. With the second preset flag set, entry 2 (label position 3) stays alone although it
// overlaps both others, while entries 1 and 3 (positions 1 and 2) still join.
TEST(Clustering, MembersSeedLastInSeedOrder) {
  using Ids = std::vector<std::vector<std::uint32_t>>;
  const struct {
    const char* name;
    std::vector<SimpleEntry> entries;
    ClusterPresetConfig preset;
    Ids expected;
  } table[] = {
      {"none", {}, {0, false, false}, {}},
      {"all overlapping",
       {entry({0, 0, 10, 10}, 1, 1), entry({5, 0, 15, 10}, 1, 2), entry({8, 0, 18, 10}, 1, 3)},
       {0, false, false},
       {{3, 2, 1}}},
      {"chain",
       {entry({0, 0, 10, 10}, 1, 1), entry({8, 0, 18, 10}, 1, 2), entry({16, 0, 26, 10}, 1, 3)},
       {0, false, false},
       {{2, 3, 1}}},
      {"touching edges stay apart", {entry({0, 0, 10, 10}, 1, 1), entry({10, 0, 20, 10}, 1, 2)}, {0, false, false},
       {{1}, {2}}},
      {"reach joins near entries", {entry({0, 0, 10, 10}, 1, 1), entry({12, 0, 22, 10}, 1, 2)}, {0.5f, false, false},
       {{2, 1}}},
      {"negative reach keeps overlapping entries apart",
       {entry({0, 0, 10, 10}, 1, 1), entry({8, 0, 18, 10}, 1, 2)},
       {-1, false, false},
       {{1}, {2}}},
      {"only matching content",
       {entry({0, 0, 10, 10}, 1, 1), entry({5, 0, 15, 10}, 3, 2), entry({3, 0, 13, 10}, 2, 3)},
       {0, true, false},
       {{3, 1}, {2}}},
  };
  // The expected lists are compared in full, so a change in member order fails the test even when
  // the grouping is the same.
  for (const auto& row : table) {
    EXPECT_EQ(cluster_ids(cluster_entries(row.entries, 1.0f, row.preset)), row.expected) << row.name;
  }
}

// Circle: the 100 by 60 box becomes an 80-pixel square (the mean of its sides) on its centre (50,
// 30), giving 10..90 and -10..70. Heart: the mean side 75 puts the edges at 12.5 and 87.5 across
// and -12.5 and 62.5 down, and these round outward to 13, 88, -13 and 63. Feathering 5 grows the
// mask by 6 (1.2 × 5) on every side, and the fill by a further 12 (2.4 × 5).
TEST(ShapedEntries, SquaringScalingBorderAndFeathering) {
  const struct {
    const char* name;
    Rect rect;
    float scale;
    Shape shape;
    float border_w;
    float feathering;
    Rect mask;
    Rect fill;
  } table[] = {
      {"circle squares on the centre", {0, 0, 100, 60}, 1, Shape::Circle, 0, 0, {10, -10, 90, 70}, {10, -10, 90, 70}},
      {"halves round away from zero", {0, 0, 100, 50}, 1, Shape::Heart, 0, 0, {13, -13, 88, 63}, {13, -13, 88, 63}},
      {"ellipse keeps proportions, scale 2", {10, 10, 30, 20}, 2, Shape::Ellipse, 0, 0, {0, 5, 40, 25}, {0, 5, 40, 25}},
      {"border grows every edge", {10, 10, 30, 20}, 1, Shape::Rectangle, 2, 0, {8, 8, 32, 22}, {8, 8, 32, 22}},
      {"feather margins", {10, 10, 30, 20}, 1, Shape::Rectangle, 0, 5, {4, 4, 36, 26}, {-8, -8, 48, 38}},
  };
  for (const auto& row : table) {
    const auto e = shaped_entry_from_rect(row.rect, row.scale, row.shape, row.border_w, row.feathering, {});
    ASSERT_TRUE(e.mask_rect.is_rect()) << row.name;
    EXPECT_EQ(*e.mask_rect.rect(), row.mask) << row.name;
    EXPECT_EQ(e.fill_rect(), row.fill) << row.name;
  }
  // Any positive width gives at least one pixel (0.3 becomes 1, 2.6 becomes 3), while zero and NaN
  // give no border.
  EXPECT_EQ(scaled_border_width(0.3f, 1), 1);
  EXPECT_EQ(scaled_border_width(2.6f, 1), 3);
  EXPECT_EQ(scaled_border_width(0, 1), 0);
  EXPECT_EQ(scaled_border_width(NAN, 1), 0);
}

// Holds the module state that the params builder reads, loaded with the shared test labels and
// base configuration; each test edits state.config before calling create.
struct ParamsFixture {
  CensoringGlobal state;
  CensoringContext context;

  ParamsFixture() {
    state.labels = test_labels();
    state.config = base_config();
  }

  // Always censors the same two label-1 boxes on a 100 by 100 frame, 30 pixels apart; only the
  // preset and whether captions are picked vary.
  Result<PresetParams> create(const PresetRef& preset, bool pick_captions = true) {
    return create_censoring_params(state, context, "0", preset,
                                   {entry({0, 0, 10, 10}, 1, 1), entry({40, 40, 50, 50}, 1, 2)}, 100, 100,
                                   frame_scale_of(100, 100), pick_captions);
  }
};

// Every alternative of PresetParams carries an entries list, so a generic lambda can count them
// without knowing which preset type was built.
std::size_t entry_count(const PresetParams& params) {
  return std::visit([](const auto& p) { return p.entries.size(); }, params);
}

// Only preset 1 (reach 10) bridges the 30-pixel gap and merges the two boxes into one entry.
// Preset 0 and the out-of-range indexes 5 and -1 all leave two entries.
TEST(CensoringParams, ClusterPresetChoice) {
  ParamsFixture f;
  f.state.config.clustering_configuration.enabled = true;
  f.state.config.clustering_configuration.presets = {named(ClusterPresetConfig{0, false, false}),
                                                     named(ClusterPresetConfig{10, false, false})};
  BoxPresetConfig box;
  box.scale = 1;
  box.cluster = true;
  const struct {
    std::int32_t index;
    std::size_t entries;
  } table[] = {{1, 1}, {5, 2}, {-1, 2}, {0, 2}};
  for (const auto& row : table) {
    box.cluster_preset_index = row.index;
    auto plain = f.create(&box);
    ASSERT_TRUE(plain.ok()) << row.index;
    EXPECT_EQ(entry_count(plain.value()), row.entries) << row.index;
  }
  BarPresetConfig bar = testing::bar();
  bar.cluster = true;
  bar.cluster_preset_index = 1;
  auto shaped = f.create(&bar);
  ASSERT_TRUE(shaped.ok());
  ASSERT_EQ(entry_count(shaped.value()), 1u);
  // The merged bar covers the union of the two boxes, (0, 0) to (50, 50).
  EXPECT_EQ(std::get<ShapedCensoringParams<BarPresetConfig>>(shaped.value()).entries[0].fill_rect(),
            (Rect{0, 0, 50, 50}));

  // Clustering on with no cluster preset: each detection is censored on its own.
  f.state.config.clustering_configuration.presets.clear();
  // Once the cluster preset list is empty, both plain and shaped presets still succeed and give
  // one entry per detection.
  for (const PresetRef preset : {PresetRef(&box), PresetRef(&bar)}) {
    auto result = f.create(preset);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(entry_count(result.value()), 2u);
  }
  // Unclustered, the second bar keeps its detection's box unchanged as its fill.
  EXPECT_EQ(std::get<ShapedCensoringParams<BarPresetConfig>>(f.create(&bar).value()).entries[1].fill_rect(),
            (Rect{40, 40, 50, 50}));
}

TEST(CensoringParams, CaptionsArePickedOnlyWhereTheyCanShow) {
  ParamsFixture f;
  // An empty caption list makes every attempt to pick visible as an error.
  f.state.config.caption_configuration.enabled = true;
  BoxPresetConfig box;
  box.caption = true;
  box.shape = Shape::Line;  // plain presets take captions whatever their shape
  GlitchPresetConfig glitch;
  glitch.caption = true;
  BarPresetConfig line = testing::bar();
  line.caption = true;
  line.shape = Shape::Line;
  BarPresetConfig rect = testing::bar();
  rect.caption = true;
  // A failure with exactly this text shows that a caption pick was attempted; success shows that
  // none was.
  const std::string no_preset = "While picking captions values for a censor preset: No caption preset found";
  const struct {
    const char* name;
    PresetRef preset;
    bool pick;
    bool picks;
  } table[] = {
      {"box", &box, true, true},          {"box without the flag", &box, false, false},
      {"glitch never", &glitch, true, false}, {"line bar never", &line, true, false},
      {"rectangle bar", &rect, true, true},
  };
  for (const auto& row : table) {
    auto result = f.create(row.preset, row.pick);
    // The result fails exactly when a pick happens, because the caption list is empty; "picks" is
    // therefore compared against the failure.
    EXPECT_EQ(!result.ok(), row.picks) << row.name;
    if (!result.ok()) {
      EXPECT_EQ(result.error().to_string(), no_preset) << row.name;
    }
  }
  // With the caption feature off, a captioned rectangle bar no longer tries to pick, so it
  // succeeds.
  f.state.config.caption_configuration.enabled = false;
  EXPECT_TRUE(f.create(&rect).ok());

  // This entry point refuses mixed presets outright with a fixed message.
  MixedPresetConfig mixed;
  auto refused = f.create(&mixed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Mixed preset config is not supported here");
}

}  // namespace
}  // namespace quenvara::censoring
