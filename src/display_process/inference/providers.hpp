#pragma once
// Inference providers: one complete detection pipeline each. The plain
// provider runs the whole frame as one image; the sectional provider cuts the
// frame into a grid of overlapping sections, runs them as one batch and merges
// what neighbouring sections both report. Both end with their own tracker.
//
// A provider is used by one thread at a time: the display thread, or the
// blocking task that carries it during an asynchronous run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "algorithm/byte_tracker.hpp"
#include "configuration/tracked_configuration.hpp"
#include "display_process/inference/detection.hpp"
#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/onnx_session.hpp"
#include "util/error.hpp"

namespace quenvara::inference {

// What a provider reads its input from: the frame's size and a letterbox of
// regions of it into the session's input buffer (on the GPU in the program,
// on the CPU in tests).
class InputFrame {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~InputFrame() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Writes region i into batch slot i of the session's input.
  virtual Result<void> letterbox(InferenceSession& session, std::span<const SectionRect> regions) = 0;
  // The same input for a run on another thread, keeping alive what it reads
  // (its capture time included); null when the letterbox must happen on this
  // thread (a texture of this thread's GL context).
  virtual std::unique_ptr<InputFrame> detach() const { return nullptr; }

  // When the picture was captured, when known: the tracker's clock, and what
  // the detections found in it carry.
  std::optional<TimePoint> captured_at() const { return captured_at_; }
  void set_captured_at(std::optional<TimePoint> at) { captured_at_ = at; }

 private:
  std::optional<TimePoint> captured_at_;
};

struct DetectionThresholds {
  float score = 0.15f;  // decoding
  float iou = 0.4f;     // fusion
};

struct SectionSettings {
  std::uint32_t columns = 2;
  std::uint32_t rows = 1;
  float overlap = 0.25f;
  float merge_threshold = 0.4f;
};

// Columns and rows of at least 1 whose product fits the largest session batch;
// logs a warning when it has to change them.
SectionSettings usable_section_settings(SectionSettings settings);

enum class InferenceProviderType { InferenceProvider, SectionalInferenceProvider };
std::string_view provider_type_name(InferenceProviderType type);

// The configuration stamps a provider last acted on: the fields that shape its
// session (model, both thread counts, execution provider) and the fields its
// tracker is built from (scan rate limit and the four tracking fields).
struct ProviderWatches {
  ConfigurationFieldWatch session;
  ConfigurationFieldWatch tracker;
};

// What the configuration sets, read where providers are created and updated.
const EmbeddedModel& detection_model(DetectionModel model);
DetectionThresholds detection_thresholds(const ConfigurationValues& values);
algorithm::TrackerSettings tracker_settings(const ConfigurationValues& values);
SectionSettings section_settings(const ConfigurationValues& values);
SessionOptions session_options(const ConfigurationValues& values, std::uint64_t batch);
ProviderWatches watch_provider_fields(const TrackedConfiguration& configuration);

// This build runs every session on ONNX Runtime's CPU execution provider;
// asking for one of the GPU providers logs a warning each time it is applied.
void select_execution_provider(ExecutionProvider provider);

// A session with `batch` images for the configured model and thread counts.
Result<InferenceSession> create_memory_inference_session(std::uint64_t batch,
                                                         const TrackedConfiguration& configuration);

class InferenceProvider {
 public:
  InferenceProvider(InferenceSession session, algorithm::TrackerSettings tracker,
                    DetectionThresholds thresholds, ProviderWatches watches = {});

  // Letterboxes the whole frame and remembers its size for the run.
  Result<void> set_input(InputFrame& frame);
  // Runs, decodes, fuses and tracks; fails before any input was set.
  Result<std::vector<Detection>> run();

