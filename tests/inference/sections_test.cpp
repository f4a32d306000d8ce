/*
 * Tests how a frame is cut into overlapping sections and how detections from neighbouring sections
 * are merged back into one list. `section_grid` and `frame_section_grid` build the cells, stored
 * row by row, and the expected rectangles show how overlap widens each cell and how out-of-range
 * overlap or zero counts are handled. `merge_section_pair` joins two adjacent sections along one
 * axis, and `merge_grid_detections` applies that to a whole grid, taking the per-cell detection
 * lists in the same order as `grid.cells`.
 */
#include "display_process/inference/sections.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace quenvara::inference {
namespace {

// Builds a `Detection` with only rect, score, label and group set, so `track_id` keeps its default
// and the merge tests can check that it stays empty.
Detection det(float x, float y, float w, float h, float score, std::int32_t label, std::int32_t group) {
  Detection d;
  d.rect = {x, y, w, h};
  d.score = score;
  d.label = label;
  d.group = group;
  return d;
}

// The callback records each (column, row) pair it receives and returns a 1 x 1 cell at that spot,
// so the stored cells show where each call's result ended up.
TEST(SectionGrid, CallsTheCellFunctionRowByRow) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const SectionGrid grid = section_grid(3, 2, [&](std::uint64_t c, std::uint64_t r) {
    calls.emplace_back(c, r);
    return SectionRect{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r), 1, 1};
  });
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(grid.columns, 3u);
  EXPECT_EQ(grid.rows, 2u);
  EXPECT_EQ(grid.cells[4], (SectionRect{1, 1, 1, 1}));  // index r * columns + c
}

