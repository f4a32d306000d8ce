/*
 * Tests run_application's start-up order, message loop, shutdown and error handling by filling
 * ApplicationHooks with lambdas. The lambdas record every step in a Recorder and can be made to
 * fail by name. FakeApplication runs the application on a thread of its own, while the notify
 * icon, API server and display process run as tasks on its Runtime. Tests then compare the
 * captured log, split into main-thread lines and supervisor lines, and the recorded events,
 * especially what is undone after the last step. A parameterized suite fails each start-up step in
 * turn, and two death tests cover the exits that end the process.
 */
#include "application.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "log_capture.hpp"

namespace quenvara {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// What the fake steps did, in order. Start-up's steps are recorded as
// "step:<name>", what happens on the tasks' own threads as "task:<what>".
class Recorder {
 public:
  // Locked because task threads record concurrently with the main thread.
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool contains(const std::string& event) const {
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // The events after the last step, leaving out what the tasks record
  // ("task:..."), which comes whenever their threads get to it.
  std::vector<std::string> clean_up_after_last_step() const {
    // Works on a snapshot, so events recorded meanwhile do not affect the result.
    auto all = events();
    // rfind(prefix, 0) == 0 is a starts-with test.
    auto last_step = std::find_if(all.rbegin(), all.rend(), [](const std::string& e) { return e.rfind("step:", 0) == 0; });
    std::vector<std::string> out;
    // base() of the reverse iterator points just past the last step, so the copy starts with the
    // first event after it. With no step at all it starts at the beginning.
    for (auto it = last_step.base(); it != all.end(); ++it)
      if (it->rfind("task:", 0) != 0) out.push_back(*it);
    return out;
  }
  // Returns the step name without its "step:" prefix, or an empty string when no step was
  // recorded.
  std::string last_step() const {
    auto all = events();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->rfind("step:", 0) == 0) return it->substr(5);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// run_application over recording fakes. The notify icon and the display
// process are the program's own stand-ins; the API server is a task that ends
// on its shutdown signal.
class FakeApplication {
 public:
  // Compared against each step's name; while empty it matches none, so every step succeeds.
  std::string failing_step;          // the step that fails, by name
  bool another_instance = false;
  // When set, register_keybinds posts quit to the main thread at once, so the message loop ends
  // right after start-up.
  bool quit_when_keybinds_registered = true;  // as if the exit keybind were pressed at once
  // With one monitor, selection is skipped and the monitor at point 0,0 (id 7) is used. With more,
  // select_monitor's result is used, which defaults to 9.
  std::uint32_t monitors = 1;
  Result<std::optional<MonitorId>> selection = std::optional<MonitorId>(MonitorId{9});
  // When set, this replaces the display process body and its result becomes that task's result.
  std::function<Result<void>()> display_body_failure;  // set: the display process fails with it

  Recorder recorder;
  ApplicationHooks hooks;
  // Atomic because the notify icon thread writes it while post_quit reads it on whichever thread
  // sends the quit.
  std::atomic<ThreadId> notify_icon_thread_id{0};
  std::atomic<ThreadId> main_thread_id{0};
  Runtime runtime;  // last: destroyed first, so no task outlives the fakes

  FakeApplication() {
    hooks.register_crash_dump_helper = [this] { return step("crash dump"); };
    hooks.create_onnx_environment = [this] { return step("onnx"); };
    hooks.set_up_logging = [this] { return step("logging"); };
    // An empty HeldResource signals that another instance holds the lock. Otherwise the deleter
    // records "instance released", so the release shows up in the event order.
    hooks.acquire_single_instance = [this]() -> Result<HeldResource> {
      QV_TRY(step("single instance"));
      if (another_instance) return HeldResource();
      return HeldResource(new int(0), [this](int* p) {
        delete p;
        recorder.add("instance released");
      });
    };
    hooks.load_configuration = [this]() -> Result<ConfigurationValues> {
      QV_TRY(step("configuration"));
      return default_configuration();
    };
    // The thread id is stored so post_quit can recognize quits aimed at this thread. Its "step:"
    // entry counts toward last_step.
    hooks.notify_icon_thread = [this](oneshot::Sender<ThreadId> id, DisplayProcessSender sender) {
      notify_icon_thread_id = thread_messages::current_thread_id();
      recorder.add("step:notify icon");
      auto result = stand_in_notify_icon_thread(std::move(id), std::move(sender));
      recorder.add("task:notify icon ended");
      return result;
    };
    // Keeps the main thread id it receives and posts quit to it only when
    // quit_when_keybinds_registered is set.
    hooks.register_keybinds = [this](ThreadId main, DisplayProcessSender, const ConfigurationValues&) -> Result<void> {
      main_thread_id = main;
      QV_TRY(step("keybinds"));
      if (quit_when_keybinds_registered) (void)post_quit_message(main);
      return {};
    };
    // The waker records "api shutdown" at the moment the signal fires, on the firing thread. That
    // is why it appears in the clean-up lists, unlike the task's own "task:" entry.
    hooks.start_api_server = [this](ApiServerStart start) {
      recorder.add("step:api server");
      start.shutdown.register_waker([this] { recorder.add("api shutdown"); });
      return runtime.spawn_blocking([this, signal = start.shutdown] {
        signal.wait();
        recorder.add("task:api ended");
      });
    };
    hooks.create_graphics_environment = [this] { return step("graphics"); };
    // The log check in the first test expects these two entries to be reported as a hardware
    // adapter and then a software adapter.
    hooks.get_adapter_descriptions = []() -> Result<std::vector<GraphicsAdapterDescription>> {
      return std::vector<GraphicsAdapterDescription>{{"First", 0, 1, 0, 0x8086, false},
                                                     {"Second", 0, 2, 0, 0, true}};
    };
    hooks.monitor_count = [this]() -> Result<std::uint32_t> { return monitors; };
    hooks.monitor_from_point = [this](std::int32_t x, std::int32_t y) {
      recorder.add("nearest to " + std::to_string(x) + "," + std::to_string(y));
      return MonitorId{7};
    };
    // Counts as a step, so the failure suite can fail it; its value comes from the selection
    // field.
    hooks.select_monitor = [this]() -> Result<std::optional<MonitorId>> {
      QV_TRY(step("selection"));
      return selection;
    };
    hooks.get_display_coordinates = [this](MonitorId) -> Result<DisplayCoordinates> {
      QV_TRY(step("display coordinates"));
      return DisplayCoordinates{};
    };
    // Starting counts as a step, while stopping only records "dwm stopped", so the stop appears in
    // the clean-up after the last step.
    hooks.start_dwm_attribute_monitor = [this](const ConfigurationValues&) { return step("dwm attribute monitor"); };
    hooks.stop_dwm_attribute_monitor = [this] { recorder.add("dwm stopped"); };
    hooks.create_render_provider = [this](const DisplayCoordinates&) -> Result<RenderProviderBox> {
      QV_TRY(step("render provider"));
      return RenderProviderBox{};
    };
    // The monitor id in the recorded entry shows which monitor the display process was given.
    hooks.display_process = [this](DisplayProcessReceiver receiver, SharedConfiguration configuration,
                                    MonitorId monitor, RenderProviderBox overlay) -> Result<void> {
      recorder.add("task:display process on " + std::to_string(monitor));
      auto result = display_body_failure ? display_body_failure()
                                         : stand_in_display_process(std::move(receiver), std::move(configuration), monitor,
                                                           std::move(overlay));
      recorder.add("task:display process ended");
      return result;
    };
    // Only quits aimed at the notify icon thread are recorded; every quit is still posted.
    hooks.post_quit = [this](ThreadId id) {
      if (id == notify_icon_thread_id) recorder.add("quit posted to notify icon");
      return post_quit_message(id);
    };
    hooks.supervisor_wait_limit = std::chrono::minutes(5);  // never reached here
  }

  // Runs the application on a thread of its own, which is its main thread.
  Result<void> run() {
    // Written by the application thread and read only after join, so no lock is needed.
    Result<void> result;
    std::thread main([&] { result = run_application(runtime, hooks); });
    main.join();
    return result;
  }

 private:
  // The step is recorded before the failure check, so a failing step is still the last one
  // recorded.
  Result<void> step(const std::string& name) {
    recorder.add("step:" + name);
    if (name == failing_step) return Error(name + " failed");
    return {};
  }
};

// Keeps main-sequence lines: target "quenvara" and not inside any span.
std::vector<std::string> without_supervisor(const std::vector<testing::LogCapture::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.target == "quenvara" && line.spans.empty()) out.push_back(line.message);
  return out;
}

// Keeps lines whose outermost span is the supervisor task.
std::vector<std::string> from_supervisor(const std::vector<testing::LogCapture::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (!line.spans.empty() && line.spans.front() == "supervisor_task") out.push_back(line.message);
  return out;
}

// With the quit posted at keybind registration, the whole sequence runs and ends normally.
TEST(RunApplication, ExitKeybindRunsTheWholeSequence) {
  testing::LogCapture capture;
  FakeApplication app;
  ASSERT_TRUE(app.run().ok());

  auto lines = capture.lines();
  EXPECT_THAT(without_supervisor(lines),
              ElementsAre("App version v1.1.1", "App compiled for machines with any GPU", "Creating D3D11 environment",
                          "Enumerating all `2` D3D11 adapter(s):",
                          "[Hardware Adapter]: `First` (LUID: `0x0000000000000001`) (`0.0` GB VRAM, Vendor: `Intel`)",
                          "[Software Adapter]: `Second` (LUID: `0x0000000000000002`) (`0.0` GB VRAM, Vendor: `Unknown`)",
                          "Single monitor detected, skipping monitor selection", "Entering Windows message handling loop",
                          "Received Windows quit message", "Signaling all tasks to return", "Waiting for supervisor task",
                          "Supervisor task returned success", "Exiting"));
  // One "Task returned success" each for the notify icon, API and display process tasks, then the
  // summary line.
  EXPECT_THAT(from_supervisor(lines), ElementsAre("Task returned success", "Task returned success",
                                                  "Task returned success", "All tasks returned success"));

  auto events = app.recorder.events();
  EXPECT_THAT(events, Contains("nearest to 0,0"));
  EXPECT_THAT(events, Contains("task:display process on 7"));
  // Every task had ended before the supervisor returned; then the windows'
  // attributes are restored and the instance lock goes, in that order.
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()), ElementsAre("dwm stopped", "instance released"));
  // All three tasks had ended before the last two clean-up events.
  for (const char* ended : {"task:notify icon ended", "task:api ended", "task:display process ended"})
    EXPECT_THAT(std::vector<std::string>(events.begin(), events.end() - 2), Contains(ended));
}

