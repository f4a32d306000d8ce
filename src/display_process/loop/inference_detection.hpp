#pragma once
// Detection in the display loop: the inference scheduler (synchronous or
// asynchronous, as the configuration says) reading the shared texture through
// the GL letterbox.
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

  Result<void> run(const DetectionInput& input, std::vector<Detection>& detections,
                   std::optional<SectionGrid>& sections) override;
  Result<void> update(const TrackedConfiguration& configuration) override;

 private:
  inference::InferenceScheduler scheduler_;
  inference::GlLetterbox& letterbox_;
};

// Builds the scheduler of the configuration's scan mode; its run tasks go to
// the runtime's blocking pool. Error "Failed to create inference provider".
Result<SchedulerBox> create_inference_detection(const TrackedConfiguration& configuration, Runtime& runtime,
                                                inference::GlLetterbox& letterbox);

}  // namespace quenvara::display_process
