/*
 * Drives ByteTracker through scripted and random sequences of updates and checks what each update
 * publishes: track ids, boxes, scores, labels, and the tracked, lost and removed lists. det builds
 * a detection whose label and group default to 4 and 5. step runs one update, records any error
 * and turns a failure into an empty result. Cases cover settings derived from a memory time and an
 * update rate, when a detection is first published, published boxes holding their detections,
 * recovery of lost tracks, expiry after the memory, low-score detections, output order and the
 * rejection of broken boxes.
 */
#include "algorithm/byte_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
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
  // The EXPECT above already records the error, so an empty result lets the caller's own checks
  // carry on.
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
  // Expected counts follow memory times rate: 1000 ms at 60 gives 60, 500 ms at 30 gives 15, and
  // 300 ms at 30 gives 9. Zero, negative or NaN memory gives 0, and a product too large for the
  // type gives its maximum.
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
  // The last argument, 0.02, is expected to come out as a match threshold of 0.98.
  EXPECT_FLOAT_EQ(s.match_threshold, 0.98f);
}

// Edges are inclusive, so equal boxes contain each other.
bool contains(const DetectionRect& outer, const DetectionRect& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

// Whether some published box holds `d`.
bool covered(const std::vector<Detection>& published, const Detection& d) {
  return std::any_of(published.begin(), published.end(),
                     [&](const Detection& p) { return contains(p.rect, d.rect); });
}

// What the thresholds say to cover is covered from the update that finds it,
// whatever its score above the new-track threshold; on a still picture the
// second look confirms it, so the display loop stops looking again.
TEST(ByteTracker, EveryDetectionAtOrAboveTheNewTrackThresholdIsPublishedFromItsFirstSighting) {
  struct Case {
    float score;
    bool published;
  };
  // The scores straddle 0.28, the value passed as the new-track threshold in the configuration
  // test above.
  const Case cases[] = {{0.2799f, false}, {0.28f, true}, {0.285f, true}, {0.29f, true},
                        {0.2999f, true},  {0.30f, true}, {0.6f, true}};
  for (const Case c : cases) {
    SCOPED_TRACE(c.score);
    ByteTracker tracker{TrackerSettings{}};
    step(tracker, {});  // not the very first update, which confirms everything
    const Detection face = det(300, 200, 80, 100, c.score);
    const auto first = step(tracker, {face});
    if (!c.published) {
      // A score below the threshold is never published, and it leaves nothing waiting for
      // confirmation.
      for (int run = 0; run < 10; ++run) EXPECT_TRUE(step(tracker, {face}).empty());
      EXPECT_FALSE(tracker.has_unconfirmed_tracks());
      continue;
    }
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(contains(first[0].rect, face.rect));
    EXPECT_FLOAT_EQ(first[0].score, c.score);
    EXPECT_TRUE(tracker.has_unconfirmed_tracks());
    // A still screen: the same detection again, run after run, while the
    // tracker says a look could still confirm something.
    int runs = 1;
    std::vector<Detection> out = first;
    // The cap of 100 makes a tracker that never settles fail instead of looping forever.
    while (tracker.has_unconfirmed_tracks() && runs < 100) {
      out = step(tracker, {face});
      ++runs;
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].track_id, first[0].track_id) << "run " << runs;
      EXPECT_TRUE(contains(out[0].rect, face.rect)) << "run " << runs;
    }
    // runs counts the first sighting, so 2 means a single further look confirmed the track.
    EXPECT_EQ(runs, 2) << "settled by the second look";
    EXPECT_EQ(tracker.tracked().size(), 1u);
  }
}

