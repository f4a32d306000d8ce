/*
 * Paces provider runs to at most one start per scan interval. The sync scheduler sets input, runs
 * and publishes on the caller's thread. The async scheduler moves its provider into an
 * AsyncRunTask on a blocking pool, so provider_ stays empty while the run is in flight. A later
 * call collects the finished task, which hands the provider back and publishes its detections.
 * InferenceScheduler wraps either kind with the environment it was made from. An update recreates
 * the scheduler when the scan mode changes; otherwise it waits for any async run and then updates
 * the rate and the provider in place.
 */
#include "display_process/inference/schedulers.hpp"

#include <algorithm>
#include <cmath>

#include "util/log.hpp"
#include "util/numeric.hpp"

namespace quenvara::inference {
namespace {

constexpr const char* kTarget = "quenvara::display_process::inference";

}  // namespace

// Injected as a function so tests can drive time themselves.
MonotonicClock system_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::chrono::nanoseconds minimum_scan_interval(float scan_rate_limit) {
  // The rate is saturated into an integer, truncating any fraction, and floored at 1. So 30.7
  // gives 30 runs and an interval of 33,333,333 ns, and a rate that casts to 0 gives one second.
  const std::uint32_t runs_per_second = std::max<std::uint32_t>(saturating_cast<std::uint32_t>(scan_rate_limit), 1);
  return std::chrono::nanoseconds(1'000'000'000LL / runs_per_second);
}

void publish_inference_results(std::vector<Detection>& detections, std::optional<SectionGrid>& sections,
                               std::vector<Detection> result, const AnyInferenceProvider& provider) {
  detections = std::move(result);
  // Only the sectional provider has a grid to show; otherwise it is cleared so callers never draw
  // a stale grid.
  if (const auto* sectional = std::get_if<SectionalInferenceProvider>(&provider)) {
    sections = sectional->grid();
  } else {
    sections.reset();
  }
}

Result<void> set_provider_input(AnyInferenceProvider& provider, InputFrame& frame) {
  return std::visit([&](auto& p) { return p.set_input(frame); }, provider);
}

Result<std::vector<Detection>> run_provider(AnyInferenceProvider& provider) {
  return std::visit([](auto& p) { return p.run(); }, provider);
}

SyncInferenceScheduler::SyncInferenceScheduler(AnyInferenceProvider provider, float scan_rate_limit,
                                               MonotonicClock clock)
    : provider_(std::move(provider)),
      interval_(minimum_scan_interval(scan_rate_limit)),
      clock_(std::move(clock)) {}

Result<void> SyncInferenceScheduler::run(InputFrame& frame, std::vector<Detection>& detections,
                                         std::optional<SectionGrid>& sections) {
  const auto now = clock_();
  // Within the interval nothing is touched, and the outputs keep their last values. The first call
  // always runs, because last_run_ starts empty.
  if (last_run_ && now - *last_run_ < interval_) return ok();
  QV_TRY_CTX(set_provider_input(provider_, frame), "Failed to set input for inference provider");
  QV_TRY_ASSIGN_CTX(std::vector<Detection> result, run_provider(provider_),
                    "Failed to run inference provider");
  publish_inference_results(detections, sections, std::move(result), provider_);
  // Set only after a successful run, so a failed attempt is retried on the next call. With a 33 ms
  // interval, runs at 0 ms and 40 ms go ahead and the call at 20 ms is skipped.
  last_run_ = now;  // spaced start to start
  return ok();
}

Result<AsyncRunOutput> AsyncRunTask::operator()() {
  log::Span span("async_inference_scheduler_run_task");
  // An input is present only when the frame could be detached; otherwise the scheduler already
  // letterboxed on its own thread.
  if (input) {
    auto set = set_provider_input(provider, *input);
    input.reset();  // the frame is read; let it go
    if (!set.ok()) return std::move(set).error().context("Failed to set input for inference provider");
  }
  auto detections = run_provider(provider);
  // On an error the provider goes with this task: it is not used again.
  if (!detections.ok()) return std::move(detections).error().context("Failed to run inference provider");
  // The provider travels back with its detections so the scheduler can reuse it.
  return AsyncRunOutput{std::move(provider), std::move(*detections)};
}

RunTaskSpawner blocking_pool_spawner(Runtime& runtime) {
  // The runtime is captured by reference and must outlive every spawner made from it.
  return [&runtime](AsyncRunTask task) { return runtime.spawn_blocking(std::move(task)); };
}

AsyncInferenceScheduler::AsyncInferenceScheduler(AnyInferenceProvider provider, float scan_rate_limit,
                                                 RunTaskSpawner spawn, MonotonicClock clock)
    : provider_(std::move(provider)),
      interval_(minimum_scan_interval(scan_rate_limit)),
      spawn_(std::move(spawn)),
      clock_(std::move(clock)) {}

AsyncInferenceScheduler& AsyncInferenceScheduler::operator=(AsyncInferenceScheduler&& other) noexcept {
  if (this != &other) {
    // Our own run in flight must end before task_ is overwritten; its result and the provider
    // inside it are dropped.
    join_quietly();
    provider_ = std::move(other.provider_);
    interval_ = other.interval_;
    spawn_ = std::move(other.spawn_);
    clock_ = std::move(other.clock_);
    last_start_ = other.last_start_;
    task_ = std::move(other.task_);
  }
  return *this;
}

AsyncInferenceScheduler::~AsyncInferenceScheduler() { join_quietly(); }

void AsyncInferenceScheduler::join_quietly() noexcept {
  if (!task_.valid()) return;
  // The run owns a session; letting it go on after its scheduler could leave
  // it running while the process takes ONNX Runtime down.
  TaskOutcome<AsyncRunOutput> outcome = task_.join();
  if (!outcome.is_success()) {
    QV_DEBUG(kTarget, "Dropped inference run ended without result: {}",
             outcome.is_error() ? outcome.result().error().to_string() : outcome.description());
  }
}

Result<std::vector<Detection>> AsyncInferenceScheduler::collect(TaskOutcome<AsyncRunOutput> outcome) {
  // A task that panicked or was cancelled never returns the provider, so this is treated as fatal
  // rather than as an error.
  if (outcome.is_panic() || outcome.is_cancelled()) {
    QV_ERROR(kTarget, "Inference run task did not return: {}", outcome.description());
    panic("Panic in run task");
  }
  Result<AsyncRunOutput> result = std::move(outcome).result();
  // On an error provider_ stays empty, because the provider went with the failed task.
  if (!result.ok()) return std::move(result).error().context("Run task returned error");
  provider_.emplace(std::move(result->provider));
  return std::move(result->detections);
}

Result<bool> AsyncInferenceScheduler::collect_finished(std::vector<Detection>& detections,
                                                       std::optional<SectionGrid>& sections) {
  // No task, or a run started less than one interval ago, means nothing is collected yet.
  if (!task_.valid() || (last_start_ && clock_() - *last_start_ < interval_)) return false;
  std::optional<TaskOutcome<AsyncRunOutput>> outcome = task_.try_join();
  // try_join gives nothing while the run is still going, and this call reports false.
  if (!outcome) return false;
  QV_TRY_ASSIGN(std::vector<Detection> result, collect(std::move(*outcome)));
  publish_inference_results(detections, sections, std::move(result), *provider_);
  return true;
}

Result<void> AsyncInferenceScheduler::run(InputFrame& frame, std::vector<Detection>& detections,
                                          std::optional<SectionGrid>& sections) {
  const auto now = clock_();
  // Spacing is measured start to start, the same as for the sync scheduler.
  if (last_start_ && now - *last_start_ < interval_) return ok();
  if (task_.valid()) {
    QV_TRY_ASSIGN(const bool collected, collect_finished(detections, sections));
    // While the previous run is unfinished, this frame is skipped rather than queued.
    if (!collected) return ok();
  }
  // A frame in memory is letterboxed by the run itself; a GL texture here,
  // where its context is current.
  std::unique_ptr<InputFrame> detached = frame.detach();
  // A non-detachable frame, such as a GL texture, must be letterboxed here, where its context is
  // current, before the provider leaves this thread.
  if (!detached) QV_TRY_CTX(set_provider_input(*provider_, frame), "Failed to set input for inference provider");
  AsyncRunTask task{std::move(*provider_), std::move(detached)};
  // The reset leaves provider_ truly empty rather than holding a moved-from provider, and
  // provider() reports null until collection.
  provider_.reset();
  task_ = spawn_(std::move(task));
  last_start_ = now;
  return ok();
}

Result<void> AsyncInferenceScheduler::finish_run() {
  // Blocks until the run ends; on success the provider is back in provider_ and the detections are
  // discarded.
  if (!task_.valid()) return ok();
  QV_TRY(collect(task_.join()));
  return ok();
}

std::string_view scheduler_type_name(InferenceSchedulerType type) {
  return type == InferenceSchedulerType::Async ? "AsyncInferenceScheduler" : "SyncInferenceScheduler";
}

InferenceSchedulerType InferenceScheduler::type() const {
  return std::holds_alternative<AsyncInferenceScheduler>(kind_) ? InferenceSchedulerType::Async
                                                                : InferenceSchedulerType::Sync;
}

Result<void> InferenceScheduler::run(InputFrame& frame, std::vector<Detection>& detections,
                                     std::optional<SectionGrid>& sections) {
  return std::visit([&](auto& s) { return s.run(frame, detections, sections); }, kind_);
}

AnyInferenceProvider* InferenceScheduler::provider() {
  if (auto* sync = std::get_if<SyncInferenceScheduler>(&kind_)) return &sync->provider();
  auto& provider = std::get<AsyncInferenceScheduler>(kind_).provider();
  // Null while an async run holds the provider.
  return provider ? &*provider : nullptr;
}

Result<InferenceScheduler> create_inference_scheduler(InferenceSchedulerType type,
                                                      const TrackedConfiguration& configuration,
                                                      SchedulerEnvironment environment) {
  const ConfigurationValues& v = configuration.values;
  // Checked before the provider is built, so no session is created for a scheduler that cannot
  // start runs.
  if (type == InferenceSchedulerType::Async && !environment.spawn) {
    return Error("No blocking pool to start inference runs on");
  }
  QV_TRY_ASSIGN_CTX(AnyInferenceProvider provider,
                    create_inference_provider(v.scanning_sectioning_enabled, configuration),
                    "Failed to create inference provider");
  // The kind takes copies first: the environment itself moves into the scheduler.
  InferenceScheduler::Kind kind =
      type == InferenceSchedulerType::Async
          ? InferenceScheduler::Kind(std::in_place_type<AsyncInferenceScheduler>, std::move(provider),
                                     v.scanning_scan_rate_limit, environment.spawn, environment.clock)
          : InferenceScheduler::Kind(std::in_place_type<SyncInferenceScheduler>, std::move(provider),
                                     v.scanning_scan_rate_limit, environment.clock);
  return InferenceScheduler(std::move(kind), std::move(environment));
}

Result<void> update_inference_scheduler(InferenceScheduler& scheduler, const TrackedConfiguration& configuration) {
  const ConfigurationValues& v = configuration.values;
  if (v.scanning_scan_mode != scheduler.type()) {
    QV_INFO(kTarget, "Inference scheduler type changed from {} to {}, recreating inference scheduler",
            scheduler_type_name(scheduler.type()), scheduler_type_name(v.scanning_scan_mode));
    // The new scheduler gets the old one's environment and is built before the old one is
    // replaced; if creation fails, the old scheduler stays.
    QV_TRY_ASSIGN(InferenceScheduler created,
                  create_inference_scheduler(v.scanning_scan_mode, configuration, scheduler.environment_));
    // The old scheduler's run in flight, if any, is joined and its result dropped.
    scheduler = std::move(created);
    return ok();
  }
  if (auto* sync = std::get_if<SyncInferenceScheduler>(&scheduler.kind_)) {
    // A sync scheduler holds its provider all the time, so it updates in place with no waiting.
    sync->set_scan_rate_limit(v.scanning_scan_rate_limit);
    return update_inference_provider(sync->provider(), configuration)
        .context("Failed to update inference provider")
        .context("Failed to update sync inference scheduler");
  }
  auto& async = std::get<AsyncInferenceScheduler>(scheduler.kind_);
  async.set_scan_rate_limit(v.scanning_scan_rate_limit);
  // Waiting for the run brings the provider back; the dereference below relies on this, and a
  // failed collection returns before reaching it.
  QV_TRY_CTX(async.finish_run(), "Failed to update async inference scheduler");
  return update_inference_provider(*async.provider(), configuration)
      .context("Failed to update inference provider")
      .context("Failed to update async inference scheduler");
}

Result<InferenceScheduler> update_inference_scheduler_task(InferenceScheduler scheduler,
                                                           SharedConfiguration::Snapshot configuration) {
  // Taking the scheduler by value and returning it lets the update run as a task away from the
  // display thread. On an error the scheduler is destroyed, which joins any run it still has.
  log::Span span("update_inference_scheduler_task");
  QV_TRY_CTX(update_inference_scheduler(scheduler, *configuration),
             "Failed to update inference scheduler on configuration update");
  return scheduler;
}

}  // namespace quenvara::inference
