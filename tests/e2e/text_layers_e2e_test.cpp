// The whole program with a front end that turns on a caption and a word wall
// for the bar: the red square stays covered and the overlay writes text over
// it, with no paint error (so no frame fell back to plain black boxes).
#include <gtest/gtest.h>

#include <string>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr std::uint32_t kBackdrop = 0x1020e0;
constexpr std::uint32_t kRed = 0xff0000;  // the synthetic model reports it as a censored label
constexpr ScreenRect kSquare{864, 444, 192, 192};
// The detector's box may sit a few pixels inside the square.
constexpr int kMargin = 8;

std::string on_every_label() {
  std::string out;
  for (int label = 0; label < 26; ++label) out += " on_content: " + std::to_string(label);
  return out;
}

// A black bar with a white caption and a green word wall.
std::string captioned_wall_update() {
  return R"(config_update { modified_config {
  censor_type: "black"
  bar_configuration {
    presets { name: "text" config {
      scale: 1 shape: 0 color: "#000000" opacity: 1 border_color: "#000000"
      caption: true caption_preset_index: 0 word_wall: true word_wall_preset_index: 0 } }
    selected_preset_index: 0 }
  caption_configuration { enabled: true presets { name: "c" config {
    mode: 1 color: "#FFFFFF" shadow_color: "#000000" line_height: 1.1 padding: 2 font: "Noto Sans"
    entries { key: "only" value { value: "HIDDEN" chance: 1)" +
         on_every_label() + R"( } } } } }
  word_wall_configuration { enabled: true presets { name: "w" config {
    word_pool: "WALL" draw_mode: 2 size: 1.5 horizontal_spacing: 1 vertical_spacing: 1.3 angle: 20
    color_mode: 1 color: "#00FF00" font: "Noto Sans" } } }
} })";
}

bool is_red(std::uint32_t c) { return c == kRed; }
bool is_white(std::uint32_t c) { return c == 0xffffff; }
bool is_green(std::uint32_t c) { return (c & 0xff00ff) == 0 && (c & 0x00ff00) > 0x008000; }

TEST(TextLayersE2e, CaptionAndWordWallAreWrittenOverTheCoveredSquare) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  QuenvaraProcess program(desktop);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();

  FrontEnd front_end(program.api_port());
  front_end.push_update(captioned_wall_update());
  ASSERT_TRUE(wait_for_text(program.log_file(), "Updating censoring module")) << program.diagnostics();
  // The square appears once the front end has configured the bar, and stays still.
  StillWindow square(desktop, kSquare, kRed);

  const ScreenRect area{kSquare.x, kSquare.y, kSquare.width, kSquare.height};
  const auto shows_text = [&](const Picture& p) {
    const ScreenRect all{0, 0, p.width, p.height};
    const ScreenRect inside{kMargin, kMargin, p.width - 2 * kMargin, p.height - 2 * kMargin};
    return p.count(inside, is_red) == 0 && p.count(all, is_white) > 150 && p.count(all, is_green) > 300;
  };
  const auto waited = wait_until([&] { return shows_text(desktop.read_screen(area)); });
  ASSERT_TRUE(waited) << program.diagnostics();
  EXPECT_TRUE(holds_over_a_second(desktop, area, shows_text, 5, program.home() / "text_layers_failure.ppm"))
      << program.diagnostics();
  // Outside the square the desktop shows through.
  EXPECT_EQ(desktop.read_screen({100, 100, 1, 1}).at(0, 0), kBackdrop);

  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

}  // namespace
}  // namespace quenvara::testing

