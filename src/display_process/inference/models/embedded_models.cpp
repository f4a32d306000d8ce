// The detection models built into the program: the 18-class detector's 320
// model (QUENVARA_MODEL_320) and a 640 model (QUENVARA_MODEL_640), or, when no
// 640 model was given, the 320 network run at 640 x 640 (its input height and
// width are free, and 640 gives 8400 candidates). The detector is an
// Ultralytics export, trained on red, green, blue planes.

#include "display_process/inference/embedded_models.hpp"

#include "embedded/quenvara_model_320.hpp"
#ifndef QUENVARA_640_FROM_320
#include "embedded/quenvara_model_640.hpp"
#endif

namespace quenvara::inference {

const EmbeddedModel& embedded_model_320() {
  static const EmbeddedModel model{"320n", 320, 2100, {quenvara_model_320, quenvara_model_320_size}, InputPlanes::RedGreenBlue};
  return model;
}

const EmbeddedModel& embedded_model_640() {
#ifdef QUENVARA_640_FROM_320
  static const EmbeddedModel model{"640m", 640, 8400, {quenvara_model_320, quenvara_model_320_size}, InputPlanes::RedGreenBlue};
#else
  static const EmbeddedModel model{"640m", 640, 8400, {quenvara_model_640, quenvara_model_640_size}, InputPlanes::RedGreenBlue};
#endif
  return model;
}

}  // namespace quenvara::inference
