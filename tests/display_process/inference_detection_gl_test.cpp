// Detection as the display loop asks it whether a still picture needs another
// look: the real schedulers over the synthetic models on a GL texture, with a
// hand-stepped clock. A square that appears is published from the look that
// finds it, looked at again when due to confirm its track; then the still
// picture costs nothing.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <thread>

#include "display_process/loop/inference_detection.hpp"
#include "gfx/context.hpp"

namespace quenvara::display_process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// A captured picture and the shared texture holding it; with or without a
// red square. Captured frames hold their pixels; `pixels_in_frame` false
// leaves them out, so detection has only the texture to read.
class Picture {
 public:
  explicit Picture(bool red_square, Clock::time_point captured_at, bool pixels_in_frame = true) {
    frame_ = std::make_shared<CapturedFrame>();
    frame_->width = kWidth;
    frame_->height = kHeight;
    frame_->captured_at = captured_at;
    std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      const std::size_t x = (i / 4) % kWidth, y = (i / 4) / kWidth;
      const bool red = red_square && x >= 864 && x < 1056 && y >= 444 && y < 636;
      rgba[i] = red ? 255 : 16;
      rgba[i + 1] = red ? 0 : 32;
      rgba[i + 2] = red ? 0 : 224;
      rgba[i + 3] = 255;
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &texture_);
    glTextureStorage2D(texture_, 1, GL_RGBA8, kWidth, kHeight);
    glTextureSubImage2D(texture_, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    if (pixels_in_frame) frame_->pixels = std::move(rgba);
  }
  ~Picture() { glDeleteTextures(1, &texture_); }
  DetectionInput input() const {
    return {frame_.get(), {0, 0, int(kWidth), int(kHeight)}, texture_, kWidth, kHeight, frame_};
  }
  const CapturedFrame& frame() const { return *frame_; }

 private:
  std::shared_ptr<CapturedFrame> frame_;
  GLuint texture_ = 0;
};

// The scheduler, and whether the frame is cut into sections (the square
// straddles the seam of the default two).
class InferenceDetectionGl : public ::testing::TestWithParam<std::tuple<InferenceSchedulerType, bool>> {
 protected:
  void SetUp() override {
    if (!gl_.ok()) GTEST_SKIP() << gl_.error().to_string();
    ConfigurationValues values = default_configuration();
    values.scanning_scan_mode = std::get<0>(GetParam());
    values.scanning_sectioning_enabled = std::get<1>(GetParam());
    const TrackedConfiguration record = track_configuration(values);
    auto scheduler = inference::create_inference_scheduler(
        values.scanning_scan_mode, record, {inference::blocking_pool_spawner(runtime_), [this] { return now_; }});
    ASSERT_TRUE(scheduler.ok()) << scheduler.error().to_string();
    detection_.emplace(std::move(*scheduler), letterbox_);
  }
  void at(std::chrono::milliseconds t) { now_ = Clock::time_point{} + t; }
  Result<void> run(const Picture& picture) { return detection_->run(picture.input(), detections_, sections_); }
  // Passes the picture again as the loop does: whenever the answer is "now",
  // and after moving the clock on when it asks for a wait; until detection
  // has settled, or `done` holds.
  void pass_until_settled(const Picture& picture, const std::function<bool()>& done = [] { return false; }) {
    // A hang guard far beyond what a run needs, not a speed check.
    const auto give_up = Clock::now() + 60s;
    while (Clock::now() < give_up) {
      const auto wait = detection_->settle_wait(picture.frame());
      if (!wait || done()) return;
      if (*wait > 0ns) {
        now_ += std::chrono::duration_cast<Clock::duration>(*wait);
        std::this_thread::sleep_for(1ms);  // a run in flight goes on meanwhile
        continue;
      }
      ASSERT_TRUE(run(picture).ok());
      ++passes_;
    }
    FAIL() << "detection never settled";
  }

  Result<gfx::GpuContext> gl_ = gfx::create_gpu_context();  // first in, last out
  inference::GlLetterbox letterbox_;
  Runtime runtime_{RuntimeOptions{1}};
  Clock::time_point now_{};
  std::optional<InferenceDetection> detection_;
  std::vector<Detection> detections_;
  std::optional<SectionGrid> sections_;
  int passes_ = 0;
};

TEST_P(InferenceDetectionGl, ASquareThatAppearsOnAStillScreenIsConfirmedByLookingAgain) {
  const Picture empty(false, Clock::time_point{} + 1ms);
  at(0ms);
  ASSERT_TRUE(run(empty).ok());
  pass_until_settled(empty);
  EXPECT_TRUE(detections_.empty());

  // Appears shortly after that run: not due yet, so the first pass over it does not look.
  const Picture square(true, Clock::time_point{} + 5ms);
  at(5ms);
  ASSERT_TRUE(run(square).ok());
  ASSERT_TRUE(detection_->settle_wait(square.frame()).has_value()) << "the new picture was not looked at";
  pass_until_settled(square, [&] { return !detections_.empty(); });
  ASSERT_EQ(detections_.size(), 1u) << "published by the look that found it";
  // Within the letterbox's sampling of the square (coarser across sections).
  EXPECT_NEAR(detections_[0].rect.x, 864.0f, 4.0f);
  EXPECT_EQ(detections_[0].seen_at, square.frame().captured_at);
  ASSERT_TRUE(detection_->settle_wait(square.frame()).has_value()) << "its track is not confirmed yet";
  passes_ = 0;
  pass_until_settled(square);
  ASSERT_EQ(detections_.size(), 1u);
  EXPECT_NEAR(detections_[0].rect.x, 864.0f, 4.0f);
  EXPECT_GE(passes_, 1) << "looked at again to confirm it";
  EXPECT_LE(passes_, InferenceDetection::kMaxRepasses + 1);

  // Settled: passing the same picture again looks at nothing, however late.
  detections_ = {Detection{}};
  at(10s);
  ASSERT_TRUE(run(square).ok());
  EXPECT_EQ(detections_, std::vector<Detection>{Detection{}});
  EXPECT_FALSE(detection_->settle_wait(square.frame()).has_value());
}

