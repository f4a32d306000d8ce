#include "display_process/loop/inference_detection.hpp"

namespace quenvara::display_process {

Result<void> InferenceDetection::run(const DetectionInput& input, std::vector<Detection>& detections,
                                     std::optional<SectionGrid>& sections) {
  inference::GlTextureFrame frame(letterbox_, input.gl_texture, input.width, input.height);
  return scheduler_.run(frame, detections, sections);
}

Result<void> InferenceDetection::update(const TrackedConfiguration& configuration) {
  return inference::update_inference_scheduler(scheduler_, configuration);
}

Result<SchedulerBox> create_inference_detection(const TrackedConfiguration& configuration, Runtime& runtime,
                                                inference::GlLetterbox& letterbox) {
  QV_TRY_ASSIGN(auto scheduler,
                inference::create_inference_scheduler(configuration.values.scanning_scan_mode, configuration,
                                                      {inference::blocking_pool_spawner(runtime)}));
  return SchedulerBox(std::make_unique<InferenceDetection>(std::move(scheduler), letterbox));
}

}  // namespace quenvara::display_process
