/*
 * Turns one region of an RGBA8 frame held in memory into the network's planar float input.
 * letterbox_params and letterbox_geometry fix the scale and the centred border. letterbox_bounds
 * limits which texels a sample may read, and letterbox_tap finds each output column's or row's two
 * texels and their weight. letterbox_reference applies these one pixel and channel at a time;
 * letterbox_region gives the same bits using column taps worked out once and four-lane vectors,
 * and clears only the border. letterbox_regions checks the batch, buffer and frame size, then runs
 * letterbox_region once per region into consecutive batch slots; no function keeps state between
 * calls.
 */
#include "display_process/inference/letterbox.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/numeric.hpp"

namespace quenvara::inference {

// Fields go in LetterboxParams order, and `side` fills both destination width and height, so the
// output is always square.
LetterboxParams letterbox_params(std::uint32_t frame_width, std::uint32_t frame_height,
                                 const SectionRect& region, std::uint32_t side) {
  return {clamp_cast<std::int32_t>(frame_width),   clamp_cast<std::int32_t>(frame_height),
          clamp_cast<std::int32_t>(side),          clamp_cast<std::int32_t>(side),
          clamp_cast<std::int32_t>(region.x),      clamp_cast<std::int32_t>(region.y),
          clamp_cast<std::int32_t>(region.width),  clamp_cast<std::int32_t>(region.height)};
}

LetterboxGeometry letterbox_geometry(const LetterboxParams& p) {
  LetterboxGeometry g;
  // A zero-sized region or destination leaves scale 0 and every size and pad 0, which avoids
  // dividing by zero; callers then get an output that is all border.
  if (p.region_width <= 0 || p.region_height <= 0 || p.dst_width <= 0 || p.dst_height <= 0) {
    return g;
  }
  // The larger ratio is taken so the whole region fits in the square. For example, a 1920 x 1080
  // region at side 640 gives max(3.0, 1.6875) = 3.0, so the scaled image is 640 x 360.
  g.scale = std::max(static_cast<float>(p.region_width) / static_cast<float>(p.dst_width),
                     static_cast<float>(p.region_height) / static_cast<float>(p.dst_height));
  g.scaled_width = saturating_cast<std::int32_t>(static_cast<float>(p.region_width) / g.scale);
  g.scaled_height = saturating_cast<std::int32_t>(static_cast<float>(p.region_height) / g.scale);
  // Integer halving puts an odd leftover pixel after the image. With a scaled height of 360 at
  // side 640, pad_y is 140 on both sides; with 361 it is 139 above and 140 below.
  g.pad_x = (p.dst_width - g.scaled_width) / 2;
  g.pad_y = (p.dst_height - g.scaled_height) / 2;
  return g;
}

LetterboxBounds letterbox_bounds(const LetterboxParams& p) {
  // Gives the last index of the span [start, start + size) that lies in the frame. A size of 0
  // counts as 1, and the sum is done in 64 bits so a large start plus size cannot overflow. The
  // lower clamp bound is never above frame - 1.
  const auto last = [](std::int32_t start, std::int32_t size, std::int32_t frame) {
    const std::int64_t end = std::int64_t{start} + std::max(size, 1) - 1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(end, std::min(start, frame - 1), frame - 1));
  };
  LetterboxBounds b;
  // A start past the frame lands on its edge. For example, a region at x 2000 in a 1920-wide frame
  // gives first and last column 1919, so its samples repeat the frame's edge pixel.
  b.first_column = std::max(std::min(p.region_x, p.src_width - 1), 0);
  b.first_row = std::max(std::min(p.region_y, p.src_height - 1), 0);
  // The outer max keeps last >= first, so a bounds pair always names at least one pixel.
  b.last_column = std::max(last(p.region_x, p.region_width, p.src_width), b.first_column);
  b.last_row = std::max(last(p.region_y, p.region_height, p.src_height), b.first_row);
  return b;
}

std::array<std::int32_t, 3> plane_components(InputPlanes planes) {
  // For BlueGreenRed, plane 0 reads component 2 (blue) and plane 2 reads component 0; any other
  // value gives red, green, blue.
  return planes == InputPlanes::BlueGreenRed ? std::array<std::int32_t, 3>{2, 1, 0}
                                             : std::array<std::int32_t, 3>{0, 1, 2};
}