// Expected cells follow one rule: the base size (frame / count) grows by the overlap fraction, and
// the cells are spread evenly from the frame's start to its end. Two columns: 1920 / 2 = 960, 960
// * 1.25 = 1200 wide, second cell at 1920 - 1200 = 720. Three columns: 640 * 1.25 = 800, steps of
// (1920 - 800) / 2 = 560.
TEST(SectionGrid, CellsOfAFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint32_t width, height, columns, rows;
    float overlap;
    std::vector<SectionRect> cells;
  };
  // Negative and NaN overlap give the same cells as zero overlap; a huge overlap makes every cell
  // the full frame; zero columns or rows produce one full-frame cell.
  const Case cases[] = {
      {"two columns", 1920, 1080, 2, 1, 0.25f, {{0, 0, 1200, 1080}, {720, 0, 1200, 1080}}},
      {"three columns", 1920, 1080, 3, 1, 0.25f,
       {{0, 0, 800, 1080}, {560, 0, 800, 1080}, {1120, 0, 800, 1080}}},
      {"one cell", 1920, 1080, 1, 1, 0.25f, {{0, 0, 1920, 1080}}},
      {"two rows", 1920, 1080, 1, 2, 0.25f, {{0, 0, 1920, 675}, {0, 405, 1920, 675}}},
      {"two by two", 1000, 600, 2, 2, 0.1f,
       {{0, 0, 550, 330}, {450, 0, 550, 330}, {0, 270, 550, 330}, {450, 270, 550, 330}}},
      {"no overlap", 1920, 1080, 2, 1, 0.0f, {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
      {"negative overlap", 1920, 1080, 2, 1, -0.5f, {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
      {"NaN overlap", 1920, 1080, 2, 1, nan, {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
      {"overlap beyond the frame", 1920, 1080, 2, 1, 1e12f, {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}},
      {"zero columns and rows count as one", 1920, 1080, 0, 0, 0.25f, {{0, 0, 1920, 1080}}},
  };
  for (const Case& c : cases) {
    const SectionGrid grid = frame_section_grid(c.width, c.height, c.columns, c.rows, c.overlap);
    EXPECT_EQ(grid.cells, c.cells) << c.name;
    EXPECT_EQ(grid.columns * grid.rows, c.cells.size()) << c.name;
  }
}

// These are the cells of the two-column, 0.25 overlap case above, so the seam strip runs from x
// 720 to 1200.
const SectionRect kLeft{0, 0, 1200, 1080};
const SectionRect kRight{720, 0, 1200, 1080};

// a spans x 700..800, y 100..200 and b spans x 730..830, y 105..205, so the merged rect is their
// union, 700,100 with width 130 and height 105. Score, label and group come from the
// higher-scoring b, and the output region is the union of both sections, the whole frame.
TEST(MergeSections, MergesAPairAcrossTheSeam) {
  const Detection a = det(700, 100, 100, 100, 0.5f, 4, 5);
  const Detection b = det(730, 105, 100, 100, 0.9f, 5, 5);
  const auto merged = merge_section_pair({{a}, kLeft}, {{b}, kRight}, MergeAxis::Horizontal, 0.4f);
  ASSERT_EQ(merged.detections.size(), 1u);
  const Detection& m = merged.detections[0];
  EXPECT_EQ(m.rect, (DetectionRect{700, 100, 130, 105}));
  EXPECT_FLOAT_EQ(m.score, 0.9f);
  EXPECT_EQ(m.label, 5);
  EXPECT_EQ(m.group, 5);
  EXPECT_FALSE(m.track_id.has_value());
  EXPECT_EQ(merged.region, (SectionRect{0, 0, 1920, 1080}));

  // The clipped IoU is about 0.586: a threshold above it keeps both.
  const auto apart = merge_section_pair({{a}, kLeft}, {{b}, kRight}, MergeAxis::Horizontal, 0.59f);
  EXPECT_EQ(apart.detections, (std::vector{a, b}));
  // So do different groups, the left one first.
  Detection other = b;
  other.group = 6;
  const auto groups = merge_section_pair({{a}, kLeft}, {{other}, kRight}, MergeAxis::Horizontal, 0.4f);
  EXPECT_EQ(groups.detections, (std::vector{a, other}));
  // Equal scores keep the accumulated side's score and label.
  Detection tie = b;
  tie.score = 0.5f;
  const auto tied = merge_section_pair({{a}, kLeft}, {{tie}, kRight}, MergeAxis::Horizontal, 0.4f);
  ASSERT_EQ(tied.detections.size(), 1u);
  EXPECT_EQ(tied.detections[0].label, 4);
}

TEST(MergeSections, OrdersFarThenNearAndMatchesOneToOne) {
  const Detection far_a = det(100, 100, 50, 50, 0.3f, 1, 1);     // ends before x = 720
  const Detection far_b = det(1500, 100, 50, 50, 0.3f, 1, 1);    // starts after x = 1200
  const Detection near_a1 = det(700, 100, 100, 100, 0.6f, 1, 1);
  const Detection near_a2 = det(702, 100, 100, 100, 0.7f, 1, 1);
  // Clipped IoU with a1: 0.714 for b1, 0.5 for b2; a2 overlaps b1 most as well.
  const Detection near_b1 = det(725, 100, 100, 100, 0.4f, 1, 1);
  const Detection near_b2 = det(740, 100, 100, 100, 0.8f, 1, 1);
  const auto merged = merge_section_pair({{far_a, near_a1, near_a2}, kLeft},
                                         {{near_b1, far_b, near_b2}, kRight},
                                         MergeAxis::Horizontal, 0.4f);
  ASSERT_EQ(merged.detections.size(), 4u);
  EXPECT_EQ(merged.detections[0], far_a);
  EXPECT_EQ(merged.detections[1], far_b);
  // a1 takes the best overlap (b1); a2 can no longer have b1 and takes b2.
  EXPECT_EQ(merged.detections[2].rect, (DetectionRect{700, 100, 125, 100}));
  EXPECT_FLOAT_EQ(merged.detections[2].score, 0.6f);
  EXPECT_EQ(merged.detections[3].rect, (DetectionRect{702, 100, 138, 100}));
  EXPECT_FLOAT_EQ(merged.detections[3].score, 0.8f);
}

// With one column and two rows the rows span y 0..675 and 405..1080. top (y 600..700) and bottom
// (y 610..710) merge into x 500..605, y 600..710. top_far ends at y 200, above the second row, so
// it passes through unmerged and comes first.
TEST(MergeSections, MergesRowsAlongTheVerticalAxis) {
  const SectionGrid grid = frame_section_grid(1920, 1080, 1, 2, 0.25f);  // rows at y 0 and 405
  const Detection top = det(500, 600, 100, 100, 0.6f, 4, 5);
  const Detection bottom = det(505, 610, 100, 100, 0.7f, 5, 5);
  const Detection top_far = det(500, 100, 100, 100, 0.5f, 4, 5);
  const std::vector<std::vector<Detection>> per_cell = {{top_far, top}, {bottom}};
  const auto out = merge_grid_detections(grid, per_cell, 0.4f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], top_far);
  EXPECT_EQ(out[1].rect, (DetectionRect{500, 600, 105, 110}));
  EXPECT_EQ(out[1].label, 5);

  // A single cell passes its detections through.
  const SectionGrid one = frame_section_grid(1920, 1080, 1, 1, 0.25f);
  const std::vector<std::vector<Detection>> single = {{top, bottom}};
  EXPECT_EQ(merge_grid_detections(one, single, 0.4f), (std::vector{top, bottom}));
}

// All four cells see the same object, so all four detections end up as one. The result is the
// union x 460..523, y 280..323 and the highest score, 0.8.
TEST(MergeSections, MergesAGridRowsFirst) {
  // 2 x 2 over 1000 x 600 with overlap 0.1: columns at 0 and 450 (width 550),
  // rows at 0 and 270 (height 330). One object sits on the crossing of the seams.
  const SectionGrid grid = frame_section_grid(1000, 600, 2, 2, 0.1f);
  const std::vector<std::vector<Detection>> per_cell = {
      {det(460, 280, 60, 40, 0.5f, 1, 1)},
      {det(462, 281, 60, 40, 0.6f, 1, 1)},
      {det(461, 282, 60, 40, 0.7f, 1, 1)},
      {det(463, 283, 60, 40, 0.8f, 1, 1)},
  };
  const auto out = merge_grid_detections(grid, per_cell, 0.4f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rect, (DetectionRect{460, 280, 63, 43}));
  EXPECT_FLOAT_EQ(out[0].score, 0.8f);
}

}  // namespace
}  // namespace quenvara::inference
