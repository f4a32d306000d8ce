/*
 * Tests carry_forward, which takes detections published by ByteTracker and returns boxes for a
 * later paint time on a 1920 by 1080 frame. Also tests MotionTimeline, which measures how long
 * content moves between two instants. tracked_motion feeds a tracker a box moving at a set speed
 * and returns the last published detection, reporting its capture time through last. Cases check
 * that boxes stay unchanged without elapsed time or capture time, that grown boxes hold content
 * whether it kept moving or stopped, that a single sighting widens by the likely move, and that
 * broken input gives finite, bounded boxes.
 */
#include "algorithm/carry_forward.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithm/byte_tracker.hpp"

namespace quenvara::algorithm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr float kWidth = 1920.0f;
constexpr float kHeight = 1080.0f;

// Times are offsets from the clock's epoch, so every run sees the same instants.
Clock::time_point at(milliseconds t) { return Clock::time_point{} + t; }

Detection box(float x, float y, float w, float h) {
  Detection d;
  d.rect = {x, y, w, h};
  d.score = 0.8f;
  d.label = 3;
  d.group = 1;
  return d;
}

bool contains(const DetectionRect& outer, const DetectionRect& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

bool finite(const DetectionRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// A tracker that followed a box moving at (vx, vy) pixels per second, one
// run every `every`, for `runs` runs; its last published detection.
Detection tracked_motion(float vx, float vy, milliseconds every, int runs, Clock::time_point& last) {
  ByteTracker tracker{TrackerSettings{}};
  std::vector<Detection> out;
  for (int k = 0; k < runs; ++k) {
    last = at(every * k);
    const float s = std::chrono::duration<float>(every * k).count();
    // The 120 by 160 box starts at (400, 500). Example: vx 300 with runs 100 ms apart puts it at x
    // = 490 on run 3.
    out = *tracker.update(std::vector<Detection>{box(400 + vx * s, 500 + vy * s, 120, 160)}, last);
  }
  EXPECT_EQ(out.size(), 1u);
  // at throws if nothing was published, after the EXPECT above has reported it.
  return out.at(0);
}

TEST(CarryForward, ABoxPaintedOnItsOwnFrameOrWithoutACaptureTimeStaysAsItIs) {
  Clock::time_point seen;
  const Detection moving = tracked_motion(300, -100, milliseconds(100), 10, seen);
  struct Case {
    const char* name;
    std::optional<Clock::time_point> seen_at;
    Clock::time_point painted_at;
  };
  // A paint time at or before the capture time, or no capture time at all, must return the
  // detection unchanged.
  const Case cases[] = {
      {"its own frame", seen, seen},
      {"an older frame", seen, seen - milliseconds(50)},
      {"no capture time", std::nullopt, seen + milliseconds(500)},
  };
  for (const Case& c : cases) {
    Detection d = moving;
    d.seen_at = c.seen_at;
    const auto out = carry_forward(std::vector<Detection>{d}, c.painted_at, kWidth, kHeight);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], d) << c.name;
  }
}

// Content that goes on at the speed the track learnt, and content that
// stopped where it was found, both stay inside the box painted later.
TEST(CarryForward, MovingContentStaysInsideTheBoxPaintedOnALaterFrame) {
  struct Case {
    float vx, vy;
    milliseconds every;
  };
  const Case cases[] = {{300, -100, milliseconds(100)}, {-200, 0, milliseconds(250)}, {0, 400, milliseconds(60)}};
  for (const Case& c : cases) {
    Clock::time_point seen;
    const Detection published = tracked_motion(c.vx, c.vy, c.every, 12, seen);
    for (const milliseconds lag : {milliseconds(16), milliseconds(100), milliseconds(300)}) {
      SCOPED_TRACE(::testing::Message() << c.vx << "," << c.vy << " every " << c.every.count() << " ms, "
                                        << lag.count() << " ms later");
      const auto out = carry_forward(std::vector<Detection>{published}, seen + lag, kWidth, kHeight);
      ASSERT_EQ(out.size(), 1u);
      const float s = std::chrono::duration<float>(lag).count();
      DetectionRect went_on = published.rect;
      // Example: 300 px/s for a 100 ms lag moves the content 30 px.
      went_on.x += c.vx * s;
      went_on.y += c.vy * s;
      EXPECT_TRUE(contains(out[0].rect, went_on));
      // The original box is the content that stopped where it was found.
      EXPECT_TRUE(contains(out[0].rect, published.rect));
      // Stops a box grown to the whole screen from passing trivially.
      EXPECT_LT(out[0].rect.width, kWidth / 2) << "a box, not the screen";
      EXPECT_EQ(out[0].track_id, published.track_id);
      EXPECT_EQ(out[0].label, published.label);
    }
  }
}

