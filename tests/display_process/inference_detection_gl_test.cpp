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

// A captured picture and the shared texture holding it; with or without a red square.
class Picture {
 public:
  explicit Picture(bool red_square, Clock::time_point captured_at) {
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
  }
  ~Picture() { glDeleteTextures(1, &texture_); }
  DetectionInput input() const { return {frame_.get(), {0, 0, int(kWidth), int(kHeight)}, texture_, kWidth, kHeight}; }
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
