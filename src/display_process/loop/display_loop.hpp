#pragma once
// The frame loop of the display process, over the parts it drives: the
// capture, the shared texture and the overlay (DisplayBackend), detection
// (DetectionScheduler), painting (CensoringEngine) and the counters. The
// parts are interfaces so the loop runs headless in tests; run_display_process
// (display_process.hpp) builds the real ones.
// Thread: one display-process thread runs the loop and owns every part; the
// scheduler moves to a blocking-pool thread while it is being updated.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "algorithm/carry_forward.hpp"
#include "configuration/tracked_configuration.hpp"
#include "counter/performance_counter.hpp"
#include "counter/resource_usage_counter.hpp"
#include "display_coordinates.hpp"
#include "display_process/capture/captured_frame.hpp"
#include "display_process/display_process_message.hpp"
#include "display_process/inference/detection.hpp"
#include "display_process/paint/censoring_engine.hpp"
#include "display_process/paint/frame_saver.hpp"
#include "display_process/paint/paint_frame.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace quenvara::display_process {

// Capture, shared texture and overlay of one display.
class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  // Consumes a frame notification and returns the newest frame; null when
  // woken (wake()) without a new frame, or when `timeout` passed first.
  // Error "Failed to get new capture".
  virtual Result<std::shared_ptr<const CapturedFrame>> wait_for_latest_frame(
      std::optional<std::chrono::nanoseconds> timeout) = 0;
  // Ends a wait_for_latest_frame early; any thread, also after the backend is gone.
  virtual std::function<void()> waker() = 0;
  virtual Result<DisplayCoordinates> display_coordinates() = 0;
  virtual Result<void> resize_capture(DisplayRect monitor) = 0;
  virtual Result<void> reposition_overlay(DisplayRect work) = 0;
  // A texture of the new size takes the old one's place; the old one is
  // released only after the new one exists.
  virtual Result<void> recreate_texture(std::uint32_t width, std::uint32_t height) = 0;
  // Copies `region` of the frame (frame pixels) into the texture at (0, 0).
  virtual Result<void> copy_frame(const CapturedFrame& frame, DisplayRect region) = 0;
  virtual PaintableTexture& texture() = 0;
  // The shared texture's GL name and size, for detection's letterbox.
  virtual std::uint32_t texture_name() const { return 0; }
  // Shows the texture in the overlay.
  virtual Result<void> present() = 0;
};

// What detection reads: the captured frame and the work area's place in it,
// which is also what the shared texture holds.
struct DetectionInput {
  const CapturedFrame* frame = nullptr;
  DisplayRect region;
  std::uint32_t gl_texture = 0;  // the shared texture (RGBA8, row 0 on top), 0 in headless runs
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const CapturedFrame> frame_ref = nullptr;  // `frame`, for a scheduler to keep
};

// The inference scheduler as the loop drives it.
class DetectionScheduler {
 public:
  virtual ~DetectionScheduler() = default;
  // Runs detection when due and publishes into `detections` and `sections`.
  virtual Result<void> run(const DetectionInput& input, std::vector<Detection>& detections,
                           std::optional<SectionGrid>& sections) = 0;
  // Rebuilds what the changed configuration affects; runs on a blocking-pool thread.
  virtual Result<void> update(const TrackedConfiguration& configuration) = 0;
  // Whether detection has settled for the picture `current`: absent when it
  // has (its detections are published and confirmed, no run is in flight), so
  // a still screen costs nothing; otherwise how long to wait before a pass
  // over the same picture can do more (zero: a pass now would).
  virtual std::optional<std::chrono::nanoseconds> settle_wait(const CapturedFrame& current) const {
    (void)current;
    return std::nullopt;
  }
  // The frame the published detections were found on, when known.
  virtual std::shared_ptr<const CapturedFrame> published_frame() const { return nullptr; }
};

using SchedulerBox = std::unique_ptr<DetectionScheduler>;

// The body of the blocking task that updates the scheduler with a snapshot:
// the scheduler back, or "Failed to update inference scheduler on
// configuration update" (the scheduler is then released).
Result<SchedulerBox> update_inference_scheduler_task(SchedulerBox scheduler, SharedConfiguration::Snapshot snapshot);

struct DisplayLoop {
  DisplayBackend* backend = nullptr;
  CensoringEngine* engine = nullptr;
  Runtime* runtime = nullptr;  // for the scheduler's update task
  mpsc::Receiver<DisplayProcessMessage>* messages = nullptr;
  SharedConfiguration* configuration = nullptr;
  PaintProvider paint_provider;
  FrameSaveSettings saves = default_frame_save_settings();
  // Made from `saves` on the first pass; writes what is queued when the loop goes.
  std::unique_ptr<FrameSaver> saver;
  // The process-wide graphics environment, checked every frame; null: none.
  std::function<Result<void>()> graphics_environment;

  DisplayCoordinates coordinates;
  ChangeStamp last_seen_stamp;
  SchedulerBox scheduler;
  std::optional<TaskHandle<SchedulerBox>> update_task;
  std::unique_ptr<counter::PerformanceCounter> performance;
  std::unique_ptr<counter::ResourceUsageCounter> resources;
  std::vector<Detection> detections;
  std::optional<SectionGrid> sections;
  std::shared_ptr<const CapturedFrame> current_frame;
  // Capture times of the frames passed, for how far content may have moved
  // since the frame a detection was found on, and that frame when known.
  algorithm::MotionTimeline motion_timeline;
  std::shared_ptr<const CapturedFrame> detections_frame;
  bool save_next_frame = false;
  // When the pending save was asked for, and the frame presented last.
  std::chrono::steady_clock::time_point save_requested_at;
  std::shared_ptr<const CapturedFrame> presented_frame;
  // The configuration the current picture was painted with, and whether the
  // censoring module changed since: either repaints a still screen at once.
  ChangeStamp painted_stamp;
  bool censoring_changed = false;
};

// The stamp of "now" for the last seen configuration stamp at start.
ChangeStamp change_stamp_now();

// Runs passes until Stop, a closed channel (success) or a failure (error).
// The current frame must be set. Panics as the design says ("Panic in update
// inference scheduler task").
Result<void> run_display_loop(DisplayLoop& loop);

}  // namespace quenvara::display_process