// The display process fails on its own and nothing posts a quit. The main loop still receives one,
// so the task's failure is what ends the loop, and the error keeps each layer's context.
TEST(RunApplication, TheFirstTaskToEndShutsEverythingDownAndItsErrorIsReturned) {
  testing::LogCapture capture;
  FakeApplication app;
  app.quit_when_keybinds_registered = false;
  app.display_body_failure = [] { return Result<void>(Error("frame loop failed")); };

  auto result = app.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Supervisor task returned error: Task returned error: While running display process task: frame loop failed");
  auto messages = without_supervisor(capture.lines());
  EXPECT_THAT(messages, Contains("Received Windows quit message"));
  // "Exiting" is logged only on the success path.
  EXPECT_THAT(messages, Not(Contains("Exiting")));
  EXPECT_THAT(messages, Not(Contains("Supervisor task returned success")));
  auto supervisor = from_supervisor(capture.lines());
  EXPECT_EQ(supervisor.front(), "Task returned error: While running display process task: frame loop failed");
  EXPECT_THAT(supervisor, Not(Contains("All tasks returned success")));
  auto events = app.recorder.events();
  // Even after a task failure, clean-up ends in the same order as on success.
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()), ElementsAre("dwm stopped", "instance released"));
  EXPECT_TRUE(app.recorder.contains("task:notify icon ended"));
  EXPECT_TRUE(app.recorder.contains("task:api ended"));
}