// The smoothed box lags behind moving content and a lost track's box lies
// where the object was: what is published still holds the detection itself.
TEST(ByteTracker, APublishedBoxHoldsTheDetectionThatUpdatedIt) {
  // A fixed seed makes every scene reproducible.
  std::mt19937 random(36);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  using Clock = std::chrono::steady_clock;
  for (int scene = 0; scene < 40; ++scene) {
    SCOPED_TRACE(scene);
    struct Object {
      float x, y, w, h, vx, vy;
    };
    // Between one and five objects per scene.
    std::vector<Object> objects(1 + scene % 5);
    for (Object& o : objects) {
      o = {100 + 1500 * unit(random), 100 + 800 * unit(random), 20 + 200 * unit(random), 20 + 200 * unit(random),
           -60 + 120 * unit(random), -60 + 120 * unit(random)};
    }
    ByteTracker tracker{TrackerSettings{}};
    Clock::time_point now{};
    for (int update = 0; update < 60; ++update) {
      // Looks at one picture twice now and then; otherwise a run apart.
      if (unit(random) > 0.2f) now += std::chrono::milliseconds(static_cast<int>(20 + 300 * unit(random)));
      std::vector<Detection> found;
      for (Object& o : objects) {
        o.x += o.vx * (1 + unit(random));
        o.y += o.vy * (1 + unit(random));
        if (unit(random) < 0.15f) o.vx = -o.vx;  // turns
        if (unit(random) < 0.1f) continue;       // missed
        // Up to 4 px of jitter, up to ten percent size change and scores from 0.1 to 1.0, so some
        // detections fall below each threshold.
        found.push_back(det(o.x + 4 * unit(random), o.y + 4 * unit(random), o.w * (0.9f + 0.2f * unit(random)),
                            o.h * (0.9f + 0.2f * unit(random)), 0.1f + 0.9f * unit(random)));
      }
      auto result = tracker.update(found, now);
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      for (const Detection& d : found) {
        // Only detections at or above the new-track threshold must be covered; weaker ones may
        // stay unpublished.
        if (d.score >= tracker.settings().new_track_threshold) {
          EXPECT_TRUE(covered(*result, d)) << "update " << update << ": a detection scoring " << d.score;
        }
      }
      for (const Detection& p : *result) {
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Detection& d) { return contains(p.rect, d.rect); }))
            << "update " << update << ": a published box holds none of this update's detections";
        // Each published detection carries this update's time and motion state.
        EXPECT_EQ(p.seen_at, now);
        ASSERT_TRUE(p.motion.has_value());
      }
    }
  }
}

TEST(ByteTracker, ALostTrackIsFoundAgainOnlyByADetectionOnItsPlace) {
  struct Case {
    const char* name;
    float x;        // the new detection's left edge; the lost track's box spans 100..200
    float score;
    bool published;
    std::uint64_t id;  // of the published track
  };
  // The lost box spans 100 to 200. A detection at 150 overlaps half its width and finds track 1
  // again even at 0.26. At 190 the overlap is a 10 px strip, so a weak detection publishes nothing
  // and a strong one starts track 2.
  const Case cases[] = {
      {"half on it, weak", 150.0f, 0.26f, true, 1},
      {"half on it, strong", 150.0f, 0.9f, true, 1},
      {"touching it, weak", 190.0f, 0.26f, false, 0},
      {"touching it, strong", 190.0f, 0.9f, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteTracker tracker{TrackerSettings{}};
    const Detection before = det(100, 100, 100, 100, 0.9f);
    // Two sightings confirm the track, so the miss below makes it lost rather than removed.
    ASSERT_EQ(step(tracker, {before}).size(), 1u);
    ASSERT_EQ(step(tracker, {before}).size(), 1u);
    EXPECT_TRUE(step(tracker, {}).empty());
    ASSERT_EQ(tracker.lost().size(), 1u);
    const Detection after = det(c.x, 100, 100, 100, c.score);
    const auto out = step(tracker, {after});
    if (!c.published) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].track_id, c.id);
    EXPECT_TRUE(contains(out[0].rect, after.rect));
  }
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
    EXPECT_TRUE(contains(out[0].rect, {x, 200.0f + 3.0f * static_cast<float>(k), 50, 80}));
    // From update 10 the box must sit within 1 px of the measurement and within 0.5 px of its
    // size.
    if (k >= 10) {
      // Once the velocity is learnt the filtered box sits on the measurement.
      EXPECT_NEAR(out[0].rect.x, x, 1.0f) << "update " << k;
      EXPECT_NEAR(out[0].rect.width, 50.0f, 0.5f);
      EXPECT_NEAR(out[0].rect.height, 80.0f, 0.5f);
    }
  }
  // update_count counts every call to update.
  EXPECT_EQ(tracker.update_count(), 30u);
}

TEST(ByteTracker, BoxHiddenLongerThanTheMemoryComesBackWithANewId) {
  struct Case {
    int hidden_updates;
    bool same_track;
  };
  // With a memory of 5, five empty updates keep track 1. A sixth drops it, so the box comes back
  // as track 2.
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
      ASSERT_EQ(back.size(), 1u) << "a new track, published at once";
      EXPECT_EQ(back[0].track_id, 2u);
    }
  }
}

