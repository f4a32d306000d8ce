#include "algorithm/byte_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quenvara::algorithm {
namespace {

Detection det(float x, float y, float w, float h, float score, std::int32_t label = 4,
              std::int32_t group = 5) {
  Detection d;
  d.rect = {x, y, w, h};
  d.score = score;
  d.label = label;
  d.group = group;
  return d;
}

std::vector<Detection> step(ByteTracker& tracker, std::vector<Detection> detections) {
  auto result = tracker.update(detections);
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  return result.ok() ? *result : std::vector<Detection>{};
}

TrackerSettings settings_with_memory(std::uint64_t max_lost) {
  TrackerSettings s;
  s.max_lost_updates = max_lost;
  return s;
}

TEST(TrackerSettings, FromConfiguration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float memory_ms, rate;
    std::uint64_t max_lost;
  };
  const Case cases[] = {
      {1000.0f, 60.0f, 60},  {500.0f, 30.0f, 15},   {300.0f, 30.0f, 9},
      {0.0f, 60.0f, 0},      {-1000.0f, 60.0f, 0},  {nan, 60.0f, 0},
      {1e30f, 1e10f, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrackerSettings::from_configuration(c.memory_ms, c.rate, 0.24f, 0.28f, 0.02f).max_lost_updates,
              c.max_lost)
        << c.memory_ms << " ms at " << c.rate;
  }
  const TrackerSettings s = TrackerSettings::from_configuration(1000.0f, 60.0f, 0.24f, 0.28f, 0.02f);
  EXPECT_EQ(s.track_threshold, 0.24f);
  EXPECT_EQ(s.new_track_threshold, 0.28f);
  EXPECT_FLOAT_EQ(s.match_threshold, 0.98f);
}

// A box that appears after the first update is held back until a second
// update confirms it; the display loop looks again while this is so.
TEST(ByteTracker, ABoxSeenOnceWaitsForASecondLookBeforeItIsPublished) {
  ByteTracker tracker{TrackerSettings{}};
  EXPECT_FALSE(tracker.has_unconfirmed_tracks());
  EXPECT_TRUE(step(tracker, {}).empty());
  EXPECT_TRUE(step(tracker, {det(100, 100, 50, 50, 0.9f)}).empty());
  EXPECT_TRUE(tracker.has_unconfirmed_tracks());
  const auto confirmed = step(tracker, {det(100, 100, 50, 50, 0.9f)});
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_FALSE(tracker.has_unconfirmed_tracks());
  // Seen once and then gone: dropped, nothing left to confirm.
  step(tracker, {det(100, 100, 50, 50, 0.9f), det(400, 300, 40, 40, 0.9f)});
  EXPECT_TRUE(tracker.has_unconfirmed_tracks());
  step(tracker, {det(100, 100, 50, 50, 0.9f)});
  EXPECT_FALSE(tracker.has_unconfirmed_tracks());
}

TEST(ByteTracker, MovingBoxKeepsItsIdAndTheKalmanBoxFollowsIt) {
  ByteTracker tracker{TrackerSettings{}};
  for (int k = 0; k < 30; ++k) {
    const float x = 100.0f + 12.0f * static_cast<float>(k);
    const auto out = step(tracker, {det(x, 200.0f + 3.0f * static_cast<float>(k), 50, 80, 0.9f)});
    ASSERT_EQ(out.size(), 1u) << "update " << k;
    EXPECT_EQ(out[0].track_id, 1u);
    EXPECT_EQ(out[0].label, 4);
    EXPECT_EQ(out[0].group, 5);
    EXPECT_FLOAT_EQ(out[0].score, 0.9f);
    if (k >= 10) {
      // Once the velocity is learnt the filtered box sits on the measurement.
      EXPECT_NEAR(out[0].rect.x, x, 1.0f) << "update " << k;
      EXPECT_NEAR(out[0].rect.width, 50.0f, 0.5f);
      EXPECT_NEAR(out[0].rect.height, 80.0f, 0.5f);
    }
  }
  EXPECT_EQ(tracker.update_count(), 30u);
}

