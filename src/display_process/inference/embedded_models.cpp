// The detection models built into the program. Which files are embedded is
// chosen at configure time (QUENVARA_MODEL_320, QUENVARA_MODEL_640); the
// default build embeds the synthetic test-pattern models.

#include "display_process/inference/embedded_models.hpp"

#include "embedded/quenvara_model_320.hpp"
#include "embedded/quenvara_model_640.hpp"

namespace quenvara::inference {

const EmbeddedModel& embedded_model_320() {
  static const EmbeddedModel model{
      "320n", 320, 2100,
      {quenvara_model_320, quenvara_model_320_size}};
  return model;
}

const EmbeddedModel& embedded_model_640() {
  static const EmbeddedModel model{
      "640m", 640, 8400,
      {quenvara_model_640, quenvara_model_640_size}};
  return model;
}

}  // namespace quenvara::inference
