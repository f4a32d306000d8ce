#include "display_process/inference/letterbox.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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

LetterboxBounds letterbox_bounds(const LetterboxParams& p) {
  const auto last = [](std::int32_t start, std::int32_t size, std::int32_t frame) {
    const std::int64_t end = std::int64_t{start} + std::max(size, 1) - 1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(end, std::min(start, frame - 1), frame - 1));
  };
  LetterboxBounds b;
  b.first_column = std::max(std::min(p.region_x, p.src_width - 1), 0);
  b.first_row = std::max(std::min(p.region_y, p.src_height - 1), 0);
  b.last_column = std::max(last(p.region_x, p.region_width, p.src_width), b.first_column);
  b.last_row = std::max(last(p.region_y, p.region_height, p.src_height), b.first_row);
  return b;
}

std::array<std::int32_t, 3> plane_components(InputPlanes planes) {
  return planes == InputPlanes::BlueGreenRed ? std::array<std::int32_t, 3>{2, 1, 0}
                                             : std::array<std::int32_t, 3>{0, 1, 2};
}

LetterboxTap letterbox_tap(std::int32_t index, std::int32_t pad, float scale, std::int32_t region_start,
                           std::int32_t lowest, std::int32_t highest) {
  // The span's centre in region pixels, counted from the first pixel's centre;
  // the shader does these very float operations.
  const float centre = (static_cast<float>(index - pad) + 0.5f) * scale - 0.5f;
  const float below = std::floor(centre);
  const std::int64_t near = std::int64_t{saturating_cast<std::int32_t>(below)} + region_start;
  LetterboxTap tap;
  tap.near = static_cast<std::int32_t>(std::clamp<std::int64_t>(near, lowest, highest));
  tap.far = static_cast<std::int32_t>(std::clamp<std::int64_t>(near + 1, lowest, highest));
  tap.weight = centre - below;
  return tap;
}

void letterbox_reference(const CpuFrame& frame, const SectionRect& region, std::uint32_t side,
                         InputPlanes planes, std::span<float> out) {
  const LetterboxParams p = letterbox_params(frame.width, frame.height, region, side);
  const LetterboxGeometry g = letterbox_geometry(p);
  const std::size_t plane = std::size_t{side} * side;
  std::fill(out.begin(), out.end(), 0.0f);
  if (frame.width == 0 || frame.height == 0 || out.size() != 3 * plane) return;
  const LetterboxBounds b = letterbox_bounds(p);
  const std::array<std::int32_t, 3> components = plane_components(planes);
  const std::int32_t s = static_cast<std::int32_t>(side);
  const std::int32_t x_begin = std::max(g.pad_x, 0), x_end = std::min(g.pad_x + g.scaled_width, s);
  const std::int32_t y_begin = std::max(g.pad_y, 0), y_end = std::min(g.pad_y + g.scaled_height, s);
  std::vector<LetterboxTap> columns;
  for (std::int32_t x = x_begin; x < x_end; ++x) {
    columns.push_back(letterbox_tap(x, g.pad_x, g.scale, p.region_x, b.first_column, b.last_column));
  }
  const auto texel = [&](std::int32_t column, std::int32_t row) {
    return frame.rgba.data() + static_cast<std::size_t>(row) * frame.stride + static_cast<std::size_t>(column) * 4;
  };
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    const LetterboxTap r = letterbox_tap(y, g.pad_y, g.scale, p.region_y, b.first_row, b.last_row);
    const float keep_y = 1.0f - r.weight;
    for (std::int32_t x = x_begin; x < x_end; ++x) {
      const LetterboxTap& c = columns[static_cast<std::size_t>(x - x_begin)];
      const float keep_x = 1.0f - c.weight;
      const std::uint8_t* t00 = texel(c.near, r.near);
      const std::uint8_t* t10 = texel(c.far, r.near);
      const std::uint8_t* t01 = texel(c.near, r.far);
      const std::uint8_t* t11 = texel(c.far, r.far);
      const std::size_t i = static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x);
      for (std::size_t k = 0; k < 3; ++k) {
        const auto component = static_cast<std::size_t>(components[k]);
        // Mixed as whole channel values, then brought to 0 to 1 in one step.
        const float top = static_cast<float>(t00[component]) * keep_x + static_cast<float>(t10[component]) * c.weight;
        const float bottom =
            static_cast<float>(t01[component]) * keep_x + static_cast<float>(t11[component]) * c.weight;
        out[k * plane + i] = (top * keep_y + bottom * r.weight) * kUnormStep;
      }
    }
  }
}

Result<void> letterbox_regions(const CpuFrame& frame, std::span<const SectionRect> regions,
                               std::uint32_t side, std::uint64_t batch, InputPlanes planes,
                               std::span<float> input) {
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
    letterbox_reference(frame, regions[i], side, planes, input.subspan(i * image, image));
  }
  return ok();
}

}  // namespace quenvara::inference
