// The detection models built into the program. Which files are embedded is
// chosen at configure time (QUENVARA_MODEL_320, QUENVARA_MODEL_640); the
// default build embeds the synthetic test-pattern models.

#include "display_process/inference/embedded_models.hpp"

#define QV_EMBED(symbol, file)                                          \
  __asm__(".section .rodata\n"                                          \
          ".global " #symbol "\n"                                       \
          ".type " #symbol ", @object\n"                                \
          ".balign 64\n" #symbol ":\n"                                  \
          ".incbin \"" file "\"\n"                                      \
          ".global " #symbol "_end\n" #symbol "_end:\n"                 \
          ".byte 0\n"                                                   \
          ".previous\n")

QV_EMBED(quenvara_model_320, QUENVARA_MODEL_320_FILE);
QV_EMBED(quenvara_model_640, QUENVARA_MODEL_640_FILE);

extern "C" const std::uint8_t quenvara_model_320[];
extern "C" const std::uint8_t quenvara_model_320_end[];
extern "C" const std::uint8_t quenvara_model_640[];
extern "C" const std::uint8_t quenvara_model_640_end[];

namespace quenvara::inference {

const EmbeddedModel& embedded_model_320() {
  static const EmbeddedModel model{
      "320n", 320, 2100,
      {quenvara_model_320, static_cast<std::size_t>(quenvara_model_320_end - quenvara_model_320)}};
  return model;
}

const EmbeddedModel& embedded_model_640() {
  static const EmbeddedModel model{
      "640m", 640, 8400,
      {quenvara_model_640, static_cast<std::size_t>(quenvara_model_640_end - quenvara_model_640)}};
  return model;
}

}  // namespace quenvara::inference