// api_started and notify_icon_started tell whether that task was running, and so must have
// recorded its end once the runtime shuts down.
struct FailingStep {
  std::string step;
  std::string error;                  // the whole chain
  std::vector<std::string> clean_up;  // what start-up undoes, in order
  bool notify_icon_started;
  bool api_started;
};

// Makes gtest print the step name instead of the raw bytes of the struct.
void PrintTo(const FailingStep& failing, std::ostream* os) { *os << failing.step; }

class RunApplicationFailingStep : public ::testing::TestWithParam<FailingStep> {};

// A failed step ends start-up with its error, runs nothing after it and
// undoes what was started, so that no task outlives run_application.
TEST_P(RunApplicationFailingStep, UndoesWhatWasStarted) {
  const FailingStep& param = GetParam();
  FakeApplication app;
  app.failing_step = param.step;
  app.quit_when_keybinds_registered = false;
  // Two monitors make the selection step run, so "selection" can be made to fail.
  app.monitors = 2;

  auto result = app.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), param.error);
  EXPECT_EQ(app.recorder.last_step(), param.step);
  EXPECT_THAT(app.recorder.clean_up_after_last_step(), ElementsAreArray(param.clean_up));

  app.runtime.shutdown();  // returns once every blocking task has ended
  EXPECT_EQ(app.recorder.contains("task:notify icon ended"), param.notify_icon_started);
  EXPECT_EQ(app.recorder.contains("task:api ended"), param.api_started);
  // Every failing step comes before the display process would start on the selected monitor 9.
  EXPECT_FALSE(app.recorder.contains("task:display process on 9"));
}

