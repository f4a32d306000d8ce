// A careless or hostile front end on the censoring-module route: messages of
// a few kilobytes that describe pictures, scans and caption layouts costing
// gigabytes or minutes. While the program handles them, the censor keeps
// covering what appears on screen, the program's memory stays within its
// update budget, and afterwards it still runs and answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "../censoring_module/update_messages.hpp"
#include "censoring_module/update_budget.hpp"
#include "quenvara_process.hpp"

namespace quenvara::testing {
namespace {

using namespace censoring::testing::messages;

constexpr std::uint32_t kBackdrop = 0x1020e0;  // no pure colour: nothing is reported there
constexpr std::uint32_t kRed = 0xff0000;
constexpr ScreenRect kSquare{860, 440, 200, 200};
constexpr ScreenRect kSquareInside{kSquare.x + 8, kSquare.y + 8, kSquare.width - 16, kSquare.height - 16};
constexpr ScreenRect kOpenDesktop{200, 300, 400, 300};

std::size_t area(const ScreenRect& rect) { return static_cast<std::size_t>(rect.width) * rect.height; }

ProgramOptions quiet_overlays() {
  ProgramOptions options;
  options.configure = [](ConfigurationValues& values) {
    values.debug_logo_overlay = false;
    values.debug_exit_keybind_overlay = false;
  };
  return options;
}

// Resident and peak resident memory of a process, in bytes (/proc/<pid>/status).
struct Memory {
  std::size_t resident = 0;
  std::size_t peak = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    const auto kib = [&] { return std::stoull(line.substr(line.find_first_of("0123456789"))) * 1024; };
    if (line.starts_with("VmRSS:")) memory.resident = kib();
    if (line.starts_with("VmHWM:")) memory.peak = kib();
  }
  return memory;
}

// Peak memory counts from here: the peak so far is set back to what is resident now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Under AddressSanitizer (scripts/sanitize) the program also keeps a shadow
// byte for every eight of its heap and a quarantine of freed blocks (16 MiB
// in that tree).
std::size_t sanitizer_overhead([[maybe_unused]] std::size_t budget) {
#if defined(__SANITIZE_ADDRESS__)
  return budget / 8 + (std::size_t{16} << 20);
#else
  return 0;
#endif
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::size_t update_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return censoring::update_budget_for_memory(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)).total;
}

