// The box censor on a GPU surface: fill alpha in both forms, outline and
// label placement, the score label that does not fit, the label texts.

#include <gtest/gtest.h>

#include "censoring_module/censoring/box.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

using testing::detection;
using testing::plain_params;
using testing::Px;
using testing::str;

const Label kBreast{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false};
const Label kFace{"FACE", "Face", "Faces", 0, 0, false, false};
const Label kButtocks{"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 3, 2, true, false};

constexpr Px kFill{0, 0, 255, 255};     // opaque blue
constexpr Px kBorder{0, 255, 0, 255};   // opaque green
constexpr Px kSource{200, 120, 40, 255};

BoxPresetConfig box_preset(std::uint8_t fill_alpha, BoxDisplay display = BoxDisplay::Nothing) {
  BoxPresetConfig box;
  box.scale = 1;
  box.display = display;
  box.font_size = 3;
  box.font_color = Color::argb(255, 255, 255, 255);
  box.fill_color = Color::argb(fill_alpha, 0, 0, 255);
  box.border_color = Color::argb(255, 0, 255, 0);
  return box;
}

TEST(BoxLayout, LineWidthFollowsThePictureSize) {
  EXPECT_EQ(box_line_width(1280, 720), 2);
  EXPECT_EQ(box_line_width(1920, 1080), 4);
  EXPECT_EQ(box_line_width(3840, 2160), 6);
  EXPECT_EQ(box_line_width(96, 64), 2);  // never below 2
}

TEST(BoxLayout, NameLabelUsesPluralsAndJoinsLabels) {
  const SimpleEntry b1 = detection(0, 0, 1, 1, kBreast);
  const SimpleEntry b2 = detection(0, 0, 1, 1, kBreast);
  const SimpleEntry face = detection(0, 0, 1, 1, kFace);
  const SimpleEntry buttocks = detection(0, 0, 1, 1, kButtocks);
  EXPECT_EQ(box_name_label_text(std::vector{b1}), "Breast");
  EXPECT_EQ(box_name_label_text(std::vector{b1, b2}), "Breasts");
  // Gathered by body part: face (0) before breast (1) before buttocks (2).
  EXPECT_EQ(box_name_label_text(std::vector{buttocks, b1, face}), "Face & Breast & Buttocks");
  EXPECT_EQ(box_name_label_text(std::vector{b1, face, b2}), "Face & Breasts");
}

TEST(BoxLayout, ScoreIsTheMeanWithTwoDecimals) {
  EXPECT_EQ(box_score_text(std::vector{detection(0, 0, 1, 1, kBreast, 0.5f), detection(0, 0, 1, 1, kBreast, 0.6f),
                                       detection(0, 0, 1, 1, kBreast, 0.7f)}),
            "0.60");
  EXPECT_EQ(box_score_text(std::vector{detection(0, 0, 1, 1, kBreast, 0.8712f)}), "0.87");
}

TEST(BoxLayout, LabelFontHeightIsCapped) {
  EXPECT_EQ(box_label_font_height(2, 1920, 1080), 30);
  EXPECT_EQ(box_label_font_height(1e30f, 1920, 1080), 1500);  // at most the mean side
  EXPECT_EQ(box_label_font_height(std::numeric_limits<float>::infinity(), 1920, 1080), 1500);
  EXPECT_EQ(box_label_font_height(std::numeric_limits<float>::quiet_NaN(), 1920, 1080), 0);
  EXPECT_EQ(box_label_font_height(-5, 1920, 1080), 0);
}

class BoxTest : public testing::PlainEffectTest {
 protected:
  Result<void> paint(const BoxPresetConfig& preset, std::vector<SimpleEntry> detections) {
    const auto params = plain_params(preset, std::move(detections));
    auto result = paint_box(state_, context_, canvas(), source_, paint_, params, 1);
    read_back();
    return result;
  }
  Result<void> paint_reverse(const BoxPresetConfig& preset, std::vector<SimpleEntry> detections) {
    const auto params = plain_params(preset, std::move(detections));
    auto result = paint_box_reverse(state_, context_, canvas(), source_, paint_, params, 1);
    read_back();
    return result;
  }
};

TEST_F(BoxTest, FillAlphaDecidesHowMuchOfTheSourceShowsInBothForms) {
  // Inside (30..70, 20..44) the box, outside it the rest; L = 2 on this picture.
  const struct {
    std::uint8_t alpha;
    Px inside_forward;
    Px outside_reverse;
  } cases[] = {
      {255, kFill, kFill},
      {0, kSource, kSource},
      {128, {100, 60, 148, 255}, {100, 60, 148, 255}},  // blue at half over the source
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.alpha));
    // Something else painted earlier must not show through a see-through fill.
    canvas().clear(0xFFFF00FF);
    ASSERT_TRUE(paint(box_preset(c.alpha), {detection(30, 20, 70, 44, kBreast)}).ok());
    EXPECT_TRUE(testing::near(px(50, 32), c.inside_forward, 2)) << str(px(50, 32));
    EXPECT_TRUE(testing::near(px(5, 5), {255, 0, 255, 255}, 0)) << str(px(5, 5));  // outside untouched
    EXPECT_TRUE(testing::near(px(30, 32), kBorder, 2)) << str(px(30, 32));           // the outline

    canvas().clear(0xFFFF00FF);
    ASSERT_TRUE(paint_reverse(box_preset(c.alpha), {detection(30, 20, 70, 44, kBreast)}).ok());
    EXPECT_TRUE(testing::near(px(5, 5), c.outside_reverse, 2)) << str(px(5, 5));
    EXPECT_TRUE(testing::near(px(50, 32), kSource, 0)) << str(px(50, 32));  // inside shows the source
    EXPECT_TRUE(testing::near(px(30, 32), kBorder, 2)) << str(px(30, 32));
  }
}

