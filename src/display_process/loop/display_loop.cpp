#include "display_process/loop/display_loop.hpp"

#include <algorithm>
#include <atomic>
#include <new>

#include "display_process/loop/moving_content.hpp"
#include "util/log.hpp"
#include "util/log_repeat.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process";

using counter::PerformanceStage;

// The work rectangle's place in a frame of the monitor rectangle.
DisplayRect copy_region(const DisplayCoordinates& c) {
  return {c.work_coordinates.x - c.coordinates.x, c.work_coordinates.y - c.coordinates.y, c.work_coordinates.width,
          c.work_coordinates.height};
}

// A save asked for on a still screen paints the picture shown already once
// more: its age counts from the request, not from when the screen last moved.
std::chrono::steady_clock::time_point save_pass_captured_at(const DisplayLoop& loop) {
  const auto captured_at = loop.current_frame->captured_at;
  if (!loop.save_next_frame || loop.current_frame != loop.presented_frame) return captured_at;
  return std::max(captured_at, loop.save_requested_at);
}

Result<void> frame_pass(DisplayLoop& loop) {
  DisplayBackend& backend = *loop.backend;
  loop.performance->mark_stage(PerformanceStage::Copy);
  loop.motion_timeline.add(loop.current_frame->captured_at);
  if (loop.graphics_environment) QV_TRY(loop.graphics_environment());
  const DisplayRect region = copy_region(loop.coordinates);
  QV_TRY_CTX(backend.copy_frame(*loop.current_frame, region), "Failed to get D3D texture from capture for copy");

  loop.performance->mark_stage(PerformanceStage::Infer);
  if (loop.scheduler) {
    const DetectionInput input{loop.current_frame.get(), region, backend.texture_name(),
                               static_cast<std::uint32_t>(std::max(region.width, 0)),
                               static_cast<std::uint32_t>(std::max(region.height, 0)), loop.current_frame};
    QV_TRY_CTX(loop.scheduler->run(input, loop.detections, loop.sections), "Failed to run inference scheduler");
    loop.detections_frame = loop.scheduler->published_frame();
  }

  loop.performance->mark_stage(PerformanceStage::Paint);
  {
    const SharedConfiguration::Snapshot snapshot = loop.configuration->load();
    loop.painted_stamp = snapshot->stamp(ConfigurationField::Any);
    loop.censoring_changed = false;
    // Detections found on an older frame follow their content to this one.
    const std::vector<Detection> painted = detections_to_paint(
        loop.detections, loop.detections_frame.get(), *loop.current_frame, region, loop.motion_timeline);
    const PaintFrameInputs inputs{painted,          loop.performance.get(), loop.resources.get(),
                                  &loop.sections,   &snapshot->values,      loop.save_next_frame};
    if (!loop.saver) loop.saver = std::make_unique<FrameSaver>(loop.saves);
    QV_TRY_ASSIGN_CTX(PaintOutcome outcome,
                      paint_frame(loop.paint_provider, *loop.engine, backend.texture(), inputs, *loop.saver),
                      "Failed to paint");
    if (outcome.save_error) QV_ERROR(kTarget, "Failed to save frame: {}", outcome.save_error->to_string());
  }

  loop.performance->mark_stage(PerformanceStage::Render);
  QV_TRY_CTX(backend.present(), "Failed to render texture");

  loop.performance->end_frame(save_pass_captured_at(loop));
  loop.presented_frame = loop.current_frame;
  loop.performance->update_statistics();
  counter::sample_resource_usage(*loop.resources);
  loop.save_next_frame = false;
  return ok();
}

enum class Drain { Continue, Stop };

// Installs the censoring-module updates prepared since the last look, in the
// order they came. Errors are the client's: repeated ones are logged once
// with a count.
void install_prepared_updates(DisplayLoop& loop) {
  try {
    for (Result<void>& installed : loop.engine->install_prepared_updates()) {
      loop.censoring_changed = true;  // a failed update may have installed its first parts
      if (installed.ok()) {
        QV_CLIENT_INFO(kTarget, "Updated censoring module");
      } else {
        QV_CLIENT_ERROR(kTarget, "{}", installed.error().to_string());
      }
    }
    log::client_message_log().flush();
  } catch (const std::bad_alloc&) {
    loop.censoring_changed = true;
    QV_ERROR(kTarget, "Out of memory while reporting censoring module updates");
  }
}

