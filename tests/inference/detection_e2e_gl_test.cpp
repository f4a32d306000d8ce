// Detection end to end as the display process runs it: a frame texture in the
// renderer's GL context (EGL surfaceless here), schedulers built from the configuration, the GL
// letterbox, ONNX Runtime over the embedded synthetic models, decoding,
// fusion, the merge across sections and tracking.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <thread>

#include "configuration/tracked_configuration.hpp"
#include "display_process/inference/gl_letterbox.hpp"
#include "display_process/inference/schedulers.hpp"
#include "frame_texture.hpp"
#include "inference_test_support.hpp"
#include "gfx/context.hpp"

namespace quenvara::inference {
namespace {

using test::RgbaFrame;

using test::FrameTexture;

class DetectionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gl_.ok()) GTEST_SKIP() << gl_.error().to_string();
  }
  void at(int ms) { now_ = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms); }
  SchedulerEnvironment environment() {
    return {blocking_pool_spawner(runtime_), [this] { return now_; }};
  }
  InferenceScheduler scheduler(const TrackedConfiguration& record) {
    auto created = create_inference_scheduler(record.values.scanning_scan_mode, record, environment());
    if (!created.ok()) ADD_FAILURE() << created.error().to_string();
    return std::move(created).value();
  }

  Result<gfx::GpuContext> gl_ = gfx::create_gpu_context();  // first in, last out: GL objects below go before it
  GlLetterbox letterbox_;
  Runtime runtime_{RuntimeOptions{1}};
  std::chrono::steady_clock::time_point now_{};
  std::vector<Detection> detections_;
  std::optional<SectionGrid> sections_;
};

TEST_F(DetectionEndToEnd, RedSquareComesBackAtItsPixelBoxFromBothSchedulers) {
  // The 640 model sees this square centred at (320, 320), 64 x 64.
  RgbaFrame frame(1920, 1080);
  frame.fill(864, 444, 192, 192, 255, 0, 0);
  const FrameTexture texture(frame);
  GlTextureFrame input = texture.input(letterbox_);

  for (const InferenceSchedulerType type : {InferenceSchedulerType::Sync, InferenceSchedulerType::Async}) {
    SCOPED_TRACE(scheduler_type_name(type));
    ConfigurationValues values = default_configuration();
    values.scanning_model = DetectionModel::Model640m;
    values.scanning_sectioning_enabled = false;
    values.scanning_scan_mode = type;
    InferenceScheduler s = scheduler(track_configuration(values));
    detections_.clear();
    sections_ = SectionGrid{};
    at(0);
    ASSERT_TRUE(s.run(input, detections_, sections_).ok());
    // The asynchronous result arrives at a due frame after the run ended.
    at(1000);
    while (detections_.empty()) {
      ASSERT_TRUE(s.run(input, detections_, sections_).ok());
      std::this_thread::yield();
    }
    ASSERT_EQ(detections_.size(), 1u);
    const Detection& d = detections_[0];
    EXPECT_NEAR(d.rect.x, 864.0f, 0.01f);
    EXPECT_NEAR(d.rect.y, 444.0f, 0.01f);
    EXPECT_NEAR(d.rect.width, 192.0f, 0.01f);
    EXPECT_NEAR(d.rect.height, 192.0f, 0.01f);
    EXPECT_EQ(d.label, 4);  // model class 3, FEMALE_BREAST_EXPOSED
    EXPECT_FLOAT_EQ(d.score, 0.9f);
    EXPECT_EQ(d.track_id, 1u);
    EXPECT_FALSE(sections_.has_value()) << "a plain provider publishes no grid";
  }
}

TEST_F(DetectionEndToEnd, SquareAcrossTheSeamIsOneDetectionAndGridChangesRebuildOnUpdate) {
  RgbaFrame frame(1920, 1080);
  frame.fill(1000, 400, 300, 200, 255, 0, 0);  // across the seam band 720 to 1200
  const FrameTexture texture(frame);
  GlTextureFrame input = texture.input(letterbox_);

  TrackedConfiguration record = track_configuration(default_configuration());
  InferenceScheduler s = scheduler(record);
  at(0);
  ASSERT_TRUE(s.run(input, detections_, sections_).ok());
  ASSERT_EQ(detections_.size(), 1u);
  EXPECT_NEAR(detections_[0].rect.x, 1000.0f, 4.0f);
  EXPECT_NEAR(detections_[0].rect.width, 300.0f, 8.0f);
  ASSERT_TRUE(sections_.has_value());
  EXPECT_EQ(sections_->cells, (std::vector<SectionRect>{{0, 0, 1200, 1080}, {720, 0, 1200, 1080}}));

  // Three columns: the update task rebuilds the session with a batch of three,
  // and the letterbox's buffers grow on this thread at the next run.
  ConfigurationValues values = record.values;
  values.scanning_sectioning_section_columns = 3;
  apply_configuration(record, values);
  auto updated = runtime_.spawn_blocking([s = std::move(s), snapshot = std::make_shared<TrackedConfiguration>(record)]() mutable {
                          return update_inference_scheduler_task(std::move(s), snapshot);
                        }).join();
  ASSERT_TRUE(updated.is_success());
  InferenceScheduler rebuilt = std::move(std::move(updated).result()).value();
  EXPECT_EQ(std::get<SectionalInferenceProvider>(*rebuilt.provider()).session().batch(), 3u);
  at(1000);
  ASSERT_TRUE(rebuilt.run(input, detections_, sections_).ok());
  ASSERT_EQ(sections_->cells.size(), 3u);
  ASSERT_EQ(detections_.size(), 1u);
  EXPECT_NEAR(detections_[0].rect.x, 1000.0f, 4.0f);
  EXPECT_NEAR(detections_[0].rect.width, 300.0f, 8.0f);
  EXPECT_EQ(detections_[0].track_id, 1u) << "the grid change kept the tracker";
}

}  // namespace
}  // namespace quenvara::inference
