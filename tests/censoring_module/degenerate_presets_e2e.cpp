// The whole program on a full-HD desktop: a front end pushes a bar preset whose
// numbers are degenerate (NaN scale and rounding, infinite feathering and
// border width) while a red picture stands still on screen. What a user sees:
// forward, the picture stays covered; in reverse mode, the desktop around it
// does. The censoring engine paints it itself (no paint error is logged, so the
// display's black fallback cannot pass the test).
#include <gtest/gtest.h>

#include <string>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr std::uint32_t kBackdrop = 0x1020e0;
constexpr std::uint32_t kRed = 0xff0000;  // what the synthetic models detect
constexpr ScreenRect kSquare{860, 440, 200, 200};

std::string degenerate_bar_update(bool reverse) {
  return std::string(R"(config_update { modified_config {
    censor_type: "black"
    bar_configuration {
      presets { name: "degenerate" config {
        scale: nan shape: 0 feathering: inf rounding: nan border_width: inf
        border_color: "#00FF00" ty: 0 color: "#FFFF00" opacity: 1
      } }
      selected_preset_index: -7
    }
    reverse_mode_configuration { enabled: )") +
         (reverse ? "true" : "false") + R"( mode: 0 }
  } })";
}

TEST(DegeneratePresets, WhatShouldBeHiddenStaysHiddenOnScreen) {
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    Desktop desktop;
    StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
    StillWindow square(desktop, kSquare, kRed);
    ProgramOptions options;
    options.models = ProgramModels::Synthetic;
    QuenvaraProcess program(desktop, options);
    ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
    FrontEnd(program.api_port()).push_update(degenerate_bar_update(reverse));

    // Forward: the middle of the square shows no red but the pushed bar's
    // yellow (not the default black). Reverse: the desktop's left edge, far
    // from the square, shows no backdrop but the yellow.
    const ScreenRect watched = reverse ? ScreenRect{0, 0, 60, Desktop::kHeight}
                                       : ScreenRect{kSquare.x + 50, kSquare.y + 50, 100, 100};
    const std::uint32_t hidden = reverse ? kBackdrop : kRed;
    const auto covered = [&](const Picture& p) {
      const ScreenRect all{0, 0, watched.width, watched.height};
      const std::size_t yellow = p.count(all, [](std::uint32_t c) {
        return (c >> 16) > 200 && ((c >> 8) & 0xff) > 200 && (c & 0xff) < 60;
      });
      return p.count(all, [&](std::uint32_t c) { return c == hidden; }) == 0 &&
             yellow * 10 >= std::size_t(watched.width) * watched.height * 9;
    };
    ASSERT_TRUE(wait_until([&] { return covered(desktop.read_screen(watched)); })) << program.diagnostics();
    EXPECT_TRUE(holds_over_a_second(desktop, watched, covered, 5,
                                    program.home() / (reverse ? "reverse.ppm" : "forward.ppm")));

    EXPECT_EQ(program.stop(), 0) << program.diagnostics();
    EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
  }
}

}  // namespace
}  // namespace quenvara::testing