TEST_P(InferenceDetectionGl, AConfigurationUpdateLooksAtThePictureAgain) {
  const Picture square(true, Clock::time_point{} + 1ms);
  at(0ms);
  ASSERT_TRUE(run(square).ok());
  pass_until_settled(square);
  ASSERT_EQ(detections_.size(), 1u);
  ConfigurationValues values = default_configuration();
  values.scanning_scan_mode = std::get<0>(GetParam());
  values.scanning_sectioning_enabled = std::get<1>(GetParam());
  ASSERT_TRUE(detection_->update(track_configuration(values)).ok());
  EXPECT_TRUE(detection_->settle_wait(square.frame()).has_value());
  pass_until_settled(square);
  EXPECT_EQ(detections_.size(), 1u);
}

// The frame in memory and the texture on the GPU hold the same pixels, and
// the two letterboxes agree bit for bit: whichever detection reads, it
// publishes the same boxes.
TEST_P(InferenceDetectionGl, ReadingTheFrameInMemoryFindsWhatTheTextureGives) {
  std::vector<std::vector<Detection>> published;
  for (const bool in_memory : {true, false}) {
    SetUp();  // a fresh scheduler, tracker and clock for each
    at(0ms);
    const Picture square(true, Clock::time_point{} + 1ms, in_memory);
    ASSERT_EQ(texture_pixels_in_frame(square.input()).has_value(), in_memory);
    ASSERT_TRUE(run(square).ok());
    pass_until_settled(square, [&] { return !detections_.empty(); });
    published.push_back(detections_);
    detections_.clear();
  }
  ASSERT_EQ(published[0].size(), 1u);
  EXPECT_EQ(published[0], published[1]);
}

TEST(TexturePixelsInFrame, ViewsTheWorkAreaOnlyWhenTheFrameHoldsAllOfIt) {
  CapturedFrame frame;
  frame.width = 40;
  frame.height = 30;
  frame.pixels.resize(std::size_t{40} * 30 * 4);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    DisplayRect region;
    std::uint32_t width, height;  // the texture's size
    bool viewed;
  };
  const Case cases[] = {
      {"the whole frame", {0, 0, 40, 30}, 40, 30, true},
      {"a work area below a panel", {0, 5, 40, 25}, 40, 25, true},
      {"touching the right and bottom edges", {10, 10, 30, 20}, 30, 20, true},
      {"past the right edge", {11, 0, 30, 30}, 30, 30, false},
      {"past the bottom edge", {0, 1, 40, 30}, 40, 30, false},
      {"left of the frame", {-1, 0, 20, 20}, 20, 20, false},
      {"a texture of another size", {0, 0, 40, 30}, 39, 30, false},
      {"empty", {0, 0, 0, 30}, 0, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DetectionInput input{&frame, c.region, 0, c.width, c.height};
    const auto view = texture_pixels_in_frame(input);
    ASSERT_EQ(view.has_value(), c.viewed);
    if (!view) continue;
    EXPECT_EQ(view->width, c.width);
    EXPECT_EQ(view->height, c.height);
    EXPECT_EQ(view->stride, std::size_t{40} * 4);
    // Its first and last pixels are the work area's corners in the frame.
    const auto at = [&](int x, int y) { return frame.pixels.data() + (std::size_t(y) * 40 + std::size_t(x)) * 4; };
    EXPECT_EQ(view->rgba.data(), at(c.region.x, c.region.y));
    EXPECT_EQ(view->rgba.data() + view->rgba.size() - 4, at(c.region.x + c.region.width - 1, c.region.y + c.region.height - 1));
  }
  frame.pixels.resize(100);  // fewer pixels than its size says
  EXPECT_FALSE(texture_pixels_in_frame({&frame, {0, 0, 40, 30}, 0, 40, 30}).has_value());
  EXPECT_FALSE(texture_pixels_in_frame({nullptr, {0, 0, 40, 30}, 0, 40, 30}).has_value());
}

INSTANTIATE_TEST_SUITE_P(Schedulers, InferenceDetectionGl,
                         ::testing::Combine(::testing::Values(InferenceSchedulerType::Sync,
                                                              InferenceSchedulerType::Async),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == InferenceSchedulerType::Sync ? "Sync"
                                                                                                      : "Async") +
                                  (std::get<1>(info.param) ? "Sections" : "WholeFrame");
                         });

}  // namespace
}  // namespace quenvara::display_process
