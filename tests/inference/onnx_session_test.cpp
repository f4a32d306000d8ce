// The sessions over the embedded synthetic models, run by ONNX Runtime on the
// CPU: frames are letterboxed by the CPU reference, run and decoded.

#include "display_process/inference/onnx_session.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/sections.hpp"

namespace quenvara::inference {
namespace {

struct Frame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;
  Frame(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgba(std::size_t{w} * h * 4, 0) {
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r,
            std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      for (std::uint32_t x = x0; x < x0 + w; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
    }
  }
  CpuFrame view() const { return {rgba, width, height, std::size_t{width} * 4}; }
};

// Each case builds a session at the given batch, runs it before anything is letterboxed into it
// and checks the input size and the output shape; a batch of 2 needs 2 × 3 × 640 × 640 input
// floats.
TEST(InferenceSession, EmbeddedModelsHaveTheDetectorInterface) {
  struct Case {
    const EmbeddedModel& model;
    std::uint64_t batch;
    std::int64_t candidates;
  };
  // No letterbox call comes before run(), so the session's input is as created, and the checks
  // below expect it to read as black.
  for (const Case& c : {Case{embedded_model_320(), 1, 2100}, Case{embedded_model_640(), 2, 8400}}) {
    auto session = InferenceSession::create(c.model, {c.batch, 1, 1});
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ(session->input().size(), c.batch * 3 * c.model.input_side * c.model.input_side);
    auto output = session->run();
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    const OutputTensorView view = output->view();
    EXPECT_EQ(view.element_type, TensorElementType::Float32);
    EXPECT_EQ(std::vector<std::int64_t>(view.shape.begin(), view.shape.end()),
              (std::vector<std::int64_t>{static_cast<std::int64_t>(c.batch), 22, c.candidates}));
    // A black input shows no pattern.
    const SectionRect region{0, 0, c.model.input_side, c.model.input_side};
    // Only one region is passed, yet one detection list comes back per batch slot, so the batch of
    // 2 is expected to give two lists.
    auto detections = run_inference_session(*session, std::span(&region, 1), 0.15f, 0.4f);
    ASSERT_TRUE(detections.ok());
    ASSERT_EQ(detections->size(), c.batch);
    EXPECT_TRUE(detections->front().empty());
  }
}

// At 1920 × 1080 into 640 the scale is 3 and the border is 140 rows, so the red square at (864,
// 444), 192 wide, lands at (288, 288), 64 wide, in the input. The blue bar becomes about 10 × 20
// input pixels at fractional coordinates, hence the looser checks on it.
TEST(InferenceSession, RedSquareComesBackAtItsFramePosition) {
  // The square the 640 model sees centred at (320, 320), 64 x 64.
  Frame frame(1920, 1080);
  frame.fill(864, 444, 192, 192, 255, 0, 0);
  frame.fill(100, 100, 30, 60, 0, 0, 255);
  auto session = InferenceSession::create(embedded_model_640(), {1, 2, 1});
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  const SectionRect whole{0, 0, 1920, 1080};
  // The square is written into batch slot 0 with the model's own plane order before the run.
  ASSERT_TRUE(letterbox_regions(frame.view(), std::span(&whole, 1), 640, 1, session->model().planes, session->input()).ok());
  auto result = run_inference_session(*session, std::span(&whole, 1), 0.15f, 0.4f);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // The red detection is expected first and the blue one second.
  ASSERT_EQ((*result)[0].size(), 2u);
  const Detection& red = (*result)[0][0];
  // Mapping back reverses the letterbox exactly: (288 × 3, (288 − 140) × 3, 64 × 3) is (864, 444,
  // 192).
  EXPECT_EQ(red.rect, (DetectionRect{864, 444, 192, 192}));
  EXPECT_FLOAT_EQ(red.score, 0.9f);
  EXPECT_EQ(red.label, 4);  // class 3, FEMALE_BREAST_EXPOSED
  EXPECT_EQ(red.group, 5);
  const Detection& blue = (*result)[0][1];
  EXPECT_EQ(blue.label, 15);  // class 7, FEET_EXPOSED
  EXPECT_NEAR(blue.rect.x, 100.0f, 3.0f);
  EXPECT_NEAR(blue.rect.height, 60.0f, 3.0f);
}

// Two columns with 0.25 overlap give cells at x 0..1200 and 720..1920, so the square at x
// 1000..1300 lies across the seam at 1200.
TEST(InferenceSession, SquareAcrossTheSeamOfTwoSectionsMergesIntoOne) {
  Frame frame(1920, 1080);
  frame.fill(1000, 400, 300, 200, 255, 0, 0);
  const SectionGrid grid = frame_section_grid(1920, 1080, 2, 1, 0.25f);
  auto session = InferenceSession::create(embedded_model_320(), {2, 2, 1});
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  // Both cells go into one batch-2 input, one cell per slot, in grid order.
  ASSERT_TRUE(letterbox_regions(frame.view(), grid.cells, 320, 2, session->model().planes, session->input()).ok());
  auto per_cell = run_inference_session(*session, grid.cells, 0.15f, 0.4f);
  ASSERT_TRUE(per_cell.ok()) << per_cell.error().to_string();
  ASSERT_EQ((*per_cell)[0].size(), 1u);  // the left section sees the part up to x = 1200
  ASSERT_EQ((*per_cell)[1].size(), 1u);
  // The left cell sees only up to its own right edge, so its box is cut off at x = 1200.
  EXPECT_NEAR((*per_cell)[0][0].rect.x + (*per_cell)[0][0].rect.width, 1200.0f, 4.0f);

  // The cut-off box and the whole one are joined into one box in frame coordinates.
  const auto merged = merge_grid_detections(grid, *per_cell, 0.4f);
  ASSERT_EQ(merged.size(), 1u);
  // Sections are scaled by 1200 / 320, so edges land within one input pixel.
  EXPECT_NEAR(merged[0].rect.x, 1000.0f, 4.0f);
  EXPECT_NEAR(merged[0].rect.y, 400.0f, 4.0f);
  EXPECT_NEAR(merged[0].rect.width, 300.0f, 8.0f);
  EXPECT_NEAR(merged[0].rect.height, 200.0f, 8.0f);
  EXPECT_EQ(merged[0].label, 4);
}

// A requested batch above kMaxSessionBatch is lowered to it, and a batch of 0 is raised to 1.
TEST(InferenceSession, CapsTheBatchAndReportsBrokenModels) {
  auto capped = InferenceSession::create(embedded_model_320(), {1000, 1, 1});
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->batch(), kMaxSessionBatch);
  auto at_least_one = InferenceSession::create(embedded_model_320(), {0, 1, 1});
  ASSERT_TRUE(at_least_one.ok());
  EXPECT_EQ(at_least_one->batch(), 1u);

  // Eight arbitrary bytes do not parse as a model, so creation fails with a chain of contexts
  // whose outer two are checked.
  static const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const EmbeddedModel broken{"broken", 320, 2100, garbage};
  auto session = InferenceSession::create(broken, {1, 1, 1});
  ASSERT_FALSE(session.ok());
  const auto& chain = session.error().chain();
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "Failed to create inference session");
  EXPECT_EQ(chain[1], "Failed to create inference session from model bytes");
}

}  // namespace
}  // namespace quenvara::inference
