// A still desktop as a user sees it through the program: what is on screen
// before the start, a picture that appears in one step and then stays still,
// and a censor changed by the front end while nothing moves. The program's
// synthetic models report pure red as a censored label, covered by a black bar.
#include <gtest/gtest.h>

#include <iostream>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

constexpr std::uint32_t kBackdrop = 0x1020e0;  // no pure colour: nothing is reported there
constexpr std::uint32_t kRed = 0xff0000;
constexpr ScreenRect kSquare{860, 440, 200, 200};
// The square less a margin for the detector's box, which may sit a few pixels inside it.
constexpr ScreenRect kSquareInside{kSquare.x + 8, kSquare.y + 8, kSquare.width - 16, kSquare.height - 16};
// Desktop away from the square and from the corners' debug texts.
constexpr ScreenRect kOpenDesktop{200, 300, 400, 300};

ProgramOptions quiet_overlays(InferenceSchedulerType mode = InferenceSchedulerType::Sync) {
  ProgramOptions options;
  options.configure = [mode](ConfigurationValues& values) {
    values.scanning_scan_mode = mode;
    values.debug_logo_overlay = false;
    values.debug_exit_keybind_overlay = false;
  };
  return options;
}

std::size_t pixels_of(const Picture& picture, const ScreenRect& rect, std::uint32_t rgb) {
  return picture.count(rect, [rgb](std::uint32_t c) { return c == rgb; });
}

std::size_t area(const ScreenRect& rect) { return static_cast<std::size_t>(rect.width) * rect.height; }

// Read back over the whole screen: the desktop shows through the overlay (not
// black), and no red is left where the square is.
bool desktop_shown_and_square_covered(const Picture& screen) {
  return pixels_of(screen, kOpenDesktop, kBackdrop) == area(kOpenDesktop) &&
         pixels_of(screen, kSquareInside, kRed) == 0 && pixels_of(screen, kSquareInside, 0x000000) > 0;
}

// Waits until the whole screen shows what `condition` wants (printing how
// long that took), then reads it again and again over a second; the program
// must have logged no error.
void expect_shown_and_kept(Desktop& desktop, const QuenvaraProcess& program,
                           const std::function<bool(const Picture&)>& condition, const char* name) {
  const auto took = wait_until([&] { return condition(desktop.read_screen()); });
  if (took) std::cout << name << " shown after " << took->count() << " ms\n";
  ASSERT_TRUE(took) << name << "\n" << program.diagnostics();
  const auto failure = std::filesystem::temp_directory_path() / (std::string("quenvara_") + name + ".ppm");
  EXPECT_TRUE(holds_over_a_second(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, condition, 8, failure))
      << name << ": first failing read in " << failure << "\n"
      << program.diagnostics();
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

TEST(StillScreen, ADesktopDrawnBeforeTheStartIsShownWithItsSquareCovered) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  StillWindow square(desktop, kSquare, kRed);
  QuenvaraProcess program(desktop, quiet_overlays());
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();

  expect_shown_and_kept(desktop, program, desktop_shown_and_square_covered, "still_start");
}

class StillScreenPerScheduler : public ::testing::TestWithParam<InferenceSchedulerType> {};

TEST_P(StillScreenPerScheduler, ASquareThatAppearsInOneStepAndStaysIsCovered) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  QuenvaraProcess program(desktop, quiet_overlays(GetParam()));
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  ASSERT_TRUE(wait_until([&] {
    return pixels_of(desktop.read_screen(kOpenDesktop), {0, 0, kOpenDesktop.width, kOpenDesktop.height},
                     kBackdrop) == area(kOpenDesktop);
  })) << program.diagnostics();

  backdrop.fill(kSquare, kRed);  // one step, then nothing moves
  expect_shown_and_kept(desktop, program, desktop_shown_and_square_covered, "square_appears");
}

INSTANTIATE_TEST_SUITE_P(Schedulers, StillScreenPerScheduler,
                         ::testing::Values(InferenceSchedulerType::Sync, InferenceSchedulerType::Async),
                         [](const auto& info) {
                           return std::string(info.param == InferenceSchedulerType::Sync ? "Sync" : "Async");
                         });

TEST(StillScreen, ACensorChangedByTheFrontEndShowsWithoutAnythingMoving) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  StillWindow square(desktop, kSquare, kRed);
  QuenvaraProcess program(desktop, quiet_overlays());
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  expect_shown_and_kept(desktop, program, desktop_shown_and_square_covered, "still_before_change");
  if (HasFatalFailure()) return;

  FrontEnd(program.api_port())
      .push_update(R"(config_update { modified_config { bar_configuration {
        presets { name: "Green" config { scale: 1 color: "#00FF00" border_color: "#00FF00" opacity: 1 } }
        selected_preset_index: 0 } } })");
  const auto green_bar = [](const Picture& screen) {
    return pixels_of(screen, kOpenDesktop, kBackdrop) == area(kOpenDesktop) &&
           pixels_of(screen, kSquareInside, kRed) == 0 && pixels_of(screen, kSquareInside, 0x00ff00) == area(kSquareInside);
  };
  expect_shown_and_kept(desktop, program, green_bar, "censor_change");
}

// Start-up used to hang now and then when the tray's toolkit grabbed the X
// server while another thread opened its connection.
TEST(StillScreen, TwentyStartsInARowReachTheDisplayLoop) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  for (int start = 1; start <= 20; ++start) {
    QuenvaraProcess program(desktop, quiet_overlays());
    ASSERT_TRUE(wait_for_text(program.log_file(), QuenvaraProcess::kDisplayLoopReady))
        << "start " << start << "\n" << program.diagnostics();
    ASSERT_EQ(program.stop(), 0) << "start " << start << "\n" << program.diagnostics();
  }
}

}  // namespace
}  // namespace quenvara::testing
