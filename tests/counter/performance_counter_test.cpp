/*
 * Tests the frame-timing counter against a hand-driven clock. Each frame is marked stage by stage
 * and closed with end_frame, which takes the capture time. update_statistics then derives fps over
 * a five-second window, a low fps from the longest frame intervals, mean and high latency, and
 * per-stage means and highs. Capture is the time from the previous frame end, or from creation, to
 * the first mark. The checks cover the one-second warm-up, the window edge, frames with no
 * interval, unmarked stages, future capture times and zero-length intervals.
 */
#include "counter/performance_counter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quenvara::counter {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeClock {
  // Starting an hour past the epoch keeps "capture minus age" and similar subtractions clear of
  // the clock's zero.
  TimePoint now{std::chrono::hours(1)};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

class PerformanceCounterTest : public ::testing::Test {
 protected:
  FakeClock time;
  // `time` is declared first, so it exists when `counter` is built from its clock. The lambda
  // captures `this`, so the fixture must outlive the counter.
  PerformanceCounter counter{time.clock()};

  // One frame: Copy 1 ms, Infer 2 ms, Paint 3 ms, Render 4 ms, captured `age` before its end.
  void frame(std::chrono::microseconds capture, std::chrono::microseconds age = 0us) {
    time.now += capture;
    counter.mark_stage(PerformanceStage::Copy);
    time.now += 1ms;
    counter.mark_stage(PerformanceStage::Infer);
    time.now += 2ms;
    counter.mark_stage(PerformanceStage::Paint);
    time.now += 3ms;
    counter.mark_stage(PerformanceStage::Render);
    time.now += 4ms;
    counter.end_frame(time.now - age);
  }
};

TEST_F(PerformanceCounterTest, FiguresStayZeroUntilASecondHasPassed) {
  frame(10ms, 5ms);
  frame(10ms, 5ms);
  // Two frames of 20 ms each leave the counter 40 ms old. Under one second, every figure stays
  // zero or empty.
  counter.update_statistics();  // 40 ms after creation
  EXPECT_EQ(counter.fps, 0);
  EXPECT_TRUE(counter.stage_means.empty());
  EXPECT_TRUE(counter.stage_highs.empty());
}

TEST_F(PerformanceCounterTest, TwoFramesGiveOneIntervalAndStageFigures) {
  frame(990ms, 7ms);
  frame(10ms, 3ms);  // ends 20 ms after the first
  counter.update_statistics();
  // 2 frames over a 5 s window give 0.4 fps.
  EXPECT_DOUBLE_EQ(counter.fps, 2 / 5.0);
  // The single 20 ms interval between the two frame ends gives a low of 50 fps. Mean latency is
  // (7+3)/2 = 5 ms, and the high latency is the worst, 7 ms.
  EXPECT_DOUBLE_EQ(counter.fps_low, 1'000'000.0 / 20'000);
  EXPECT_DOUBLE_EQ(counter.latency, 5.0);
  EXPECT_DOUBLE_EQ(counter.latency_high, 7.0);
  // Capture was 990 ms, then 10 ms, giving a mean of 500 and a high of 990.
  EXPECT_DOUBLE_EQ(counter.stage_means.at(PerformanceStage::Capture), 500.0);
  EXPECT_DOUBLE_EQ(counter.stage_highs.at(PerformanceStage::Capture), 990.0);
  EXPECT_DOUBLE_EQ(counter.stage_means.at(PerformanceStage::Render), 4.0);
  EXPECT_EQ(counter.stage_means.size(), 5u);
}

TEST_F(PerformanceCounterTest, OneFrameHasNoIntervalAndNoLowFigure) {
  frame(1s);
  counter.update_statistics();
  // 1 frame over 5 s gives 0.2 fps. With no second frame there is no interval, so the low figure
  // is 0.
  EXPECT_DOUBLE_EQ(counter.fps, 0.2);
  EXPECT_EQ(counter.fps_low, 0);
}

TEST_F(PerformanceCounterTest, ManyFramesAverageTheWorstHundredth) {
  // 250 frames: 248 of 4 ms, then intervals of 30 and 50 ms; latencies 1 ms
  // except two of 9 and 11 ms. d = 2 for both lists.
  for (int i = 0; i < 248; ++i) {
    time.now += 4ms;
    counter.end_frame(time.now - 1ms);
  }
  time.now += 30ms;
  counter.end_frame(time.now - 9ms);
  time.now += 50ms;
  counter.end_frame(time.now - 11ms);
  time.now += 1s;  // the update runs later; every frame is still in the window
  // fps is 250/5 = 50. The two longest intervals average (30+50)/2 = 40 ms, giving 25 fps. The two
  // worst latencies average (9+11)/2 = 10 ms.
  counter.update_statistics();
  EXPECT_DOUBLE_EQ(counter.fps, 50.0);
  EXPECT_DOUBLE_EQ(counter.fps_low, 1'000'000.0 / 40'000);
  EXPECT_DOUBLE_EQ(counter.latency_high, 10.0);
  EXPECT_DOUBLE_EQ(counter.latency, (248.0 * 1000 + 9000 + 11000) / 250 / 1000);
}

TEST_F(PerformanceCounterTest, FramesOlderThanTheWindowAreDropped) {
  frame(1s);
  time.now += 6s;  // a pause without frames
  frame(10ms);
  counter.update_statistics();
  // The first frame is more than 5 s old and is dropped. The kept frame has no interval, and its
  // capture spans the 6 s pause plus 10 ms.
  EXPECT_DOUBLE_EQ(counter.fps, 0.2);
  EXPECT_EQ(counter.fps_low, 0);
  ASSERT_EQ(counter.frames().size(), 1u);
  EXPECT_DOUBLE_EQ(counter.stage_means.at(PerformanceStage::Capture), 6010.0);
}

TEST_F(PerformanceCounterTest, AFrameExactlyFiveSecondsOldStays) {
  frame(1s);
  time.now += 5s;
  // The frame ended exactly 5 s ago, so the window edge is inclusive.
  counter.update_statistics();
  EXPECT_EQ(counter.frames().size(), 1u);
}

TEST_F(PerformanceCounterTest, UnmarkedStagesAreZeroAndFutureCaptureGivesNoLatency) {
  time.now += 1s;
  counter.mark_stage(PerformanceStage::Render);
  // Only Render is marked, so Copy and Infer read 0. Capture is the full second since creation,
  // and a capture time after the end is held at zero latency.
  counter.end_frame(time.now + 1s);  // captured "later" than now (another thread's clock)
  counter.update_statistics();
  EXPECT_EQ(counter.latency, 0);
  EXPECT_EQ(counter.stage_means.at(PerformanceStage::Infer), 0);
  EXPECT_EQ(counter.stage_highs.at(PerformanceStage::Copy), 0);
  EXPECT_DOUBLE_EQ(counter.stage_means.at(PerformanceStage::Capture), 1000.0);
}

TEST_F(PerformanceCounterTest, FramesEndingTogetherGiveAnInfiniteLowFigureNotAFault) {
  time.now += 1s;
  // Two frames ending at the same instant make a zero interval. The low figure becomes infinite
  // through division by zero rather than failing.
  counter.end_frame(time.now);
  counter.end_frame(time.now);
  counter.update_statistics();
  EXPECT_TRUE(std::isinf(counter.fps_low));
}

TEST(PerformanceStageTest, NamesInLoopOrder) {
  const char* names[] = {"Capture", "Copy", "Infer", "Paint", "Render"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(performance_stage_name(kPerformanceStages[i]), names[i]);
}

}  // namespace
}  // namespace quenvara::counter
