#pragma once
// Detection in the display loop: the inference scheduler (synchronous or
// asynchronous, as the configuration says) reading the shared texture's
// pixels from the captured frame in memory, or through the GL letterbox when
// the frame does not hold them all.
// Thread: made and run on the display-process thread; the scheduler moves to
// a blocking-pool thread while it is updated. The letterbox stays on the
// display thread and must outlive every scheduler made with it.

#include "display_process/inference/gl_letterbox.hpp"
#include "display_process/inference/schedulers.hpp"
#include "display_process/loop/display_loop.hpp"

namespace quenvara::display_process {

class InferenceDetection final : public DetectionScheduler {
 public:
  InferenceDetection(inference::InferenceScheduler scheduler, inference::GlLetterbox& letterbox)
      : scheduler_(std::move(scheduler)), letterbox_(letterbox) {}

  // Looks at a picture only while there is something to learn from it: a new
  // picture, tracks the last run saw once (a few more looks at most), or an
  // asynchronous run to collect.
  Result<void> run(const DetectionInput& input, std::vector<Detection>& detections,
                   std::optional<SectionGrid>& sections) override;
  // Afterwards the current picture is looked at again.
  Result<void> update(const TrackedConfiguration& configuration) override;
  std::optional<std::chrono::nanoseconds> settle_wait(const CapturedFrame& current) const override;
  std::shared_ptr<const CapturedFrame> published_frame() const override { return published_frame_; }

  // Looks at a picture whose results are published already, to confirm the
  // tracks seen once in it: at most this many, for at most this long after
  // its results were first published. Confirming only keeps a track through
  // a later miss; what is seen is covered from the first look.
  static constexpr int kMaxRepasses = 3;
  static constexpr std::chrono::milliseconds kRepassTime{300};

 private:
  // A picture: the frame and its capture time (an address alone may be reused).
  struct PictureKey {
    const CapturedFrame* frame = nullptr;
    std::chrono::steady_clock::time_point captured_at;
    friend bool operator==(const PictureKey&, const PictureKey&) = default;
  };
  static PictureKey key_of(const CapturedFrame& frame) { return {&frame, frame.captured_at}; }
  std::optional<std::chrono::steady_clock::time_point> last_start() const;
  bool has_unconfirmed_tracks() const;
  // Nothing more to learn from `picture`: its results are published, no run
  // is in flight, and its tracks are confirmed or the re-passes are spent.
  bool settled(const PictureKey& picture) const;
  void published(const std::optional<PictureKey>& picture, std::shared_ptr<const CapturedFrame> frame);

  inference::InferenceScheduler scheduler_;
  inference::GlLetterbox& letterbox_;
  std::optional<PictureKey> started_on_;    // the picture the newest run started on
  std::optional<PictureKey> published_on_;  // the picture whose detections are published
  std::shared_ptr<const CapturedFrame> started_frame_;    // the frames themselves, when given
  std::shared_ptr<const CapturedFrame> published_frame_;
  std::chrono::steady_clock::time_point published_at_;  // when published_on_ was first published
  int repasses_ = 0;  // runs started on published_on_ after its first
};

// The shared texture's pixels where the captured frame holds them all: the
// work area lies inside the frame, as the texture's size says. Otherwise
// (a work area reaching past the monitor) the texture is letterboxed on the GPU.
std::optional<inference::CpuFrame> texture_pixels_in_frame(const DetectionInput& input);

// Builds the scheduler of the configuration's scan mode; its run tasks go to
// the runtime's blocking pool. Error "Failed to create inference provider".
Result<SchedulerBox> create_inference_detection(const TrackedConfiguration& configuration, Runtime& runtime,
                                                inference::GlLetterbox& letterbox);

}  // namespace quenvara::display_process
