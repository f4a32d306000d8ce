// Test-pattern stand-ins for the detection models: each finds the bounding box
// of pure red, green or blue pixels with a fixed score, so tests that link
// this library get exact, repeatable detections. They read the planes in the
// detector's order, red, green, blue.

#include "display_process/inference/embedded_models.hpp"

#include "embedded/quenvara_synthetic_model_320.hpp"
#include "embedded/quenvara_synthetic_model_640.hpp"

namespace quenvara::inference {

const EmbeddedModel& embedded_model_320() {
  static const EmbeddedModel model{"320n", 320, 2100,
                                   {quenvara_synthetic_model_320, quenvara_synthetic_model_320_size},
                                   InputPlanes::RedGreenBlue};
  return model;
}

const EmbeddedModel& embedded_model_640() {
  static const EmbeddedModel model{"640m", 640, 8400,
                                   {quenvara_synthetic_model_640, quenvara_synthetic_model_640_size},
                                   InputPlanes::RedGreenBlue};
  return model;
}

}  // namespace quenvara::inference