  InferenceSession& session() { return session_; }
  void set_thresholds(DetectionThresholds thresholds) { thresholds_ = thresholds; }
  // Drops every track; ids start at 1 again.
  void reset_tracker(algorithm::TrackerSettings settings) { tracker_ = algorithm::ByteTracker(settings); }
  const algorithm::ByteTracker& tracker() const { return tracker_; }
  const DetectionThresholds& thresholds() const { return thresholds_; }
  ProviderWatches& watches() { return watches_; }

 private:
  InferenceSession session_;
  algorithm::ByteTracker tracker_;
  DetectionThresholds thresholds_;
  ProviderWatches watches_;
  std::optional<SectionRect> frame_region_;
  std::optional<InputFrame::TimePoint> captured_at_;
};

class SectionalInferenceProvider {
 public:
  SectionalInferenceProvider(InferenceSession session, algorithm::TrackerSettings tracker,
                             DetectionThresholds thresholds, SectionSettings sections,
                             ProviderWatches watches = {});

  // Computes the grid for the frame, rebuilds the session when the number of
  // cells differs from its batch, letterboxes every cell and keeps the grid.
  Result<void> set_input(InputFrame& frame);
  // Runs all cells as one batch, merges rows left to right, then the rows top
  // to bottom, and tracks the result; fails before any input was set.
  Result<std::vector<Detection>> run();

  InferenceSession& session() { return session_; }
  const std::optional<SectionGrid>& grid() const { return grid_; }
  void set_thresholds(DetectionThresholds thresholds) { thresholds_ = thresholds; }
  // Takes effect at the next input setting.
  void set_sections(SectionSettings sections) { sections_ = usable_section_settings(sections); }
  const SectionSettings& sections() const { return sections_; }
  // Rebuilds the session when its batch differs from the cells of the
  // current section settings.
  Result<void> fit_session_to_sections();
  void reset_tracker(algorithm::TrackerSettings settings) { tracker_ = algorithm::ByteTracker(settings); }
  const algorithm::ByteTracker& tracker() const { return tracker_; }
  const DetectionThresholds& thresholds() const { return thresholds_; }
  ProviderWatches& watches() { return watches_; }

 private:
  InferenceSession session_;
  algorithm::ByteTracker tracker_;
  DetectionThresholds thresholds_;
  SectionSettings sections_;
  ProviderWatches watches_;
  std::optional<SectionGrid> grid_;
  std::optional<InputFrame::TimePoint> captured_at_;
};

using AnyInferenceProvider = std::variant<InferenceProvider, SectionalInferenceProvider>;

InferenceProviderType provider_type(const AnyInferenceProvider& provider);

// Whether the provider's tracker holds tracks that its next run must confirm.
bool has_unconfirmed_tracks(const AnyInferenceProvider& provider);

// A provider for the configuration: sectional or plain, with its session,
// tracker and watches.
Result<AnyInferenceProvider> create_inference_provider(bool sectioning,
                                                       const TrackedConfiguration& configuration);

// Follows a configuration change, rebuilding only what the changed fields
// touch: the whole provider when sectioning was switched, the session when a
// watched session field changed or the sectional grid needs another batch,
// the tracker when a tracking field changed. Thresholds and section settings
// are copied always. After an error the provider is not used again.
Result<void> update_inference_provider(AnyInferenceProvider& provider,
                                       const TrackedConfiguration& configuration);

// A frame in memory as an input, letterboxed on the CPU. With an owner (what
// keeps the pixels alive, shared), it can be detached to a run on another
// thread; without one, it is read only where it was made.
class CpuInputFrame final : public InputFrame {
 public:
  explicit CpuInputFrame(CpuFrame frame, std::shared_ptr<const void> owner = nullptr)
      : frame_(frame), owner_(std::move(owner)) {}
  std::uint32_t width() const override { return frame_.width; }
  std::uint32_t height() const override { return frame_.height; }
  Result<void> letterbox(InferenceSession& session, std::span<const SectionRect> regions) override;
  std::unique_ptr<InputFrame> detach() const override;

 private:
  CpuFrame frame_;
  std::shared_ptr<const void> owner_;
};

}  // namespace quenvara::inference