LetterboxTap letterbox_tap(std::int32_t index, std::int32_t pad, float scale, std::int32_t region_start,
                           std::int32_t lowest, std::int32_t highest) {
  // The span's centre in region pixels, counted from the first pixel's centre;
  // the shader does these very float operations.
  const float centre = (static_cast<float>(index - pad) + 0.5f) * scale - 0.5f;
  // The texel left of (or above) the centre is `below` plus the region start, summed in 64 bits.
  // For example, scale 1.5, pad 0, index 0 gives centre 0.25, so near = start, far = start + 1 and
  // weight 0.25.
  const float below = std::floor(centre);
  const std::int64_t near = std::int64_t{saturating_cast<std::int32_t>(below)} + region_start;
  LetterboxTap tap;
  // Clamping is what makes edge pixels repeat. When upscaling with scale 0.5, index 0 gives centre
  // -0.25 and below -1, so near is clamped up to `lowest`, far becomes `lowest`, and the sample is
  // the edge pixel itself.
  tap.near = static_cast<std::int32_t>(std::clamp<std::int64_t>(near, lowest, highest));
  tap.far = static_cast<std::int32_t>(std::clamp<std::int64_t>(near + 1, lowest, highest));
  // Since `below` is the floor of `centre`, the weight lies in [0, 1) and is measured from `near`
  // toward `far`.
  tap.weight = centre - below;
  return tap;
}

void letterbox_reference(const CpuFrame& frame, const SectionRect& region, std::uint32_t side,
                         InputPlanes planes, std::span<float> out) {
  const LetterboxParams p = letterbox_params(frame.width, frame.height, region, side);
  const LetterboxGeometry g = letterbox_geometry(p);
  const std::size_t plane = std::size_t{side} * side;
  // Clearing everything first means both the early return and the border outside the scaled image
  // read as 0.
  std::fill(out.begin(), out.end(), 0.0f);
  // An `out` of the wrong size is left zeroed rather than partly written. The frame itself is not
  // checked here; its pixels must already fit its size.
  if (frame.width == 0 || frame.height == 0 || out.size() != 3 * plane) return;
  const LetterboxBounds b = letterbox_bounds(p);
  const std::array<std::int32_t, 3> components = plane_components(planes);
  const std::int32_t s = static_cast<std::int32_t>(side);
  // The scaled image's columns and rows are kept within 0..side, so writes stay inside the square.
  const std::int32_t x_begin = std::max(g.pad_x, 0), x_end = std::min(g.pad_x + g.scaled_width, s);
  const std::int32_t y_begin = std::max(g.pad_y, 0), y_end = std::min(g.pad_y + g.scaled_height, s);
  // Column taps depend only on x, so they are computed once and reused for every row.
  std::vector<LetterboxTap> columns;
  for (std::int32_t x = x_begin; x < x_end; ++x) {
    columns.push_back(letterbox_tap(x, g.pad_x, g.scale, p.region_x, b.first_column, b.last_column));
  }
  // Returns a pointer to texel (column, row), with `stride` bytes per row and 4 bytes per texel.
  const auto texel = [&](std::int32_t column, std::int32_t row) {
    return frame.rgba.data() + static_cast<std::size_t>(row) * frame.stride + static_cast<std::size_t>(column) * 4;
  };
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    const LetterboxTap r = letterbox_tap(y, g.pad_y, g.scale, p.region_y, b.first_row, b.last_row);
    const float keep_y = 1.0f - r.weight;
    for (std::int32_t x = x_begin; x < x_end; ++x) {
      const LetterboxTap& c = columns[static_cast<std::size_t>(x - x_begin)];
      const float keep_x = 1.0f - c.weight;
      // t10 is the far column on the near row and t01 the near column on the far row; the weights
      // below match that naming.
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
        // The order is horizontal mix on each row, then the vertical mix, then one multiplication
        // by kUnormStep. letterbox_row uses the same order, so any change here breaks the
        // bit-for-bit match with it.
        out[k * plane + i] = (top * keep_y + bottom * r.weight) * kUnormStep;
      }
    }
  }
}