// A client that sends without pause must not keep the loop from its frames:
// after this many messages the rest wait for the next drain.
constexpr int kMaxMessagesPerDrain = 256;

// Receives without waiting until the queue is empty (or the cap is reached).
Drain drain_messages(DisplayLoop& loop) {
  for (int handled = 0;; ++handled) {
    if (handled == kMaxMessagesPerDrain) {
      install_prepared_updates(loop);
      return Drain::Continue;
    }
    Received<DisplayProcessMessage> received = loop.messages->try_receive();
    if (received.status == ReceiveStatus::Empty) {
      install_prepared_updates(loop);
      return Drain::Continue;
    }
    if (received.status == ReceiveStatus::Disconnected || std::holds_alternative<Stop>(*received.message)) {
      QV_INFO(kTarget, "Exiting");
      return Drain::Stop;
    }
    if (std::holds_alternative<SaveNextFrame>(*received.message)) {
      QV_INFO(kTarget, "Saving next frame");
      if (!loop.save_next_frame) loop.save_requested_at = std::chrono::steady_clock::now();
      loop.save_next_frame = true;
      continue;
    }
    auto& update = std::get<UpdateCensoringModule>(*received.message);
    // Decoding, pictures, fonts and caption layouts take their time off this
    // thread; meanwhile the censor paints with what it has. A bad message
    // from a client never ends the program: it is logged and the previous
    // censoring state stays.
    try {
      QV_CLIENT_INFO(kTarget, "Updating censoring module");
      auto submitted = loop.engine->submit_update(std::move(update.bytes));
      if (!submitted.ok()) QV_CLIENT_ERROR(kTarget, "{}", submitted.error().to_string());
    } catch (const std::bad_alloc&) {
      QV_ERROR(kTarget, "Out of memory while handing over a censoring module update, which is refused");
    }
  }
}

// A censoring-module update or a configuration published since the current
// picture was painted: paint it again now rather than when the screen moves.
bool repaint_due(const DisplayLoop& loop) {
  return loop.censoring_changed || loop.configuration->load()->stamp(ConfigurationField::Any) > loop.painted_stamp;
}

// How long the loop may sleep before passing the current picture again;
// absent once detection has settled for it.
std::optional<std::chrono::nanoseconds> settle_wait(const DisplayLoop& loop) {
  // While the scheduler is being rebuilt, look for it to come back now and then.
  if (loop.update_task) return std::chrono::milliseconds(10);
  if (!loop.scheduler) return std::nullopt;
  return loop.scheduler->settle_wait(*loop.current_frame);
}

Result<void> follow_display_changes(DisplayLoop& loop) {
  QV_TRY_ASSIGN_CTX(DisplayCoordinates now, loop.backend->display_coordinates(), "Failed to get display description");
  const DisplayCoordinates before = loop.coordinates;
  const bool rate_changed = now.frequency != before.frequency;
  const bool monitor_changed = now.coordinates != before.coordinates;
  const bool work_changed = now.work_coordinates != before.work_coordinates;
  if (rate_changed) QV_INFO(kTarget, "Display description changed");
  if (monitor_changed) QV_INFO(kTarget, "Display coordinates changed");
  if (work_changed) QV_INFO(kTarget, "Display work coordinates changed");
  loop.coordinates = now;
  if (rate_changed || monitor_changed) {
    QV_INFO(kTarget, "Resizing capture provider");
    QV_TRY_CTX(loop.backend->resize_capture(now.coordinates), "Failed to resize capture provider");
  }
  if (work_changed) {
    QV_INFO(kTarget, "Repositioning render provider");
    QV_TRY_CTX(loop.backend->reposition_overlay(now.work_coordinates), "Failed to reposition render provider");
    QV_INFO(kTarget, "Recreating texture");
    QV_TRY_CTX(loop.backend->recreate_texture(static_cast<std::uint32_t>(std::max(now.work_coordinates.width, 0)),
                                              static_cast<std::uint32_t>(std::max(now.work_coordinates.height, 0))),
               "Failed to recreate texture");
  }
  return ok();
}

