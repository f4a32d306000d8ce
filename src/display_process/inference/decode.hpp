#pragma once
// Turns the network's raw output into fused detections in frame pixels: best
// class per candidate, score threshold, inverse letterbox, class table, then
// weighted boxes fusion per image.
//
// The output arrives as a plain view so this code needs no inference runtime:
// the session adapts its tensor to `OutputTensorView`.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "display_process/inference/detection.hpp"
#include "util/error.hpp"

namespace quenvara::inference {

inline constexpr std::size_t kModelClassCount = 18;
// Rows per candidate: centre x, centre y, width, height, then the class scores.
inline constexpr std::size_t kOutputRows = 4 + kModelClassCount;

// Label id and body-part group of each model class, by class index.
inline constexpr std::array<std::int32_t, kModelClassCount> MODEL_CLASS_LABELS = {
    7, 12, 2, 4, 6, 10, 19, 15, 1, 14, 16, 17, 13, 0, 9, 18, 5, 3};
inline constexpr std::array<std::int32_t, kModelClassCount> MODEL_CLASS_GROUPS = {
    12, 0, 10, 5, 12, 6, 11, 14, 8, 14, 4, 4, 0, 8, 13, 11, 5, 10};

enum class TensorElementType { Float32, Float16, Float64, Int32, Int64, UInt8, Other };

// A tensor as the runtime hands it out. `data` must hold the product of
// `shape` elements of `element_type`; only Float32 is read.
struct OutputTensorView {
  TensorElementType element_type = TensorElementType::Other;
  std::span<const std::int64_t> shape;
  std::span<const float> data;
};

// Maps model-input pixels back into region pixels.
struct LetterboxInverse {
  float scale = 1.0f;
  float pad_x = 0.0f;
  float pad_y = 0.0f;
};

// The float form of the letterbox's centred border for a region scaled into
// an input_side x input_side square.
LetterboxInverse letterbox_inverse(const SectionRect& region, std::uint32_t input_side);

struct DecodeSettings {
  std::uint32_t input_side = 640;  // S of the model input
  float score_threshold = 0.15f;   // a best score equal to it passes
  float iou_threshold = 0.4f;      // for the fusion
};

// One list of candidates per batch image, before fusion. Image b belongs to
// region b; images without a region stay empty. All regions are taken to have
// the first region's size. Fails when the output is not Float32 [batch, 22, N]
// with exactly that many elements. Candidates whose box is not finite or has
// no area are dropped.
Result<std::vector<std::vector<Detection>>> decode_candidates(const OutputTensorView& output,
                                                              std::span<const SectionRect> regions,
                                                              const DecodeSettings& settings);

// decode_candidates followed by weighted boxes fusion of every image's list.
Result<std::vector<std::vector<Detection>>> decode_output(const OutputTensorView& output,
                                                          std::span<const SectionRect> regions,
                                                          const DecodeSettings& settings);

}  // namespace quenvara::inference
