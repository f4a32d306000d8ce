/*
 * Tests run_display_loop against in-memory fakes. ScriptedBackend plays one scripted step each
 * time the loop waits for a frame and logs each copy, present, wake, timeout and display change as
 * a string. RecordingEngine and PreparingEngine log censoring updates and paints. GatedScheduler,
 * SettlingScheduler and FirstFrameScheduler stand in for detection. The fixture wires these into a
 * DisplayLoop, and each test sets a script, runs the loop to its end and compares the logs with
 * the exact sequence it expects.
 */
#include "display_process/loop/display_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quenvara::display_process {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a 4x4 frame whose 64 bytes (four per pixel) all equal n, so pixels[0] is n and the
// backend's "copy n" entries name the frame that was copied.
std::shared_ptr<const CapturedFrame> frame_number(std::uint8_t n) {
  auto frame = std::make_shared<CapturedFrame>();
  frame->width = 4;
  frame->height = 4;
  frame->pixels.assign(4 * 4 * 4, n);
  frame->captured_at = Clock::now();
  return frame;
}

// A 4x4 surface that draws nothing; tests read only its snapshot count, and two snapshots mean one
// saved frame.
class FakeSurface final : public FrameSurface {
 public:
  std::uint32_t width() const override { return 4; }
  std::uint32_t height() const override { return 4; }
  // Two per saved frame (as captured, as rendered).
  std::unique_ptr<FrameImage> snapshot() override {
    ++snapshots;
    return nullptr;
  }
  void cover_black(std::span<const censoring::Rect>) override {}
  int snapshots = 0;
};

// Hands out the fake surface for painting; the locked flag lets copy_frame and present check that
// painting was unlocked before they run.
class FakeTexture final : public PaintableTexture {
 public:
  Result<FrameSurface*> lock_for_painting() override {
    locked = true;
    return &surface;
  }
  void unlock() override { locked = false; }
  FakeSurface surface;
  bool locked = false;
  std::uint32_t width = 0, height = 0;
};

// Plays a script, one step per wait for a frame (what happens while the loop
// waits); records what the loop did. A timed wait that the step leaves without
// a frame or a wake ends by its time limit.
class ScriptedBackend final : public DisplayBackend {
 public:
  using Step = std::function<void()>;
  // Popped one step per wait, and only when no frame is queued and no wake is pending.
  std::deque<Step> script;
  std::deque<std::shared_ptr<const CapturedFrame>> frames;  // delivered by the next waits
  DisplayCoordinates coordinates{{0, 0, 4, 4}, {0, 0, 4, 3}, 60};
  std::vector<std::string> events;
  // The waker lambda copies this shared pointer, so a wake from any thread sets the same flag the
  // next wait reads.
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
  FakeTexture fake_texture;

