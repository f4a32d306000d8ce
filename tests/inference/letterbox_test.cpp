#include "display_process/inference/letterbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>


namespace quenvara::inference {
namespace {

struct Image {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;
  Image(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> fill) : width(w), height(h), rgba(std::size_t{w} * h * 4) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) std::copy(fill.begin(), fill.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void set(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> c) {
    std::copy(c.begin(), c.end(), rgba.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * width + x) * 4));
  }
  CpuFrame frame() const { return {rgba, width, height, std::size_t{width} * 4}; }
};

TEST(Letterbox, GeometryCentresTheScaledRegion) {
  struct Case {
    SectionRect region;
    std::uint32_t side;
    LetterboxGeometry expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 640, {3.0f, 640, 360, 0, 140}},
      {{0, 0, 1080, 1920}, 640, {3.0f, 360, 640, 140, 0}},
      {{100, 100, 500, 500}, 640, {500.0f / 640.0f, 640, 640, 0, 0}},
      // An odd remainder puts the extra row at the bottom: 21 above, 22 below.
      {{0, 0, 100, 33}, 64, {1.5625f, 64, 21, 0, 21}},
      {{0, 0, 0, 50}, 64, {0.0f, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const LetterboxGeometry g = letterbox_geometry(letterbox_params(1920, 1080, c.region, c.side));
    EXPECT_FLOAT_EQ(g.scale, c.expected.scale);
    EXPECT_EQ(g.scaled_width, c.expected.scaled_width);
    EXPECT_EQ(g.scaled_height, c.expected.scaled_height);
    EXPECT_EQ(g.pad_x, c.expected.pad_x);
    EXPECT_EQ(g.pad_y, c.expected.pad_y);
  }
}

TEST(Letterbox, EachColourLandsInThePlaneItsModelReadsItFromInsideAZeroBorder) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> colour;
    InputPlanes planes;
    std::size_t lit_plane;
  };
  const Case cases[] = {
      {"red, red first", {255, 0, 0, 255}, InputPlanes::RedGreenBlue, 0},
      {"green, red first", {0, 255, 0, 255}, InputPlanes::RedGreenBlue, 1},
      {"blue, red first", {0, 0, 255, 255}, InputPlanes::RedGreenBlue, 2},
      {"red, blue first", {255, 0, 0, 255}, InputPlanes::BlueGreenRed, 2},
      {"blue, blue first", {0, 0, 255, 255}, InputPlanes::BlueGreenRed, 0},
  };
  const std::uint32_t side = 640;
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> out(3 * plane);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image frame(1920, 1080, c.colour);
    std::fill(out.begin(), out.end(), -1.0f);
    letterbox_reference(frame.frame(), {0, 0, 1920, 1080}, side, c.planes, out);
    for (std::uint32_t y = 0; y < side; ++y) {
      const bool inside = y >= 140 && y < 500;
      for (std::uint32_t x = 0; x < side; x += 7) {
        const std::size_t i = std::size_t{y} * side + x;
        for (std::size_t k = 0; k < 3; ++k) {
          ASSERT_EQ(out[k * plane + i], inside && k == c.lit_plane ? 1.0f : 0.0f) << x << "," << y << " plane " << k;
        }
      }
    }
  }
}