namespace {

// GCC vector types: the mixes below become SSE code (or another target's
// vector code) without target-specific intrinsics. Lanes hold red, green,
// blue and alpha of one pixel.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Shorts8 = std::int16_t __attribute__((vector_size(16)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// The channels of two pixels as floats: widened with zeros, then converted.
// Byte k of a little-endian word is channel k.
void two_pixels(const std::uint8_t* a, const std::uint8_t* b, Floats4& first, Floats4& second) {
  // memcpy reads the 4 bytes without any alignment requirement on the texel pointer.
  std::int32_t word_a = 0, word_b = 0;
  std::memcpy(&word_a, a, 4);
  std::memcpy(&word_b, b, 4);
  // Bytes 0 to 3 hold pixel a's channels and bytes 4 to 7 hold pixel b's; the upper eight bytes
  // are zero.
  const Bytes16 bytes = reinterpret_cast<Bytes16>(Ints4{word_a, word_b, 0, 0});
  const Bytes16 zero_bytes = {};
  // Pairing each byte with a zero byte widens it to a 16-bit value: shorts 0 to 3 are a's channels
  // and shorts 4 to 7 are b's.
  const Shorts8 shorts = reinterpret_cast<Shorts8>(__builtin_shuffle(
      bytes, zero_bytes, Bytes16{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23}));
  const Shorts8 zero_shorts = {};
  // The same pairing with zero shorts widens to 32 bits, giving `low` as a's four channels and
  // `high` as b's.
  const Ints4 low = reinterpret_cast<Ints4>(__builtin_shuffle(shorts, zero_shorts, Shorts8{0, 8, 1, 9, 2, 10, 3, 11}));
  const Ints4 high = reinterpret_cast<Ints4>(__builtin_shuffle(shorts, zero_shorts, Shorts8{4, 12, 5, 13, 6, 14, 7, 15}));
  first = __builtin_convertvector(low, Floats4);
  second = __builtin_convertvector(high, Floats4);
}

// A column's two texels as byte offsets in a row, and their weights.
struct ColumnTap {
  // Offsets are texel index times 4, counted from the start of a row, so one set of taps serves
  // every row.
  std::size_t near = 0;
  std::size_t far = 0;
  float keep = 0.0f;
  float weight = 0.0f;
};

// One input row from its two frame rows: per pixel the reference's `top`
// (mixed along the near row), `bottom` (along the far row), their mix and the
// step to 0..1, every channel at once. Four pixels at a time are turned from
// pixels into planes in registers and written to the planes of the channels
// First, Second and Third.
template <int First, int Second, int Third>
void letterbox_row(const std::uint8_t* near_row, const std::uint8_t* far_row, std::span<const ColumnTap> columns,
                   float keep_y, float weight_y, float* first, float* second, float* third) {
  // Produces one pixel's red, green, blue and alpha lanes using the reference's `top`, `bottom`
  // and step operations in the same order. The alpha lane is computed but never stored.
  const auto pixel = [&](std::size_t x) {
    const ColumnTap& c = columns[x];
    Floats4 near_left, near_right, far_left, far_right;
    two_pixels(near_row + c.near, near_row + c.far, near_left, near_right);
    two_pixels(far_row + c.near, far_row + c.far, far_left, far_right);
    const Floats4 top = near_left * c.keep + near_right * c.weight;
    const Floats4 bottom = far_left * c.keep + far_right * c.weight;
    return (top * keep_y + bottom * weight_y) * kUnormStep;
  };
  const std::size_t count = columns.size();
  std::size_t x = 0;
  using Lanes = Ints4;
  // Each round transposes four pixels of interleaved channels into four values per channel.
  for (; x + 4 <= count; x += 4) {
    const Floats4 a = pixel(x), b = pixel(x + 1), c = pixel(x + 2), d = pixel(x + 3);
    const Floats4 ab_low = __builtin_shuffle(a, b, Lanes{0, 4, 1, 5});   // a0 b0 a1 b1
    const Floats4 cd_low = __builtin_shuffle(c, d, Lanes{0, 4, 1, 5});   // c0 d0 c1 d1
    const Floats4 ab_high = __builtin_shuffle(a, b, Lanes{2, 6, 3, 7});  // a2 b2 a3 b3
    const Floats4 cd_high = __builtin_shuffle(c, d, Lanes{2, 6, 3, 7});  // c2 d2 c3 d3
    // channel[0] holds a0 b0 c0 d0, the red of the four pixels; channel[1] holds green and
    // channel[2] blue. The alpha lanes are dropped.
    const Floats4 channel[3] = {__builtin_shuffle(ab_low, cd_low, Lanes{0, 1, 4, 5}),
                                __builtin_shuffle(ab_low, cd_low, Lanes{2, 3, 6, 7}),
                                __builtin_shuffle(ab_high, cd_high, Lanes{0, 1, 4, 5})};
    // memcpy is used because the plane pointers need not be 16-byte aligned. The template
    // arguments choose which channel goes to which plane.
    std::memcpy(first + x, &channel[First], sizeof(Floats4));
    std::memcpy(second + x, &channel[Second], sizeof(Floats4));
    std::memcpy(third + x, &channel[Third], sizeof(Floats4));
  }
  // Handles the last count % 4 pixels one at a time, using the same lane values.
  for (; x < count; ++x) {
    const Floats4 v = pixel(x);
    first[x] = v[First];
    second[x] = v[Second];
    third[x] = v[Third];
  }
}

}  // namespace

