/*
 * Checks the IoU helper and weighted box fusion. Fusion clusters detections of the same group
 * whose IoU with a cluster's fused box is strictly above the threshold, then averages each
 * cluster's coordinates weighted by score. Cases build detections through det and compare the
 * results against worked numbers. They cover overlap edge cases, grouping and threshold limits,
 * the choice of cluster on ties, comparison against the fused box, output order by score, and
 * clusters whose scores are all zero.
 */
#include "algorithm/wbf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quenvara::algorithm {
namespace {

// Builds a detection with every field but track_id set, so fused results can be checked to leave
// track_id empty.
Detection det(DetectionRect rect, float score, std::int32_t label, std::int32_t group) {
  Detection d;
  d.rect = rect;
  d.score = score;
  d.label = label;
  d.group = group;
  return d;
}

TEST(Iou, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    DetectionRect a, b;
    float expected;
  };
  // In the partial case the overlap is 8 by 10 = 80 and the union is 100 + 100 - 80 = 120; in the
  // contained case it is 50 / 100. Boxes that only touch, or that have zero or negative size, must
  // give 0 rather than a 0/0 NaN.
  const Case cases[] = {
      {"identical", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0f},
      {"partial", {0, 0, 10, 10}, {2, 0, 10, 10}, 80.0f / 120.0f},
      {"contained", {0, 0, 10, 10}, {0, 0, 10, 5}, 0.5f},
      {"disjoint", {0, 0, 10, 10}, {20, 20, 5, 5}, 0.0f},
      {"touching edge", {0, 0, 10, 10}, {10, 0, 10, 10}, 0.0f},
      {"touching corner", {0, 0, 10, 10}, {10, 10, 10, 10}, 0.0f},
      {"both without area", {5, 5, 0, 0}, {5, 5, 0, 0}, 0.0f},
      {"one without area inside the other", {0, 0, 10, 10}, {5, 5, 0, 0}, 0.0f},
      {"negative size", {0, 0, -10, -10}, {-10, -10, 10, 10}, 0.0f},
  };
  for (const Case& c : cases) {
    // Each case runs in both argument orders, so iou must be symmetric.
    EXPECT_FLOAT_EQ(iou(c.a, c.b), c.expected) << c.name;
    EXPECT_FLOAT_EQ(iou(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
  // NaN coordinates never produce an overlap that could pass a threshold.
  EXPECT_FALSE(iou({nan, 0, 10, 10}, {0, 0, 10, 10}) > 0.0f);
}

TEST(WeightedBoxesFusion, FusesTwoBoxesOfOneGroupByScoreWeight) {
  // IoU 80/120 ≈ 0.667 exceeds 0.4, so both boxes fuse. The fused x is (0.8·0 + 0.4·2) / 1.2 ≈
  // 0.6667, while the score and label come out as those of the higher-scoring box.
  const std::vector<Detection> in = {det({0, 0, 10, 10}, 0.8f, 4, 5), det({2, 0, 10, 10}, 0.4f, 5, 5)};
  const auto out = weighted_boxes_fusion(in, 0.4f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].rect.x, 0.6667f, 1e-4f);
  EXPECT_FLOAT_EQ(out[0].rect.y, 0.0f);
  EXPECT_FLOAT_EQ(out[0].rect.width, 10.0f);
  EXPECT_FLOAT_EQ(out[0].rect.height, 10.0f);
  EXPECT_FLOAT_EQ(out[0].score, 0.8f);
  EXPECT_EQ(out[0].label, 4);
  EXPECT_EQ(out[0].group, 5);
  EXPECT_FALSE(out[0].track_id.has_value());
}

TEST(WeightedBoxesFusion, KeepsBoxesApartAcrossGroupsAndAtTheThreshold) {
  const Detection a = det({0, 0, 10, 10}, 0.8f, 4, 5);
  const Detection b = det({2, 0, 10, 10}, 0.4f, 5, 6);
  // These are the same two boxes as above, but groups 5 and 6 never fuse, so both come back
  // untouched and in score order.
  EXPECT_EQ(weighted_boxes_fusion(std::vector{a, b}, 0.4f), (std::vector{a, b}));

  // IoU exactly 0.5: a match needs strictly more than the threshold.
  const Detection c = det({0, 0, 10, 10}, 0.9f, 1, 2);
  // d covers half of c, so their IoU is exactly 0.5.
  const Detection d = det({0, 0, 10, 5}, 0.7f, 1, 2);
  EXPECT_EQ(weighted_boxes_fusion(std::vector{c, d}, 0.5f), (std::vector{c, d}));
  EXPECT_EQ(weighted_boxes_fusion(std::vector{c, d}, 0.49f).size(), 1u);
}

TEST(WeightedBoxesFusion, JoinsTheClusterWithTheHighestIouAndOnTiesTheEarlier) {
  // Two disjoint clusters; the third box overlaps both.
  const Detection left = det({0, 0, 10, 10}, 0.9f, 1, 3);
  const Detection right = det({12, 0, 10, 10}, 0.8f, 2, 3);
  {
    // Both overlaps pass 0.1, so the box joins the right cluster. Its fused x weights 12 and 7 by
    // 0.8 and 0.5, and the label stays the right box's 2.
    const Detection nearer_right = det({7, 0, 10, 10}, 0.5f, 7, 3);  // IoU 3/17 left, 5/15 right
    const auto out = weighted_boxes_fusion(std::vector{left, right, nearer_right}, 0.1f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], left);
    EXPECT_FLOAT_EQ(out[1].rect.x, (0.8f * 12 + 0.5f * 7) / 1.3f);
    EXPECT_EQ(out[1].label, 2);
  }
  {
    // The overlap is 4 wide with each box, giving 40 / 160. The tie goes to left, whose fused x
    // becomes (0.9·0 + 0.5·6) / 1.4 ≈ 2.14, while right stays as given.
    const Detection between = det({6, 0, 10, 10}, 0.5f, 7, 3);  // IoU 1/4 with each
    const auto out = weighted_boxes_fusion(std::vector{left, right, between}, 0.1f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0].rect.x, (0.5f * 6) / 1.4f) << "the earlier cluster takes the tie";
    EXPECT_EQ(out[1], right);
  }
}

