#pragma once
// The network input letterbox: a region of the frame scaled into an S x S
// square with its aspect ratio kept, centred, the border zero, written as three
// float planes with values 0 to 1, in the colour order the model was trained
// on (`InputPlanes` of its description).
//
// Each input pixel stands for a span of scale x scale region pixels and takes
// the bilinear sample at that span's centre, so content keeps its place: a
// sample taken at a corner of the span would move everything the network sees
// by half a span, and every box it reports with it. Samples never reach past
// the region (nor the frame): its edge pixels repeat.
//
// The GPU shader and this CPU reference share `letterbox_geometry`, so both
// compute the same integer border, and do the same float operations per
// pixel, so both give the same values bit for bit.

#include <cstdint>
#include <span>

#include <array>

#include "display_process/inference/detection.hpp"
#include "display_process/inference/embedded_models.hpp"
#include "util/error.hpp"

namespace quenvara::inference {

// One step of an 8-bit channel: the input holds channel value times this, so
// 255 gives exactly 1 (within one float step of c / 255 for every c).
inline constexpr float kUnormStep = 1.0f / 255.0f;

// The eight values the shader reads, in its order.
struct LetterboxParams {
  std::int32_t src_width = 0;
  std::int32_t src_height = 0;
  std::int32_t dst_width = 0;
  std::int32_t dst_height = 0;
  std::int32_t region_x = 0;
  std::int32_t region_y = 0;
  std::int32_t region_width = 0;
  std::int32_t region_height = 0;
};

LetterboxParams letterbox_params(std::uint32_t frame_width, std::uint32_t frame_height,
                                 const SectionRect& region, std::uint32_t side);

// Scale from output to region pixels, the scaled image's size and its offset.
struct LetterboxGeometry {
  float scale = 0.0f;
  std::int32_t scaled_width = 0;
  std::int32_t scaled_height = 0;
  std::int32_t pad_x = 0;
  std::int32_t pad_y = 0;
};

// An empty region gives an empty scaled image, so the output is all border.
LetterboxGeometry letterbox_geometry(const LetterboxParams& params);

// The pixels a region's samples may read: its columns and rows that lie in
// the frame (the frame's edge when none does), inclusive.
struct LetterboxBounds {
  std::int32_t first_column = 0;
  std::int32_t first_row = 0;
  std::int32_t last_column = 0;
  std::int32_t last_row = 0;
};
LetterboxBounds letterbox_bounds(const LetterboxParams& params);

// The RGBA component (0 red, 1 green, 2 blue) that each plane takes, in plane order.
std::array<std::int32_t, 3> plane_components(InputPlanes planes);

// One axis of a sample: output column (or row) `index`, with `pad` border
// pixels before the scaled image, reads the frame texels `near` and `far`
// around the centre of its span (both kept within `lowest`..`highest`) and
// mixes them with `weight` on `far`.
struct LetterboxTap {
  std::int32_t near = 0;
  std::int32_t far = 0;
  float weight = 0.0f;
};
LetterboxTap letterbox_tap(std::int32_t index, std::int32_t pad, float scale, std::int32_t region_start,
                           std::int32_t lowest, std::int32_t highest);

// A frame in memory: RGBA, 8 bits per channel, rows top to bottom.
struct CpuFrame {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row
};

// Writes one region's 3 * side * side floats into `out`, which must hold exactly
// that many (otherwise it is only zeroed); the frame's pixels must fit its size.
// The plain statement of the letterbox, one pixel at a time.
void letterbox_reference(const CpuFrame& frame, const SectionRect& region, std::uint32_t side,
                         InputPlanes planes, std::span<float> out);

// What letterbox_reference writes, bit for bit, at a fraction of its cost:
// the same float operations on all channels of a pixel at once, the column
// taps worked out once per region, and only the border cleared.
void letterbox_region(const CpuFrame& frame, const SectionRect& region, std::uint32_t side, InputPlanes planes,
                      std::span<float> out);

// Letterboxes region i into batch slot i of `input` (batch * 3 * side * side
// floats). Refuses more regions than the batch holds and frames whose pixels
// do not fit their size.
Result<void> letterbox_regions(const CpuFrame& frame, std::span<const SectionRect> regions,
                               std::uint32_t side, std::uint64_t batch, InputPlanes planes,
                               std::span<float> input);

}  // namespace quenvara::inference
