/*
 * Decodes a batch of raw detection output into per-image lists in frame pixels. check_output
 * validates the tensor's type, shape and element count and yields the batch and candidate counts.
 * best_classes then picks each candidate's top class, and decode_candidates keeps the candidates
 * that pass the threshold, maps their boxes back through the letterbox into their region, and
 * drops broken boxes. decode_output runs weighted boxes fusion on each image's list.
 */
#include "display_process/inference/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "algorithm/wbf.hpp"

namespace quenvara::inference {
namespace {

struct OutputShape {
  std::size_t batch = 0;
  std::size_t candidates = 0;
};

std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Checks the type, then the shape [batch, 22, candidates] with no negative sizes, then that batch
// * 22 * candidates does not overflow, and only then that the data holds exactly that many floats.
// For example, batch 2 with 8400 candidates needs 2 * 22 * 8400 = 369600 values.
Result<OutputShape> check_output(const OutputTensorView& output) {
  if (output.element_type != TensorElementType::Float32) {
    return Error("Model output is not a 32-bit float tensor");
  }
  const auto& shape = output.shape;
  if (shape.size() != 3 || shape[0] < 0 || shape[1] != static_cast<std::int64_t>(kOutputRows) ||
      shape[2] < 0) {
    return Error(fmt::format("Model output has shape `{}`, expected [batch, {}, candidates]",
                             shape_text(shape), kOutputRows));
  }
  OutputShape s{static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[2])};
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  // Dividing the limit, rather than multiplying the sizes, keeps the test itself from overflowing.
  // Zero candidates need no test, because the product is then 0.
  if (s.candidates != 0 && s.batch > max / kOutputRows / s.candidates) {
    return Error(fmt::format("Model output shape `{}` is too large", shape_text(shape)));
  }
  const std::size_t expected = s.batch * kOutputRows * s.candidates;
  if (output.data.size() != expected) {
    return Error(fmt::format("Model output holds {} values, its shape `{}` needs {}",
                             output.data.size(), shape_text(shape), expected));
  }
  return s;
}

// Four candidates at a time in GCC vector types: the compare-and-select
// below becomes vector code without any target-specific intrinsics.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

// Best score and class of every candidate. Goes class row by class row so the
// reads stay sequential; strictly greater wins, so ties keep the lower class
// and NaN never wins.
void best_classes(const float* image, std::size_t n, float* best_score, std::int32_t* best_class) {
  std::size_t first = 0;
  for (; first + 4 <= n; first += 4) {
    // Starts from score 0 and class 0, the same as the scalar loop below, so a candidate whose
    // scores are all 0 or less reports score 0 and class 0.
    Floats4 best = {};
    Ints4 cls = {};
    for (std::size_t c = 0; c < kModelClassCount; ++c) {
      Floats4 scores;
      // memcpy loads four unaligned floats without breaking aliasing rules. Class c's scores are
      // row 4 + c of the row-major [22, n] image.
      std::memcpy(&scores, image + (4 + c) * n + first, sizeof scores);
      const Ints4 better = scores > best;
      best = better ? scores : best;
      // Adding c to a zero vector broadcasts it to all four lanes.
      cls = better ? Ints4{} + static_cast<std::int32_t>(c) : cls;
    }
    std::memcpy(best_score + first, &best, sizeof best);
    std::memcpy(best_class + first, &cls, sizeof cls);
  }
  // The zero to three candidates left over after the groups of four.
  for (; first < n; ++first) {
    float best = 0.0f;
    std::int32_t cls = 0;
    for (std::size_t c = 0; c < kModelClassCount; ++c) {
      const float score = image[(4 + c) * n + first];
      if (score > best) {
        best = score;
        cls = static_cast<std::int32_t>(c);
      }
    }
    best_score[first] = best;
    best_class[first] = cls;
  }
}

}  // namespace

