#pragma once
// Scheduling of detection runs: at most scan-rate-limit runs per second,
// spaced start to start, publishing the tracked detections and the section grid.
//
// The display thread calls `run` once per frame. On a configuration change the
// display process moves the whole scheduler into `update_inference_scheduler_task`
// on the runtime's blocking pool and takes it back when that task ends.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "configuration/tracked_configuration.hpp"
#include "display_process/inference/providers.hpp"
#include "util/runtime.hpp"

namespace quenvara::inference {

// Reads the monotonic clock; injectable so tests step time by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock system_monotonic_clock();

// One second over the rate limit's whole-number part, truncated to whole
// nanoseconds. A limit below 1 (NaN included) counts as 1, so runs never stop.
std::chrono::nanoseconds minimum_scan_interval(float scan_rate_limit);

// Replaces the published list with the result, and the published grid with
// the provider's when it is sectional and has one.
void publish_inference_results(std::vector<Detection>& detections, std::optional<SectionGrid>& sections,
                               std::vector<Detection> result, const AnyInferenceProvider& provider);

Result<void> set_provider_input(AnyInferenceProvider& provider, InputFrame& frame);
Result<std::vector<Detection>> run_provider(AnyInferenceProvider& provider);

// Runs inside the frame loop, on the display thread.
class SyncInferenceScheduler {
 public:
  SyncInferenceScheduler(AnyInferenceProvider provider, float scan_rate_limit,
                         MonotonicClock clock = system_monotonic_clock());

  // Runs when the interval since the last run's start has passed (always the
  // first time); otherwise the published results stay as they are.
  Result<void> run(InputFrame& frame, std::vector<Detection>& detections,
                   std::optional<SectionGrid>& sections);

  void set_scan_rate_limit(float scan_rate_limit) { interval_ = minimum_scan_interval(scan_rate_limit); }
  std::chrono::nanoseconds interval() const { return interval_; }
  AnyInferenceProvider& provider() { return provider_; }
  const AnyInferenceProvider& provider() const { return provider_; }
  // When the newest run started; absent before the first.
  std::optional<std::chrono::steady_clock::time_point> last_start() const { return last_run_; }

 private:
  AnyInferenceProvider provider_;
  std::chrono::nanoseconds interval_;
  MonotonicClock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_run_;
};

// What a finished asynchronous run hands back.
struct AsyncRunOutput {
  AnyInferenceProvider provider;
  std::vector<Detection> detections;
};

// The body of one asynchronous run: owns the provider until it returns it.
// With an input, the run sets the provider's input from it first (and lets
// go of it); without one, the input was set before the run started.
struct AsyncRunTask {
  AnyInferenceProvider provider;
  std::unique_ptr<InputFrame> input = nullptr;
  Result<AsyncRunOutput> operator()();
};

// Starts a run task; the program starts it on the runtime's blocking pool.
using RunTaskSpawner = std::function<TaskHandle<AsyncRunOutput>(AsyncRunTask)>;
RunTaskSpawner blocking_pool_spawner(Runtime& runtime);

// Runs the provider on a blocking task: the frame loop only letterboxes, and
// not even that when the input can be read on another thread. At most one
// run is in flight; its result is published on the first due frame
// after it has finished, and the next run starts on that same frame.
//
// A run in flight is always joined before the scheduler goes away (destroyed
// or overwritten), so no session outlives the code and runtime it runs on.
class AsyncInferenceScheduler {
 public:
  AsyncInferenceScheduler(AnyInferenceProvider provider, float scan_rate_limit, RunTaskSpawner spawn,
                          MonotonicClock clock = system_monotonic_clock());
  AsyncInferenceScheduler(AsyncInferenceScheduler&&) noexcept = default;
  AsyncInferenceScheduler& operator=(AsyncInferenceScheduler&& other) noexcept;
  ~AsyncInferenceScheduler();

  // Never waits: a run still in flight leaves everything as it is.
  Result<void> run(InputFrame& frame, std::vector<Detection>& detections,
                   std::optional<SectionGrid>& sections);

  // The first half of `run`: publishes a finished run when one is due, and
  // starts none. True when it published.
  Result<bool> collect_finished(std::vector<Detection>& detections, std::optional<SectionGrid>& sections);

  // Waits for a run in flight and puts its provider back; its detections are
  // dropped. A run that panicked or was cancelled panics here.
  Result<void> finish_run();

  bool run_in_flight() const { return task_.valid(); }
  bool run_finished() const { return task_.valid() && task_.is_finished(); }
  std::optional<std::chrono::steady_clock::time_point> last_start() const { return last_start_; }
  void set_scan_rate_limit(float scan_rate_limit) { interval_ = minimum_scan_interval(scan_rate_limit); }
  std::chrono::nanoseconds interval() const { return interval_; }
  // Absent while a run holds it.
  std::optional<AnyInferenceProvider>& provider() { return provider_; }
  const std::optional<AnyInferenceProvider>& provider() const { return provider_; }

 private:
  // Puts the provider back and returns the run's detections.
  Result<std::vector<Detection>> collect(TaskOutcome<AsyncRunOutput> outcome);
  void join_quietly() noexcept;

  std::optional<AnyInferenceProvider> provider_;
  std::chrono::nanoseconds interval_;
  RunTaskSpawner spawn_;
  MonotonicClock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  TaskHandle<AsyncRunOutput> task_;
};

std::string_view scheduler_type_name(InferenceSchedulerType type);

// How schedulers start run tasks and read the clock; kept so that a scheduler
// recreated by an update runs the same way.
struct SchedulerEnvironment {
  RunTaskSpawner spawn;
  MonotonicClock clock = system_monotonic_clock();
};

// The display process's handle on detection.
class InferenceScheduler {
 public:
  using Kind = std::variant<SyncInferenceScheduler, AsyncInferenceScheduler>;
  InferenceScheduler(Kind kind, SchedulerEnvironment environment)
      : kind_(std::move(kind)), environment_(std::move(environment)) {}

  InferenceSchedulerType type() const;
  Result<void> run(InputFrame& frame, std::vector<Detection>& detections,
                   std::optional<SectionGrid>& sections);

  Kind& kind() { return kind_; }
  const Kind& kind() const { return kind_; }
  const SchedulerEnvironment& environment() const { return environment_; }
  // The provider, absent while an asynchronous run holds it.
  AnyInferenceProvider* provider();

 private:
  friend Result<void> update_inference_scheduler(InferenceScheduler&, const TrackedConfiguration&);
  Kind kind_;
  SchedulerEnvironment environment_;
};

// A scheduler of `type` for the configuration. Fails with "Failed to create
// inference provider" over the provider's error (fatal for the display process).
Result<InferenceScheduler> create_inference_scheduler(InferenceSchedulerType type,
                                                      const TrackedConfiguration& configuration,
                                                      SchedulerEnvironment environment);

// Follows a configuration change. Runs on a blocking task that owns the
// scheduler: waits for an asynchronous run in flight. After an error the
// scheduler is not used again.
Result<void> update_inference_scheduler(InferenceScheduler& scheduler, const TrackedConfiguration& configuration);

// The body of the blocking task that the display process starts on a
// configuration change: the scheduler comes back updated, or is released and
// the error returned.
Result<InferenceScheduler> update_inference_scheduler_task(InferenceScheduler scheduler,
                                                           SharedConfiguration::Snapshot configuration);

}  // namespace quenvara::inference
