#include "display_process/inference/letterbox.hpp"

#include <gtest/gtest.h>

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

TEST(Letterbox, WritesBlueGreenRedPlanesInsideAZeroBorder) {
  const Image red(1920, 1080, {255, 0, 0, 255});
  const std::uint32_t side = 640;
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> out(3 * plane, -1.0f);
  letterbox_reference(red.frame(), {0, 0, 1920, 1080}, side, out);
  for (std::uint32_t y = 0; y < side; ++y) {
    const bool inside = y >= 140 && y < 500;
    for (std::uint32_t x = 0; x < side; x += 7) {
      const std::size_t i = std::size_t{y} * side + x;
      ASSERT_EQ(out[i], 0.0f) << x << "," << y;
      ASSERT_EQ(out[plane + i], 0.0f) << x << "," << y;
      ASSERT_EQ(out[2 * plane + i], inside ? 1.0f : 0.0f) << x << "," << y;
    }
  }
}

TEST(Letterbox, SamplesTheNearestTexelAndClampsAtTheFrameEdge) {
  Image img(1920, 1080, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 1080; ++y) img.set(1919, y, {0, 51, 0, 255});  // last column
  img.set(1000, 500, {0, 0, 255, 255});
  const std::uint32_t side = 40;
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> out(3 * plane);

  // A region running past the right edge reads the last column there.
  letterbox_reference(img.frame(), {1900, 500, 40, 40}, side, out);
  EXPECT_EQ(out[plane + 19], 51.0f / 255.0f);  // x = 19 reads column 1919
  EXPECT_EQ(out[plane + 39], 51.0f / 255.0f);  // x = 39 would read 1939
  EXPECT_EQ(out[plane + 18], 0.0f);

  // Scale 2: output (x, y) reads texel (2x, 2y) of the region.
  letterbox_reference(img.frame(), {960, 460, 80, 80}, side, out);
  EXPECT_EQ(out[20 * side + 20], 1.0f);  // (1000, 500) is blue, plane 0
  EXPECT_EQ(out[20 * side + 21], 0.0f);
}

TEST(Letterbox, FillsBatchSlotsAndRefusesWhatDoesNotFit) {
  const Image green(64, 64, {0, 255, 0, 255});
  const std::uint32_t side = 16;
  const std::size_t image = 3 * std::size_t{side} * side;
  std::vector<float> input(2 * image, -1.0f);
  const std::vector<SectionRect> one = {{0, 0, 64, 64}};
  ASSERT_TRUE(letterbox_regions(green.frame(), one, side, 2, input).ok());
  EXPECT_EQ(input[side * side], 1.0f);   // slot 0, green plane
  EXPECT_EQ(input[image], -1.0f);        // slot 1 untouched

  const std::vector<SectionRect> three(3, SectionRect{0, 0, 64, 64});
  const auto too_many = letterbox_regions(green.frame(), three, side, 2, input);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().to_string(), "3 regions do not fit a batch of 2");

  std::vector<float> short_input(image);
  EXPECT_FALSE(letterbox_regions(green.frame(), one, side, 2, short_input).ok());
  CpuFrame truncated = green.frame();
  truncated.rgba = truncated.rgba.first(100);
  EXPECT_FALSE(letterbox_regions(truncated, one, side, 2, input).ok());
}

}  // namespace
}  // namespace quenvara::inference
