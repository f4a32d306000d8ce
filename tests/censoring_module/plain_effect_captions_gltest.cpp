// Captions over the box, sticker and splatter censors, painted through the
// engine: the caption's letters lie over the censored region, on top of the
// effect, and a caption preset list that is empty fails the paint.

#include <gtest/gtest.h>

#include "censoring_module/engine.hpp"
#include "engine_fixtures.hpp"
#include "gfx/canvas.hpp"
#include "gfx/codec.hpp"
#include "gfx/context.hpp"
#include "gfx/surface.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

// Paints a 300 by 200 gray surface through the censoring engine with one detection, and checks its
// caption under each of the box, sticker and splatter censors. All three censors are set to cover
// in opaque blue, and the caption is opaque green. The test counts strongly green and strongly
// blue pixels in the read-back picture, inside the detection and in a strip above it. paint()
// builds a fresh CensoringEngine on each call and clears the shared surface first, so one censor's
// run leaves nothing for the next.
constexpr int kW = 300, kH = 200;

// One collection named "blue" holding one 8 by 8 sticker, for the sticker presets' enabled_sources
// to name.
std::vector<StickerCollection> blue_sticker() {
  // Four bytes per pixel in RGBA order, zero-initialised. Only blue and alpha are set to 255, so
  // every pixel is opaque blue, and premultiplying changes nothing.
  std::vector<std::uint8_t> px(8 * 8 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i + 2] = 255;
    px[i + 3] = 255;
  }
  Sticker sticker;
  sticker.name = "blue";
  // The row stride is 8 pixels times 4 bytes, which is 32.
  sticker.img = *gfx::encode_png(gfx::ImageInfo::make_rgba_premul(8, 8), px.data(), 8 * 4);
  sticker.width = 8;
  sticker.height = 8;
  sticker.scale = 1;
  sticker.chance = 1;
  sticker.classes = {1};
  StickerCollection collection;
  collection.name = "blue";
  collection.stickers.push_back(std::move(sticker));
  return {std::move(collection)};
}

// Every effect covers with blue; captions are green.
ModuleConfig config_for(const std::string& censor, bool with_caption_preset) {
  ModuleConfig config;
  config.content_configuration.labels = {"BREASTEXPOSED"};
  config.censor_type = censor;
  BoxPresetConfig box;
  box.scale = 1;
  box.display = BoxDisplay::Nothing;
  // Fill and border share one blue, so the blue count sees a single colour whatever the box draws
  // at its edge.
  box.fill_color = Color::argb(255, 0, 0, 255);
  box.border_color = Color::argb(255, 0, 0, 255);
  box.caption = true;
  config.box_configuration.presets = {testing::named(box)};
  StickerPresetConfig sticker;
  sticker.scale = 1;
  sticker.enabled_sources = {"blue"};
  sticker.caption = true;
  config.sticker_configuration.presets = {testing::named(sticker)};
  SplatterPresetConfig splatter;
  splatter.scale = 1;
  splatter.color_mode = ColorMode::Custom;
  // A one-entry pool, so every splat is the same blue.
  splatter.color_pool = {{Color::argb(255, 0, 0, 255), 1}};
  splatter.centering = 1;
  splatter.size = 2;
  splatter.amount = 30;
  splatter.caption = true;
  config.splatter_configuration.presets = {testing::named(splatter)};

  // Captions stay enabled even when no preset is added below; that combination is what the
  // failing-paint test relies on.
  config.caption_configuration.enabled = true;
  if (with_caption_preset) {
    CaptionPresetConfig caption;
    caption.mode = ColorMode::Custom;
    caption.color = Color::argb(255, 0, 255, 0);
    caption.line_height = 1;
    // The entry key and its field values are consumed by the engine as they stand.
    caption.entries["hide"] = CaptionEntry{"HIDDEN", {1}, 1, {}};
    config.caption_configuration.presets = {testing::named(caption)};
  }
  return config;
}

class PlainEffectCaptions : public testing::PlainEffectTest {
 protected:
  void SetUp() override {
    PlainEffectTest::SetUp();
    make_surface(kW, kH);
  }

  // Returns the engine's init error early through QV_TRY, before anything is drawn. Otherwise it
  // returns paint's result.
  Result<void> paint(ModuleConfig config) {
    CensoringEngine engine;
    QV_TRY(engine.init(testing::test_labels(), std::move(config), blue_sticker()));
    // 0x80 is 128 in every channel, which passes neither the green nor the blue threshold, so only
    // painted pixels are counted.
    canvas().clear(0xFF808080);
    // A single detection with corners (50, 40) and (250, 160), the region the tests count in.
    auto result = engine.paint(direct(), *surface_, 1, testing::make_detections({{50, 40, 250, 160, 1, 0.9f, 1}}), 1,
                               0u, {}, std::nullopt, true);
    // Reads back even when paint failed, so pixels_ always matches the surface after the call.
    read_back();
    return result;
  }
  // Pixels of (l, t, r, b) whose colour is mostly green, mostly blue.
  std::pair<int, int> green_blue(int l, int t, int r, int b) const {
    int green = 0, blue = 0;
    for (int y = t; y < b; ++y) {
      for (int x = l; x < r; ++x) {
        // Rows are kW pixels wide, which matches the surface SetUp makes.
        const std::uint8_t* p = &pixels_[(std::size_t(y) * kW + x) * 4];
        // A pixel counts only when one channel is above 200 and both others are below 60. For
        // example, (0, 255, 0) is green, while anti-aliased (120, 220, 90) counts as neither.
        green += p[1] > 200 && p[0] < 60 && p[2] < 60;
        blue += p[2] > 200 && p[0] < 60 && p[1] < 60;
      }
    }
    return {green, blue};
  }
};

TEST_F(PlainEffectCaptions, CaptionLettersLieOverTheCensoredRegion) {
  for (const char* censor : {"box", "sticker", "splatter"}) {
    SCOPED_TRACE(censor);
    auto result = paint(config_for(censor, true));
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // Matches the detection rectangle: 200 by 120, or 24000 pixels.
    const auto [green_inside, blue_inside] = green_blue(50, 40, 250, 160);
    // Both thresholds are low shares of the 24000 pixels, so they hold whatever the caption's font
    // and layout.
    EXPECT_GT(green_inside, 300);  // the caption's letters
    EXPECT_GT(blue_inside, 2000);  // the effect around them
    // Rows 0 to 29 lie wholly above the detection's top edge at 40, so any green there is a
    // caption drawn outside the region.
    const auto [green_outside, blue_outside] = green_blue(0, 0, kW, 30);
    EXPECT_EQ(green_outside, 0);
  }
}

TEST_F(PlainEffectCaptions, AnEmptyCaptionPresetListFailsThePaint) {
  for (const char* censor : {"box", "sticker", "splatter"}) {
    SCOPED_TRACE(censor);
    // Caption presets are left empty while captions stay enabled.
    auto result = paint(config_for(censor, false));
    ASSERT_FALSE(result.ok());
    // The check matches only a substring of the error text, so wording around it may change.
    EXPECT_NE(result.error().to_string().find("No caption preset found"), std::string::npos)
        << result.error().to_string();
  }
}

}  // namespace
}  // namespace quenvara::censoring
