// The real 18-class detector built into the default program, on a real
// photograph (Debian's python3-skimage data) and on a plain desktop, through
// the display process's own path: frame texture, GL letterbox, ONNX Runtime,
// decoding, fusion, the merge across sections and tracking. Scores of a real
// network are not exact: the checks are about where boxes land and what they
// are, never about score values.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <iterator>

#include "configuration/tracked_configuration.hpp"
#include "display_process/inference/embedded_models.hpp"
#include "display_process/inference/gl_letterbox.hpp"
#include "display_process/inference/schedulers.hpp"
#include "gfx/codec.hpp"
#include "gfx/context.hpp"
#include "frame_texture.hpp"
#include "inference_test_support.hpp"

namespace quenvara::inference {
namespace {

using test::RgbaFrame;

constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr std::int32_t kFaceFemaleLabel = 12;
constexpr std::int32_t kFaceMaleLabel = 13;

// A grey desktop with a few flat windows, title bars, text-like stripes and a
// gradient: what a screen shows when nothing on it should be found.
RgbaFrame plain_desktop() {
  RgbaFrame frame(1920, 1080);
  for (std::uint32_t y = 0; y < 1080; ++y) {
    const auto shade = static_cast<std::uint8_t>(40 + y * 60 / 1080);
    frame.fill(0, y, 1920, 1, shade, shade, static_cast<std::uint8_t>(shade + 20));
  }
  struct Window { std::uint32_t x, y, w, h; std::uint8_t r, g, b; };
  for (const Window& w : {Window{80, 60, 900, 600, 240, 240, 240}, Window{1000, 200, 820, 700, 250, 250, 250},
                          Window{300, 700, 600, 300, 30, 30, 36}}) {
    frame.fill(w.x, w.y, w.w, w.h, w.r, w.g, w.b);
    frame.fill(w.x, w.y, w.w, 32, 60, 90, 160);  // title bar
    const std::uint8_t ink = w.r > 128 ? 20 : 220;
    for (std::uint32_t line = w.y + 50; line + 12 < w.y + w.h; line += 24) {
      for (std::uint32_t word = w.x + 20; word + 60 < w.x + w.w; word += 90) frame.fill(word, line, 60, 10, ink, ink, ink);
    }
  }
  frame.fill(0, 1040, 1920, 40, 25, 25, 30);  // task bar
  return frame;
}

// A decoded picture (opaque RGBA) drawn into the frame at (x, y), each pixel
// as a zoom x zoom block, as an image viewer shows it zoomed in.
void paste(RgbaFrame& frame, const gfx::Bitmap& picture, std::uint32_t x, std::uint32_t y, std::uint32_t zoom) {
  const auto w = static_cast<std::uint32_t>(picture.info.width);
  const auto h = static_cast<std::uint32_t>(picture.info.height);
  for (std::uint32_t row = 0; row < h * zoom; ++row) {
    const std::uint8_t* src = picture.row(static_cast<int>(row / zoom));
    std::uint8_t* dst = &frame.rgba[((std::size_t{y} + row) * frame.width + x) * 4];
    for (std::uint32_t col = 0; col < w * zoom; ++col) std::copy_n(src + (col / zoom) * 4, 4, dst + std::size_t{col} * 4);
  }
}

using test::FrameTexture;

struct Setting {
  const char* name;
  DetectionModel model;
  bool sectioning;
  // The labels a box over the face may carry. Both faces share one body-part
  // group; in a section the face is seen larger and the network's call of
  // its sex is not one to build a test on.
  std::vector<std::int32_t> face_labels;
};

class RealDetector : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    if (!gl_.ok()) GTEST_SKIP() << gl_.error().to_string();
    // The default build embeds the detector's own file, not a test pattern.
    ASSERT_GT(embedded_model_320().bytes.size(), 1'000'000u) << "built with a stand-in 320 model";
  }

  // Detections published after a few due frames, as the display process
  // would see them with the configuration's defaults except the setting.
  std::vector<Detection> detect(const RgbaFrame& frame) {
    const Setting& setting = GetParam();
    ConfigurationValues values = default_configuration();
    values.scanning_model = setting.model;
    values.scanning_sectioning_enabled = setting.sectioning;
    const TrackedConfiguration record = track_configuration(values);
    auto created = create_inference_scheduler(values.scanning_scan_mode, record,
                                              {blocking_pool_spawner(runtime_), [this] { return now_; }});
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    if (!created.ok()) return {};
    InferenceScheduler scheduler = std::move(created).value();
    const FrameTexture texture(frame);
    GlTextureFrame input = texture.input(letterbox_);
    std::vector<Detection> detections;
    std::optional<SectionGrid> sections;
    for (int step = 0; step < 3; ++step) {
      now_ = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(100 * step);
      const Result<void> ran = scheduler.run(input, detections, sections);
      EXPECT_TRUE(ran.ok()) << ran.error().to_string();
    }
    return detections;
  }

