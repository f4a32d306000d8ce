// The pixel, blur, noise and sobel censors as a user sees them: a window
// shows a red-framed square with a fine checkered inside, the front end
// pushes a Mosaic, Gaussian blur, noise or sobel preset, and the screen shows
// the square covered with cells, blurred, noisy or as grey edges while the
// rest of the desktop stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr std::uint32_t kBackdrop = 0x1020e0;
constexpr ScreenRect kSquare{760, 340, 300, 300};
constexpr int kFrame = 4;  // pure red edge the detector finds
// The checkered inside, well away from the red edge.
constexpr ScreenRect kInside{kSquare.x + 50, kSquare.y + 50, kSquare.width - 100, kSquare.height - 100};

std::uint32_t checker(int x, int y) {
  // Green changes across the square, so neighbouring cells differ.
  const std::uint32_t g = std::uint32_t(40 + x * 120 / kSquare.width + y * 60 / kSquare.height);
  return ((x / 2 + y / 2) % 2) ? (0xe0u << 16 | g << 8 | 0x20u) : (0x20u << 16 | g << 8 | 0xe0u);
}

Picture square_picture() {
  Picture p = Picture::filled(kSquare.width, kSquare.height, 0xff0000);
  for (int y = kFrame; y < kSquare.height - kFrame; ++y)
    for (int x = kFrame; x < kSquare.width - kFrame; ++x) p.pixels[std::size_t(y) * kSquare.width + x] = checker(x, y);
  return p;
}

int blue(std::uint32_t c) { return int(c & 0xff); }

// Pixels of the inside whose blue jumps by more than 150 from their right
// neighbour: half of them in the checkered picture.
double checker_edges(const Picture& screen) {
  std::size_t edges = 0, all = 0;
  for (int y = kInside.y; y < kInside.y + kInside.height; ++y) {
    for (int x = kInside.x; x < kInside.x + kInside.width; ++x) {
      ++all;
      edges += std::abs(blue(screen.at(x, y)) - blue(screen.at(x + 1, y))) > 150;
    }
  }
  return double(edges) / double(all);
}

// The most common length of the runs of equal pixels along the inside's rows.
int common_run(const Picture& screen) {
  std::map<int, int> runs;
  for (int y = kInside.y; y < kInside.y + kInside.height; y += 7) {
    int start = kInside.x;
    for (int x = kInside.x + 1; x < kInside.x + kInside.width; ++x) {
      if (screen.at(x, y) != screen.at(start, y)) {
        if (start != kInside.x) ++runs[x - start];
        start = x;
      }
    }
  }
  int best = 0, count = 0;
  for (auto [len, n] : runs) {
    if (n > count) {
      best = len;
      count = n;
    }
  }
  return best;
}

class ShaderEffectsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.emplace(desktop_);
    ASSERT_TRUE(program_->wait_ready()) << program_->diagnostics();
  }

  // The preset as the front end pushes it, every label enabled.
  void push(const std::string& censor_type, const std::string& configuration) {
    FrontEnd front_end(program_->api_port());
    front_end.push_update(R"(config_update { modified_config {
      content_configuration { labels: ["BELLYEXPOSED", "BELLYCOVERED", "BUTTOCKSEXPOSED", "BUTTOCKSCOVERED",
        "FEMALEBREASTEXPOSED", "FEMALEBREASTCOVERED", "FEMALEGENITALIAEXPOSED", "FEMALEGENITALIACOVERED"] }
      censor_type: ")" + censor_type + R"(" )" +
                          configuration + " } }");
  }

  void expect_no_paint_error() {
    const auto errors = program_->error_lines();
    EXPECT_TRUE(errors.empty()) << program_->diagnostics();
    EXPECT_EQ(program_->stop(), 0) << program_->diagnostics();
  }

  // The desktop around the square stays as it was.
  static bool backdrop_kept(const Picture& screen) {
    return screen.count({kSquare.x - 60, kSquare.y, 40, kSquare.height}, [](std::uint32_t c) { return c == kBackdrop; }) ==
               std::size_t(40 * kSquare.height) &&
           screen.count({kSquare.x + kSquare.width + 20, kSquare.y, 40, kSquare.height},
                        [](std::uint32_t c) { return c == kBackdrop; }) == std::size_t(40 * kSquare.height);
  }

  Desktop desktop_;
  StillWindow backdrop_{desktop_, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop};
  StillWindow square_{desktop_, kSquare, square_picture()};
  std::optional<QuenvaraProcess> program_;
};