  // Answers a wait in a fixed order: a queued frame first, then a pending wake (logged "woken",
  // null frame), then the timeout (logged "timeout Nms", null frame). With no timeout and nothing
  // to return it fails, so a loop that would block forever ends the test with an error instead of
  // hanging.
  Result<std::shared_ptr<const CapturedFrame>> wait_for_latest_frame(
      std::optional<std::chrono::nanoseconds> timeout) override {
    // A wake left over from earlier sends answers this wait without running a step; this is where
    // the trailing "woken" entries in the expected logs come from.
    if (frames.empty() && !woken->load()) {
      if (script.empty()) return Error("The script ended while the loop waits");
      Step step = std::move(script.front());
      script.pop_front();
      step();
    }
    if (!frames.empty()) {
      auto frame = frames.front();
      frames.pop_front();
      return frame;
    }
    // exchange clears the flag, so one wake answers only one wait.
    if (woken->exchange(false)) {
      events.push_back("woken");
      return std::shared_ptr<const CapturedFrame>();
    }
    if (timeout) {
      // The timeout is truncated to whole milliseconds for the log; a 16 ms settle wait prints
      // "timeout 16ms".
      events.push_back(fmt::format("timeout {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count()));
      return std::shared_ptr<const CapturedFrame>();
    }
    return Error("The loop would wait forever");
  }
  std::function<void()> waker() override {
    return [woken = woken] { woken->store(true); };
  }
  Result<DisplayCoordinates> display_coordinates() override { return coordinates; }
  Result<void> resize_capture(DisplayRect monitor) override {
    events.push_back(fmt::format("resize {}x{}", monitor.width, monitor.height));
    return ok();
  }
  Result<void> reposition_overlay(DisplayRect work) override {
    events.push_back(fmt::format("reposition {},{} {}x{}", work.x, work.y, work.width, work.height));
    return ok();
  }
  Result<void> recreate_texture(std::uint32_t width, std::uint32_t height) override {
    events.push_back(fmt::format("texture {}x{}", width, height));
    return ok();
  }
  // Logs the frame's first byte (its number) and the region's origin; for example, frame 5 copied
  // into work area {100,1} on monitor {100,0} logs "copy 5 at 0,1".
  Result<void> copy_frame(const CapturedFrame& frame, DisplayRect region) override {
    EXPECT_FALSE(fake_texture.locked);
    events.push_back(fmt::format("copy {} at {},{}", frame.pixels[0], region.x, region.y));
    return ok();
  }
  PaintableTexture& texture() override { return fake_texture; }
  Result<void> present() override {
    EXPECT_FALSE(fake_texture.locked);
    events.push_back("present");
    return ok();
  }
};

// Logs each update, with its censor_type when the decoded update carries one and plain "update"
// otherwise. Each paint is logged with its class count, and the detections are kept so tests can
// check the boxes.
class RecordingEngine final : public CensoringEngine {
 public:
  std::vector<std::string> events;
  std::vector<bool> save_flags;
  std::vector<censoring::Detections> painted;
  Result<void> init_censoring_module(std::vector<censoring::Label>, censoring::ModuleConfig,
                                     std::vector<censoring::StickerCollection>) override {
    return ok();
  }
  Result<void> apply_update(censoring::Update update) override {
    events.push_back(update.config_update && update.config_update->modified_config.censor_type
                         ? "update " + *update.config_update->modified_config.censor_type
                         : "update");
    return ok();
  }
  Result<void> paint_censors(FrameSurface&, std::uint8_t, const censoring::Detections& detections, std::uint32_t,
                             std::optional<std::uint32_t>, const censoring::PaintOverrides&,
                             std::optional<censoring::DebugEntries>, bool) override {
    events.push_back(fmt::format("paint {}", detections.classes.size()));
    painted.push_back(detections);
    return ok();
  }
};

// Publishes one detection per run; its update waits for the test's go.
class GatedScheduler final : public DetectionScheduler {
 public:
  // Atomic because script steps read these while the loop's update task may be running update on
  // the scheduler.
  std::atomic<int> runs{0};
  std::atomic<float> rate{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;

  // Publishes the same single detection on every run, so every paint while this scheduler is in
  // force logs "paint 1".
  Result<void> run(const DetectionInput&, std::vector<Detection>& detections, std::optional<SectionGrid>&) override {
    ++runs;
    detections = {Detection{{0, 0, 1, 1}, 0.9f, 4, 2, 1}};
    return ok();
  }
  // Blocks until release. The rate is stored before the check, so a negative value is recorded and
  // then returned as an error; AFailedSchedulerUpdateEndsTheLoop relies on that error.
  Result<void> update(const TrackedConfiguration& configuration) override {
    const ConfigurationValues& values = configuration.values;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return go; });
    rate = values.scanning_scan_rate_limit;
    if (values.scanning_scan_rate_limit < 0) return Error("negative rate");
    return ok();
  }
  // Sets go under the mutex, so a waiting update cannot miss it; go is never reset, so later
  // updates do not block.
  void release() {
    std::lock_guard lock(mutex);
    go = true;
    cv.notify_all();
  }
};

// An encoded Update holding a configuration part with censor_type set.
std::vector<std::uint8_t> censor_type_update(const std::string& type) {
  // Update.config_update (1) { ConfigUpdate.modified_config (1) { PartialConfig.censor_type (2) } }
  std::vector<std::uint8_t> partial = {0x12, static_cast<std::uint8_t>(type.size())};
  // Builds the bytes with protobuf length-delimited tags (0x12 is field 2, 0x0A is field 1, wire
  // type 2) and one-byte lengths, so each level must stay under 128 bytes. "pixel" gives a 7-byte
  // partial, a 9-byte config and an 11-byte update.
  partial.insert(partial.end(), type.begin(), type.end());
  std::vector<std::uint8_t> config = {0x0A, static_cast<std::uint8_t>(partial.size())};
  config.insert(config.end(), partial.begin(), partial.end());
  std::vector<std::uint8_t> update = {0x0A, static_cast<std::uint8_t>(config.size())};
  update.insert(update.end(), config.begin(), config.end());
  return update;
}

class DisplayLoopTest : public ::testing::Test {
 protected:
  // Tracks a default configuration, whose change stamps are older than the stamp the constructor
  // gives the loop below, so a run starts no update task unless a test publishes a change.
  DisplayLoopTest()
      : runtime(RuntimeOptions{1, 4, std::chrono::milliseconds(1000)}),
        configuration(track_configuration(ConfigurationValues{})) {
    // Both ends are held in optionals so a test can reset the sender, which closes the channel.
    auto [tx, rx] = mpsc::channel<DisplayProcessMessage>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    // The loop owns the scheduler, but a raw pointer is kept so tests can release or inspect it
    // even while the update task holds it.
    auto owned = std::make_unique<GatedScheduler>();
    scheduler = owned.get();
    loop.backend = &backend;
    loop.engine = &engine;
    loop.runtime = &runtime;
    loop.messages = &*receiver;
    loop.configuration = &configuration;
    // The loop starts with the backend's current coordinates, so its first pass sees no display
    // change.
    loop.coordinates = backend.coordinates;
    loop.last_seen_stamp = change_stamp_now();
    loop.scheduler = std::move(owned);
    loop.performance = std::make_unique<counter::PerformanceCounter>();
    loop.resources = std::make_unique<counter::ResourceUsageCounter>(
        *counter::ResourceUsageCounter::create(counter::linux_resource_probe("/nonexistent")));
    // The loop starts with frame 1, which is why every run begins with "copy 1 at 0,0" and
    // "present".
    loop.current_frame = frame_number(1);
    // The process id keeps concurrent test processes apart; the destructor removes the folder.
    // Saves are named with a clock fixed at time 0.
    saves_folder = std::filesystem::temp_directory_path() / ("qv_loop_" + std::to_string(::getpid()));
    loop.saves = FrameSaveSettings{[this]() -> Result<std::filesystem::path> { return saves_folder; },
                                   [] { return std::time_t{0}; }};
  }
  ~DisplayLoopTest() override { std::filesystem::remove_all(saves_folder); }

