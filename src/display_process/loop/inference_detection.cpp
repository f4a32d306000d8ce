/*
 * Puts the inference scheduler, in its sync or async form, behind the loop's DetectionScheduler
 * and adds settling. It records which picture the published detections came from, when they were
 * published, and how many repasses ran over that same picture. A still screen stops costing
 * detection once its tracks are confirmed, the repass cap is reached, or kRepassTime has passed.
 * run collects a finished async result, returns early when settled, and reads pixels from the
 * captured frame when it can, otherwise from the GL texture through the letterbox. update clears
 * this bookkeeping, and settle_wait turns it into a wait for the loop.
 */
#include "display_process/loop/inference_detection.hpp"

#include <algorithm>

namespace quenvara::display_process {
namespace {

// How often a finished asynchronous run is looked for once it is due.
constexpr std::chrono::nanoseconds kRunPoll = std::chrono::milliseconds(5);

}  // namespace

// Gives nullopt, so the caller falls back to the texture, unless the region is non-empty, lies
// fully inside the frame, matches the input size, and the frame holds stride times height bytes.
// The span runs up to the end of the region's last pixel, not the end of that row. For a 1920-wide
// frame and region x=100, y=50, 800x600: stride=7680, first=50*7680+400=384400,
// bytes=599*7680+3200=4603520.
std::optional<inference::CpuFrame> texture_pixels_in_frame(const DetectionInput& input) {
  const CapturedFrame* frame = input.frame;
  if (!frame) return std::nullopt;
  const DisplayRect& r = input.region;
  const std::size_t stride = std::size_t{frame->width} * 4;
  const bool inside = r.x >= 0 && r.y >= 0 && std::int64_t{r.x} + r.width <= std::int64_t{frame->width} &&
                      std::int64_t{r.y} + r.height <= std::int64_t{frame->height};
  if (!inside || r.width <= 0 || r.height <= 0 || static_cast<std::uint32_t>(r.width) != input.width ||
      static_cast<std::uint32_t>(r.height) != input.height || frame->pixels.size() < stride * frame->height) {
    return std::nullopt;
  }
  const std::size_t first = static_cast<std::size_t>(r.y) * stride + static_cast<std::size_t>(r.x) * 4;
  const std::size_t bytes = (static_cast<std::size_t>(r.height) - 1) * stride + static_cast<std::size_t>(r.width) * 4;
  return inference::CpuFrame{std::span(frame->pixels).subspan(first, bytes), input.width, input.height, stride};
}

std::optional<std::chrono::steady_clock::time_point> InferenceDetection::last_start() const {
  // Both scheduler forms report their last start; run treats a change in it as the sign that a run
  // started.
  return std::visit([](const auto& s) { return s.last_start(); }, scheduler_.kind());
}

bool InferenceDetection::has_unconfirmed_tracks() const {
  if (const auto* sync = std::get_if<inference::SyncInferenceScheduler>(&scheduler_.kind())) {
    return inference::has_unconfirmed_tracks(sync->provider());
  }
  // Absent while a run holds it; the run in flight keeps detection unsettled anyway.
  const auto& provider = std::get<inference::AsyncInferenceScheduler>(scheduler_.kind()).provider();
  return provider && inference::has_unconfirmed_tracks(*provider);
}

bool InferenceDetection::settled(const PictureKey& picture) const {
  const auto* async = std::get_if<inference::AsyncInferenceScheduler>(&scheduler_.kind());
  // Detections from another picture, or a run still in flight, keep the picture unsettled.
  // Otherwise any one of the three conditions settles it.
  if (published_on_ != picture || (async && async->run_in_flight())) return false;
  return !has_unconfirmed_tracks() || repasses_ >= kMaxRepasses ||
         scheduler_.environment().clock() - published_at_ >= kRepassTime;
}

void InferenceDetection::published(const std::optional<PictureKey>& picture,
                                   std::shared_ptr<const CapturedFrame> frame) {
  // The frame is always replaced, but the publish time and repass count reset only when the
  // picture changes.
  published_frame_ = std::move(frame);
  if (published_on_ == picture) return;
  published_on_ = picture;
  published_at_ = scheduler_.environment().clock();
  repasses_ = 0;
}

Result<void> InferenceDetection::run(const DetectionInput& input, std::vector<Detection>& detections,
                                     std::optional<SectionGrid>& sections) {
  auto* async = std::get_if<inference::AsyncInferenceScheduler>(&scheduler_.kind());
  if (async) {
    // A finished async run is published under the picture and frame it started on, which may
    // differ from the current input.
    QV_TRY_ASSIGN(const bool collected, async->collect_finished(detections, sections));
    if (collected) published(started_on_, started_frame_);
  }
  const std::optional<PictureKey> picture =
      input.frame ? std::optional<PictureKey>(key_of(*input.frame)) : std::nullopt;
  // A settled picture returns with detections and sections left untouched.
  if (picture && settled(*picture)) return ok();

  // The scheduler may start no run when one is not due, so comparing last_start before and after
  // shows whether it did.
  const auto started_before = last_start();
  // The captured frame holds the texture's pixels (unless the work area
  // reaches past the monitor): reading them there costs no GL dispatch and no
  // wait for its read-back.
  const std::optional<inference::CpuFrame> pixels = texture_pixels_in_frame(input);
  std::optional<inference::CpuInputFrame> memory;
  std::optional<inference::GlTextureFrame> texture;
  inference::InputFrame* frame = nullptr;
  if (pixels) {
    // Held by an asynchronous run that reads it on its own thread.
    std::shared_ptr<const void> owner;
    // The owner is kept only when frame_ref is the very frame being read; otherwise the CPU frame
    // goes in with no owner.
    if (input.frame_ref.get() == input.frame) owner = input.frame_ref;
    frame = &memory.emplace(*pixels, std::move(owner));
  } else {
    frame = &texture.emplace(letterbox_, input.gl_texture, input.width, input.height);
  }
  if (input.frame) frame->set_captured_at(input.frame->captured_at);
  QV_TRY(scheduler_.run(*frame, detections, sections));
  if (last_start() != started_before) {
    // A repass is counted only when a run starts on the picture already published.
    if (picture && published_on_ == picture) ++repasses_;
    started_on_ = picture;
    started_frame_ = input.frame_ref;
    // A sync run has already written its detections, so they count as published at once.
    if (!async) published(picture, input.frame_ref);
  }
  return ok();
}

Result<void> InferenceDetection::update(const TrackedConfiguration& configuration) {
  started_on_.reset();
  published_on_.reset();
  started_frame_.reset();  // the published detections stay, and so does their frame
  repasses_ = 0;
  return inference::update_inference_scheduler(scheduler_, configuration);
}

std::optional<std::chrono::nanoseconds> InferenceDetection::settle_wait(const CapturedFrame& current) const {
  const auto* async = std::get_if<inference::AsyncInferenceScheduler>(&scheduler_.kind());
  // The in-flight state is read before settled; settled already answers false while a run is in
  // flight.
  const bool in_flight = async && async->run_in_flight();
  if (settled(key_of(current))) return std::nullopt;

  std::chrono::nanoseconds until_due = std::chrono::nanoseconds::zero();
  // The wait until due is the interval minus the time since the last start, floored at zero. For
  // example, an interval of 100 ms with the last start 30 ms ago gives 70 ms.
  if (const auto started = last_start()) {
    const auto interval = std::visit([](const auto& s) { return s.interval(); }, scheduler_.kind());
    const auto since = scheduler_.environment().clock() - *started;
    until_due = std::max(std::chrono::nanoseconds::zero(),
                         interval - std::chrono::duration_cast<std::chrono::nanoseconds>(since));
  }
  if (until_due > std::chrono::nanoseconds::zero()) return until_due;
  // A due async run that has not finished is polled every 5 ms; zero means a pass now would do
  // more.
  if (in_flight && !async->run_finished()) return kRunPoll;
  return std::chrono::nanoseconds::zero();
}

Result<SchedulerBox> create_inference_detection(const TrackedConfiguration& configuration, Runtime& runtime,
                                                inference::GlLetterbox& letterbox) {
  // The scan mode comes from the configuration; async runs are spawned on the runtime's blocking
  // pool.
  QV_TRY_ASSIGN(auto scheduler,
                inference::create_inference_scheduler(configuration.values.scanning_scan_mode, configuration,
                                                      {inference::blocking_pool_spawner(runtime)}));
  return SchedulerBox(std::make_unique<InferenceDetection>(std::move(scheduler), letterbox));
}

}  // namespace quenvara::display_process