Result<void> hand_off_configuration(DisplayLoop& loop) {
  if (loop.update_task && loop.update_task->is_finished()) {
    TaskOutcome<SchedulerBox> outcome = loop.update_task->join();
    loop.update_task.reset();
    if (!outcome.has_result()) panic("Panic in update inference scheduler task");
    QV_TRY_ASSIGN_CTX(loop.scheduler, std::move(outcome).result(), "Failed to update inference scheduler inference task");
  }
  if (!loop.scheduler) return ok();
  SharedConfiguration::Snapshot snapshot = loop.configuration->load();
  const ChangeStamp stamp = snapshot->stamp(ConfigurationField::Any);
  if (stamp > loop.last_seen_stamp) {
    QV_INFO(kTarget, "Updating inference scheduler with configuration");
    loop.last_seen_stamp = stamp;
    loop.update_task = loop.runtime->spawn_blocking(
        [scheduler = std::move(loop.scheduler), snapshot = std::move(snapshot)]() mutable {
          return update_inference_scheduler_task(std::move(scheduler), std::move(snapshot));
        });
  }
  return ok();
}

}  // namespace

ChangeStamp change_stamp_now() { return next_change_stamp(); }

Result<SchedulerBox> update_inference_scheduler_task(SchedulerBox scheduler, SharedConfiguration::Snapshot snapshot) {
  log::Span span("update_inference_scheduler_task");
  auto updated = scheduler->update(*snapshot);
  snapshot.reset();
  if (!updated.ok()) {
    scheduler.reset();
    return std::move(updated).error().context("Failed to update inference scheduler on configuration update");
  }
  return scheduler;
}

Result<void> run_display_loop(DisplayLoop& loop) {
  // Messages wake the wait for the next frame, so Stop (or a save) is seen on
  // a screen that does not change. The channel's waker fires once per
  // registration; `armed` tells whether one is registered.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  const std::function<void()> wake_capture = loop.backend->waker();
  // So does a configuration published by the API.
  const SharedConfiguration::Subscription configuration_changes = loop.configuration->subscribe(wake_capture);
  // And so does an update the censoring engine has prepared.
  loop.engine->set_update_ready_callback(wake_capture);
  struct Unhook {
    CensoringEngine* engine;
    ~Unhook() { engine->set_update_ready_callback(nullptr); }
  } unhook{loop.engine};

  QV_INFO(kTarget, "Entering display process loop");
  while (true) {
    QV_TRY(frame_pass(loop));
    if (drain_messages(loop) == Drain::Stop) return ok();
    QV_TRY(follow_display_changes(loop));
    QV_TRY(hand_off_configuration(loop));

    while (true) {
      if (!armed->exchange(true)) {
        const bool registered = loop.messages->register_waker([armed, wake_capture] {
          armed->store(false);
          wake_capture();
        });
        if (!registered) {
          armed->store(false);
          wake_capture();  // messages are already waiting: do not sleep on the capture
        }
      }
      if (repaint_due(loop)) break;
      // Until detection has settled for the picture on screen (a run in
      // flight, tracks seen once), the same picture is passed again, but
      // never in place of a newer one: a pass due now first looks for one.
      const std::optional<std::chrono::nanoseconds> settle = settle_wait(loop);
      const bool pass_now = settle && *settle <= std::chrono::nanoseconds::zero();
      QV_TRY_ASSIGN_CTX(std::shared_ptr<const CapturedFrame> frame,
                        loop.backend->wait_for_latest_frame(pass_now ? std::chrono::nanoseconds::zero() : settle),
                        "Failed to get new capture");
      if (frame) {
        loop.current_frame = std::move(frame);
        break;
      }
      if (drain_messages(loop) == Drain::Stop) return ok();
      QV_TRY(hand_off_configuration(loop));
      // A save asked for on a still screen paints the frame shown now again.
      if (loop.save_next_frame || pass_now) break;
    }
  }
}

}  // namespace quenvara::display_process
