// The asynchronous scheduler on a real runtime, with a hand-stepped clock and
// runs that start only when the test lets them: when results are published,
// when runs start, and that no run outlives its scheduler.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "display_process/inference/schedulers.hpp"
#include "inference_test_support.hpp"

namespace quenvara::inference {
namespace {

using namespace std::chrono_literals;
using test::GatedRuns;
using test::RgbaFrame;

// Builds a session over the embedded 320 model with a batch of `batch`; a creation error is
// recorded as a non-fatal test failure carrying the error text.
InferenceSession session(std::uint64_t batch) {
  auto s = InferenceSession::create(embedded_model_320(), {batch, 1, 1});
  if (!s.ok()) ADD_FAILURE() << s.error().to_string();
  return std::move(s).value();
}

// The session batch of 2 matches the two section cells the first test expects in the published
// grid; the tracker uses default settings.
AnyInferenceProvider sectional_provider() {
  return SectionalInferenceProvider(session(2), algorithm::TrackerSettings{}, {}, {});
}

// Counts letterboxes, i.e. run starts.
class CountingFrame final : public InputFrame {
 public:
  // Wraps a CPU input frame over the RGBA frame's view and forwards the size to it unchanged.
  explicit CountingFrame(const RgbaFrame& frame) : inner_(frame.view()) {}
  std::uint32_t width() const override { return inner_.width(); }
  std::uint32_t height() const override { return inner_.height(); }
  // The count goes up before delegating, so a letterbox that fails still counts as a run start.
  Result<void> letterbox(InferenceSession& session, std::span<const SectionRect> regions) override {
    ++letterboxes;
    return inner_.letterbox(session, regions);
  }
  int letterboxes = 0;

 private:
  CpuInputFrame inner_;
};

// Receives the two outputs that run() and collect_finished() write to.
struct Published {
  std::vector<Detection> detections;
  std::optional<SectionGrid> sections;
  // Marks the lists so that a call that publishes nothing is visible.
  void mark() {
    detections = {Detection{}};
    sections.reset();
  }
  bool untouched() const { return detections == std::vector<Detection>{Detection{}} && !sections; }
};

class AsyncSchedulerTest : public ::testing::Test {
 protected:
  // A 1920 by 1080 frame with a 300 by 200 block filled at 1000, 400; the published detections are
  // later checked to sit near x 1000.
  AsyncSchedulerTest() : frame_(1920, 1080) { frame_.fill(1000, 400, 300, 200, 255, 0, 0); }
  // Sets the hand-stepped clock to `ms` milliseconds after the default steady_clock time point, so
  // at(0) equals time_point{}.
  void at(int ms) { now_ = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms); }
  // The lambda reads now_ through `this` on every call, so each at() is seen at once by any
  // scheduler built from it.
  MonotonicClock clock() {
    return [this] { return now_; };
  }

