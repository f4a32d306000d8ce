// The display process end to end on a private Xvfb with the embedded synthetic
// models (they report pure red, green and blue patches): capture, detection,
// the censoring engine with its default configuration, the overlay, saves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "display_process/loop/display_process.hpp"
#include "gfx/codec.hpp"
#include "support/xvfb_test.hpp"
#include "util/log.hpp"
#include "support/saved_frames.hpp"

namespace quenvara::display_process {
namespace {

constexpr std::uint32_t kRed = 0xff0000;  // reported as an exposed female breast, a censored label
constexpr std::uint32_t kBackdrop = 0x1020e0;  // no pure colour: nothing is reported there

using testing::read_png;
using testing::rgb_at;

// Keeps the error events, so a test can tell that the engine's own painters
// drew the censors and not the black boxes the frame falls back to.
class ErrorEvents final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    if (event.level != log::Level::Error) return;
    std::lock_guard lock(mutex_);
    messages_.push_back(event.message);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class DisplayProcessE2e : public test::XvfbTest {
 protected:
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    XvfbTest::TearDown();
  }
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("qv_display_e2e_" + std::to_string(::getpid()));
};

TEST_F(DisplayProcessE2e, ARedSquareIsCoveredAndASaveShowsItBeforeAndAfter) {
  auto errors = std::make_shared<ErrorEvents>();
  auto previous_sink = log::set_sink(errors);
  struct RestoreSink {
    std::shared_ptr<log::Sink> sink;
    ~RestoreSink() { log::set_sink(sink); }
  } restore{previous_sink};
  test::TestWindow backdrop(display(), 0, 0, kWidth, kHeight, kBackdrop);
  const DisplayCoordinates coordinates{{0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, 0};
  auto render = create_render_target_window(coordinates.work_coordinates, display());
  ASSERT_TRUE(render.ok()) << render.error().to_string();

  Runtime runtime(RuntimeOptions{2, 8, std::chrono::milliseconds(1000)});
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  ConfigurationValues values;
  values.debug_logo_overlay = false;
  values.debug_exit_keybind_overlay = false;
  SharedConfiguration configuration(track_configuration(values));
  DisplayProcessOptions options;
  options.display_name = display();
  options.display_coordinates = [coordinates]() -> Result<DisplayCoordinates> { return coordinates; };
  options.saves = {[this]() -> Result<std::filesystem::path> { return folder_; }, [] { return std::time_t{0}; }};
  options.runtime = &runtime;
  auto task = runtime.spawn_blocking(
      [render = std::move(*render), receiver = std::move(receiver), configuration,
       options = std::move(options)]() mutable {
        return run_display_process(std::move(render), std::move(receiver), configuration, std::move(options));
      });
  ASSERT_TRUE(test::wait_until([&] { return test::screen_pixel(probe_, 400, 300) == kBackdrop; }));

  const auto shown = std::chrono::steady_clock::now();
  test::TestWindow square(display(), 100, 80, 120, 90, kRed);
  ASSERT_TRUE(test::wait_until([&] { return test::screen_pixel(probe_, 160, 125) == 0x000000; }))
      << std::hex << test::screen_pixel(probe_, 160, 125);
  QV_INFO("quenvara::tests", "Red square covered {} ms after it was shown",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown).count());
  EXPECT_EQ(test::screen_pixel(probe_, 400, 300), kBackdrop);

  ASSERT_TRUE(sender.send(SaveNextFrame{}).ok());
  const auto paths = saved_frame_paths(folder_, 0);
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(paths.rendered); }));
  ASSERT_TRUE(sender.send(Stop{}).ok());
  auto outcome = task.join();
  ASSERT_TRUE(outcome.is_success()) << outcome.description()
                                    << (outcome.has_result() && !outcome.result().ok()
                                            ? outcome.result().error().to_string()
                                            : "");
  const gfx::Bitmap captured = read_png(paths.captured);
  const gfx::Bitmap rendered = read_png(paths.rendered);
  ASSERT_EQ(captured.info.width, kWidth);
  EXPECT_EQ(rgb_at(captured, 160, 125), kRed);
  EXPECT_EQ(rgb_at(rendered, 160, 125), 0x000000u);
  EXPECT_EQ(rgb_at(rendered, 400, 300), kBackdrop);
  // The bar was painted by the engine: no frame fell back to plain boxes.
  EXPECT_EQ(errors->messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenvara::display_process
