/*
 * Tests decoding of a [batch, 22, candidates] float tensor into detections in frame pixels.
 * letterbox_inverse gives each region's scale and border. decode_candidates keeps each candidate's
 * best class when its score reaches the threshold. decode_output also fuses overlapping candidates
 * within each image and refuses tensors of the wrong type or shape with a message. Output builds
 * the tensors: image b of the batch maps back through region b, and an image with no region yields
 * an empty list.
 */
#include "display_process/inference/decode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quenvara::inference {
namespace {

// A [batch, 22, n] output buffer with helpers to place candidates.
struct Output {
  // The batch size, the candidate count per image, the shape reported to the decoder, and batch ×
  // 22 × n zero-filled floats.
  std::int64_t batch, n;
  std::vector<std::int64_t> shape;
  std::vector<float> data;

  Output(std::int64_t batch_, std::int64_t n_)
      : batch(batch_), n(n_), shape{batch_, 22, n_}, data(static_cast<std::size_t>(batch_ * 22 * n_)) {}

  // Row-major index into [b][row][j]. For n = 4, image 1, row 4, candidate 1 is 1·88 + 4·4 + 1 =
  // 105.
  float& at(std::int64_t b, std::int64_t row, std::int64_t j) {
    return data[static_cast<std::size_t>(b * 22 * n + row * n + j)];
  }
  // Rows 0 to 3 hold the box centre and size in model pixels; the letterbox inverse maps them back
  // to the frame.
  void box(std::int64_t b, std::int64_t j, float cx, float cy, float w, float h) {
    at(b, 0, j) = cx;
    at(b, 1, j) = cy;
    at(b, 2, j) = w;
    at(b, 3, j) = h;
  }
  // Class cls scores at row 4 + cls, so classes 0 to 17 fill rows 4 to 21. Every unset score stays
  // 0.
  void score(std::int64_t b, std::int64_t j, int cls, float s) { at(b, 4 + cls, j) = s; }
  OutputTensorView view() const { return {TensorElementType::Float32, shape, data}; }
};

// Model side 640 and score threshold 0.15, the boundary the class test below probes exactly.
const DecodeSettings k640{640, 0.15f, 0.4f};

TEST(LetterboxInverse, MatchesTheCentredBorder) {
  struct Case {
    SectionRect region;
    std::uint32_t side;
    float scale, pad_x, pad_y;
  };
  // 1920 × 1080 at 640: scale 1/3 gives 640 × 360, so pad_y = (640 − 360) / 2 = 140. 1200 × 1080:
  // 1080 · 640/1200 = 576, pad_y 32. The portrait 1080 × 1920 at 320: width 180, pad_x 70. The 500
  // square has no border.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 640, 1.0f / 3.0f, 0.0f, 140.0f},
      {{720, 0, 1200, 1080}, 640, 640.0f / 1200.0f, 0.0f, 32.0f},
      {{0, 0, 1080, 1920}, 320, 320.0f / 1920.0f, 70.0f, 0.0f},
      {{0, 0, 500, 500}, 640, 1.28f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const LetterboxInverse inv = letterbox_inverse(c.region, c.side);
    EXPECT_FLOAT_EQ(inv.scale, c.scale);
    EXPECT_NEAR(inv.pad_x, c.pad_x, 1e-4f);
    EXPECT_NEAR(inv.pad_y, c.pad_y, 1e-4f);
  }
}

TEST(DecodeOutput, MapsCandidatesBackIntoFramePixels) {
  Output out(2, 4);
  for (int b = 0; b < 2; ++b) {
    out.box(b, 1, 320, 320, 64, 64);
    out.score(b, 1, 14, 0.9f);
  }
  // The whole 1920 x 1080 frame.
  const SectionRect frame{0, 0, 1920, 1080};
  // One region for a batch of two, so only image 0 is mapped back.
  auto whole = decode_output(out.view(), std::span(&frame, 1), k640);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  ASSERT_EQ(whole->size(), 2u);
  ASSERT_EQ((*whole)[0].size(), 1u);
  EXPECT_TRUE((*whole)[1].empty()) << "an image without a region stays empty";
  const Detection& d = (*whole)[0][0];
  // Traced: cx = 320 · 3 = 960 and w = 64 · 3 = 192, so x = 960 − 96 = 864. cy = (320 − 140) · 3 =
  // 540, so y = 444.
  EXPECT_FLOAT_EQ(d.rect.x, 864.0f);
  EXPECT_FLOAT_EQ(d.rect.y, 444.0f);
  EXPECT_FLOAT_EQ(d.rect.width, 192.0f);
  EXPECT_FLOAT_EQ(d.rect.height, 192.0f);
  EXPECT_FLOAT_EQ(d.score, 0.9f);
  EXPECT_EQ(d.label, 9);   // MALE_GENITALIA_EXPOSED
  EXPECT_EQ(d.group, 13);
  EXPECT_FALSE(d.track_id.has_value());

  // Two sections of the same frame: the second is shifted by its x.
  const std::vector<SectionRect> cells = {{0, 0, 1200, 1080}, {720, 0, 1200, 1080}};
  auto sections = decode_output(out.view(), cells, k640);
  ASSERT_TRUE(sections.ok());
  ASSERT_EQ((*sections)[1].size(), 1u);
  const Detection& s = (*sections)[1][0];
  // Region {720, 0, 1200, 1080}: scale 640/1200 and pad_y 32. cx = 320 · 1.875 = 600, w = 120, so
  // x = 540 in the region and 1260 in the frame. cy = 288 · 1.875 = 540, so y = 480.
  EXPECT_FLOAT_EQ(s.rect.x, 720.0f + 540.0f);
  EXPECT_FLOAT_EQ(s.rect.y, 480.0f);
  EXPECT_FLOAT_EQ(s.rect.width, 120.0f);
  EXPECT_FLOAT_EQ((*sections)[0][0].rect.x, 540.0f);
}

TEST(DecodeOutput, PicksTheBestClassAndAppliesTheThreshold) {
  Output out(1, 6);
  for (int j = 0; j < 6; ++j) out.box(0, j, 100.0f + 100.0f * static_cast<float>(j), 100, 20, 20);
  out.score(0, 0, 3, 0.15f);  // equal to the threshold: kept
  out.score(0, 1, 3, 0.1499f);  // just below: dropped
  out.score(0, 2, 7, 0.5f);  // tie between 7 and 2: the lower class wins
  out.score(0, 2, 2, 0.5f);
  out.score(0, 3, 0, -1.0f);  // nothing above 0: dropped
  out.score(0, 3, 9, std::numeric_limits<float>::quiet_NaN());
  out.score(0, 4, 17, 0.3f);  // the last class
  out.score(0, 4, 16, 0.2f);
  out.score(0, 5, 5, std::numeric_limits<float>::quiet_NaN());  // NaN never wins
  out.score(0, 5, 6, 0.6f);
  const SectionRect square{0, 0, 640, 640};
  // decode_candidates does not fuse and keeps candidate order. Candidates 0, 2, 4 and 5 survive; 1
  // is below the threshold and 3 has no positive score.
  auto r = decode_candidates(out.view(), std::span(&square, 1), k640);
  ASSERT_TRUE(r.ok());
  const auto& list = (*r)[0];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].label, MODEL_CLASS_LABELS[3]);
  EXPECT_EQ(list[1].label, MODEL_CLASS_LABELS[2]);
  EXPECT_EQ(list[1].group, 10);
  EXPECT_EQ(list[2].label, 3);  // BUTTOCKS_COVERED
  EXPECT_EQ(list[3].label, 19);  // ANUS_EXPOSED
  EXPECT_FLOAT_EQ(list[3].score, 0.6f);
}

