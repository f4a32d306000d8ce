#include "display_process/inference/letterbox.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/numeric.hpp"

namespace quenvara::inference {

LetterboxParams letterbox_params(std::uint32_t frame_width, std::uint32_t frame_height,
                                 const SectionRect& region, std::uint32_t side) {
  return {clamp_cast<std::int32_t>(frame_width),   clamp_cast<std::int32_t>(frame_height),
          clamp_cast<std::int32_t>(side),          clamp_cast<std::int32_t>(side),
          clamp_cast<std::int32_t>(region.x),      clamp_cast<std::int32_t>(region.y),
          clamp_cast<std::int32_t>(region.width),  clamp_cast<std::int32_t>(region.height)};
}

LetterboxGeometry letterbox_geometry(const LetterboxParams& p) {
  LetterboxGeometry g;
  if (p.region_width <= 0 || p.region_height <= 0 || p.dst_width <= 0 || p.dst_height <= 0) {
    return g;
  }
  g.scale = std::max(static_cast<float>(p.region_width) / static_cast<float>(p.dst_width),
                     static_cast<float>(p.region_height) / static_cast<float>(p.dst_height));
  g.scaled_width = saturating_cast<std::int32_t>(static_cast<float>(p.region_width) / g.scale);
  g.scaled_height = saturating_cast<std::int32_t>(static_cast<float>(p.region_height) / g.scale);
  g.pad_x = (p.dst_width - g.scaled_width) / 2;
  g.pad_y = (p.dst_height - g.scaled_height) / 2;
  return g;
}

void letterbox_reference(const CpuFrame& frame, const SectionRect& region, std::uint32_t side,
                         std::span<float> out) {
  const LetterboxParams p = letterbox_params(frame.width, frame.height, region, side);
  const LetterboxGeometry g = letterbox_geometry(p);
  const std::size_t plane = std::size_t{side} * side;
  std::fill(out.begin(), out.end(), 0.0f);
  if (frame.width == 0 || frame.height == 0 || out.size() != 3 * plane) return;
  const std::int32_t s = static_cast<std::int32_t>(side);
  for (std::int32_t y = std::max(g.pad_y, 0); y < std::min(g.pad_y + g.scaled_height, s); ++y) {
    std::int32_t row = saturating_cast<std::int32_t>(static_cast<float>(y - g.pad_y) * g.scale) + p.region_y;
    row = std::min(std::max(row, 0), p.src_height - 1);
    const std::uint8_t* src_row = frame.rgba.data() + static_cast<std::size_t>(row) * frame.stride;
    for (std::int32_t x = std::max(g.pad_x, 0); x < std::min(g.pad_x + g.scaled_width, s); ++x) {
      std::int32_t column = saturating_cast<std::int32_t>(static_cast<float>(x - g.pad_x) * g.scale) + p.region_x;
      column = std::min(std::max(column, 0), p.src_width - 1);
      const std::uint8_t* texel = src_row + static_cast<std::size_t>(column) * 4;
      const std::size_t i = static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x);
      // Unsigned normalised to float as the GPU does it: c / 255.
      out[i] = static_cast<float>(texel[2]) / 255.0f;
      out[plane + i] = static_cast<float>(texel[1]) / 255.0f;
      out[2 * plane + i] = static_cast<float>(texel[0]) / 255.0f;
    }
  }
}

Result<void> letterbox_regions(const CpuFrame& frame, std::span<const SectionRect> regions,
                               std::uint32_t side, std::uint64_t batch, std::span<float> input) {
  if (regions.size() > batch) {
    return Error(fmt::format("{} regions do not fit a batch of {}", regions.size(), batch));
  }
  const std::size_t image = std::size_t{3} * side * side;
  if (input.size() != batch * image) {
    return Error(fmt::format("Input buffer holds {} values, a batch of {} needs {}", input.size(),
                             batch, batch * image));
  }
  if (frame.stride < std::size_t{frame.width} * 4 ||
      (frame.height > 0 && frame.rgba.size() < (frame.height - 1) * frame.stride + std::size_t{frame.width} * 4)) {
    return Error("Frame pixels do not fit its size");
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    letterbox_reference(frame, regions[i], side, input.subspan(i * image, image));
  }
  return ok();
}

}  // namespace quenvara::inference
