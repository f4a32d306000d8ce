/*
 * Builds, runs and updates the two inference providers. Each provider's set_input letterboxes
 * image regions into its session's input buffer and records the regions and the capture time. The
 * plain provider uses one region, the whole frame; the sectional provider uses every cell of a
 * grid. run then executes the session once, decodes and fuses per image (the sectional provider
 * also merges across cells) and feeds the result to the provider's tracker, so set_input must
 * succeed before run. create_inference_provider turns the configuration into a session, tracker
 * settings, thresholds and watches. update_inference_provider compares those watches with the
 * configuration to decide what to rebuild.
 */
#include "display_process/inference/providers.hpp"

#include <algorithm>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/sections.hpp"
#include "util/log.hpp"

namespace quenvara::inference {
namespace {

constexpr const char* kTarget = "quenvara::display_process::inference";

}  // namespace

// Columns are clamped first to 1..64, then rows to 1..64/columns with integer division, so the
// product never exceeds kMaxSessionBatch. For example, 10 x 10 becomes 10 x 6 (60 cells) with a
// warning, and 0 x 3 becomes 1 x 3.
SectionSettings usable_section_settings(SectionSettings s) {
  const SectionSettings asked = s;
  s.columns = std::clamp<std::uint32_t>(s.columns, 1, static_cast<std::uint32_t>(kMaxSessionBatch));
  // Dividing by columns is only possible because the previous line already raised columns to at
  // least 1.
  s.rows = std::clamp<std::uint32_t>(s.rows, 1, static_cast<std::uint32_t>(kMaxSessionBatch / s.columns));
  if (s.columns != asked.columns || s.rows != asked.rows) {
    QV_WARN(kTarget, "Section grid of {} x {} is not usable, using {} x {}", asked.columns, asked.rows,
            s.columns, s.rows);
  }
  return s;
}

std::string_view provider_type_name(InferenceProviderType type) {
  return type == InferenceProviderType::InferenceProvider ? "InferenceProvider"
                                                          : "SectionalInferenceProvider";
}

// Hands letterbox_regions the session's own side, batch, model planes and input buffer, so region
// i lands in slot i of exactly the buffer run() will read.
Result<void> CpuInputFrame::letterbox(InferenceSession& session, std::span<const SectionRect> regions) {
  return letterbox_regions(frame_, regions, session.input_side(), session.batch(), session.model().planes,
                           session.input());
}

std::unique_ptr<InputFrame> CpuInputFrame::detach() const {
  // Without an owner nothing guarantees the pixels outlive this thread, so a null result makes the
  // scheduler letterbox here instead.
  if (!owner_) return nullptr;
  auto detached = std::make_unique<CpuInputFrame>(frame_, owner_);
  // The constructor does not take a capture time, so it is copied separately; without it the
  // tracker on the other thread would get no clock.
  detached->set_captured_at(captured_at());
  return detached;
}

InferenceProvider::InferenceProvider(InferenceSession session, algorithm::TrackerSettings tracker,
                                     DetectionThresholds thresholds, ProviderWatches watches)
    : session_(std::move(session)), tracker_(tracker), thresholds_(thresholds), watches_(std::move(watches)) {}

Result<void> InferenceProvider::set_input(InputFrame& frame) {
  // The plain provider's only region is the full frame at the origin.
  const SectionRect region{0, 0, frame.width(), frame.height()};
  // frame_region_ and captured_at_ change only after the letterbox succeeded, so a failed call
  // leaves the previous run's properties in place.
  QV_TRY_CTX(frame.letterbox(session_, std::span(&region, 1)), "Failed to set input for inference session");
  frame_region_ = region;
  captured_at_ = frame.captured_at();
  return ok();
}

Result<std::vector<Detection>> InferenceProvider::run() {
  // frame_region_ is empty until the first successful set_input and is never cleared, so later
  // runs may repeat on the last input.
  if (!frame_region_) return Error("Properties for this run must be set");
  QV_TRY_ASSIGN_CTX(std::vector<std::vector<Detection>> lists,
                    run_inference_session(session_, std::span(&*frame_region_, 1), thresholds_.score,
                                          thresholds_.iou),
                    "Failed to run inference session");
  // One region was passed, so the result holds exactly one list; its front is the whole frame's
  // detections. The capture time, possibly empty, becomes the tracker's clock.
  return tracker_.update(lists.front(), captured_at_).context("Failed to update object tracker");
}

// Sections go through usable_section_settings here too, so a provider never holds a grid larger
// than the largest session batch.
SectionalInferenceProvider::SectionalInferenceProvider(InferenceSession session,
                                                       algorithm::TrackerSettings tracker,
                                                       DetectionThresholds thresholds,
                                                       SectionSettings sections, ProviderWatches watches)
    : session_(std::move(session)),
      tracker_(tracker),
      thresholds_(thresholds),
      sections_(usable_section_settings(sections)),
      watches_(std::move(watches)) {}

// The cell count is computed in 64 bits, so the multiplication cannot wrap. With a 3 x 2 grid
// against a batch of 2, the session is rebuilt with batch 6. Only the batch changes: model and
// thread counts come from the current session.
Result<void> SectionalInferenceProvider::fit_session_to_sections() {
  const std::uint64_t cells = std::uint64_t{sections_.columns} * sections_.rows;
  if (cells == session_.batch()) return ok();
  QV_INFO(kTarget, "Recreating inference session for sectional inference provider with batch count {}", cells);
  SessionOptions options = session_.options();
  options.batch = cells;
  // If creation fails, the error returns before the assignment, and the old session and its batch
  // stay in place.
  QV_TRY_ASSIGN_CTX(InferenceSession rebuilt,
                    InferenceSession::create(session_.model(), options)
                        .context("Failed to recreate inference session and binding"),
                    "Failed to update batch count for inference session");
  // The replaced session's input buffer goes with it; the new one starts zeroed, so set_input must
  // letterbox again before a run.
  session_ = std::move(rebuilt);
  return ok();
}

Result<void> SectionalInferenceProvider::set_input(InputFrame& frame) {
  // The grid follows the current frame size, so frames of different sizes get different cell
  // rectangles from the same settings.
  SectionGrid grid = frame_section_grid(frame.width(), frame.height(), sections_.columns, sections_.rows,
                                        sections_.overlap);
  // Updates rebuild the session for a new grid already; this covers a grid
  // set directly on the provider.
  QV_TRY(fit_session_to_sections());
  // Letterboxing happens after the fit, so the cells are written into a buffer whose batch matches
  // the cell count.
  QV_TRY_CTX(frame.letterbox(session_, grid.cells), "Failed to set input for inference session");
  // The grid is kept only after success; run() uses this same grid both as the regions for fusion
  // and for merging, so the two always agree.
  grid_ = std::move(grid);
  captured_at_ = frame.captured_at();
  return ok();
}

Result<std::vector<Detection>> SectionalInferenceProvider::run() {
  if (!grid_) return Error("Properties for this run must be set");
  QV_TRY_ASSIGN_CTX(std::vector<std::vector<Detection>> per_cell,
                    run_inference_session(session_, grid_->cells, thresholds_.score, thresholds_.iou),
                    "Failed to run inference session");
  // merge_grid_detections combines the per-cell lists, fusing detections that neighbouring cells
  // both report at or above merge_threshold.
  const std::vector<Detection> merged = merge_grid_detections(*grid_, per_cell, sections_.merge_threshold);
  return tracker_.update(merged, captured_at_).context("Failed to update object tracker");
}

const EmbeddedModel& detection_model(DetectionModel model) {
  // Any model other than Model640m selects the 320 model.
  return model == DetectionModel::Model640m ? embedded_model_640() : embedded_model_320();
}

DetectionThresholds detection_thresholds(const ConfigurationValues& v) {
  return {v.scanning_filtering_score_threshold, v.scanning_filtering_iou_threshold};
}

algorithm::TrackerSettings tracker_settings(const ConfigurationValues& v) {
  return algorithm::TrackerSettings::from_configuration(
      v.scanning_tracking_memory_duration, v.scanning_scan_rate_limit, v.scanning_tracking_low_score_threshold,
      v.scanning_tracking_high_score_threshold, v.scanning_tracking_iou_threshold);
}

// Clamping here means both creation and updates work from a usable grid, and the batch they
// compute from it stays within the limit.
SectionSettings section_settings(const ConfigurationValues& v) {
  return usable_section_settings({v.scanning_sectioning_section_columns, v.scanning_sectioning_section_rows,
                                  v.scanning_sectioning_section_overlap,
                                  v.scanning_sectioning_merge_iou_threshold});
}

// Thread counts pass through unchanged; the batch comes from the caller, 1 for the plain provider
// and columns times rows for the sectional one.
SessionOptions session_options(const ConfigurationValues& v, std::uint64_t batch) {
  return {batch, v.scanning_onnx_session_intra_thread_count, v.scanning_onnx_session_inter_thread_count};
}

ProviderWatches watch_provider_fields(const TrackedConfiguration& configuration) {
  using F = ConfigurationField;
  // The first watch guards the session and the second the tracker; the scan rate limit sits with
  // the tracker fields. Thresholds and section settings have no watch because every update copies
  // them.
  return {watch_configuration_fields(configuration, {F::ScanningModel, F::ScanningOnnxSessionInterThreadCount,
                                                     F::ScanningOnnxSessionIntraThreadCount,
                                                     F::ScanningOnnxSessionExecutionProvider}),
          watch_configuration_fields(configuration, {F::ScanningScanRateLimit, F::ScanningTrackingLowScoreThreshold,
                                                     F::ScanningTrackingHighScoreThreshold,
                                                     F::ScanningTrackingIouThreshold,
                                                     F::ScanningTrackingMemoryDuration})};
}

void select_execution_provider(ExecutionProvider provider) {
  // This only logs. Nothing is selected, and since it runs at every session creation and update,
  // the warning repeats each time.
  if (provider == ExecutionProvider::TensorRtRtx || provider == ExecutionProvider::Cuda) {
    QV_WARN(kTarget,
            "TensorRT RTX or CUDA execution provider selected but not included for this build, falling back to "
            "DirectML execution provider");
  }
}

Result<InferenceSession> create_memory_inference_session(std::uint64_t batch,
                                                         const TrackedConfiguration& configuration) {
  QV_INFO(kTarget, "Creating memory inference session");
  const ConfigurationValues& v = configuration.values;
  // The warning comes first so it is logged even when session creation then fails.
  select_execution_provider(v.scanning_onnx_session_execution_provider);
  return InferenceSession::create(detection_model(v.scanning_model), session_options(v, batch))
      .context("Failed to create session and binding")
      .context("Failed to create memory inference session");
}

bool has_unconfirmed_tracks(const AnyInferenceProvider& provider) {
  // Both alternatives expose tracker(), so one generic lambda serves either provider.
  return std::visit([](const auto& p) { return p.tracker().has_unconfirmed_tracks(); }, provider);
}

InferenceProviderType provider_type(const AnyInferenceProvider& provider) {
  return std::holds_alternative<SectionalInferenceProvider>(provider)
             ? InferenceProviderType::SectionalInferenceProvider
             : InferenceProviderType::InferenceProvider;
}

// The watches are taken from the same configuration the session and tracker are built from, so the
// next update only acts on changes made after this point.
Result<AnyInferenceProvider> create_inference_provider(bool sectioning, const TrackedConfiguration& configuration) {
  const ConfigurationValues& v = configuration.values;
  const char* failed = sectioning ? "Failed to create sectional inference provider" : "Failed to create inference provider";
  QV_INFO(kTarget, "{}", sectioning ? "Creating sectional inference provider" : "Creating inference provider");
  ProviderWatches watches = watch_provider_fields(configuration);
  if (!sectioning) {
    QV_TRY_ASSIGN_CTX(InferenceSession session,
                      create_memory_inference_session(1, configuration).context("Failed to create inference session"),
                      failed);
    return AnyInferenceProvider(std::in_place_type<InferenceProvider>, std::move(session), tracker_settings(v),
                                detection_thresholds(v), std::move(watches));
  }
  // The batch is the clamped columns times rows; the default 2 x 1 gives a batch of 2.
  const SectionSettings sections = section_settings(v);
  QV_TRY_ASSIGN_CTX(InferenceSession session,
                    create_memory_inference_session(std::uint64_t{sections.columns} * sections.rows, configuration)
                        .context("Failed to create inference session"),
                    failed);
  return AnyInferenceProvider(std::in_place_type<SectionalInferenceProvider>, std::move(session),
                              tracker_settings(v), detection_thresholds(v), sections, std::move(watches));
}

namespace {

// The session part of an update: the batch stays unless the grid needs another.
Result<void> update_provider_session(InferenceSession& session, ProviderWatches& watches,
                                     const TrackedConfiguration& configuration, std::uint64_t batch) {
  // Rebuilds when a watched session field changed or the requested batch differs. On failure the
  // old session is kept and the error returned.
  const ConfigurationValues& v = configuration.values;
  select_execution_provider(v.scanning_onnx_session_execution_provider);
  const bool fields_changed = changed_since(watches.session, configuration);
  // With no watched change and the same batch, the existing session and its input buffer are kept
  // untouched.
  if (!fields_changed && batch == session.batch()) return ok();
  if (batch != session.batch()) {
    QV_INFO(kTarget, "Recreating inference session for sectional inference provider with batch count {}", batch);
  }
  QV_TRY_ASSIGN_CTX(InferenceSession rebuilt,
                    InferenceSession::create(detection_model(v.scanning_model), session_options(v, batch))
                        .context("Failed to recreate inference session and binding"),
                    "Failed to update memory inference session");
  session = std::move(rebuilt);
  return ok();
}

// The order matters: thresholds are copied unconditionally, then the session is updated, and the
// tracker is reset only if that succeeded. A failed session update therefore leaves the old tracks
// in place.
template <class Provider>
Result<void> update_provider_parts(Provider& provider, const TrackedConfiguration& configuration,
                                   std::uint64_t batch, const char* failed) {
  const ConfigurationValues& v = configuration.values;
  provider.set_thresholds(detection_thresholds(v));
  QV_TRY_CTX(update_provider_session(provider.session(), provider.watches(), configuration, batch)
                 .context("Failed to update inference session"),
             failed);
  // Resetting drops all tracks and restarts ids at 1, so it happens only when a field the tracker
  // is built from changed.
  if (changed_since(provider.watches().tracker, configuration)) provider.reset_tracker(tracker_settings(v));
  return ok();
}

}  // namespace

Result<void> update_inference_provider(AnyInferenceProvider& provider, const TrackedConfiguration& configuration) {
  const ConfigurationValues& v = configuration.values;
  const InferenceProviderType wanted = v.scanning_sectioning_enabled ? InferenceProviderType::SectionalInferenceProvider
                                                                     : InferenceProviderType::InferenceProvider;
  // Switching sectioning builds a whole new provider, including a fresh tracker, so existing
  // tracks are lost. On failure the old provider stays.
  if (wanted != provider_type(provider)) {
    QV_INFO(kTarget, "Inference provider type changed from {} to {}, recreating provider",
            provider_type_name(provider_type(provider)), provider_type_name(wanted));
    QV_TRY_ASSIGN_CTX(AnyInferenceProvider created,
                      create_inference_provider(v.scanning_sectioning_enabled, configuration),
                      "Failed to recreate inference provider");
    provider = std::move(created);
    return ok();
  }
  if (auto* sectional = std::get_if<SectionalInferenceProvider>(&provider)) {
    // The new settings are clamped before the batch is read from them. For example, 4 x 4 gives
    // batch 16, the session is rebuilt to match, and the next set_input's fit finds nothing to do.
    sectional->set_sections(section_settings(v));
    const SectionSettings& s = sectional->sections();
    return update_provider_parts(*sectional, configuration, std::uint64_t{s.columns} * s.rows,
                                 "Failed to update sectional inference provider");
  }
  auto& plain = std::get<InferenceProvider>(provider);
  // The plain provider always asks for a batch of 1.
  return update_provider_parts(plain, configuration, 1, "Failed to update inference provider");
}

}  // namespace quenvara::inference