// Output pixel (x, y) stands for the span of `scale` x `scale` region pixels
// from (x * scale, y * scale) and takes the bilinear sample at its centre.
TEST(Letterbox, SamplesTheCentreOfEachSpanAndStaysInsideTheRegion) {
  constexpr std::array<std::uint8_t, 4> kBlack = {0, 0, 0, 255};
  constexpr std::array<std::uint8_t, 4> kGreen = {0, 255, 0, 255};
  const std::uint32_t side = 40;
  const std::size_t plane = std::size_t{side} * side;
  const auto green_at = [&](const std::vector<float>& out, std::uint32_t x, std::uint32_t y) {
    return out[plane + std::size_t{y} * side + x];
  };
  std::vector<float> out(3 * plane);
  Image img(1920, 1080, kBlack);
  img.set(1000, 500, kGreen);

  // Scale 1: each output pixel is its own texel.
  letterbox_reference(img.frame(), {980, 480, 40, 40}, side, InputPlanes::RedGreenBlue, out);
  EXPECT_EQ(green_at(out, 20, 20), 1.0f);
  EXPECT_EQ(green_at(out, 21, 20), 0.0f);
  // Scale 3: the centre of a 3 x 3 span is its middle texel, read alone.
  letterbox_reference(img.frame(), {939, 439, 120, 120}, side, InputPlanes::RedGreenBlue, out);
  EXPECT_EQ(green_at(out, 20, 20), 1.0f);  // span 60..62 of the region: texel 1000 in the middle
  EXPECT_EQ(green_at(out, 19, 20), 0.0f);
  EXPECT_EQ(green_at(out, 20, 21), 0.0f);
  // Scale 2: the centre lies between two texels on each axis, so the lit texel
  // is one of the four mixed equally, whichever of them it is.
  for (std::uint32_t shift : {0u, 1u}) {
    letterbox_reference(img.frame(), {960 + shift, 460 + shift, 80, 80}, side, InputPlanes::RedGreenBlue, out);
    const std::uint32_t x = (40 - shift) / 2;
    EXPECT_EQ(green_at(out, x, x), 0.25f) << shift;
    EXPECT_EQ(green_at(out, x - 1, x), 0.0f) << shift;
    EXPECT_EQ(green_at(out, x + 1, x + 1), 0.0f) << shift;
  }

  // A region running past the frame's right edge repeats the last column there.
  for (std::uint32_t y = 0; y < 1080; ++y) img.set(1919, y, {0, 51, 0, 255});
  letterbox_reference(img.frame(), {1900, 500, 40, 40}, side, InputPlanes::RedGreenBlue, out);
  EXPECT_FLOAT_EQ(green_at(out, 19, 0), 51.0f / 255.0f);  // column 1919
  EXPECT_FLOAT_EQ(green_at(out, 39, 0), 51.0f / 255.0f);  // would be 1939
  EXPECT_EQ(green_at(out, 18, 0), 0.0f);

  // An enlarged region inside the frame repeats its own edge pixels and never
  // mixes in the lit pixels around it.
  Image ring(64, 64, kGreen);
  for (std::uint32_t y = 20; y < 30; ++y) {
    for (std::uint32_t x = 20; x < 30; ++x) ring.set(x, y, kBlack);
  }
  letterbox_reference(ring.frame(), {20, 20, 10, 10}, side, InputPlanes::RedGreenBlue, out);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
}

// Content mirrored about the region's centre comes out mirrored about the
// scaled image's centre, at every scale: no sample leans toward one side, so
// no box found on the input does either.
TEST(Letterbox, MirroredContentGivesAMirroredInputAtEveryScale) {
  struct Case {
    std::uint32_t width, height, side;
  };
  const Case cases[] = {
      {1920, 1080, 320},  // scale 6
      {1920, 1080, 640},  // 3
      {1200, 1080, 320},  // 3.75, a section of a full-HD screen
      {1000, 1000, 320},  // 3.125
      {640, 480, 320},    // 2
      {480, 360, 320},    // 1.5
      {240, 180, 320},    // 0.75, enlarged
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " at " << c.side);
    // Random texels, mirrored left to right and top to bottom, in a frame with
    // an unrelated margin around the region.
    const std::uint32_t margin = 13;
    Image img(c.width + 2 * margin, c.height + 2 * margin, {0, 0, 0, 255});
    for (auto& byte : img.rgba) byte = static_cast<std::uint8_t>(random());
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint32_t mx = std::min(x, c.width - 1 - x), my = std::min(y, c.height - 1 - y);
        const std::size_t from = ((std::size_t{my} + margin) * img.width + mx + margin) * 4;
        std::array<std::uint8_t, 4> texel;
        std::copy_n(img.rgba.begin() + static_cast<std::ptrdiff_t>(from), 4, texel.begin());
        img.set(x + margin, y + margin, texel);
      }
    }
    const SectionRect region{margin, margin, c.width, c.height};
    const LetterboxGeometry g = letterbox_geometry(letterbox_params(img.width, img.height, region, c.side));
    ASSERT_NEAR(g.scaled_width * g.scale, static_cast<float>(c.width), 1e-3f);
    ASSERT_NEAR(g.scaled_height * g.scale, static_cast<float>(c.height), 1e-3f);
    const std::size_t plane = std::size_t{c.side} * c.side;
    std::vector<float> out(3 * plane);
    letterbox_reference(img.frame(), region, c.side, InputPlanes::RedGreenBlue, out);
    float worst = 0.0f;
    for (std::int32_t y = g.pad_y; y < g.pad_y + g.scaled_height; ++y) {
      for (std::int32_t x = g.pad_x; x < g.pad_x + g.scaled_width; ++x) {
        const std::int32_t mx = 2 * g.pad_x + g.scaled_width - 1 - x, my = 2 * g.pad_y + g.scaled_height - 1 - y;
        for (std::size_t k = 0; k < 3; ++k) {
          const float a = out[k * plane + static_cast<std::size_t>(y) * c.side + static_cast<std::size_t>(x)];
          const float b = out[k * plane + static_cast<std::size_t>(my) * c.side + static_cast<std::size_t>(mx)];
          worst = std::max(worst, std::abs(a - b));
        }
      }
    }
    // The mirrored pixel mixes the same texels with the same weights.
    EXPECT_EQ(worst, 0.0f);
  }
}