TEST_F(ShaderEffectsE2e, APushedMosaicPresetCoversTheSquareWithCells) {
  // strength 20 at frame scale (1920 + 1080) / 2048: cells of 29 pixels.
  push("pixel", R"(pixel_configuration { presets { config { scale: 1 ty: 0 strength: 20 channel_colors: 256
      accurate_sampling: true border_color: "#000000" grid_color: "#000000" color: "#000000" bg_color: "#000000" }
      name: "mosaic" } selected_preset_index: 0 })");
  const auto covered = [](const Picture& screen) {
    return checker_edges(screen) < 0.08 && common_run(screen) == 29 && backdrop_kept(screen);
  };
  ASSERT_TRUE(wait_until([&] { return covered(desktop_.read_screen()); })) << program_->diagnostics();
  EXPECT_TRUE(holds_over_a_second(desktop_, {0, 0, Desktop::kWidth, Desktop::kHeight}, covered, 5,
                                  program_->home() / "mosaic_failure.ppm"));
  expect_no_paint_error();
}

TEST_F(ShaderEffectsE2e, APushedGaussianBlurPresetCoversTheSquareWithBlurredPixels) {
  push("blur", R"(blur_configuration { presets { config { scale: 1 ty: 0 strength: 20 border_color: "#000000" }
      name: "gaussian" } selected_preset_index: 0 })");
  // The checkered blues (0x20 and 0xe0) blur to their mean, with no hard edges.
  const auto blurred = [](const Picture& screen) {
    const std::size_t middling = screen.count(kInside, [](std::uint32_t c) {
      return blue(c) > 0x60 && blue(c) < 0xa0;
    });
    return checker_edges(screen) < 0.01 && middling > std::size_t(kInside.width * kInside.height) * 95 / 100 &&
           backdrop_kept(screen);
  };
  ASSERT_TRUE(wait_until([&] { return blurred(desktop_.read_screen()); })) << program_->diagnostics();
  EXPECT_TRUE(holds_over_a_second(desktop_, {0, 0, Desktop::kWidth, Desktop::kHeight}, blurred, 5,
                                  program_->home() / "blur_failure.ppm"));
  expect_no_paint_error();
}

TEST_F(ShaderEffectsE2e, APushedNoisePresetLeavesNothingOfTheSquareAsItWas) {
  push("noise", R"(noise_configuration { presets { config { scale: 1 amount: 1 border_color: "#000000" }
      name: "noise" } selected_preset_index: 0 })");
  // The grain changes every frame; what must hold is that hardly a pixel of
  // the inside keeps its own colour.
  const auto noisy = [](const Picture& screen) {
    std::size_t kept = 0;
    for (int y = kInside.y; y < kInside.y + kInside.height; ++y) {
      for (int x = kInside.x; x < kInside.x + kInside.width; ++x) {
        kept += screen.at(x, y) == checker(x - kSquare.x, y - kSquare.y);
      }
    }
    return kept < std::size_t(kInside.width * kInside.height) / 20 && backdrop_kept(screen);
  };
  ASSERT_TRUE(wait_until([&] { return noisy(desktop_.read_screen()); })) << program_->diagnostics();
  EXPECT_TRUE(holds_over_a_second(desktop_, {0, 0, Desktop::kWidth, Desktop::kHeight}, noisy, 5,
                                  program_->home() / "noise_failure.ppm"));
  expect_no_paint_error();
}

TEST_F(ShaderEffectsE2e, APushedSobelPresetShowsTheSquareAsGreyEdges) {
  push("sobel", R"(sobel_configuration { presets { config { scale: 1 border_color: "#000000" }
      name: "sobel" } selected_preset_index: 0 })");
  // Every checkered pixel has a red and a blue far apart; the edge picture is grey.
  const auto grey = [](const Picture& screen) {
    const std::size_t greys = screen.count(kInside, [](std::uint32_t c) {
      const int r = int(c >> 16 & 0xff), g = int(c >> 8 & 0xff), b = int(c & 0xff);
      return std::abs(r - g) <= 2 && std::abs(g - b) <= 2;
    });
    return greys > std::size_t(kInside.width * kInside.height) * 95 / 100 && backdrop_kept(screen);
  };
  ASSERT_TRUE(wait_until([&] { return grey(desktop_.read_screen()); })) << program_->diagnostics();
  EXPECT_TRUE(holds_over_a_second(desktop_, {0, 0, Desktop::kWidth, Desktop::kHeight}, grey, 5,
                                  program_->home() / "sobel_failure.ppm"));
  expect_no_paint_error();
}

}  // namespace
}  // namespace quenvara::testing
