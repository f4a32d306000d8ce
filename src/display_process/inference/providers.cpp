#include "display_process/inference/providers.hpp"

#include <algorithm>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/sections.hpp"
#include "util/log.hpp"

namespace quenvara::inference {
namespace {

constexpr const char* kTarget = "quenvara::display_process::inference";

}  // namespace

SectionSettings usable_section_settings(SectionSettings s) {
  const SectionSettings asked = s;
  s.columns = std::clamp<std::uint32_t>(s.columns, 1, static_cast<std::uint32_t>(kMaxSessionBatch));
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

Result<void> CpuInputFrame::letterbox(InferenceSession& session, std::span<const SectionRect> regions) {
  return letterbox_regions(frame_, regions, session.input_side(), session.batch(), session.input());
}

InferenceProvider::InferenceProvider(InferenceSession session, algorithm::TrackerSettings tracker,
                                     DetectionThresholds thresholds)
    : session_(std::move(session)), tracker_(tracker), thresholds_(thresholds) {}

Result<void> InferenceProvider::set_input(InputFrame& frame) {
  const SectionRect region{0, 0, frame.width(), frame.height()};
  QV_TRY_CTX(frame.letterbox(session_, std::span(&region, 1)), "Failed to set input for inference session");
  frame_region_ = region;
  return ok();
}

Result<std::vector<Detection>> InferenceProvider::run() {
  if (!frame_region_) return Error("Properties for this run must be set");
  QV_TRY_ASSIGN_CTX(std::vector<std::vector<Detection>> lists,
                    run_inference_session(session_, std::span(&*frame_region_, 1), thresholds_.score,
                                          thresholds_.iou),
                    "Failed to run inference session");
  return tracker_.update(lists.front()).context("Failed to update object tracker");
}

SectionalInferenceProvider::SectionalInferenceProvider(InferenceSession session,
                                                       algorithm::TrackerSettings tracker,
                                                       DetectionThresholds thresholds,
                                                       SectionSettings sections)
    : session_(std::move(session)),
      tracker_(tracker),
      thresholds_(thresholds),
      sections_(usable_section_settings(sections)) {}

Result<void> SectionalInferenceProvider::set_input(InputFrame& frame) {
  SectionGrid grid = frame_section_grid(frame.width(), frame.height(), sections_.columns, sections_.rows,
                                        sections_.overlap);
  const std::uint64_t cells = grid.cells.size();
  if (cells != session_.batch()) {
    QV_INFO(kTarget, "Recreating inference session for sectional inference provider with batch count {}",
            cells);
    SessionOptions options = session_.options();
    options.batch = cells;
    QV_TRY_ASSIGN_CTX(InferenceSession rebuilt,
                      InferenceSession::create(session_.model(), options)
                          .context("Failed to recreate inference session and binding"),
                      "Failed to update batch count for inference session");
    session_ = std::move(rebuilt);
  }
  QV_TRY_CTX(frame.letterbox(session_, grid.cells), "Failed to set input for inference session");
  grid_ = std::move(grid);
  return ok();
}

Result<std::vector<Detection>> SectionalInferenceProvider::run() {
  if (!grid_) return Error("Properties for this run must be set");
  QV_TRY_ASSIGN_CTX(std::vector<std::vector<Detection>> per_cell,
                    run_inference_session(session_, grid_->cells, thresholds_.score, thresholds_.iou),
                    "Failed to run inference session");
  const std::vector<Detection> merged = merge_grid_detections(*grid_, per_cell, sections_.merge_threshold);
  return tracker_.update(merged).context("Failed to update object tracker");
}

}  // namespace quenvara::inference
