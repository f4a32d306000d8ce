#pragma once
// The two detection models stored inside the program.

#include <cstdint>
#include <span>
#include <string_view>

namespace quenvara::inference {

// The colour each of the input's three planes carries, first plane first.
// A network sees colours only in the order it was trained on: fed another
// order it still finds things, but fewer and with worse boxes.
enum class InputPlanes : std::uint8_t { RedGreenBlue, BlueGreenRed };

struct EmbeddedModel {
  std::string_view log_name;     // "320n" or "640m"
  std::uint32_t input_side = 0;  // S of the [batch, 3, S, S] input
  std::uint32_t candidates = 0;  // N of the [batch, 22, N] output
  std::span<const std::uint8_t> bytes;
  InputPlanes planes = InputPlanes::RedGreenBlue;
};

const EmbeddedModel& embedded_model_320();
const EmbeddedModel& embedded_model_640();

}  // namespace quenvara::inference