TEST(HostileUpdates, TheCensorCoversWhatAppearsWhileBombsAreHandledAndMemoryStaysWithinTheBudget) {
  Desktop desktop;
  StillWindow backdrop(desktop, {0, 0, Desktop::kWidth, Desktop::kHeight}, kBackdrop);
  QuenvaraProcess program(desktop, quiet_overlays());
  ASSERT_TRUE(program.wait_ready()) << program.diagnostics();
  ASSERT_TRUE(wait_until([&] {
    return desktop.read_screen(kOpenDesktop).count({0, 0, kOpenDesktop.width, kOpenDesktop.height},
                                                   [](std::uint32_t c) { return c == kBackdrop; }) == area(kOpenDesktop);
  })) << program.diagnostics();

  const std::size_t budget = update_budget();
  // The largest square canvas one picture may have: accepted by the limits,
  // so it is decoded, and costly to decode.
  std::uint16_t side = 1;
  while (std::size_t{side} * 2 * side * 2 * 4 <= censoring::UpdateBudget{budget}.max_picture_bytes() && side < 8192) {
    side = static_cast<std::uint16_t>(side * 2);
  }
  // Pictures of a few dozen bytes each that fill canvases until the budget
  // ends them, and ones whose canvas is refused from the header.
  std::vector<Bytes> pictures;
  for (int i = 0; i < 50; ++i) pictures.push_back(gif_bomb(side, side));
  for (int i = 0; i < 50; ++i) pictures.push_back(gif_bomb(16384, 4096));
  const Bytes picture_bombs = sticker_message({{"bombs", pictures}});
  const Bytes captions = config_message(caption_part(4000, 4000));
  std::cout << "budget " << (budget >> 20) << " MiB; picture bombs " << picture_bombs.size() << " bytes ("
            << side << " px canvases), caption message " << captions.size() << " bytes\n";
  ASSERT_LT(picture_bombs.size(), 16u * 1024);

  // The program at work first: a square found, covered, and gone again, so
  // what detection, tracking and painting hold is in the measure before the
  // updates come.
  const auto covered_by_black = [&](const Picture& p) {
    return p.count({8, 8, kSquare.width - 16, kSquare.height - 16}, [](std::uint32_t c) { return c == 0; }) ==
           area({8, 8, kSquare.width - 16, kSquare.height - 16});
  };
  backdrop.fill(kSquare, kRed);
  ASSERT_TRUE(wait_until([&] { return covered_by_black(desktop.read_screen(kSquare)); })) << program.diagnostics();
  backdrop.fill(kSquare, kBackdrop);
  ASSERT_TRUE(wait_until([&] {
    return desktop.read_screen(kSquare).count({0, 0, kSquare.width, kSquare.height},
                                              [](std::uint32_t c) { return c == kBackdrop; }) == area(kSquare);
  })) << program.diagnostics();

  const Memory before = memory_of(program.pid());
  reset_peak(program.pid());
  FrontEnd front_end(program.api_port());
  const auto answers = [&] { return front_end.request(R"({"type":"get_config"})").find("\"config\"") != std::string::npos; };
  // Scans first: a few kilobytes each that walk every block of their canvas
  // hundreds of times, within the work limit, so each is decoded and kept.
  std::vector<Bytes> scans;
  for (int i = 0; i < 60; ++i) scans.push_back(jpeg_scan_bomb(1024, 1024, 499));
  front_end.push_update_bytes(text(sticker_message({{"scans", scans}})));
  EXPECT_TRUE(answers());
  front_end.push_update_bytes(text(picture_bombs));
  EXPECT_TRUE(answers());
  // One whose canvas fits but whose scans are over the work limit.
  front_end.push_update_bytes(text(sticker_message({{"scan", {jpeg_scan_bomb(3000, 3000, 499)}}})));
  front_end.push_update_bytes(text(captions));
  EXPECT_TRUE(answers());
  // The marker: installed only once everything before it is handled, since
  // updates install in the order they came.
  front_end.push_update(R"(config_update { modified_config { bar_configuration {
      presets { name: "Green" config { scale: 1 color: "#00FF00" border_color: "#00FF00" opacity: 1 } }
      selected_preset_index: 0 } } })");

  backdrop.fill(kSquare, kRed);
  const ScreenRect inside{8, 8, kSquare.width - 16, kSquare.height - 16};
  const auto all = [&](const Picture& p, std::uint32_t rgb) {
    return p.count(inside, [rgb](std::uint32_t c) { return c == rgb; }) == area(inside);
  };
  Picture first_cover;
  const auto took = wait_until([&] {
    first_cover = desktop.read_screen(kSquare);
    return all(first_cover, 0x000000) || all(first_cover, 0x00ff00);
  });
  ASSERT_TRUE(took) << program.diagnostics();
  std::cout << "square covered " << took->count() << " ms after it appeared\n";
  EXPECT_TRUE(all(first_cover, 0x000000)) << "covered by the bar it had, while the updates were still being handled\n"
                                          << program.diagnostics();

  // Everything handled: the marker's bar covers the square.
  const auto handled = wait_until(
      [&] {
        return all(desktop.read_screen(kSquare), 0x00ff00);
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(handled) << program.diagnostics();
  std::cout << "all updates handled " << handled->count() << " ms later\n";
  const Memory after = memory_of(program.pid());
  std::cout << "resident before " << (before.resident >> 20) << " MiB, peak while handling " << (after.peak >> 20)
            << " MiB, after " << (after.resident >> 20) << " MiB\n";
  const std::size_t frame = std::size_t{Desktop::kWidth} * Desktop::kHeight * 4;
  EXPECT_LE(after.peak, before.resident + budget + frame + sanitizer_overhead(budget)) << program.diagnostics();

  // Each bomb was refused with its reason, and the program still answers.
  const std::string log = program.log_text();
  EXPECT_NE(log.find("exceeds the decoding limits"), std::string::npos) << program.diagnostics();
  EXPECT_NE(log.find("Decoding the image needs more work than the limit"), std::string::npos) << program.diagnostics();
  EXPECT_NE(log.find("The caption layouts would take"), std::string::npos) << program.diagnostics();
  EXPECT_EQ(log.find("panicked"), std::string::npos) << program.diagnostics();
  EXPECT_TRUE(answers());
  EXPECT_EQ(program.stop(), 0) << program.diagnostics();
}

}  // namespace
}  // namespace quenvara::testing