  // Declared before runs_ because members are built in declaration order and runs_ is constructed
  // from it.
  Runtime runtime_{RuntimeOptions{1}};
  GatedRuns runs_{runtime_};
  RgbaFrame frame_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(AsyncSchedulerTest, PublishesOnTheFirstDueFrameAfterTheRunEndedAndStartsTheNextThere) {
  // A rate of 2.0 gives a 500 ms spacing: with calls every 16 ms, 512 is the first due step and
  // 528 the first due step after 480.
  AsyncInferenceScheduler scheduler(sectional_provider(), 2.0f, runs_.spawner(), clock());
  CountingFrame input(frame_);
  Published out;

  // The first call always starts a run; nothing is published yet.
  at(0);
  out.mark();
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  EXPECT_EQ(runs_.started(), 1);
  EXPECT_TRUE(scheduler.run_in_flight());
  // While a run is in flight, the provider has been moved into it.
  EXPECT_FALSE(scheduler.provider().has_value()) << "the run owns the provider";
  EXPECT_TRUE(out.untouched());

  // Due at 512 ms, but the run has not finished: nothing published, nothing started.
  for (int t = 16; t <= 512; t += 16) {
    at(t);
    ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  }
  EXPECT_EQ(runs_.started(), 1);
  EXPECT_EQ(input.letterboxes, 1);
  EXPECT_TRUE(out.untouched());

  // Finished, but the next call is not due: still nothing.
  at(480);
  // Opens the gate for one run and waits until its body has ended.
  runs_.release_one_and_wait();
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  EXPECT_TRUE(out.untouched());

  // The first due call after the end publishes and starts the next run.
  at(528);
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  ASSERT_EQ(out.detections.size(), 1u);
  EXPECT_EQ(out.detections[0].track_id, 1u);
  EXPECT_NEAR(out.detections[0].rect.x, 1000.0f, 4.0f);
  ASSERT_TRUE(out.sections.has_value());
  EXPECT_EQ(out.sections->cells.size(), 2u);
  EXPECT_EQ(runs_.started(), 2);
  EXPECT_EQ(input.letterboxes, 2);

  // Spaced start to start: 1000 ms is only 472 ms after the second start.
  runs_.release_one_and_wait();
  out.mark();
  at(1000);
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  EXPECT_TRUE(out.untouched());
  at(1028);
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  ASSERT_EQ(out.detections.size(), 1u);
  EXPECT_EQ(out.detections[0].track_id, 1u);
  EXPECT_EQ(runs_.started(), 3);
  // Released but not waited for, so the scheduler's destructor must join it.
  runs_.release_one();  // the destructor joins it
}

// collect_finished reports in its bool whether it published; it never starts a run.
TEST_F(AsyncSchedulerTest, CollectingPublishesAFinishedDueRunAndStartsNone) {
  AsyncInferenceScheduler scheduler(sectional_provider(), 2.0f, runs_.spawner(), clock());
  CountingFrame input(frame_);
  Published out;
  out.mark();
  at(0);
  auto collected = scheduler.collect_finished(out.detections, out.sections);
  ASSERT_TRUE(collected.ok());
  EXPECT_FALSE(*collected) << "nothing in flight";
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  EXPECT_FALSE(scheduler.run_finished());
  runs_.release_one_and_wait();
  EXPECT_TRUE(scheduler.run_finished());

  // The run has ended, but 100 ms is less than the 500 ms spacing, so collecting does nothing.
  at(100);  // finished, not due
  collected = scheduler.collect_finished(out.detections, out.sections);
  ASSERT_TRUE(collected.ok());
  EXPECT_FALSE(*collected);
  EXPECT_TRUE(out.untouched());

  at(500);
  collected = scheduler.collect_finished(out.detections, out.sections);
  ASSERT_TRUE(collected.ok());
  EXPECT_TRUE(*collected);
  EXPECT_EQ(out.detections.size(), 1u);
  EXPECT_FALSE(scheduler.run_in_flight());
  EXPECT_TRUE(scheduler.provider().has_value());
  EXPECT_EQ(runs_.started(), 1);
  // last_start stays at the first start, time 0, because collecting started nothing.
  EXPECT_EQ(scheduler.last_start(), std::chrono::steady_clock::time_point{});
}

// At 60 per second the spacing is about 16.7 ms, but the clock never moves past 0 here.
TEST_F(AsyncSchedulerTest, FinishingARunPutsTheProviderBackAndDropsItsDetections) {
  AsyncInferenceScheduler scheduler(sectional_provider(), 60.0f, runs_.spawner(), clock());
  CountingFrame input(frame_);
  Published out;
  out.mark();
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  runs_.release_one();
  // finish_run waits for the released run and returns the provider without publishing its
  // detections.
  ASSERT_TRUE(scheduler.finish_run().ok());
  EXPECT_FALSE(scheduler.run_in_flight());
  ASSERT_TRUE(scheduler.provider().has_value());
  const auto& provider = std::get<SectionalInferenceProvider>(*scheduler.provider());
  EXPECT_EQ(provider.tracker().update_count(), 1u) << "the run went through";
  EXPECT_TRUE(out.untouched());
}

TEST_F(AsyncSchedulerTest, AnUpdateWaitsForTheRunInFlightThenUpdatesItsProvider) {
  ConfigurationValues initial = default_configuration();
  initial.scanning_scan_mode = InferenceSchedulerType::Async;
  TrackedConfiguration record = track_configuration(initial);
  // Built through the factory from a tracked configuration, with the gated spawner and the test
  // clock.
  auto created = create_inference_scheduler(InferenceSchedulerType::Async, record, {runs_.spawner(), clock()});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  InferenceScheduler scheduler = std::move(created).value();
  CountingFrame input(frame_);
  Published out;
  out.mark();
  ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
  // Through the generic scheduler, provider() is a null pointer while a run holds the provider.
  EXPECT_EQ(scheduler.provider(), nullptr) << "the run holds the provider";

  ConfigurationValues values = record.values;
  // A rate limit of 10 gives the 100 ms interval checked below.
  values.scanning_scan_rate_limit = 10.0f;
  apply_configuration(record, values);
  // The update waits for the run in flight, and a gated run only proceeds once released, so this
  // release must come before the update.
  runs_.release_one();  // the update below waits for it
  ASSERT_TRUE(update_inference_scheduler(scheduler, record).ok());
  auto& async = std::get<AsyncInferenceScheduler>(scheduler.kind());
  EXPECT_FALSE(async.run_in_flight());
  ASSERT_NE(scheduler.provider(), nullptr);
  EXPECT_EQ(async.interval(), 100ms);
  EXPECT_EQ(std::get<SectionalInferenceProvider>(*scheduler.provider()).tracker().settings().max_lost_updates, 10u);
  EXPECT_TRUE(out.untouched()) << "the collected run's detections are dropped";
}

TEST_F(AsyncSchedulerTest, ARunInFlightEndsBeforeItsSchedulerIsGone) {
  // Covers both a scheduler that goes out of scope and one that is move-assigned over.
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwritten" : "destroyed");
    const int done_before = runs_.bodies_done();
    {
      AsyncInferenceScheduler scheduler(sectional_provider(), 60.0f, runs_.spawner(), clock());
      CountingFrame input(frame_);
      Published out;
      ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
      // Only released, not waited for, so the body count rises only if the overwrite or the
      // destruction waits for the run.
      runs_.release_one();
      if (overwrite) {
        scheduler = AsyncInferenceScheduler(sectional_provider(), 60.0f, runs_.spawner(), clock());
        EXPECT_EQ(runs_.bodies_done(), done_before + 1);
      }
    }
    EXPECT_EQ(runs_.bodies_done(), done_before + 1);
  }
}

TEST_F(AsyncSchedulerTest, FailedAndAbnormalRunsAreReported) {
  CountingFrame input(frame_);
  Published out;

  // A run whose body returns an error.
  RunTaskSpawner failing = [this](AsyncRunTask) {
    return runtime_.spawn_blocking([]() -> Result<AsyncRunOutput> { return Error("model lost"); });
  };
  AsyncInferenceScheduler failed(sectional_provider(), 60.0f, failing, clock());
  ASSERT_TRUE(failed.run(input, out.detections, out.sections).ok());
  const auto error = failed.finish_run();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().to_string(), "Run task returned error: model lost");