  Result<gfx::GpuContext> gl_ = gfx::create_gpu_context();  // first in, last out
  GlLetterbox letterbox_;
  Runtime runtime_{RuntimeOptions{1}};
  std::chrono::steady_clock::time_point now_{};
};

std::string describe(const std::vector<Detection>& detections) {
  std::string text;
  for (const Detection& d : detections) {
    text += "label " + std::to_string(d.label) + " score " + std::to_string(d.score) + " at (" +
            std::to_string(d.rect.x) + ", " + std::to_string(d.rect.y) + ", " + std::to_string(d.rect.width) +
            ", " + std::to_string(d.rect.height) + ")\n";
  }
  return text;
}

TEST_P(RealDetector, FindsTheAstronautsFaceWhereItIs) {
  std::ifstream file(kAstronaut, std::ios::binary);
  if (!file) GTEST_SKIP() << kAstronaut << " is missing (python3-skimage, scripts/install-deps)";
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  auto decoded = gfx::decode_image(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  ASSERT_EQ(decoded.value().info.width, 512);

  // The picture zoomed to twice its size, nearly the screen's height.
  constexpr std::uint32_t kX = 448, kY = 28, kZoom = 2;
  RgbaFrame frame = plain_desktop();
  paste(frame, decoded.value(), kX, kY, kZoom);
  const std::vector<Detection> detections = detect(frame);

  // Eyes to chin of the face in the picture, in frame pixels.
  const float face_left = kX + 190.0f * kZoom, face_top = kY + 100.0f * kZoom;
  const float face_right = kX + 262.0f * kZoom, face_bottom = kY + 170.0f * kZoom;
  const auto face = std::find_if(detections.begin(), detections.end(), [&](const Detection& d) {
    return std::ranges::find(GetParam().face_labels, d.label) != GetParam().face_labels.end() && d.rect.x <= face_left && d.rect.y <= face_top &&
           d.rect.x + d.rect.width >= face_right && d.rect.y + d.rect.height >= face_bottom;
  });
  ASSERT_NE(face, detections.end()) << "no face box covers the face; detections:\n" << describe(detections);
  // The box is about the face, not the picture or the screen.
  EXPECT_GE(face->rect.x, kX + 120.0f * kZoom);
  EXPECT_GE(face->rect.y, kY + 0.0f);
  EXPECT_LE(face->rect.x + face->rect.width, kX + 340.0f * kZoom);
  EXPECT_LE(face->rect.y + face->rect.height, kY + 260.0f * kZoom);

  EXPECT_GE(face->score, default_configuration().scanning_filtering_score_threshold);
  EXPECT_TRUE(face->track_id.has_value());
}

TEST_P(RealDetector, PlainDesktopGivesNothingAboveTheDefaultThreshold) {
  const std::vector<Detection> detections = detect(plain_desktop());
  EXPECT_TRUE(detections.empty()) << describe(detections);
}

// The detector was trained on red, green, blue planes: a pure red screen must
// reach its session as the first plane, at either size, through the GPU.
TEST(RealDetectorInput, APureRedFrameLandsInTheFirstPlane) {
  const Result<gfx::GpuContext> gl = gfx::create_gpu_context();
  if (!gl.ok()) GTEST_SKIP() << gl.error().to_string();
  RgbaFrame frame(1920, 1080);
  frame.fill(0, 0, 1920, 1080, 255, 0, 0);
  const FrameTexture texture(frame);
  GlLetterbox letterbox;
  GlTextureFrame input = texture.input(letterbox);
  for (const DetectionModel model : {DetectionModel::Model320n, DetectionModel::Model640m}) {
    auto session = InferenceSession::create(detection_model(model), {1, 1, 1});
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    const SectionRect whole{0, 0, 1920, 1080};
    ASSERT_TRUE(input.letterbox(session.value(), std::span(&whole, 1)).ok());
    const std::size_t side = session->input_side(), plane = side * side;
    // A row through the middle of the scaled screen.
    const std::span<const float> values = session->input();
    for (std::size_t x = 0; x < side; ++x) {
      const std::size_t i = side / 2 * side + x;
      ASSERT_EQ(values[i], 1.0f) << side << " at " << x;
      ASSERT_EQ(values[plane + i], 0.0f) << side << " at " << x;
      ASSERT_EQ(values[2 * plane + i], 0.0f) << side << " at " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, RealDetector,
                         ::testing::Values(Setting{"Model320WholeFrame", DetectionModel::Model320n, false,
                                                   {kFaceFemaleLabel}},
                                           Setting{"Model640StandIn", DetectionModel::Model640m, false,
                                                   {kFaceFemaleLabel}},
                                           Setting{"Model320Sections", DetectionModel::Model320n, true,
                                                   {kFaceFemaleLabel, kFaceMaleLabel}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenvara::inference