// Zero width, NaN and infinite boxes are dropped before fusion, whatever their scores.
TEST(DecodeOutput, DropsBrokenBoxesAndFusesEachImage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Output out(1, 5);
  out.box(0, 0, 100, 100, 0, 20);  // no width
  out.box(0, 1, nan, 100, 20, 20);
  out.box(0, 2, 100, 100, 20, std::numeric_limits<float>::infinity());
  out.box(0, 3, 300, 300, 40, 40);  // these two fuse
  out.box(0, 4, 302, 300, 40, 40);
  for (int j = 0; j < 5; ++j) out.score(0, j, 1, 0.5f);  // FACE_FEMALE
  // Candidates 3 and 4 fuse even with different best classes, because these classes share a group.
  out.score(0, 4, 12, 0.8f);  // FACE_MALE shares the face group
  const SectionRect square{0, 0, 640, 640};
  auto r = decode_output(out.view(), std::span(&square, 1), k640);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)[0].size(), 1u);
  EXPECT_EQ((*r)[0][0].label, 13);
  EXPECT_FLOAT_EQ((*r)[0][0].score, 0.8f);
  // The fused x lies strictly between the inputs' 280 and 282, so fusion blends the boxes. The
  // score is the stronger candidate's 0.8.
  EXPECT_GT((*r)[0][0].rect.x, 280.0f);
  EXPECT_LT((*r)[0][0].rect.x, 282.0f);
}

TEST(DecodeOutput, RefusesOutputsOfTheWrongTypeOrShape) {
  // 132 floats, exactly 2 × 22 × 3.
  const std::vector<float> data(2 * 22 * 3);
  const SectionRect region{0, 0, 640, 640};
  struct Case {
    const char* name;
    TensorElementType type;
    std::vector<std::int64_t> shape;
    std::size_t values;
    const char* message;
  };
  const Case cases[] = {
      {"half floats", TensorElementType::Float16, {2, 22, 3}, 132, "Model output is not a 32-bit float tensor"},
      {"rank 2", TensorElementType::Float32, {22, 6}, 132,
       "Model output has shape `[22, 6]`, expected [batch, 22, candidates]"},
      {"21 rows", TensorElementType::Float32, {2, 21, 3}, 132,
       "Model output has shape `[2, 21, 3]`, expected [batch, 22, candidates]"},
      {"negative", TensorElementType::Float32, {-2, 22, 3}, 132,
       "Model output has shape `[-2, 22, 3]`, expected [batch, 22, candidates]"},
      {"too few values", TensorElementType::Float32, {2, 22, 3}, 131,
       "Model output holds 131 values, its shape `[2, 22, 3]` needs 132"},
      {"shape beyond the data", TensorElementType::Float32, {3, 22, 3}, 132,
       "Model output holds 132 values, its shape `[3, 22, 3]` needs 198"},
      {"overflowing shape", TensorElementType::Float32, {std::int64_t{1} << 62, 22, std::int64_t{1} << 40}, 132,
       "Model output shape `[4611686018427387904, 22, 1099511627776]` is too large"},
  };
  for (const Case& c : cases) {
    // first(c.values) trims the data, so the size check sees fewer values than the shape needs.
    const OutputTensorView view{c.type, c.shape, std::span(data).first(c.values)};
    const auto r = decode_output(view, std::span(&region, 1), k640);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  // An empty batch or no candidates is not an error.
  const std::vector<std::int64_t> empty_shape{1, 22, 0};
  // Zero candidates with an empty span decode to one empty list per image.
  const auto r = decode_output({TensorElementType::Float32, empty_shape, {}}, std::span(&region, 1), k640);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].empty());
}

}  // namespace
}  // namespace quenvara::inference