LetterboxInverse letterbox_inverse(const SectionRect& region, std::uint32_t input_side) {
  const float side = static_cast<float>(input_side);
  const float w = static_cast<float>(region.width);
  const float h = static_cast<float>(region.height);
  LetterboxInverse inv;
  // Fits the longer side to the square. Region 1920 x 1080 with side 640 gives scale 1/3, pad_x 0
  // and pad_y (640 - 360) / 2 = 140.
  inv.scale = side / std::max(w, h);
  inv.pad_x = (side - w * inv.scale) * 0.5f;
  inv.pad_y = (side - h * inv.scale) * 0.5f;
  return inv;
}

Result<std::vector<std::vector<Detection>>> decode_candidates(const OutputTensorView& output,
                                                              std::span<const SectionRect> regions,
                                                              const DecodeSettings& settings) {
  QV_TRY_ASSIGN(const OutputShape shape, check_output(output));
  std::vector<std::vector<Detection>> images(shape.batch);
  const std::size_t n = shape.candidates;
  // With no regions or no candidates, the result still has one empty list per batch image.
  if (regions.empty() || n == 0) return images;

  // Every region of one run has the same size, so one inverse serves them all.
  const LetterboxInverse inv = letterbox_inverse(regions.front(), settings.input_side);

  std::vector<float> best_score(n);
  std::vector<std::int32_t> best_class(n);
  // Batch images beyond the regions, or regions beyond the batch, are left out.
  const std::size_t images_to_read = std::min(shape.batch, regions.size());
  for (std::size_t b = 0; b < images_to_read; ++b) {
    // Image b's 22 rows of n values lie contiguously, rows 0 to 3 being the box and rows 4 and on
    // the class scores.
    const float* image = output.data.data() + b * kOutputRows * n;
    best_classes(image, n, best_score.data(), best_class.data());

    const float ox = static_cast<float>(regions[b].x);
    const float oy = static_cast<float>(regions[b].y);
    std::vector<Detection>& list = images[b];
    for (std::size_t j = 0; j < n; ++j) {
      const float score = best_score[j];
      if (score < settings.score_threshold) continue;
      const float cx = image[j], cy = image[n + j], w = image[2 * n + j], h = image[3 * n + j];
      // Turns the centre-size box into corners and undoes the padding and scaling. With scale 1/3
      // and pad_y 140, centre (320, 320) and size 64 gives x1 = (320 - 32) * 3 = 864 and y1 = (320
      // - 32 - 140) * 3 = 444, before the region offset is added.
      const float x1 = (cx - w / 2.0f - inv.pad_x) / inv.scale;
      const float y1 = (cy - h / 2.0f - inv.pad_y) / inv.scale;
      const float x2 = (cx + w / 2.0f - inv.pad_x) / inv.scale;
      const float y2 = (cy + h / 2.0f - inv.pad_y) / inv.scale;
      Detection d;
      d.rect = {x1 + ox, y1 + oy, x2 - x1, y2 - y1};
      // Broken boxes would poison fusion and tracking; they carry no object.
      if (!std::isfinite(d.rect.x) || !std::isfinite(d.rect.y) || !std::isfinite(d.rect.width) ||
          !std::isfinite(d.rect.height) || !(d.rect.width > 0.0f) || !(d.rect.height > 0.0f)) {
        continue;
      }
      d.score = score;
      const auto cls = static_cast<std::size_t>(best_class[j]);
      // best_class is always below kModelClassCount, so the table lookups stay in range.
      d.label = MODEL_CLASS_LABELS[cls];
      d.group = MODEL_CLASS_GROUPS[cls];
      list.push_back(d);
    }
  }
  return images;
}

Result<std::vector<std::vector<Detection>>> decode_output(const OutputTensorView& output,
                                                          std::span<const SectionRect> regions,
                                                          const DecodeSettings& settings) {
  QV_TRY_ASSIGN(std::vector<std::vector<Detection>> images,
                decode_candidates(output, regions, settings));
  for (auto& list : images) list = algorithm::weighted_boxes_fusion(list, settings.iou_threshold);
  return images;
}

}  // namespace quenvara::inference