void letterbox_region(const CpuFrame& frame, const SectionRect& region, std::uint32_t side, InputPlanes planes,
                      std::span<float> out) {
  const LetterboxParams p = letterbox_params(frame.width, frame.height, region, side);
  const LetterboxGeometry g = letterbox_geometry(p);
  const std::size_t plane = std::size_t{side} * side;
  // Unlike letterbox_reference, this path zeroes only on failure, because the interior is
  // overwritten later.
  if (frame.width == 0 || frame.height == 0 || out.size() != 3 * plane) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const LetterboxBounds b = letterbox_bounds(p);
  const std::int32_t s = static_cast<std::int32_t>(side);
  const std::int32_t x_begin = std::max(g.pad_x, 0), x_end = std::min(g.pad_x + g.scaled_width, s);
  const std::int32_t y_begin = std::max(g.pad_y, 0), y_end = std::min(g.pad_y + g.scaled_height, s);
  // `any` is false when the scaled image is empty, for example after letterbox_geometry has
  // returned all zeros; every plane is then fully zeroed.
  const std::size_t width = x_end > x_begin ? static_cast<std::size_t>(x_end - x_begin) : 0;
  const bool any = width > 0 && y_end > y_begin;

  // The border only: everything inside is written below.
  for (std::size_t k = 0; k < 3; ++k) {
    float* base = out.data() + k * plane;
    if (!any) {
      std::fill(base, base + plane, 0.0f);
      continue;
    }
    // Rows above and below the image are cleared, then the left and right strips of each image
    // row. For 1920 x 1080 at side 640, rows 0 to 139 and 500 to 639 are cleared and there are no
    // side strips.
    std::fill(base, base + static_cast<std::size_t>(y_begin) * side, 0.0f);
    std::fill(base + static_cast<std::size_t>(y_end) * side, base + plane, 0.0f);
    for (std::int32_t y = y_begin; y < y_end; ++y) {
      float* row = base + static_cast<std::size_t>(y) * side;
      std::fill(row, row + x_begin, 0.0f);
      std::fill(row + x_end, row + side, 0.0f);
    }
  }
  if (!any) return;

  // The column taps are stored as byte offsets with 1 - weight precomputed, exactly as the
  // reference derives keep_x.
  std::vector<ColumnTap> columns(width);
  for (std::int32_t x = x_begin; x < x_end; ++x) {
    const LetterboxTap t = letterbox_tap(x, g.pad_x, g.scale, p.region_x, b.first_column, b.last_column);
    columns[static_cast<std::size_t>(x - x_begin)] = {static_cast<std::size_t>(t.near) * 4,
                                                       static_cast<std::size_t>(t.far) * 4, 1.0f - t.weight, t.weight};
  }
  const auto row_at = [&](std::int32_t row) {
    return frame.rgba.data() + static_cast<std::size_t>(row) * frame.stride;
  };
  for (std::int32_t y = y_begin; y < y_end; ++y) {
    const LetterboxTap r = letterbox_tap(y, g.pad_y, g.scale, p.region_y, b.first_row, b.last_row);
    // The offset of the row's first image pixel, which is the same in all three planes.
    const std::size_t at = static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x_begin);
    float* const to[3] = {out.data() + at, out.data() + plane + at, out.data() + 2 * plane + at};
    const float keep_y = 1.0f - r.weight;
    // The template order matches plane_components, so plane 0 receives blue for BlueGreenRed.
    if (planes == InputPlanes::BlueGreenRed) {
      letterbox_row<2, 1, 0>(row_at(r.near), row_at(r.far), columns, keep_y, r.weight, to[0], to[1], to[2]);
    } else {
      letterbox_row<0, 1, 2>(row_at(r.near), row_at(r.far), columns, keep_y, r.weight, to[0], to[1], to[2]);
    }
  }
}

Result<void> letterbox_regions(const CpuFrame& frame, std::span<const SectionRect> regions,
                               std::uint32_t side, std::uint64_t batch, InputPlanes planes,
                               std::span<float> input) {
  // More regions than batch slots is refused before anything is written.
  if (regions.size() > batch) {
    return Error(fmt::format("{} regions do not fit a batch of {}", regions.size(), batch));
  }
  const std::size_t image = std::size_t{3} * side * side;
  // The input must hold exactly batch images; for example, a batch of 4 at side 640 needs 4 915
  // 200 floats.
  if (input.size() != batch * image) {
    return Error(fmt::format("Input buffer holds {} values, a batch of {} needs {}", input.size(),
                             batch, batch * image));
  }
  // Each row must hold width * 4 bytes, and the buffer must reach the last row's final texel; that
  // last row does not need a full stride.
  if (frame.stride < std::size_t{frame.width} * 4 ||
      (frame.height > 0 && frame.rgba.size() < (frame.height - 1) * frame.stride + std::size_t{frame.width} * 4)) {
    return Error("Frame pixels do not fit its size");
  }
  // Slots from regions.size() up to the batch size are not touched and keep their previous values.
  for (std::size_t i = 0; i < regions.size(); ++i) {
    letterbox_region(frame, regions[i], side, planes, input.subspan(i * image, image));
  }
  return ok();
}

}  // namespace quenvara::inference