  // ASSERT_TRUE inside a helper returns only from the helper, but it still marks the test as
  // failed.
  void send(DisplayProcessMessage message) { ASSERT_TRUE(sender->send(std::move(message)).ok()); }
  std::size_t count(const std::vector<std::string>& events, const std::string& what) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), what));
  }

  Runtime runtime;
  SharedConfiguration configuration;
  std::optional<mpsc::Sender<DisplayProcessMessage>> sender;
  std::optional<mpsc::Receiver<DisplayProcessMessage>> receiver;
  ScriptedBackend backend;
  RecordingEngine engine;
  GatedScheduler* scheduler = nullptr;
  // Declared after the fakes it points to, so it is destroyed before them.
  DisplayLoop loop;
  std::filesystem::path saves_folder;
};

TEST_F(DisplayLoopTest, MessagesAreHandledInOrderAndStopEndsTheLoopOnAStillScreen) {
  backend.script = {
      [&] {
        send(UpdateCensoringModule{censor_type_update("pixel")});
        send(UpdateCensoringModule{{0xFF, 0xFF}});  // undecodable: logged and skipped
        send(UpdateCensoringModule{censor_type_update("blur")});
        backend.frames.push_back(frame_number(2));
      },
      [&] {
        // Stop arrives on a wait of its own. The wake from the first step's sends is consumed
        // first, by the wait in between.
        send(Stop{});  // nothing changes on screen: only the message wakes the wait
        send(SaveNextFrame{});  // behind Stop: never read
      },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  EXPECT_EQ(engine.events,
            (std::vector<std::string>{"paint 1", "paint 1", "update pixel", "update blur", "paint 1"}))
      << "the updates arrive in the drain after the frame that was waiting, and repaint it at once";
  // The first message's wake is still pending after the frame it came with: one idle wake-up.
  EXPECT_EQ(backend.events, (std::vector<std::string>{"copy 1 at 0,0", "present", "copy 2 at 0,0", "present",
                                                      "copy 2 at 0,0", "present", "woken", "woken"}));
  // No save was ever read, so the saves folder was never created.
  EXPECT_FALSE(std::filesystem::exists(saves_folder));
}

TEST_F(DisplayLoopTest, SeveralSavesInOneDrainGiveOneSaveOfTheNextFrame) {
  backend.script = {
      [&] {
        send(SaveNextFrame{});
        send(SaveNextFrame{});
        // Clears the wake the two sends set, so the next wait runs the next step instead of
        // returning "woken"; the frame pushed here is then the one saved.
        backend.woken->store(false);
        backend.frames.push_back(frame_number(2));
      },
      [&] { backend.frames.push_back(frame_number(3)); },
      [&] { sender.reset(); },  // every sender gone: the channel is closed
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  // One present for each of frames 1, 2 and 3; closing the channel ends the loop without an error.
  EXPECT_EQ(count(backend.events, "present"), 3u);
  EXPECT_EQ(backend.fake_texture.surface.snapshots, 2) << "one save";
  EXPECT_FALSE(loop.save_next_frame);
}

TEST_F(DisplayLoopTest, ASaveOnAStillScreenRepaintsTheCurrentFrame) {
  backend.script = {
      [&] { send(SaveNextFrame{}); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  // The save is drained after a wake with no new frame, so frame 1 is copied and presented a
  // second time to produce it.
  EXPECT_EQ(backend.events, (std::vector<std::string>{"copy 1 at 0,0", "present", "woken", "copy 1 at 0,0",
                                                      "present", "woken"}));
  EXPECT_EQ(backend.fake_texture.surface.snapshots, 2);
}

// The screen stood still for an hour before the save: the repaint's latency
// counts from the request, the first presentation's from the capture.
TEST_F(DisplayLoopTest, ASaveOnAStillScreenDoesNotCountTheIdleTimeAsLatency) {
  // The copy keeps frame 1's pixels but has a capture time an hour earlier.
  auto frame = std::make_shared<CapturedFrame>(*frame_number(1));
  frame->captured_at -= std::chrono::hours(1);
  loop.current_frame = frame;
  backend.script = {
      [&] { send(SaveNextFrame{}); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  const auto& frames = loop.performance->frames();
  ASSERT_EQ(frames.size(), 2u);
  // The first presentation's latency counts from the capture an hour back; the repaint for the
  // save must not include that hour.
  EXPECT_GE(frames[0].latency, std::chrono::hours(1));
  EXPECT_LT(frames[1].latency, std::chrono::minutes(30));
  EXPECT_EQ(backend.fake_texture.surface.snapshots, 2);
}

TEST_F(DisplayLoopTest, CensoringAndConfigurationChangesOnAStillScreenRepaintAtOnce) {
  backend.script = {
      [&] { send(UpdateCensoringModule{censor_type_update("pixel")}); },
      [&] {
        // No message: the publish itself wakes the loop.
        TrackedConfiguration record = *configuration.load();
        ConfigurationValues values = record.values;
        values.debug_logo_overlay = !values.debug_logo_overlay;
        apply_configuration(record, values);
        configuration.publish(std::move(record));
      },
      [&] {  // the configuration's update task, polled while it runs, ends
        // After release the gated update can finish; the yield loop waits until the task is done,
        // so the following 10 ms wait is answered by its timeout.
        scheduler->release();
        while (!loop.update_task->is_finished()) std::this_thread::yield();
      },
      [&] { send(Stop{}); },
  };
  // Refreshed so only the publish during the script counts as a change.
  loop.last_seen_stamp = change_stamp_now();
  ASSERT_TRUE(run_display_loop(loop).ok());
  // Three paints: the first frame, the repaint after "update pixel", and the repaint after the
  // configuration publish. Collecting the scheduler afterwards does not repaint.
  EXPECT_EQ(engine.events, (std::vector<std::string>{"paint 1", "update pixel", "paint 1", "paint 1"}));
  EXPECT_EQ(backend.events, (std::vector<std::string>{"copy 1 at 0,0", "present", "woken", "copy 1 at 0,0",
                                                      "present", "woken", "copy 1 at 0,0", "present",
                                                      "timeout 10ms", "woken"}));
  // Once collected, the scheduler is moved back into the loop.
  EXPECT_TRUE(loop.scheduler) << "the updated scheduler is back";
}

// Prepares updates elsewhere, as the real engine's worker does: a submitted
// update is installed only after the test has "prepared" it and called the
// ready callback, from another thread.
class PreparingEngine final : public CensoringEngine {
 public:
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> submitted;
  std::vector<Result<void>> prepared;
  std::function<void()> ready;
  std::mutex mutex;

  Result<void> init_censoring_module(std::vector<censoring::Label>, censoring::ModuleConfig,
                                     std::vector<censoring::StickerCollection>) override {
    return ok();
  }
  // Returns an error, so this engine's updates can only take effect through submit_update and
  // install_prepared_updates.
  Result<void> apply_update(censoring::Update) override { return Error("applied on the display thread"); }
  // Empty bytes are refused with an error; the test sends such an update to check that a refusal
  // does not end the loop.
  Result<void> submit_update(std::vector<std::uint8_t> bytes) override {
    events.push_back("submit");
    if (bytes.empty()) return Error("Update refused: too many wait");
    submitted.push_back(std::move(bytes));
    return ok();
  }
  // Emptied under the lock because prepare fills the list from another thread; each result is
  // logged and all of them are handed to the loop.
  std::vector<Result<void>> install_prepared_updates() override {
    std::lock_guard lock(mutex);
    for (const Result<void>& result : prepared) events.push_back(result.ok() ? "install" : "install failed");
    return std::exchange(prepared, {});
  }
  // The loop installs its waker here and, as the test checks at the end, clears it when it ends.
  void set_update_ready_callback(std::function<void()> callback) override {
    std::lock_guard lock(mutex);
    ready = std::move(callback);
  }
  Result<void> paint_censors(FrameSurface&, std::uint8_t, const censoring::Detections&, std::uint32_t,
                             std::optional<std::uint32_t>, const censoring::PaintOverrides&,
                             std::optional<censoring::DebugEntries>, bool) override {
    events.push_back("paint");
    return ok();
  }
  // What the worker does when it is done: from its own thread.
  void prepare(Result<void> result) {
    // The result is stored and the callback copied under the lock, and the callback is called
    // outside it. The thread is joined at once, so the step returns only after the wake is set.
    std::thread([this, result = std::move(result)]() mutable {
      std::function<void()> wake;
      {
        std::lock_guard lock(mutex);
        prepared.push_back(std::move(result));
        wake = ready;
      }
      if (wake) wake();
    }).join();
  }
};

TEST_F(DisplayLoopTest, UpdatesPreparedElsewhereWakeAStillScreenAndAreInstalledInTheDrain) {
  PreparingEngine preparing;
  loop.engine = &preparing;
  backend.script = {
      [&] {
        send(UpdateCensoringModule{censor_type_update("pixel")});
        send(UpdateCensoringModule{{}});  // refused when submitted: logged, the loop goes on
      },
      [&] {
        // The worker is still busy: the screen stays as painted, nothing installed.
        EXPECT_EQ(preparing.events, (std::vector<std::string>{"paint", "submit", "submit"}));
        // The failure reaches the loop at its next drain as "install failed" and is followed by a
        // repaint.
        preparing.prepare(Error("Failed to update censoring module: bad picture"));
      },
      [&] { preparing.prepare(ok()); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  EXPECT_EQ(preparing.events, (std::vector<std::string>{"paint", "submit", "submit", "install failed", "paint",
                                                        "install", "paint"}))
      << "each install repaints the still screen at once, a failed one too (it may have installed a part)";
  ASSERT_EQ(preparing.submitted.size(), 1u);
  // The submitted bytes equal the bytes that were sent.
  EXPECT_EQ(preparing.submitted[0], censor_type_update("pixel")) << "handed over unread";
  EXPECT_FALSE(preparing.ready) << "the loop unhooks its waker when it ends";
}

TEST_F(DisplayLoopTest, AFloodOfMessagesIsDrainedInPartsWithFramesBetween) {
  backend.script = {
      [&] {
        // All 300 messages are queued during one wait.
        for (int i = 0; i < 300; ++i) send(UpdateCensoringModule{censor_type_update("pixel")});
      },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  // Each paint opens a new count, and each "update pixel" after it adds one. The first event is a
  // paint, so back() always has an entry.
  std::vector<std::size_t> runs;  // updates after each paint
  for (const std::string& event : engine.events) {
    if (event == "paint 1") {
      runs.push_back(0);
    } else {
      ++runs.back();
    }
  }
  // The 300 updates split as 256 then 44. The first drain stops after 256 and repaints, the rest
  // follow in the next drain, and the final count of 0 follows the last repaint.
  EXPECT_EQ(runs, (std::vector<std::size_t>{256, 44, 0})) << "a frame is painted between the two parts";
}

// Answers the loop's questions whether detection has settled from a list,
// one answer per question; settled once the list is used up.
class SettlingScheduler final : public DetectionScheduler {
 public:
  // mutable because settle_wait is const yet pops one answer per call. An empty list means
  // settled, and the wait then has no time limit.
  mutable std::deque<std::chrono::nanoseconds> answers;
  std::vector<std::uint8_t> looked_at;
  Result<void> run(const DetectionInput& input, std::vector<Detection>&, std::optional<SectionGrid>&) override {
    // Records each run's frame by its first byte, so a repeated picture shows up as a repeated
    // number.
    looked_at.push_back(input.frame->pixels[0]);
    return ok();
  }
  Result<void> update(const TrackedConfiguration&) override { return ok(); }
  std::optional<std::chrono::nanoseconds> settle_wait(const CapturedFrame&) const override {
    if (answers.empty()) return std::nullopt;
    const auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

TEST_F(DisplayLoopTest, AStillPictureIsPassedAgainUntilDetectionSettlesThenCostsNothing) {
  auto owned = std::make_unique<SettlingScheduler>();
  SettlingScheduler& settling = *owned;
  loop.scheduler = std::move(owned);
  using std::chrono::milliseconds;
  // Not yet due (16 ms), then due (0): the same picture passes again, but
  // only after a look for a newer one; the next time one has come, and it
  // passes instead. Then detection has settled.
  settling.answers = {milliseconds(16), milliseconds(0), milliseconds(0)};
  // Four waits use three answers: 16 ms and 0 make frame 1 pass a second time after a 0 ms look
  // finds nothing; the next look finds frame 2; after that the list is empty.
  backend.script = {
      [&] {},                                           // nothing changes on screen: the wait runs out
      [&] {},                                           // the look for a newer picture finds none
      [&] { backend.frames.push_back(frame_number(2)); },  // this one finds one
      [&] { send(Stop{}); },                            // settled: this wait has no time limit
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  EXPECT_EQ(backend.events,
            (std::vector<std::string>{"copy 1 at 0,0", "present", "timeout 16ms", "timeout 0ms", "copy 1 at 0,0",
                                      "present", "copy 2 at 0,0", "present", "woken"}));
  EXPECT_EQ(settling.looked_at, (std::vector<std::uint8_t>{1, 1, 2}));
  // All three answers were used, so the last wait had no time limit and only Stop's wake answered
  // it.
  EXPECT_TRUE(settling.answers.empty());
}

// Detection wants another look at every picture (runs slower than the scan
// interval, tracks seen once): each newer frame is taken as it comes, and
// the older picture is not passed again in its place.
TEST_F(DisplayLoopTest, ANewerFrameIsNeverHeldBackWhileDetectionIsUnsettled) {
  auto owned = std::make_unique<SettlingScheduler>();
  SettlingScheduler& settling = *owned;
  loop.scheduler = std::move(owned);
  // Eight zero answers are more than the three pictures use, so detection never settles in this
  // test.
  settling.answers.assign(8, std::chrono::nanoseconds::zero());
  backend.script = {
      [&] { backend.frames.push_back(frame_number(2)); },
      [&] { backend.frames.push_back(frame_number(3)); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  EXPECT_EQ(settling.looked_at, (std::vector<std::uint8_t>{1, 2, 3}));
  // Each wait's step pushes a frame, so no timeout is logged; the newer frame answers the wait
  // before frame 1 could be passed again.
  EXPECT_EQ(backend.events, (std::vector<std::string>{"copy 1 at 0,0", "present", "copy 2 at 0,0", "present",
                                                      "copy 3 at 0,0", "present", "woken"}));
}

// Publishes, once, a detection found on the first frame, seen once so far.
class FirstFrameScheduler final : public DetectionScheduler {
 public:
  // Keeps the first frame it ran on; later runs publish nothing new, so the first detection stays
  // in force.
  std::shared_ptr<const CapturedFrame> found_on;
  Result<void> run(const DetectionInput& input, std::vector<Detection>& detections,
                   std::optional<SectionGrid>&) override {
    if (found_on) return ok();
    found_on = input.frame_ref;
    // The test expects this box to be painted as {1,1,3,2}: the last two values are added to the
    // first two.
    Detection d{{1, 1, 2, 1}, 0.9f, 4, 2, 1};
    d.seen_at = input.frame->captured_at;
    d.motion = TrackMotion{{2, 1.5, 2, 1, 0, 0, 0, 0}, {}, 1};
    detections = {d};
    return ok();
  }
  Result<void> update(const TrackedConfiguration&) override { return ok(); }
  std::shared_ptr<const CapturedFrame> published_frame() const override { return found_on; }
};

TEST_F(DisplayLoopTest, ABoxFoundOnAnOlderFrameIsCarriedToTheFramePaintedWhenItsContentChanged) {
  auto owned = std::make_unique<FirstFrameScheduler>();
  FirstFrameScheduler& first = *owned;
  loop.scheduler = std::move(owned);
  // The same pixels as frame 1, captured 500 ms later, so the region under the box has not
  // changed.
  auto still = std::make_shared<CapturedFrame>(*frame_number(1));  // the same pixels, captured later
  still->captured_at += std::chrono::milliseconds(500);
  // Different pixels, captured 100 ms after the still frame.
  auto changed = std::make_shared<CapturedFrame>(*frame_number(2));
  changed->captured_at = still->captured_at + std::chrono::milliseconds(100);
  backend.script = {
      [&] { backend.frames.push_back(still); },
      [&] { backend.frames.push_back(changed); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  ASSERT_TRUE(first.found_on);
  const std::array<float, 4> found{1, 1, 3, 2};
  ASSERT_EQ(engine.painted.size(), 3u);
  EXPECT_EQ(engine.painted[0].boxes, (std::vector<std::array<float, 4>>{found}));
  EXPECT_EQ(engine.painted[1].boxes, (std::vector<std::array<float, 4>>{found})) << "nothing under it changed";
  ASSERT_EQ(engine.painted[2].boxes.size(), 1u);
  const auto carried = engine.painted[2].boxes[0];
  // The carried box is larger on every side: both left and top are smaller, and both right and
  // bottom are larger.
  EXPECT_LT(carried[0], found[0]);
  EXPECT_LT(carried[1], found[1]);
  EXPECT_GT(carried[2], found[2]);
  EXPECT_GT(carried[3], found[3]);
}

TEST_F(DisplayLoopTest, DisplayChangesResizeRepositionAndRecreate) {
  backend.script = {
      [&] {  // taskbar hidden: the work area grows
        // The first change in work area only, which is expected to reposition the overlay and
        // recreate the texture without resizing the capture.
        backend.coordinates.work_coordinates = {0, 0, 4, 4};
        backend.frames.push_back(frame_number(2));
      },
      [&] {  // refresh rate only
        // A change in frequency only, which is expected to log a resize with unchanged 4x4 monitor
        // dimensions.
        backend.coordinates.frequency = 75;
        backend.frames.push_back(frame_number(3));
      },
      [&] {  // the monitor moves, and its work area with it
        // A moved monitor changes both rectangles, so the resize, the reposition and the texture
        // recreation all follow this pass.
        backend.coordinates.coordinates = {100, 0, 4, 4};
        backend.coordinates.work_coordinates = {100, 1, 4, 3};
        backend.frames.push_back(frame_number(4));
      },
      [&] { backend.frames.push_back(frame_number(5)); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  // Each change is applied after the pass that delivered it, so the copy with the new geometry
  // comes one frame later. Frame 5's origin is work {100,1} minus monitor {100,0}, which gives
  // 0,1.
  EXPECT_EQ(backend.events, (std::vector<std::string>{
                                "copy 1 at 0,0", "present",
                                "copy 2 at 0,0", "present",  // changes are followed after the pass
                                "reposition 0,0 4x4", "texture 4x4",
                                "copy 3 at 0,0", "present",
                                "resize 4x4",
                                "copy 4 at 0,0", "present",
                                "resize 4x4", "reposition 100,1 4x3", "texture 4x3",
                                "copy 5 at 0,1", "present",  // relative to the monitor's new origin
                                "woken",
                            }));
}

TEST_F(DisplayLoopTest, ConfigurationChangesReachTheSchedulerWithoutStallingTheLoop) {
  // Publishes a copy of the current record with only the scan rate limit changed, giving it a
  // newer stamp.
  const auto publish_rate = [&](float rate) {
    TrackedConfiguration record = *configuration.load();
    ConfigurationValues values = record.values;
    values.scanning_scan_rate_limit = rate;
    apply_configuration(record, values);
    configuration.publish(std::move(record));
  };
  int runs_while_updating = -1;
  backend.script = {
      [&] {
        publish_rate(5);
        backend.frames.push_back(frame_number(2));
      },
      [&] {  // the update task holds the scheduler: frames go on without detection
        // Frames 1 and 2 were detected before the update task took the scheduler, so this reads 2.
        runs_while_updating = scheduler->runs;
        backend.frames.push_back(frame_number(3));
      },
      [&] {
        EXPECT_EQ(scheduler->runs, runs_while_updating);
        EXPECT_FALSE(loop.scheduler);
        scheduler->release();
        while (!loop.update_task->is_finished()) std::this_thread::yield();
        // The task has finished, but the scheduler returns only at frame 4's pass, and that pass
        // runs no detection; frame 5 is detected, which brings runs to 3.
        backend.frames.push_back(frame_number(4));  // its pass collects the scheduler afterwards
      },
      [&] { backend.frames.push_back(frame_number(5)); },
      [&] { send(Stop{}); },
  };
  ASSERT_TRUE(run_display_loop(loop).ok());
  EXPECT_EQ(runs_while_updating, 2);
  EXPECT_EQ(scheduler->runs, 3) << "detection runs again from the pass after the collection";
  EXPECT_EQ(scheduler->rate, 5.0f);
  EXPECT_EQ(count(backend.events, "present"), 5u);
  EXPECT_EQ(count(engine.events, "paint 1"), 5u) << "the last published detections stay in force";
}

TEST_F(DisplayLoopTest, AFailedSchedulerUpdateEndsTheLoop) {
  // Released first, so the update returns its error without blocking.
  scheduler->release();
  TrackedConfiguration record = *configuration.load();
  ConfigurationValues values = record.values;
  values.scanning_scan_rate_limit = -1;
  apply_configuration(record, values);
  // Published after the constructor set the loop's stamp, so the first pass starts an update task.
  configuration.publish(std::move(record));
  backend.script = {
      [&] {
        while (!loop.update_task->is_finished()) std::this_thread::yield();
        backend.frames.push_back(frame_number(2));
      },
  };
  // The script has one step; if the loop waited again, the backend would return its script-ended
  // error. The exact message therefore shows the loop ended on frame 2's pass.
  auto result = run_display_loop(loop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Failed to update inference scheduler inference task: Failed to update inference scheduler on "
            "configuration update: negative rate");
}

TEST_F(DisplayLoopTest, ALostGraphicsEnvironmentEndsTheLoopBeforeTheCopy) {
  // A failing graphics environment check is returned unchanged, and the backend logs nothing, not
  // even the first copy.
  loop.graphics_environment = [] { return Result<void>(Error("Failed to initialize D3D11Environment: gone")); };
  auto result = run_display_loop(loop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Failed to initialize D3D11Environment: gone");
  EXPECT_TRUE(backend.events.empty());
}

TEST_F(DisplayLoopTest, AStaleStampStartsNoUpdate) {
  backend.script = {[&] { send(Stop{}); }};
  // Everything in the record is older than this stamp, so the loop sees no change, starts no task
  // and keeps its scheduler.
  loop.last_seen_stamp = change_stamp_now();  // later than the record's stamps
  ASSERT_TRUE(run_display_loop(loop).ok());
  EXPECT_FALSE(loop.update_task);
  EXPECT_TRUE(loop.scheduler);
}

}  // namespace
}  // namespace quenvara::display_process