TEST(ByteTracker, LowScoreDetectionsExtendTracksButNeverStartThem) {
  {
    // Below the track threshold, and between it and the new-track threshold.
    for (const float score : {0.2f, 0.26f}) {
      ByteTracker tracker{TrackerSettings{}};
      // Neither 0.2 nor 0.26 is published or tracked, and no id is spent, so the next strong
      // detection still gets id 1.
      for (int k = 0; k < 20; ++k) EXPECT_TRUE(step(tracker, {det(10, 10, 40, 40, score)}).empty());
      EXPECT_TRUE(tracker.tracked().empty()) << score;
      // No id was spent on them.
      const auto out = step(tracker, {det(10, 10, 40, 40, 0.9f)});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].track_id, 1u);
    }
  }
  {
    ByteTracker tracker{TrackerSettings{}};
    ASSERT_EQ(step(tracker, {det(10, 10, 40, 40, 0.9f)}).size(), 1u);
    for (int k = 0; k < 5; ++k) {
      // A 0.1 detection with label 3 keeps track 1 going, and the published score and label are
      // the detection's.
      const auto out = step(tracker, {det(11, 10, 40, 40, 0.1f, 3, 5)});
      ASSERT_EQ(out.size(), 1u) << "update " << k;
      EXPECT_EQ(out[0].track_id, 1u);
      EXPECT_FLOAT_EQ(out[0].score, 0.1f);
      EXPECT_EQ(out[0].label, 3) << "the track carries the last matched label";
    }
    // Once lost, a track is found again only by a high-score detection.
    EXPECT_TRUE(step(tracker, {}).empty());
    // After the miss, 0.2 does not revive the track, but 0.3 does.
    EXPECT_TRUE(step(tracker, {det(11, 10, 40, 40, 0.2f)}).empty());
    const auto found = step(tracker, {det(11, 10, 40, 40, 0.3f)});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].track_id, 1u);
  }
}

TEST(ByteTracker, NewObjectsJoinTheTrackedListInOrderAndAreForgottenAtTheirFirstMissUntilConfirmed) {
  ByteTracker tracker{TrackerSettings{}};
  const Detection a = det(0, 0, 50, 50, 0.9f);
  const Detection b = det(500, 0, 50, 50, 0.8f, 6, 12);
  const Detection c = det(0, 500, 50, 50, 0.7f, 2, 10);
  auto out = step(tracker, {a, b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[1].track_id, 2u);

  // Detections arrive as c, a, b, but output follows the tracked list, with the new track c
  // appended as id 3.
  out = step(tracker, {c, a, b});
  ASSERT_EQ(out.size(), 3u);
  // Tracked-list order, not detection order.
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[1].track_id, 2u);
  EXPECT_EQ(out[2].track_id, 3u);
  EXPECT_EQ(out[2].label, 2);
  EXPECT_EQ(out[2].group, 10);
  // c has one sighting so far; its second sighting below confirms it.
  EXPECT_TRUE(tracker.has_unconfirmed_tracks());

  out = step(tracker, {b, c, a});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].track_id, 3u);
  EXPECT_FALSE(tracker.has_unconfirmed_tracks());

  // An unconfirmed track missed once is removed (a confirmed one is kept as
  // lost), and only this update's removals are kept.
  ByteTracker fresh{TrackerSettings{}};
  // An empty update is spent first, so c is not confirmed by the first update.
  step(fresh, {});
  ASSERT_EQ(step(fresh, {c}).size(), 1u);
  EXPECT_TRUE(step(fresh, {}).empty());
  // c, seen once and then missed, is removed instead of joining the lost list.
  ASSERT_EQ(fresh.removed().size(), 1u);
  EXPECT_EQ(fresh.removed()[0].track_id, 1u);
  EXPECT_TRUE(fresh.lost().empty());
  step(fresh, {});
  // The next update's removed list is empty, since it holds only the latest update's removals.
  EXPECT_TRUE(fresh.removed().empty());
}

TEST(ByteTracker, BoxesThatAreNotFiniteOrHaveNoAreaAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ByteTracker tracker{TrackerSettings{}};
  // Each box is broken in one way: NaN position, infinite width, zero width, negative height, NaN
  // score, or x plus width beyond the float range.
  const std::vector<Detection> broken = {
      det(nan, 0, 10, 10, 0.9f), det(0, 0, inf, 10, 0.9f),     det(0, 0, 0, 10, 0.9f),
      det(0, 0, 10, -5, 0.9f),   det(0, 0, 10, 10, nan),       det(3e38f, 0, 3e38f, 10, 0.9f),
  };
  EXPECT_TRUE(step(tracker, broken).empty());
  EXPECT_TRUE(tracker.tracked().empty());
  // The broken boxes spent no id, so this one gets id 1.
  const auto out = step(tracker, {det(0, 0, 10, 10, 0.9f)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);
}

}  // namespace
}  // namespace quenvara::algorithm