  // A run that panicked ends the display process.
  RunTaskSpawner panicking = [this](AsyncRunTask) {
    return runtime_.spawn_blocking([]() -> Result<AsyncRunOutput> { panic("boom"); });
  };
  AsyncInferenceScheduler panicked(sectional_provider(), 60.0f, panicking, clock());
  ASSERT_TRUE(panicked.run(input, out.detections, out.sections).ok());
  // At 1000 ms every call stays due, so each call checks the run.
  at(1000);
  std::optional<std::string> text;
  // Polls the non-waiting run until the task has ended; the clock keeps every call due.
  while (!text) {
    // run() is called until it rethrows the task's panic as a Panic; yielding lets the runtime's
    // thread make progress between calls.
    try {
      ASSERT_TRUE(panicked.run(input, out.detections, out.sections).ok());
      std::this_thread::yield();
    } catch (const Panic& p) {
      text = p.what();
    }
  }
  EXPECT_EQ(*text, "Panic in run task");
}

// A frame in memory with an owner goes with the run and is letterboxed on
// the run's thread, never on the caller's; one without is letterboxed by the
// caller before the run starts.
TEST_F(AsyncSchedulerTest, AFrameThatCanGoWithTheRunIsLetterboxedByIt) {
  // Records the thread of every letterbox, its own and its detached copies'.
  class ThreadFrame final : public InputFrame {
   public:
    // Every copy shares one list of thread ids, so letterboxes done by a detached copy on the
    // run's thread are recorded alongside the original's.
    ThreadFrame(const RgbaFrame& frame, bool movable, std::shared_ptr<std::vector<std::thread::id>> threads)
        : inner_(frame.view()), frame_(frame), movable_(movable), threads_(std::move(threads)) {}
    std::uint32_t width() const override { return inner_.width(); }
    std::uint32_t height() const override { return inner_.height(); }
    Result<void> letterbox(InferenceSession& session, std::span<const SectionRect> regions) override {
      threads_->push_back(std::this_thread::get_id());
      return inner_.letterbox(session, regions);
    }
    // Returning nullptr keeps the frame with the caller; a movable frame yields a fresh movable
    // copy that keeps the capture time.
    std::unique_ptr<InputFrame> detach() const override {
      if (!movable_) return nullptr;
      auto copy = std::make_unique<ThreadFrame>(frame_, true, threads_);
      copy->set_captured_at(captured_at());
      return copy;
    }

   private:
    CpuInputFrame inner_;
    // A reference, so the fixture's RGBA frame must outlive every detached copy.
    const RgbaFrame& frame_;
    bool movable_;
    std::shared_ptr<std::vector<std::thread::id>> threads_;
  };
  for (const bool movable : {true, false}) {
    SCOPED_TRACE(movable ? "goes with the run" : "stays");
    auto threads = std::make_shared<std::vector<std::thread::id>>();
    AsyncInferenceScheduler scheduler(sectional_provider(), 2.0f, runs_.spawner(), clock());
    ThreadFrame input(frame_, movable, threads);
    const auto seen_at = std::chrono::steady_clock::time_point{} + 3ms;
    input.set_captured_at(seen_at);
    Published out;
    at(0);
    ASSERT_TRUE(scheduler.run(input, out.detections, out.sections).ok());
    // A movable frame has not been letterboxed yet because its run is still gated; one that stays
    // was letterboxed on the caller's thread before the run started.
    EXPECT_EQ(threads->size(), movable ? 0u : 1u) << "letterboxed before the run was let go";
    runs_.release_one_and_wait();
    at(500);
    auto collected = scheduler.collect_finished(out.detections, out.sections);
    ASSERT_TRUE(collected.ok() && *collected);
    ASSERT_EQ(threads->size(), 1u);
    // Only the frame that stays is letterboxed on the test's own thread.
    EXPECT_EQ((*threads)[0] == std::this_thread::get_id(), !movable);
    ASSERT_EQ(out.detections.size(), 1u);
    EXPECT_NEAR(out.detections[0].rect.x, 1000.0f, 4.0f);
    // The 3 ms capture time reaches the detection even when a detached copy did the letterboxing.
    EXPECT_EQ(out.detections[0].seen_at, seen_at);
  }
}

