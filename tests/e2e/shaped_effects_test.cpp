// Shaped censors as a user sees them: the program on a full-HD desktop with a
// red square (what the test-pattern model detects), a preset pushed by the
// front end, and the screen read back over a second.
#include <gtest/gtest.h>

#include <string>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr std::uint32_t kBackdrop = 0x507090;
constexpr std::uint32_t kRed = 0xff0000;  // reported as an exposed female breast
constexpr ScreenRect kSquare{860, 440, 200, 200};

struct Scene {
  Desktop desktop;
  StillWindow backdrop{desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop};
  StillWindow square{desktop, kSquare, kRed};
};

std::size_t red_pixels(const Picture& p) {
  return p.count({0, 0, p.width, p.height}, [](std::uint32_t c) { return c == kRed; });
}

// Pushes the update, waits until the square is covered and checks that it
// stays covered; the program then ends cleanly without a paint error.
void expect_square_covered(Scene& scene, const std::string& update,
                           const std::function<bool(const Picture&)>& also = {}) {
  QuenvaraProcess program(scene.desktop);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  ASSERT_EQ(red_pixels(scene.desktop.read_screen(kSquare)), 200u * 200u);

  FrontEnd(program.api_port()).push_update(update);
  const auto covered = [&] { return red_pixels(scene.desktop.read_screen(kSquare)) == 0; };
  ASSERT_TRUE(wait_until(covered)) << program.diagnostics();
  EXPECT_TRUE(holds_over_a_second(scene.desktop, kSquare, [](const Picture& p) { return red_pixels(p) == 0; }))
      << program.diagnostics();
  if (also) {
    EXPECT_TRUE(also(scene.desktop.read_screen()));
  }

  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

TEST(ShapedEffectsE2e, ATrianglePresetCoversTheRedSquare) {
  Scene scene;
  // (Scaled a little: the detection box is only as exact as the model input.)
  // Flat triangles in the preset's fill colour, outlined in its stroke colour.
  expect_square_covered(scene, R"(config_update { modified_config {
    content_configuration { labels: "FEMALEBREASTEXPOSED" }
    censor_type: "triangle"
    triangle_configuration {
      presets { name: "low poly" config {
        scale: 1.2 shape: 0 vertex_count: 1000 threshold: 50 accuracy: 0.7 blurring: 1
        fill_color_mode: 1 fill_color: "#303030" stroke_color_mode: 1 stroke_color: "#e0e0e0" stroke_width: 1
      } }
      selected_preset_index: 0
    }
  } })",
                        [](const Picture& screen) {
                          const auto fill = screen.count(kSquare, [](std::uint32_t c) { return c == 0x303030; });
                          return fill > 200u * 200u / 2 && screen.at(400, 300) == kBackdrop;
                        });
}

TEST(ShapedEffectsE2e, ALineBarCoversTheSquareWithABandAcrossTheScreen) {
  Scene scene;
  // One detection: a horizontal band through its centre from edge to edge
  // (scaled a little: the detection box is only as exact as the model input).
  expect_square_covered(scene,
                        R"(config_update { modified_config {
    content_configuration { labels: "FEMALEBREASTEXPOSED" }
    censor_type: "black"
    bar_configuration {
      presets { name: "band" config { scale: 1.2 shape: 4 ty: 0 color: "#000000" } }
      selected_preset_index: 0
    }
  } })",
                        [](const Picture& screen) {
                          return screen.at(5, 540) == 0x000000u && screen.at(1914, 540) == 0x000000u &&
                                 screen.at(5, 300) == kBackdrop && screen.at(960, 800) == kBackdrop;
                        });
}

}  // namespace
}  // namespace quenvara::testing