TEST_F(BoxTest, ReverseWithoutEntriesFillsTheWholeFrame) {
  canvas().clear(0xFFFF00FF);
  ASSERT_TRUE(paint_reverse(box_preset(255), {}).ok());
  EXPECT_EQ(count(0, 0, w_, h_, kFill, 0), w_ * h_);
}

TEST_F(BoxTest, ForwardWithoutEntriesDrawsNothing) {
  canvas().clear(0xFFFF00FF);
  ASSERT_TRUE(paint(box_preset(255), {}).ok());
  EXPECT_EQ(count(0, 0, w_, h_, {255, 0, 255, 255}, 0), w_ * h_);
}

TEST_F(BoxTest, ScoreLabelOnlyWhereItFits) {
  make_surface(400, 300);  // L = 2
  BoxPresetConfig preset = box_preset(255, BoxDisplay::Score);
  preset.font_size = 8;
  // A wide box gets a border-coloured score label in its bottom-left corner;
  // a box narrower than 6 L plus the text at its smallest size gets none.
  ASSERT_TRUE(paint(preset, {detection(20, 20, 220, 200, kBreast), detection(300, 20, 318, 200, kBreast)}).ok());
  EXPECT_GT(count(23, 150, 120, 197, kBorder), 200);
  EXPECT_EQ(count(303, 22, 316, 198, kBorder), 0);
  EXPECT_TRUE(testing::near(px(310, 100), kFill, 0)) << str(px(310, 100));
}

TEST_F(BoxTest, NameLabelSitsSixPixelsAboveTheBoxAtFullHd) {
  make_surface(1920, 1080);  // L = 4
  BoxPresetConfig preset = box_preset(255, BoxDisplay::Name);
  ASSERT_TRUE(paint(preset, {detection(800, 500, 1100, 800, kBreast)}).ok());
  // Beneath the text (no descenders in "Breast") the label background ends
  // 1.5 L = 6 pixels above the rectangle's top edge.
  EXPECT_TRUE(testing::near(px(950, 493), kBorder, 0)) << str(px(950, 493));
  for (int y = 494; y <= 497; ++y) EXPECT_TRUE(testing::near(px(950, y), kSource, 0)) << y << str(px(950, y));
  // The outline is 4 pixels wide, centred on the edge.
  for (int y = 498; y <= 501; ++y) EXPECT_TRUE(testing::near(px(950, y), kBorder, 2)) << y << str(px(950, y));
  EXPECT_TRUE(testing::near(px(950, 503), kFill, 0)) << str(px(950, 503));
  // White text is drawn inside the label.
  EXPECT_GT(count(850, 440, 1050, 493, {255, 255, 255, 255}), 50);
}

TEST_F(BoxTest, NothingDrawsTheOutlineOnly) {
  ASSERT_TRUE(paint(box_preset(0, BoxDisplay::Nothing), {detection(30, 20, 70, 44, kBreast)}).ok());
  EXPECT_TRUE(testing::near(px(30, 32), kBorder, 2));
  EXPECT_EQ(count(0, 0, w_, 18, kBorder), 0);  // no name label above
}

}  // namespace
}  // namespace quenvara::censoring
