// Providers and schedulers built from the configuration and following its
// changes: what each field rebuilds, the log lines of the rebuilds, and the
// scheduler kinds. Sessions are real (embedded synthetic models); frames are
// letterboxed on the CPU.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "configuration/tracked_configuration.hpp"
#include "display_process/inference/providers.hpp"
#include "display_process/inference/schedulers.hpp"
#include "inference_test_support.hpp"

namespace quenvara::inference {
namespace {

using test::RgbaFrame;
using test::ScopedLogCapture;

// Lines are matched by prefix. One count of this equals the number of sessions built while a
// capture is installed.
constexpr const char* kSessionBuilt = "INFO Using ";  // every session build logs the model it uses

// One run so that the tracker has counted an update.
void run_once(AnyInferenceProvider& provider) {
  // Paints an 80 × 60 red block at (200, 100). The input must be set successfully before
  // run_provider.
  RgbaFrame frame(640, 360);
  frame.fill(200, 100, 80, 60, 255, 0, 0);
  CpuInputFrame input(frame.view());
  ASSERT_TRUE(set_provider_input(provider, input).ok());
  auto result = run_provider(provider);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
}

// Each case changes one field. session_rebuilt says whether the update must log exactly one
// session build. tracker_reset says whether the tracker's update count falls from 1 back to 0.
TEST(ConfiguredProvider, EachFieldRebuildsOnlyWhatDependsOnIt) {
  struct Case {
    const char* name;
    std::function<void(ConfigurationValues&)> change;
    bool session_rebuilt;
    bool tracker_reset;
  };
  // The zero-rows case expects no rebuild, so zero rows must produce the same grid as the default.
  const std::vector<Case> cases = {
      {"score threshold", [](auto& v) { v.scanning_filtering_score_threshold = 0.5f; }, false, false},
      {"fusion IoU threshold", [](auto& v) { v.scanning_filtering_iou_threshold = 0.7f; }, false, false},
      {"model", [](auto& v) { v.scanning_model = DetectionModel::Model640m; }, true, false},
      {"intra threads", [](auto& v) { v.scanning_onnx_session_intra_thread_count = 2; }, true, false},
      {"inter threads", [](auto& v) { v.scanning_onnx_session_inter_thread_count = 0; }, true, false},
      {"execution provider", [](auto& v) { v.scanning_onnx_session_execution_provider = ExecutionProvider::Cuda; },
       true, false},
      {"scan rate limit", [](auto& v) { v.scanning_scan_rate_limit = 30.0f; }, false, true},
      {"tracking low score", [](auto& v) { v.scanning_tracking_low_score_threshold = 0.3f; }, false, true},
      {"tracking high score", [](auto& v) { v.scanning_tracking_high_score_threshold = 0.5f; }, false, true},
      {"tracking IoU", [](auto& v) { v.scanning_tracking_iou_threshold = 0.1f; }, false, true},
      {"tracking memory", [](auto& v) { v.scanning_tracking_memory_duration = 500.0f; }, false, true},
      {"overlap", [](auto& v) { v.scanning_sectioning_section_overlap = 0.1f; }, false, false},
      {"merge threshold", [](auto& v) { v.scanning_sectioning_merge_iou_threshold = 0.6f; }, false, false},
      {"columns", [](auto& v) { v.scanning_sectioning_section_columns = 3; }, true, false},
      {"rows 0 counts as 1", [](auto& v) { v.scanning_sectioning_section_rows = 0; }, false, false},
      {"scan mode", [](auto& v) { v.scanning_scan_mode = InferenceSchedulerType::Async; }, false, false},
      {"debug overlay", [](auto& v) { v.debug_sections_for_scanning_overlay = true; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record and provider for each case keep one case's rebuilds out of the next. Passing
    // true enables sectioning, which the std::get below requires.
    TrackedConfiguration record = track_configuration(default_configuration());
    auto created = create_inference_provider(true, record);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    AnyInferenceProvider provider = std::move(created).value();
    // Leaves the tracker's update_count at 1, which a kept tracker must still show after the
    // update.
    run_once(provider);

    ConfigurationValues values = record.values;
    c.change(values);
    // apply_configuration stores the changed values in the record, and update_inference_provider
    // rebuilds from the record.
    apply_configuration(record, values);
    // Installed after creation and the first run, so only the update's log lines are counted.
    ScopedLogCapture log;
    const auto updated = update_inference_provider(provider, record);
    ASSERT_TRUE(updated.ok()) << updated.error().to_string();
    const auto lines = log->take();

    auto& sectional = std::get<SectionalInferenceProvider>(provider);
    EXPECT_EQ(log->count(lines, kSessionBuilt), c.session_rebuilt ? 1u : 0u);
    EXPECT_EQ(sectional.tracker().update_count(), c.tracker_reset ? 0u : 1u);
    // Copied on every update, whatever changed.
    EXPECT_EQ(sectional.thresholds().score, values.scanning_filtering_score_threshold);
    EXPECT_EQ(sectional.thresholds().iou, values.scanning_filtering_iou_threshold);
    EXPECT_EQ(sectional.sections().overlap, values.scanning_sectioning_section_overlap);
    EXPECT_EQ(sectional.sections().merge_threshold, values.scanning_sectioning_merge_iou_threshold);
    // The input side follows the model: 640 for Model640m, 320 otherwise.
    EXPECT_EQ(sectional.session().input_side(), values.scanning_model == DetectionModel::Model640m ? 640u : 320u);
    // Batch is columns × rows, multiplied in 64 bits.
    EXPECT_EQ(sectional.session().batch(), std::uint64_t{sectional.sections().columns} * sectional.sections().rows);
    EXPECT_EQ(sectional.session().options().intra_op_threads, values.scanning_onnx_session_intra_thread_count);
    EXPECT_EQ(sectional.session().options().inter_op_threads, values.scanning_onnx_session_inter_thread_count);
    // Only the columns case changes the batch. Three columns by one row logs a recreation with
    // batch 3.
    if (std::string(c.name) == "columns") {
      EXPECT_EQ(log->count(lines, "INFO Recreating inference session for sectional inference provider with batch "
                                  "count 3"),
                1u);
    }
    // The tracker's settings follow the configuration once rebuilt.
    if (c.tracker_reset) {
      // tracker_settings derives the tracker's settings from the values, as the next test shows.
      EXPECT_EQ(sectional.tracker().settings(), tracker_settings(values));
    }

    // A second update with nothing changed rebuilds nothing.
    apply_configuration(record, values);
    // The same values applied again; the capture from this case is still installed, so a rebuild
    // here would be counted.
    ASSERT_TRUE(update_inference_provider(provider, record).ok());
    EXPECT_EQ(log->count(log->take(), kSessionBuilt), 0u);
  }
}

TEST(ConfiguredProvider, TrackerMemoryCountsScheduledRuns) {
  ConfigurationValues values = default_configuration();
  values.scanning_tracking_memory_duration = 500.0f;
  values.scanning_scan_rate_limit = 30.0f;
  // 500 ms of memory at 30 scans per second gives 0.5 × 30 = 15 lost updates.
  EXPECT_EQ(tracker_settings(values).max_lost_updates, 15u);
}

// TensorRtRtx is not in this build, so the provider falls back to DirectML with a warning.
TEST(ConfiguredProvider, GpuExecutionProvidersFallBackWithAWarningAtEveryUpdate) {
  ConfigurationValues values = default_configuration();
  values.scanning_onnx_session_execution_provider = ExecutionProvider::TensorRtRtx;
  TrackedConfiguration record = track_configuration(values);
  const std::string warning =
      "WARN TensorRT RTX or CUDA execution provider selected but not included for this build, falling back to "
      "DirectML execution provider";

  ScopedLogCapture log;
  auto provider = create_inference_provider(values.scanning_sectioning_enabled, record);
  ASSERT_TRUE(provider.ok());
  // Creation logs the fallback warning once.
  EXPECT_EQ(log->count(log->take(), warning), 1u);

  values.debug_logo_overlay = false;  // an unrelated change still applies the provider choice
  apply_configuration(record, values);
  ASSERT_TRUE(update_inference_provider(*provider, record).ok());
  auto lines = log->take();
  // The warning repeats on an unrelated update because the provider choice is applied every time.
  // The session is not rebuilt, because the configured provider did not change.
  EXPECT_EQ(log->count(lines, warning), 1u);
  EXPECT_EQ(log->count(lines, kSessionBuilt), 0u);

  values.scanning_onnx_session_execution_provider = ExecutionProvider::DirectMl;
  apply_configuration(record, values);
  ASSERT_TRUE(update_inference_provider(*provider, record).ok());
  lines = log->take();
  EXPECT_EQ(log->count(lines, warning), 0u);
  // No warning now, yet the session is rebuilt because the configured value changed, even though
  // the fallback was already running on DirectML.
  EXPECT_EQ(log->count(lines, kSessionBuilt), 1u) << "a change of provider rebuilds the session";
}

TEST(ConfiguredProvider, SwitchingSectioningRecreatesTheProvider) {
  TrackedConfiguration record = track_configuration(default_configuration());
  auto created = create_inference_provider(true, record);
  ASSERT_TRUE(created.ok());
  AnyInferenceProvider provider = std::move(created).value();
  run_once(provider);

  ConfigurationValues values = record.values;
  values.scanning_sectioning_enabled = false;
  apply_configuration(record, values);
  ScopedLogCapture log;
  // Turning sectioning off changes the variant's alternative, so the provider is created anew
  // instead of updated.
  ASSERT_TRUE(update_inference_provider(provider, record).ok());
  const auto lines = log->take();
  EXPECT_EQ(log->count(lines, "INFO Inference provider type changed from SectionalInferenceProvider to "
                              "InferenceProvider, recreating provider"),
            1u);
  EXPECT_EQ(log->count(lines, "INFO Creating inference provider"), 1u);
  ASSERT_TRUE(std::holds_alternative<InferenceProvider>(provider));
  auto& plain = std::get<InferenceProvider>(provider);
  // The plain provider runs a batch of one, and its new tracker starts at zero updates.
  EXPECT_EQ(plain.session().batch(), 1u);
  EXPECT_EQ(plain.tracker().update_count(), 0u);
}

TEST(ConfiguredScheduler, ScanModeChangeRecreatesTheSchedulerAndRateChangeKeepsTheSession) {
  Runtime runtime(RuntimeOptions{1});
  TrackedConfiguration record = track_configuration(default_configuration());
  auto created = create_inference_scheduler(InferenceSchedulerType::Sync, record,
                                            {blocking_pool_spawner(runtime), system_monotonic_clock()});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  InferenceScheduler scheduler = std::move(created).value();
  EXPECT_EQ(scheduler.type(), InferenceSchedulerType::Sync);
  run_once(*scheduler.provider());

  ConfigurationValues values = record.values;
  // 2 scans per second gives 1000 / 2 = 500 ms between runs.
  values.scanning_scan_rate_limit = 2.0f;
  apply_configuration(record, values);
  ScopedLogCapture log;
  // The task takes the scheduler by value with a shared snapshot of the record and returns the
  // updated scheduler, which is moved back into the same variable.
  auto task = update_inference_scheduler_task(std::move(scheduler), std::make_shared<TrackedConfiguration>(record));
  ASSERT_TRUE(task.ok()) << task.error().to_string();
  scheduler = std::move(task).value();
  EXPECT_EQ(log->count(log->take(), kSessionBuilt), 0u);
  EXPECT_EQ(std::get<SyncInferenceScheduler>(scheduler.kind()).interval(), std::chrono::milliseconds(500));
  const auto& tracker = std::get<SectionalInferenceProvider>(*scheduler.provider()).tracker();
  EXPECT_EQ(tracker.update_count(), 0u) << "the scan rate limit is a tracking field";
  // Brings the count back to 1, so the reset by the scan mode change below can be observed.
  run_once(*scheduler.provider());

  values.scanning_scan_mode = InferenceSchedulerType::Async;
  apply_configuration(record, values);
  // update_inference_scheduler updates the scheduler in place.
  ASSERT_TRUE(update_inference_scheduler(scheduler, record).ok());
  const auto lines = log->take();
  EXPECT_EQ(log->count(lines, "INFO Inference scheduler type changed from SyncInferenceScheduler to "
                              "AsyncInferenceScheduler, recreating inference scheduler"),
            1u);
  // The recreated scheduler builds its session once.
  EXPECT_EQ(log->count(lines, kSessionBuilt), 1u);
  ASSERT_EQ(scheduler.type(), InferenceSchedulerType::Async);
  // The new async scheduler keeps the 500 ms interval from the rate limit.
  EXPECT_EQ(std::get<AsyncInferenceScheduler>(scheduler.kind()).interval(), std::chrono::milliseconds(500));
  EXPECT_EQ(std::get<SectionalInferenceProvider>(*scheduler.provider()).tracker().update_count(), 0u)
      << "a new scheduler tracks from scratch";
}

}  // namespace
}  // namespace quenvara::inference
