#include "display_process/inference/decode.hpp"

#include <algorithm>
#include <cmath>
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

}  // namespace

LetterboxInverse letterbox_inverse(const SectionRect& region, std::uint32_t input_side) {
  const float side = static_cast<float>(input_side);
  const float w = static_cast<float>(region.width);
  const float h = static_cast<float>(region.height);
  LetterboxInverse inv;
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
  if (regions.empty() || n == 0) return images;

  // Every region of one run has the same size, so one inverse serves them all.
  const LetterboxInverse inv = letterbox_inverse(regions.front(), settings.input_side);

  // Best class per candidate, found row by row so the reads stay sequential.
  std::vector<float> best_score(n);
  std::vector<std::uint8_t> best_class(n);
  const std::size_t images_to_read = std::min(shape.batch, regions.size());
  for (std::size_t b = 0; b < images_to_read; ++b) {
    const float* image = output.data.data() + b * kOutputRows * n;
    std::fill(best_score.begin(), best_score.end(), 0.0f);
    std::fill(best_class.begin(), best_class.end(), std::uint8_t{0});
    for (std::size_t c = 0; c < kModelClassCount; ++c) {
      const float* row = image + (4 + c) * n;
      for (std::size_t j = 0; j < n; ++j) {
        // Strictly greater: ties keep the lower class, NaN never wins.
        if (row[j] > best_score[j]) {
          best_score[j] = row[j];
          best_class[j] = static_cast<std::uint8_t>(c);
        }
      }
    }

    const float ox = static_cast<float>(regions[b].x);
    const float oy = static_cast<float>(regions[b].y);
    std::vector<Detection>& list = images[b];
    for (std::size_t j = 0; j < n; ++j) {
      const float score = best_score[j];
      if (score < settings.score_threshold) continue;
      const float cx = image[j], cy = image[n + j], w = image[2 * n + j], h = image[3 * n + j];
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
      const std::uint8_t cls = best_class[j];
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
