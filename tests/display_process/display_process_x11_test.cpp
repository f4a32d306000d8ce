/*
 * Runs the whole display process against a virtual X server. Real test windows are painted, an
 * overlay is created over the work area, and run_display_process runs as a blocking runtime task
 * that the test drives only through an mpsc channel. A stub scheduler publishes one fixed box, so
 * the overlay must paint black there and show every other pixel as captured. SaveNextFrame asks
 * the loop to write both the captured and the rendered frame, Stop ends it, and the task's outcome
 * is then joined and checked. The second test changes the coordinates behind a mutex to show that
 * the overlay follows a change of work area.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "display_process/loop/display_process.hpp"
#include "gfx/codec.hpp"
#include "support/xvfb_test.hpp"
#include "support/saved_frames.hpp"

namespace quenvara::display_process {
namespace {

using namespace std::chrono_literals;

// Compared with screen_pixel and rgb_at results, which these tests treat as 0xRRGGBB with no alpha
// byte.
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;

// Publishes, on every run, one exposed-breast detection over `box` (frame pixels).
class FixedDetection final : public DetectionScheduler {
 public:
  explicit FixedDetection(DetectionRect box) : box_(box) {}
  Result<void> run(const DetectionInput&, std::vector<Detection>& detections, std::optional<SectionGrid>&) override {
    // Overwrites whatever the caller passed, so every run yields exactly this one box; the section
    // grid is left as it was.
    detections = {Detection{box_, 0.9f, 4, 5, 1}};
    return ok();
  }
  // Configuration changes are accepted and ignored, so the published box never moves.
  Result<void> update(const TrackedConfiguration&) override { return ok(); }

 private:
  DetectionRect box_;
};

using testing::read_png;
using testing::rgb_at;

class DisplayProcessX11 : public test::XvfbTest {
 protected:
  void TearDown() override {
    // Deletes the saved frames before the server goes down; remove_all on a folder that was never
    // created removes nothing and is not an error.
    std::filesystem::remove_all(folder_);
    XvfbTest::TearDown();
  }
  // Named by process id so that test processes running in parallel never share a save folder.
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("qv_display_process_" + std::to_string(::getpid()));
};

TEST_F(DisplayProcessX11, DetectionsAreCoveredInTheOverlayAndASaveWritesBothFrames) {
  test::TestWindow red(display(), 100, 80, 120, 90, kRed);
  // The red window spans 100..219 x 80..169, exactly the stub's box; the blue one spans 400..459 x
  // 300..359, where no box is.
  test::TestWindow blue(display(), 400, 300, 60, 60, kBlue);
  // Screen and work area both cover the whole display, so frame, texture and screen pixels
  // coincide and the box lands on the red window unchanged.
  const DisplayCoordinates coordinates{{0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, 0};
  auto render = create_render_target_window(coordinates.work_coordinates, display());
  ASSERT_TRUE(render.ok()) << render.error().to_string();

  Runtime runtime(RuntimeOptions{1, 4, std::chrono::milliseconds(1000)});
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  SharedConfiguration configuration(track_configuration(ConfigurationValues{}));
  DisplayProcessOptions options;
  options.display_name = display();
  // Constant coordinates: the loop never sees a change of work area in this test.
  options.display_coordinates = [coordinates]() -> Result<DisplayCoordinates> { return coordinates; };
  options.create_scheduler = [](const TrackedConfiguration&) -> Result<SchedulerBox> {
    return SchedulerBox(std::make_unique<FixedDetection>(DetectionRect{100, 80, 120, 90}));
  };
  // Saves go into folder_, and the clock stub returns time 0, matching the 0 passed to
  // saved_frame_paths below.
  options.saves = {[this]() -> Result<std::filesystem::path> { return folder_; }, [] { return std::time_t{0}; }};
  options.runtime = &runtime;
  // run_display_process blocks until Stop, so it runs on the blocking pool; render, receiver and
  // options are moved in because the loop owns them from then on.
  auto task = runtime.spawn_blocking(
      [render = std::move(*render), receiver = std::move(receiver), configuration,
       options = std::move(options)]() mutable {
        return run_display_process(std::move(render), std::move(receiver), configuration, std::move(options));
      });

  // The overlay shows the red window covered, the blue one as it is.
  EXPECT_TRUE(test::wait_until([&] {
    // (160,125) is the centre of the red window and (430,330) lies inside the blue one; both must
    // hold, since black alone would also match an overlay that covers everything.
    return test::screen_pixel(probe_, 160, 125) == 0x000000 && test::screen_pixel(probe_, 430, 330) == kBlue;
  })) << std::hex << test::screen_pixel(probe_, 160, 125);

  ASSERT_TRUE(sender.send(SaveNextFrame{}).ok());  // the screen stays still: the message alone wakes the loop
  // The file names depend only on the folder and the stubbed time 0.
  const auto paths = saved_frame_paths(folder_, 0);
  // Only the rendered file is awaited; the captured one is read after the task has been joined.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(paths.rendered); }));
  ASSERT_TRUE(sender.send(Stop{}).ok());
  auto outcome = task.join();
  // On failure, prints the task's description and, when the loop returned an error, that error's
  // text.
  ASSERT_TRUE(outcome.is_success()) << outcome.description()
                                    << (outcome.has_result() && !outcome.result().ok()
                                            ? outcome.result().error().to_string()
                                            : "");

  const gfx::Bitmap captured = read_png(paths.captured);
  const gfx::Bitmap rendered = read_png(paths.rendered);
  ASSERT_EQ(captured.info.width, kWidth);
  ASSERT_EQ(rendered.info.height, kHeight);
  // The captured frame keeps the red window, the rendered one has it blacked out, and outside the
  // box both hold the blue window.
  EXPECT_EQ(rgb_at(captured, 160, 125), kRed);
  EXPECT_EQ(rgb_at(rendered, 160, 125), 0x000000u);
  EXPECT_EQ(rgb_at(captured, 430, 330), kBlue);
  EXPECT_EQ(rgb_at(rendered, 430, 330), kBlue);
}

TEST_F(DisplayProcessX11, AWorkAreaChangeMovesTheOverlayAndKeepsPresenting) {
  test::TestWindow window(display(), 100, 80, 120, 90, kRed);
  // Shared with the loop's coordinates callback; the mutex guards the change the test makes while
  // the loop may be reading it.
  auto coordinates = std::make_shared<DisplayCoordinates>(
      DisplayCoordinates{{0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, 0});
  auto mutex = std::make_shared<std::mutex>();
  auto render = create_render_target_window(coordinates->work_coordinates, display());
  ASSERT_TRUE(render.ok()) << render.error().to_string();
  // The window id is kept so the probe connection can still query the overlay after render has
  // moved into the task.
  const Window overlay = static_cast<Window>((*render)->window());

  Runtime runtime(RuntimeOptions{1, 4, std::chrono::milliseconds(1000)});
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  SharedConfiguration configuration(track_configuration(ConfigurationValues{}));
  DisplayProcessOptions options;
  options.display_name = display();
  options.display_coordinates = [coordinates, mutex]() -> Result<DisplayCoordinates> {
    std::lock_guard lock(*mutex);
    return *coordinates;
  };
  options.create_scheduler = [](const TrackedConfiguration&) -> Result<SchedulerBox> {
    return SchedulerBox(std::make_unique<FixedDetection>(DetectionRect{100, 80, 120, 90}));
  };
  options.runtime = &runtime;
  auto task = runtime.spawn_blocking(
      [render = std::move(*render), receiver = std::move(receiver), configuration,
       options = std::move(options)]() mutable {
        return run_display_process(std::move(render), std::move(receiver), configuration, std::move(options));
      });
  // Only the overlay shows black over the red window: the process runs with the first coordinates.
  ASSERT_TRUE(test::wait_until([&] { return test::screen_pixel(probe_, 160, 125) == 0x000000; }));

  {
    std::lock_guard lock(*mutex);
    // The work area loses its top 40 rows, while the red window stays where it is on screen.
    coordinates->work_coordinates = {0, 40, kWidth, kHeight - 40};  // a panel appears at the top
  }
  // XOR with 1 makes each fill alternate between 0x0000fe and 0x0000ff, so every call is a new
  // picture and the loop has something to capture.
  std::uint32_t fill = kBlue;
  const auto overlay_geometry = [&] {
    window.fill(fill ^= 0x000001);  // a change on screen brings the next frame
    XWindowAttributes attributes{};
    XGetWindowAttributes(probe_, overlay, &attributes);
    return DisplayRect{attributes.x, attributes.y, attributes.width, attributes.height};
  };
  // Waits until the X server reports the overlay window itself at the new work area.
  EXPECT_TRUE(test::wait_until([&] { return overlay_geometry() == DisplayRect{0, 40, kWidth, kHeight - 40}; }));
  // The recreated texture is presented at the new place: the detection's bar
  // (texture pixels) now lands 40 pixels lower on screen, the window shows above it.
  EXPECT_TRUE(test::wait_until([&] {
    window.fill(fill ^= 0x000001);
    // Box rows 80..169 in texture pixels lie at 120..209 on screen after the 40-row shift, so 200
    // is covered and 100 is not. The mask checks only that red and green are zero, because the
    // blue byte flips with each fill.
    return test::screen_pixel(probe_, 160, 200) == 0x000000 && (test::screen_pixel(probe_, 160, 100) & 0xffff00) == 0;
  })) << std::hex << test::screen_pixel(probe_, 160, 200) << " " << test::screen_pixel(probe_, 160, 100);

  ASSERT_TRUE(sender.send(Stop{}).ok());
  auto outcome = task.join();
  EXPECT_TRUE(outcome.is_success()) << outcome.description();
}

}  // namespace
}  // namespace quenvara::display_process