// Calling the task runs its provider on the input set into it and returns the detections together
// with the provider.
TEST(AsyncRunTask, RunsTheProviderAndHandsItBack) {
  RgbaFrame frame(1920, 1080);
  frame.fill(1000, 400, 300, 200, 255, 0, 0);
  AsyncRunTask task{sectional_provider()};
  CpuInputFrame input(frame.view());
  ASSERT_TRUE(set_provider_input(task.provider, input).ok());
  auto output = task();
  ASSERT_TRUE(output.ok());
  ASSERT_EQ(output->detections.size(), 1u);
  EXPECT_EQ(std::get<SectionalInferenceProvider>(output->provider).tracker().update_count(), 1u);

  AsyncRunTask without_input{sectional_provider()};
  // With no input set, the provider refuses to run.
  const auto failed = without_input();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Failed to run inference provider: Properties for this run must be set");

  // An input it sets itself: a frame whose pixels do not fit its size fails there.
  CpuFrame broken = frame.view();
  broken.rgba = broken.rgba.first(16);
  AsyncRunTask bad_input{sectional_provider(), std::make_unique<CpuInputFrame>(broken)};
  const auto refused = bad_input();
  ASSERT_FALSE(refused.ok());
  // Only message() is compared here, not the full to_string() text checked elsewhere.
  EXPECT_EQ(refused.error().message(), "Failed to set input for inference provider");
}

}  // namespace
}  // namespace quenvara::inference