// The vector letterbox the program runs against the plain statement, value
// for value: every scale and border, both plane orders, enlargements, edges
// repeated, rows padded past the frame's width, widths that are and are not
// multiples of four. Every value is written: what either leaves unwritten
// would keep the sentinel.
TEST(Letterbox, VectorFormEqualsTheReferenceExactly) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    SectionRect region;
    std::uint32_t side;
    InputPlanes planes = InputPlanes::RedGreenBlue;
    std::uint32_t row_padding = 0;  // bytes past each row's pixels
  };
  const Case cases[] = {
      {"whole frame at 320", 1920, 1080, {0, 0, 1920, 1080}, 320},
      {"whole frame at 640, blue first", 1920, 1080, {0, 0, 1920, 1080}, 640, InputPlanes::BlueGreenRed},
      {"right section of two", 1920, 1080, {720, 0, 1200, 1080}, 320},
      {"portrait region", 1080, 1920, {0, 0, 1080, 1920}, 320},
      {"scale that no float holds exactly", 1366, 768, {0, 0, 1366, 768}, 320},
      {"odd remainder of the border", 1001, 333, {0, 0, 1001, 333}, 320},
      {"square region, no border", 500, 500, {0, 0, 500, 500}, 320},
      {"enlarged tiny region", 7, 5, {1, 1, 3, 2}, 320},
      {"enlarged by 1.5", 480, 360, {0, 0, 480, 360}, 640},
      {"region at the right and bottom edges", 333, 217, {100, 50, 233, 167}, 320},
      {"region past the right and bottom edges", 333, 217, {300, 200, 100, 50}, 64},
      {"region wholly outside the frame", 64, 48, {100, 100, 20, 20}, 16},
      {"padded rows", 300, 200, {10, 20, 250, 150}, 128, InputPlanes::RedGreenBlue, 12},
      {"one pixel", 1, 1, {0, 0, 1, 1}, 8},
      {"scaled width not a multiple of four", 1001, 1001, {0, 0, 1001, 1001}, 319},
      {"empty region", 64, 64, {10, 10, 0, 20}, 32},
  };
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t stride = std::size_t{c.width} * 4 + c.row_padding;
    std::vector<std::uint8_t> pixels(stride * c.height);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    const CpuFrame frame{pixels, c.width, c.height, stride};
    const std::size_t total = 3 * std::size_t{c.side} * c.side;
    std::vector<float> expected(total, -7.0f), actual(total, -7.0f);
    letterbox_reference(frame, c.region, c.side, c.planes, expected);
    letterbox_region(frame, c.region, c.side, c.planes, actual);
    std::size_t mismatches = 0, first = 0;
    for (std::size_t i = 0; i < total; ++i) {
      if (std::memcmp(&expected[i], &actual[i], sizeof(float)) != 0 && mismatches++ == 0) first = i;
    }
    EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << expected[first] << " vs " << actual[first];
  }
}

TEST(Letterbox, FillsBatchSlotsAndRefusesWhatDoesNotFit) {
  const Image green(64, 64, {0, 255, 0, 255});
  const std::uint32_t side = 16;
  const std::size_t image = 3 * std::size_t{side} * side;
  std::vector<float> input(2 * image, -1.0f);
  const std::vector<SectionRect> one = {{0, 0, 64, 64}};
  ASSERT_TRUE(letterbox_regions(green.frame(), one, side, 2, InputPlanes::RedGreenBlue, input).ok());
  EXPECT_EQ(input[side * side], 1.0f);   // slot 0, green plane
  EXPECT_EQ(input[image], -1.0f);        // slot 1 untouched

  const std::vector<SectionRect> three(3, SectionRect{0, 0, 64, 64});
  const auto too_many = letterbox_regions(green.frame(), three, side, 2, InputPlanes::RedGreenBlue, input);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().to_string(), "3 regions do not fit a batch of 2");

  std::vector<float> short_input(image);
  EXPECT_FALSE(letterbox_regions(green.frame(), one, side, 2, InputPlanes::RedGreenBlue, short_input).ok());
  CpuFrame truncated = green.frame();
  truncated.rgba = truncated.rgba.first(100);
  EXPECT_FALSE(letterbox_regions(truncated, one, side, 2, InputPlanes::RedGreenBlue, input).ok());
}

}  // namespace
}  // namespace quenvara::inference