TEST(WeightedBoxesFusion, ComparesWithTheFusedBoxNotItsMembers) {
  // The first two fuse into (2, 0, 10, 10). The third overlaps the first member
  // by only 3/17 but the fused box by 5/15, above the threshold.
  const std::vector<Detection> in = {det({0, 0, 10, 10}, 0.5f, 1, 1), det({4, 0, 10, 10}, 0.5f, 1, 1),
                                     det({7, 0, 10, 10}, 0.1f, 1, 1)};
  // The first two have IoU 60/140 ≈ 0.43 and fuse to x = (0.5·0 + 0.5·4) / 1.0 = 2. The third box
  // is then measured against that fused box. The final x is 2.7 / 1.1 ≈ 2.45 and the score stays
  // 0.5.
  const auto out = weighted_boxes_fusion(in, 0.3f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].rect.x, (0.5f * 0 + 0.5f * 4 + 0.1f * 7) / 1.1f);
  EXPECT_FLOAT_EQ(out[0].score, 0.5f);
}

TEST(WeightedBoxesFusion, OrdersByScoreAndKeepsClusterOrderOnEqualScores) {
  const Detection g1_low = det({0, 0, 10, 10}, 0.3f, 1, 1);
  const Detection g2_high = det({50, 0, 10, 10}, 0.9f, 2, 2);
  const Detection g1_a = det({100, 0, 10, 10}, 0.6f, 3, 1);
  const Detection g2_b = det({150, 0, 10, 10}, 0.6f, 4, 2);
  const Detection g1_b = det({200, 0, 10, 10}, 0.6f, 5, 1);
  // All five boxes are far apart, so none fuse and only the ordering is checked: score descending,
  // with the three 0.6 boxes in group order and then input order.
  const auto out = weighted_boxes_fusion(std::vector{g1_low, g2_high, g1_a, g2_b, g1_b}, 0.4f);
  // Group 1 appears first, so its equal-score boxes come before group 2's.
  EXPECT_EQ(out, (std::vector{g2_high, g1_a, g1_b, g2_b, g1_low}));
  // A single detection comes back unchanged.
  EXPECT_EQ(weighted_boxes_fusion(std::vector{g1_low}, 0.4f), std::vector{g1_low});
  // Empty input yields empty output.
  EXPECT_TRUE(weighted_boxes_fusion({}, 0.4f).empty());
}

TEST(WeightedBoxesFusion, ClusterWithoutPositiveScoresAveragesAndHasNoLabel) {
  // With a total weight of zero the coordinates fall back to a plain mean, x = (0 + 2) / 2 = 1.
  // The label becomes -1 while the group is kept.
  const std::vector<Detection> in = {det({0, 0, 10, 10}, 0.0f, 4, 5), det({2, 0, 10, 10}, 0.0f, 6, 5)};
  const auto out = weighted_boxes_fusion(in, 0.4f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].rect.x, 1.0f);
  EXPECT_FLOAT_EQ(out[0].rect.width, 10.0f);
  EXPECT_EQ(out[0].score, 0.0f);
  EXPECT_EQ(out[0].label, -1);
  EXPECT_EQ(out[0].group, 5);
}

}  // namespace
}  // namespace quenvara::algorithm