TEST(ByteTracker, BoxHiddenLongerThanTheMemoryComesBackWithANewId) {
  struct Case {
    int hidden_updates;
    bool same_track;
  };
  for (const Case c : {Case{5, true}, Case{6, false}}) {
    ByteTracker tracker{settings_with_memory(5)};
    const Detection box = det(300, 300, 60, 60, 0.9f);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(step(tracker, {box}).size(), 1u);
    for (int k = 0; k < c.hidden_updates; ++k) EXPECT_TRUE(step(tracker, {}).empty());

    const auto back = step(tracker, {box});
    if (c.same_track) {
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].track_id, 1u);
    } else {
      // A new track is published only once it has been seen twice.
      EXPECT_TRUE(back.empty());
      const auto again = step(tracker, {box});
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].track_id, 2u);
    }
  }
}

TEST(ByteTracker, LowScoreDetectionsExtendTracksButNeverStartThem) {
  {
    // Below the track threshold, and between it and the new-track threshold.
    for (const float score : {0.2f, 0.26f}) {
      ByteTracker tracker{TrackerSettings{}};
      for (int k = 0; k < 20; ++k) EXPECT_TRUE(step(tracker, {det(10, 10, 40, 40, score)}).empty());
      EXPECT_TRUE(tracker.tracked().empty()) << score;
      // No id was spent on them.
      EXPECT_TRUE(step(tracker, {det(10, 10, 40, 40, 0.9f)}).empty());
      EXPECT_EQ(tracker.tracked().at(0).track_id, 1u);
    }
  }
  {
    ByteTracker tracker{TrackerSettings{}};
    ASSERT_EQ(step(tracker, {det(10, 10, 40, 40, 0.9f)}).size(), 1u);
    for (int k = 0; k < 5; ++k) {
      const auto out = step(tracker, {det(11, 10, 40, 40, 0.1f, 3, 5)});
      ASSERT_EQ(out.size(), 1u) << "update " << k;
      EXPECT_EQ(out[0].track_id, 1u);
      EXPECT_FLOAT_EQ(out[0].score, 0.1f);
      EXPECT_EQ(out[0].label, 3) << "the track carries the last matched label";
    }
    // Once lost, a track is found again only by a high-score detection.
    EXPECT_TRUE(step(tracker, {}).empty());
    EXPECT_TRUE(step(tracker, {det(11, 10, 40, 40, 0.2f)}).empty());
    const auto found = step(tracker, {det(11, 10, 40, 40, 0.3f)});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].track_id, 1u);
  }
}

TEST(ByteTracker, NewObjectsAfterTheFirstUpdateArePublishedFromTheirSecondSighting) {
  ByteTracker tracker{TrackerSettings{}};
  const Detection a = det(0, 0, 50, 50, 0.9f);
  const Detection b = det(500, 0, 50, 50, 0.8f, 6, 12);
  const Detection c = det(0, 500, 50, 50, 0.7f, 2, 10);
  auto out = step(tracker, {a, b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[1].track_id, 2u);

  out = step(tracker, {c, a, b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(tracker.tracked().size(), 3u);

  out = step(tracker, {b, c, a});
  ASSERT_EQ(out.size(), 3u);
  // Tracked-list order, not detection order.
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[1].track_id, 2u);
  EXPECT_EQ(out[2].track_id, 3u);
  EXPECT_EQ(out[2].label, 2);
  EXPECT_EQ(out[2].group, 10);

  // An unconfirmed track missed once is removed, and only this update's
  // removals are kept.
  ByteTracker fresh{TrackerSettings{}};
  step(fresh, {});
  step(fresh, {c});
  step(fresh, {});
  ASSERT_EQ(fresh.removed().size(), 1u);
  EXPECT_EQ(fresh.removed()[0].track_id, 1u);
  step(fresh, {});
  EXPECT_TRUE(fresh.removed().empty());
}

TEST(ByteTracker, BoxesThatAreNotFiniteOrHaveNoAreaAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ByteTracker tracker{TrackerSettings{}};
  const std::vector<Detection> broken = {
      det(nan, 0, 10, 10, 0.9f), det(0, 0, inf, 10, 0.9f),     det(0, 0, 0, 10, 0.9f),
      det(0, 0, 10, -5, 0.9f),   det(0, 0, 10, 10, nan),       det(3e38f, 0, 3e38f, 10, 0.9f),
  };
  EXPECT_TRUE(step(tracker, broken).empty());
  EXPECT_TRUE(tracker.tracked().empty());
  const auto out = step(tracker, {det(0, 0, 10, 10, 0.9f)});
  ASSERT_EQ(out.size(), 0u) << "second update: a new track waits for confirmation";
  EXPECT_EQ(tracker.tracked().at(0).track_id, 1u);
}

}  // namespace
}  // namespace quenvara::algorithm