TEST(CarryForward, ABoxWithNoMotionYetGrowsByTheLikelyMoveSinceItWasFound) {
  ByteTracker tracker{TrackerSettings{}};
  const Detection first = tracker.update(std::vector<Detection>{box(800, 400, 100, 100)}, at(milliseconds(0)))->at(0);
  ASSERT_EQ(first.motion->sightings, 1u);
  CarrySettings settings;
  // The margin is this fraction of the frame width per second: at 200 ms, 0.25 × 1920 × 0.2 = 96
  // px on each side; at 40 ms, 19.2 px.
  settings.likely_move_per_second = 0.25;
  for (const milliseconds lag : {milliseconds(40), milliseconds(200)}) {
    const auto out = carry_forward(std::vector<Detection>{first}, first.seen_at.value() + lag, kWidth, kHeight,
                                   nullptr, settings);
    const float margin = 0.25f * kWidth * std::chrono::duration<float>(lag).count();
    const DetectionRect r = first.rect;
    EXPECT_TRUE(contains(out.at(0).rect, {r.x - margin, r.y - margin, r.width + 2 * margin, r.height + 2 * margin}))
        << lag.count() << " ms";
  }
}

TEST(CarryForward, BrokenValuesNeverReachThePainter) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Clock::time_point seen;
  const Detection moving = tracked_motion(300, -100, milliseconds(100), 10, seen);
  struct Case {
    const char* name;
    Detection detection;
    milliseconds lag;
  };
  std::vector<Case> cases;
  Detection d = moving;
  d.rect.x = nan;
  cases.push_back({"box not a number", d, milliseconds(0)});
  d = moving;
  d.rect.width = inf;
  cases.push_back({"box infinite", d, milliseconds(100)});
  d = moving;
  d.motion->mean[4] = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"speed not a number", d, milliseconds(100)});
  d = moving;
  d.motion->covariance[0] = std::numeric_limits<double>::infinity();
  cases.push_back({"uncertainty infinite", d, milliseconds(100)});
  d = moving;
  d.motion->mean[4] = 1e300;
  cases.push_back({"absurd speed", d, milliseconds(100)});
  // Valid motion, but an hour of elapsed time.
  cases.push_back({"an hour later", moving, std::chrono::hours(1)});
  for (const Case& c : cases) {
    const auto out = carry_forward(std::vector<Detection>{c.detection}, seen + c.lag, kWidth, kHeight);
    ASSERT_EQ(out.size(), 1u);
    const DetectionRect r = out[0].rect;
    EXPECT_TRUE(finite(r)) << c.name;
    EXPECT_GT(r.width, 0.0f) << c.name;
    EXPECT_GT(r.height, 0.0f) << c.name;
    // Output must stay finite, keep a positive size and lie within one frame size beyond each
    // edge.
    EXPECT_GE(r.x, -kWidth) << c.name;
    EXPECT_LE(r.x + r.width, 2 * kWidth) << c.name;
    EXPECT_GE(r.y, -kHeight) << c.name;
    EXPECT_LE(r.y + r.height, 2 * kHeight) << c.name;
    // Containment is checked only where the input box is finite.
    if (std::isfinite(c.detection.rect.x + c.detection.rect.width)) {
      EXPECT_TRUE(contains(r, c.detection.rect)) << c.name;
    }
  }
}

TEST(MotionTimeline, ContentMovesOnlyWhileFramesKeepComing) {
  MotionTimeline timeline;
  // Frames 20 ms apart for a second, an hour of still screen, then frames again.
  for (int k = 0; k <= 50; ++k) timeline.add(at(milliseconds(20 * k)));
  const auto after = at(milliseconds(1000)) + std::chrono::hours(1);
  timeline.add(after);
  timeline.add(after + milliseconds(20));
  // An earlier time than the last one added must not change the timeline.
  timeline.add(after);  // out of order: ignored
  const double max_gap = std::chrono::duration<double>(MotionTimeline::kMaxGap).count();
  struct Case {
    const char* name;
    Clock::time_point from, to;
    double seconds;
  };
  // 100 to 700 ms gives 0.6 s. The still hour counts only kMaxGap plus the final 20 ms. A backward
  // span gives zero, and 300 ms before the first frame still counts, giving 0.4 s.
  const Case cases[] = {
      {"while frames come", at(milliseconds(100)), at(milliseconds(700)), 0.6},
      {"between frames", at(milliseconds(105)), at(milliseconds(118)), 0.013},
      {"across the still hour", at(milliseconds(1000)), after + milliseconds(20), max_gap + 0.02},
      {"backwards", at(milliseconds(700)), at(milliseconds(100)), 0.0},
      {"before the first frame", at(milliseconds(0)) - milliseconds(300), at(milliseconds(100)), 0.4},
  };
  for (const Case& c : cases) EXPECT_NEAR(timeline.moving_seconds(c.from, c.to), c.seconds, 1e-6) << c.name;
}

}  // namespace
}  // namespace quenvara::algorithm