// Undo order once the notify icon and API are running: signal the API, quit the notify icon,
// release the instance lock.
const std::vector<std::string> kUndoTasks = {"api shutdown", "quit posted to notify icon", "instance released"};

// Steps up to the single instance check have nothing to undo. A configuration failure releases
// only the lock. A keybind failure also quits the notify icon, which is already running while the
// API is not. From graphics on, both tasks are stopped, and a render provider failure first
// restores the DWM attributes. The crash dump and logging errors come back without added context.
INSTANTIATE_TEST_SUITE_P(
    EachStep, RunApplicationFailingStep,
    ::testing::Values(FailingStep{"crash dump", "crash dump failed", {}, false, false},
                      FailingStep{"onnx", "Error creating ORT environment: onnx failed", {}, false, false},
                      FailingStep{"logging", "logging failed", {}, false, false},
                      FailingStep{"single instance", "Failed to create single app instance mutex: single instance failed",
                                  {}, false, false},
                      FailingStep{"configuration", "Failed to load configuration: configuration failed",
                                  {"instance released"}, false, false},
                      FailingStep{"keybinds", "Failed to register keybinds: keybinds failed",
                                  {"quit posted to notify icon", "instance released"}, true, false},
                      FailingStep{"graphics", "graphics failed", kUndoTasks, true, true},
                      FailingStep{"selection", "Failed to start display selection: selection failed", kUndoTasks, true, true},
                      FailingStep{"display coordinates",
                                  "Failed to get selected display coordinates: display coordinates failed", kUndoTasks,
                                  true, true},
                      FailingStep{"dwm attribute monitor",
                                  "Failed to start DWM attribute monitoring: dwm attribute monitor failed", kUndoTasks,
                                  true, true},
                      FailingStep{"render provider", "Failed to create render provider: render provider failed",
                                  {"dwm stopped", "api shutdown", "quit posted to notify icon", "instance released"},
                                  true, true}),
    [](const ::testing::TestParamInfo<FailingStep>& info) {
      // Parameter names must be identifiers, so spaces become underscores.
      std::string name = info.param.step;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The run ends successfully right after the instance check; no later step is recorded.
TEST(RunApplication, SecondInstanceEndsNormallyWithoutStartingAnything) {
  testing::LogCapture capture;
  FakeApplication app;
  app.another_instance = true;
  ASSERT_TRUE(app.run().ok());
  EXPECT_THAT(capture.app_messages(), ElementsAre("App version v1.1.1", "App compiled for machines with any GPU",
                                                  "Another app instance is already running, exiting"));
  EXPECT_EQ(app.recorder.last_step(), "single instance");
}

// The selected monitor 9 is used, and monitor_from_point is never called.
TEST(RunApplication, SeveralMonitorsUseTheSelectedOne) {
  FakeApplication app;
  app.monitors = 2;
  ASSERT_TRUE(app.run().ok());
  EXPECT_TRUE(app.recorder.contains("task:display process on 9"));
  EXPECT_FALSE(app.recorder.contains("nearest to 0,0"));
}

TEST(RunApplication, CancelledSelectionEndsNormallyAfterStoppingTheTasks) {
  testing::LogCapture capture;
  FakeApplication app;
  app.monitors = 2;
  // An empty selection means the user cancelled; this is not an error.
  app.selection = std::optional<MonitorId>();
  app.quit_when_keybinds_registered = false;

  ASSERT_TRUE(app.run().ok());
  EXPECT_EQ(app.recorder.last_step(), "selection");
  // A cancel undoes the same things, in the same order, as a failure at that step.
  EXPECT_THAT(app.recorder.clean_up_after_last_step(), ElementsAreArray(kUndoTasks));
  app.runtime.shutdown();
  EXPECT_TRUE(app.recorder.contains("task:notify icon ended"));
  EXPECT_TRUE(app.recorder.contains("task:api ended"));
  // Besides the reason line, nothing may be logged at error level.
  bool said_why = false;
  for (const auto& line : capture.lines()) {
    EXPECT_NE(line.level, log::Level::Error) << line.message;
    said_why = said_why || line.message == "Monitor selection was cancelled, exiting";
  }
  EXPECT_TRUE(said_why);
}

// The queue cannot be read any more: the tasks are told to end as at
// shutdown, so nothing keeps the process alive after the error report.
TEST(RunApplication, UnreadableQueueSignalsEveryTaskAndReturnsTheError) {
  // The failure comes from the queue read in the main loop, after every start-up step has run.
  FakeApplication app;
  app.quit_when_keybinds_registered = false;
  app.hooks.get_message = []() -> Result<thread_messages::Message> { return Error("queue broken"); };

  auto result = app.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Error getting Windows message: queue broken");
  // After a queue failure the DWM stop comes after the API and notify icon are signalled. After a
  // render provider failure it comes before them.
  EXPECT_THAT(app.recorder.clean_up_after_last_step(),
              ElementsAre("api shutdown", "quit posted to notify icon", "dwm stopped", "instance released"));
  app.runtime.shutdown();
  for (const char* ended : {"task:notify icon ended", "task:api ended", "task:display process ended"})
    EXPECT_TRUE(app.recorder.contains(ended)) << ended;
}

// The two unconditional exits end the process at once with status 1; they
// run in a child process.
TEST(RunApplicationDeathTest, SupervisorThatDoesNotReturnInTimeEndsTheProcess) {
  // The threadsafe style re-runs the test binary in the child process, which is needed because
  // this process already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only when the child exits with status 1 and its stderr matches the given message.
  EXPECT_EXIT(
      {
        FakeApplication app;
        // The display process never looks at its channel, so Stop cannot end it.
        app.display_body_failure = [] {
          // Never returns. The return statement below only gives the lambda its Result type.
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          return Result<void>();
        };
        app.hooks.supervisor_wait_limit = std::chrono::milliseconds(0);
        (void)app.run();
      },
      ::testing::ExitedWithCode(1), "Supervisor task did not return in a reasonable time, unconditionally exiting");
}

TEST(RunApplicationDeathTest, PanickedSupervisorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex allows any task number in the panic message.
  EXPECT_EXIT(
      {
        FakeApplication app;
        app.hooks.supervisor.post_quit = [](ThreadId) -> Result<void> { panic("post exploded"); };
        (void)app.run();
      },
      ::testing::ExitedWithCode(1),
      "Supervisor task panicked, unconditionally exiting: task [0-9]+ panicked with message `post exploded`");
}

}  // namespace
}  // namespace quenvara
