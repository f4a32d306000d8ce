// The whole-program test harness itself: what it shows on the screen is what a
// test reads back, and the program it starts runs and listens like a user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t kBackdrop = 0x1020e0;

// The window at (100, 200) has a red left half and a green right half: (163, 231) is its last
// pixel, at 100 + 63 and 200 + 31, and (164, 200) lies just past its right edge.
TEST(E2eHarness, StillWindowsShowTheirPicturesAndChangeOnlyWhenDrawn) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  Picture picture = Picture::filled(64, 32, 0x00ff00);
  picture.fill({0, 0, 32, 32}, 0xff0000);
  StillWindow window(desktop, {100, 200, 64, 32}, picture);

  const Picture screen = desktop.read_screen();
  EXPECT_EQ(screen.at(0, 0), kBackdrop);
  EXPECT_EQ(screen.at(100, 200), 0xff0000u);
  EXPECT_EQ(screen.at(163, 231), 0x00ff00u);
  EXPECT_EQ(screen.at(164, 200), kBackdrop);
  // Five reads over a second check that the red half stays unchanged while nothing is drawn.
  EXPECT_TRUE(holds_over_a_second(desktop, {100, 200, 64, 32}, [](const Picture& p) {
    return p.count({0, 0, 32, 32}, [](std::uint32_t c) { return c == 0xff0000; }) == 32u * 32u;
  }));

  // No wait is needed before reading, because fill returns only after the server has handled the
  // change.
  window.fill({0, 0, 64, 32}, 0x0000ff);
  EXPECT_EQ(desktop.read_screen({100, 200, 64, 32}).count({0, 0, 64, 32}, [](std::uint32_t c) { return c == 0x0000ff; }),
            64u * 32u);
}

TEST(E2eHarness, UpdatesEncodeFromTextAndBadTextIsRefused) {
  // Each length counts the bytes after it: 5 for black, 2 + 5 = 7 for modified_config, 2 + 7 = 9
  // for config_update, 11 bytes in all.
  const std::string bytes = encode_update(R"(config_update { modified_config { censor_type: "black" } })");
  // field 1 (config_update) -> field 1 (modified_config) -> field 2 (censor_type) "black"
  EXPECT_EQ(bytes, std::string("\x0a\x09\x0a\x07\x12\x05" "black", 11));
  EXPECT_THROW(encode_update("no_such_field: 1"), std::runtime_error);
}

TEST(E2eHarness, TheProgramStartsOnTheDesktopAndAnswersItsFrontEnd) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  QuenvaraProcess program(desktop);
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();

  FrontEnd front_end(program.api_port());
  EXPECT_THAT(front_end.request(R"({"type":"get_config"})"), HasSubstr("\"type\":\"config\""));
  front_end.push_update(R"(config_update { modified_config { censor_type: "black" } })");
  // This log line shows that the pushed update reached the program.
  ASSERT_TRUE(wait_for_text(program.log_file(), "Received message from API client on censoring module route"))
      << program.diagnostics();

  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
  EXPECT_TRUE(program.error_lines().empty()) << program.diagnostics();
}

}  // namespace
}  // namespace quenvara::testing
