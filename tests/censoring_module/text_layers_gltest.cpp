// Captions and word walls painted on a GPU surface (EGL surfaceless) over the
// bar: placement, turning, colour modes, the shadow, and the wall's rows
// against a direct drawing of the same text outlines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/caption_seam.hpp"
#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/caption.hpp"
#include "censoring_module/censoring/painter.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/word_wall.hpp"
#include "censoring_module/font_store.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

// The frame is 320 x 200 pixels, so frame_scale() gives (320 + 200) / 2 / 1024 = 0.25390625, the
// scale every parameter builder below receives.
constexpr int kW = 320;
constexpr int kH = 200;
using testing::Px;
// Tests compare pixels with == against these, so the bar's black, white letters and the untouched
// uniform source must read back exactly as given; kSource is the colour SetUp paints over the
// whole surface.
constexpr Px kBlack{0, 0, 0, 255};
constexpr Px kWhite{255, 255, 255, 255};
constexpr Px kSource{200, 120, 40, 255};

// Only the rectangle, label index 1 and the object id are set; everything else in the entry keeps
// its default value.
SimpleEntry entry(float l, float t, float r, float b, std::uint32_t object_id = 1) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  e.label.index = 1;
  e.object_id = object_id;
  return e;
}

// The preset holds a single caption entry, keyed "only", with the given text. Letters are white in
// Custom mode; with ColorMode::Auto the letters show the source instead, which
// CaptionModeAutoShowsTheSourceAndCustomItsColour checks.
CaptionPresetConfig caption_preset(const char* text, ColorMode mode = ColorMode::Custom) {
  CaptionPresetConfig p;
  p.mode = mode;
  p.color = Color{0xFFFFFFFF};
  p.line_height = 1.1f;
  p.entries["only"] = CaptionEntry{text, {1}, 1, {}};
  return p;
}

// Every wall test starts from this preset: two words in the pool, all of them drawn, white letters
// unless the mode is Auto. Callers vary only the angle and the colour mode, and the letter-limit
// tests then overwrite size and vertical_spacing.
WordWallPresetConfig wall_preset(float angle, ColorMode mode = ColorMode::Custom) {
  WordWallPresetConfig p;
  p.word_pool = {"WALL", "TEXT"};
  p.draw_mode = WordWallDrawMode::AllWords;
  p.size = 8;  // F = ceil(260 / 100 * 8) = 21
  p.horizontal_spacing = 1;
  p.vertical_spacing = 1.6f;
  p.offset = 2;
  p.angle = angle;
  p.color_mode = mode;
  p.color = Color{0xFFFFFFFF};
  return p;
}

// A kW x kH surface showing the uniform kSource.
class TextLayersTest : public testing::PlainEffectTest {
 protected:
  // Each step returns early on a fatal failure, so later steps never run against a surface that
  // was not made.
  void SetUp() override {
    PlainEffectTest::SetUp();
    if (HasFatalFailure()) return;
    make_surface(kW, kH);
    if (HasFatalFailure()) return;
    set_source_uniform(kSource);
  }
  // state_ and context_ are replaced by empty values before the base class tears down, so whatever
  // they hold is released first.
  void TearDown() override {
    state_ = CensoringGlobal{};
    context_ = CensoringContext{};
    PlainEffectTest::TearDown();
  }

  // The source varies across the frame so that equality with src(x, y) tells whether a pixel is
  // the source at that place. Red grows by 3 every 4 columns (integer division), green by 1 per
  // row, and blue falls by 1 every two columns. At x = 319 red is 249 and blue is 96, and at y =
  // 199 green is 229, so no channel wraps past 255.
  void set_source_pattern() {
    std::vector<std::uint8_t> p(std::size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* q = &p[(std::size_t(y) * kW + x) * 4];
        q[0] = std::uint8_t(x * 3 / 4 + 10);
        q[1] = std::uint8_t(y + 30);
        q[2] = std::uint8_t(255 - x / 2);
        q[3] = 255;
      }
    }
    set_source(p);
  }
  // Writes the saved source pixels back onto the surface. Every paint below starts from here, so
  // letters or a bar drawn by an earlier paint cannot leak into the next comparison.
  void restore_source() {
    ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), source_pixels_.data(), kW * 4, 0, 0));
  }

  // Makes the preset the only caption preset, named "c", then rebuilds config_derives from the
  // whole config. The caption pickers and painting parameters read the derives, so without the
  // rebuild they would still use the previous preset's texts.
  void use_captions(CaptionPresetConfig preset) {
    state_.config.caption_configuration.enabled = true;
    state_.config.caption_configuration.presets = {Preset<CaptionPresetConfig>{std::move(preset), "c"}};
    auto derives = create_config_derives(state_.config);
    ASSERT_TRUE(derives.ok());
    state_.config_derives = std::move(*derives);
  }
  // Unlike use_captions, nothing is derived here. Tests that disable the wall to paint the bar
  // alone get it back on their next call of this.
  void use_wall(WordWallPresetConfig preset) {
    state_.config.word_wall_configuration.enabled = true;
    state_.config.word_wall_configuration.presets = {Preset<WordWallPresetConfig>{std::move(preset), "w"}};
  }

  // For 320 x 200 this is 260 / 1024, about 0.254; the 260 is the same one the size comment in
  // wall_preset uses.
  float frame_scale() const { return float(kW + kH) / 2 / 1024; }

  // The bar over the entries with its captions picked as the parameter
  // building picks them.
  Result<void> paint_bar_frame(const BarPresetConfig& preset, std::vector<SimpleEntry> entries) {
    // The parameters are built first. Only for a captioned preset is each entry's caption then
    // filled in by caption_value_for_preset; QV_TRY returns that error from this function before
    // anything is painted.
    auto made = create_shaped_censoring_params(preset, "0", std::move(entries), state_.config, kW, kH, frame_scale());
    EXPECT_TRUE(made.ok());
    if (preset.caption) {
      std::vector<CensorEntry*> targets;
      for (auto& e : made->entries) targets.push_back(&e);
      QV_TRY(caption_value_for_preset(targets, 0, state_.config, state_.config_derives, context_, frame_scale()));
    }
    // The source is restored only after the captions are picked and right before painting, so
    // every call paints onto the plain source whatever an earlier call drew. read_back then
    // captures the result for px().
    restore_source();
    auto result = paint_bar(state_, context_, surface_->canvas(), source_, paint_, *made, preset.color);
    read_back();
    return result;
  }

  // Pixels (inside `area`) for which `pick` holds.
  template <class F>
  std::vector<std::array<int, 2>> pixels_where(F pick, Rect area = Rect{0, 0, kW, kH}) const {
    // The area's float edges are truncated with int(). Rows are visited top to bottom and columns
    // left to right, and that fixed order lets two results be compared with ==, as
    // ShadowSurroundsTheLettersAndNeverCoversThem does.
    std::vector<std::array<int, 2>> out;
    for (int y = int(area.top); y < int(area.bottom); ++y) {
      for (int x = int(area.left); x < int(area.right); ++x) {
        if (pick(px(x, y), x, y)) out.push_back({x, y});
      }
    }
    return out;
  }
};

// left and top start at 1e9 and right and bottom at -1e9, so the first point sets all four; with
// no points they stay at these values.
struct Centroid {
  float x = 0, y = 0;
  float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
  double angle_deg = 0;  // main axis of the points, screen coordinates (y down)
};

// The centre is the mean of the pixel centres (x + 0.5), and the box covers whole pixels. The
// angle of the main axis is half of atan2(2·Sxy, Sxx − Syy). For a level row of pixels Sxy = 0 and
// Sxx > Syy, giving 0. For points along y = x all three sums are equal, giving atan2(2S, 0) / 2 =
// 45. With no points n is 0 and the centre becomes NaN, so callers assert a minimum count first.
Centroid centroid(const std::vector<std::array<int, 2>>& points) {
  Centroid c;
  double sx = 0, sy = 0;
  for (auto [x, y] : points) {
    sx += x + 0.5;
    sy += y + 0.5;
    c.left = std::fmin(c.left, float(x));
    c.top = std::fmin(c.top, float(y));
    c.right = std::fmax(c.right, float(x + 1));
    c.bottom = std::fmax(c.bottom, float(y + 1));
  }
  const double n = double(points.size());
  c.x = float(sx / n);
  c.y = float(sy / n);
  double xx = 0, yy = 0, xy = 0;
  for (auto [x, y] : points) {
    const double dx = x + 0.5 - c.x, dy = y + 0.5 - c.y;
    xx += dx * dx;
    yy += dy * dy;
    xy += dx * dy;
  }
  c.angle_deg = 0.5 * std::atan2(2 * xy, xx - yy) * 180 / std::numbers::pi;
  return c;
}

// Only the scale and the caption flag are set. The bar's colour is BarPresetConfig's default,
// which CaptionIsCentredOnItsRegion reads back as kBlack.
BarPresetConfig captioned_bar() {
  BarPresetConfig bar;
  bar.scale = 1;
  bar.caption = true;
  return bar;
}

TEST_F(TextLayersTest, CaptionIsCentredOnItsRegion) {
  use_captions(caption_preset("CENSORED"));
  const Rect region{40, 50, 280, 150};
  ASSERT_TRUE(paint_bar_frame(captioned_bar(), {entry(region.left, region.top, region.right, region.bottom)}).ok());
  // Letters are grey levels above 128 with equal channels: the white ink and its brighter
  // antialiased edges over the black bar. kSource is excluded because it is not grey.
  const auto letters = pixels_where([](Px p, int, int) { return p[0] > 128 && p == Px{p[0], p[0], p[0], 255}; });
  ASSERT_GT(letters.size(), 400u) << "the caption shows";
  const Centroid c = centroid(letters);
  // The letters' box is centred on the region (ink of one line centred by
  // its measured width and cap height) and stays inside it.
  EXPECT_NEAR((c.left + c.right) / 2, 160, 3);
  // The region is (40, 50)–(280, 150), so its centre is (160, 100). The 0.85 width bound below is
  // 204 of its 240 pixels.
  EXPECT_NEAR((c.top + c.bottom) / 2, 100, 3);
  EXPECT_GE(c.left, region.left);
  EXPECT_LE(c.right, region.right);
  // As large as the region allows: the one-line layout fills its width.
  EXPECT_GT(c.right - c.left, 0.85f * region.width());
  // Everything else of the region is the bar; outside it, the source.
  EXPECT_EQ(px(42, 52), kBlack);
  EXPECT_EQ(px(20, 100), kSource);
}

TEST_F(TextLayersTest, TurnedEntryShowsItsTextTurnedBackAQuarterTurn) {
  use_captions(caption_preset("IIIIIIIIIIIIIIII"));
  const CaptionPresetConfig& preset = state_.config.caption_configuration.presets[0].config;
  const struct {
    float theta;
    double expected_deg;
  } table[] = {{1.0471976f, -30}, {0.3490659f, 20}, {-1.0471976f, 30}};
  for (const auto& row : table) {
    // 60 along the angle, 220 across it.
    ShapedCensoringParamsEntry turned(MaskRect(AngledRect{160, 100, 60, 220, row.theta}), Rect{}, {entry(0, 0, 1, 1)});
    // Under 45 degrees the 220 side is put along the angle, so in every row the long side lies
    // within 45 degrees of level.
    if (std::fabs(row.theta) < 0.7853982f) turned.mask_rect = MaskRect(AngledRect{160, 100, 220, 60, row.theta});
    std::vector<CensorEntry*> targets = {&turned};
    // A fresh context for each row, so no row's pick depends on what an earlier row left behind.
    CensoringContext context;
    pick_caption_values(targets, "0", 0, 0, state_.config_derives, context, thread_rng());
    ASSERT_TRUE(turned.scaled_caption_value()) << row.theta;

    restore_source();
    // The canvas is cleared to black after the source is restored. kSource's red of 200 would
    // otherwise pass the letter test of red above 128 everywhere.
    surface_->canvas().clear(0xFF000000);
    auto params = create_caption_painting_params(state_.config_derives, "0", preset, source_, frame_scale());
    ASSERT_TRUE(params.ok());
    ASSERT_TRUE(paint_caption(*params, turned, surface_->canvas()).ok());
    read_back();
    const auto letters = pixels_where([](Px p, int, int) { return p[0] > 128; });
    ASSERT_GT(letters.size(), 200u) << row.theta;
    const Centroid c = centroid(letters);
    EXPECT_NEAR(c.angle_deg, row.expected_deg, 3) << row.theta;
    EXPECT_NEAR(c.x, 160, 3) << row.theta;
    EXPECT_NEAR(c.y, 100, 3) << row.theta;
  }
}

TEST_F(TextLayersTest, CaptionModeAutoShowsTheSourceAndCustomItsColour) {
  const struct {
    ColorMode mode;
    Color color;
    Px letters;
  } table[] = {{ColorMode::Auto, Color{0xFF00FF00}, kSource}, {ColorMode::Custom, Color{0xFFFF0000}, Px{255, 0, 0, 255}}};
  for (const auto& row : table) {
    auto preset = caption_preset("MOOD", row.mode);
    preset.color = row.color;
    use_captions(preset);
    // The context is reset along with the preset, so the previous row leaves nothing in it.
    context_ = CensoringContext{};
    ASSERT_TRUE(paint_bar_frame(captioned_bar(), {entry(40, 40, 280, 160)}).ok());
    const Rect inside{40, 40, 280, 160};
    const auto letters = pixels_where([&](Px p, int, int) { return p == row.letters; }, inside);
    EXPECT_GT(letters.size(), 1000u) << int(row.mode);
    // Nothing but the bar, the letters and their soft edges in between.
    const auto other = pixels_where(
        [&](Px p, int, int) {
          // A pixel fails if any channel exceeds the letter colour's channel by more than 1, or if
          // it is not opaque. The black bar, the letters and the antialiased blends between them
          // never do. For red letters this means green and blue may be at most 1.
          for (int k = 0; k < 3; ++k) {
            if (p[k] > std::max(row.letters[k], 0) + 1) return true;
          }
          return p[3] != 255;
        },
        inside);
    EXPECT_TRUE(other.empty()) << int(row.mode) << " " << other.size();
  }
}

TEST_F(TextLayersTest, ShadowSurroundsTheLettersAndNeverCoversThem) {
  auto preset = caption_preset("SHADOW");
  preset.shadow_color = Color{0xFFFF0000};
  const Rect inside{40, 40, 280, 160};
  std::vector<std::array<int, 2>> plain_letters;
  // The shadow-free run goes first and records the exact white pixels. The run with shadow 20 must
  // reproduce them pixel for pixel, so the shadow lies under the letters and never over them.
  for (float shadow : {0.0f, 20.0f}) {
    preset.shadow_size = shadow;
    use_captions(preset);
    context_ = CensoringContext{};
    ASSERT_TRUE(paint_bar_frame(captioned_bar(), {entry(40, 40, 280, 160)}).ok());
    const auto letters = pixels_where([](Px p, int, int) { return p == kWhite; }, inside);
    // Shadow pixels are those with red above 40 and green under half the red. White letters (green
    // 255), the black bar (red 0) and kSource (green 120 against red 200) all fail the test.
    const auto red = pixels_where([](Px p, int, int) { return p[0] > 40 && p[1] < p[0] / 2; }, inside);
    if (shadow == 0) {
      plain_letters = letters;
      EXPECT_TRUE(red.empty()) << "shadow_size 0 draws no shadow";
    } else {
      EXPECT_EQ(letters, plain_letters) << "the letters keep every pixel";
      EXPECT_GT(red.size(), 500u) << "the shadow shows around them";
    }
  }
}

TEST_F(TextLayersTest, CaptionsDrawnTogetherMatchCaptionsDrawnOneByOne) {
  set_source_pattern();
  const struct {
    const char* name;
    std::vector<SimpleEntry> entries;
  } layouts[] = {
      {"far apart (shadows blurred together)",
       {entry(10, 10, 100, 70, 1), entry(220, 10, 310, 70, 2), entry(115, 130, 205, 190, 3)}},
      {"side by side (shadows meet)", {entry(10, 60, 150, 140, 1), entry(156, 60, 300, 140, 2)}},
      {"overlapping", {entry(30, 30, 200, 150, 1), entry(120, 70, 290, 190, 2)}},
  };
  for (const auto mode : {ColorMode::Custom, ColorMode::Auto}) {
    for (const float shadow : {4.0f, 20.0f}) {  // sigma about 1 and 5 (a halved blur)
      auto preset = caption_preset("SHH", mode);
      preset.shadow_color = Color{0xFF0000FF};
      preset.shadow_size = shadow;
      use_captions(preset);
      for (const auto& layout : layouts) {
        SCOPED_TRACE(std::string(layout.name) + (mode == ColorMode::Auto ? ", auto" : ", custom") +
                     ", shadow " + std::to_string(shadow));
        context_ = CensoringContext{};
        auto made =
            create_shaped_censoring_params(captioned_bar(), "0", layout.entries, state_.config, kW, kH, frame_scale());
        ASSERT_TRUE(made.ok());
        std::vector<CensorEntry*> targets;
        for (auto& e : made->entries) targets.push_back(&e);
        ASSERT_TRUE(caption_value_for_preset(targets, 0, state_.config, state_.config_derives, context_,
                                             frame_scale()).ok());
        std::string key;
        // The key returned for index 0 names the painting parameters, so they belong to the same
        // preset the captions were just picked with at index 0.
        ASSERT_NE(preset_at_or_first(state_.config.caption_configuration.presets, 0, key), nullptr);
        auto params = create_caption_painting_params(state_.config_derives, key, preset, source_, frame_scale());
        ASSERT_TRUE(params.ok());

        restore_source();
        ASSERT_TRUE(paint_captions(*params, made->entries, surface_->canvas()).ok());
        read_back();
        // Copied before the one-by-one pass overwrites pixels_.
        const std::vector<std::uint8_t> together = pixels_;
        restore_source();
        // Each entry is painted by its own call on the restored source. In the overlapping layout
        // later entries draw over earlier ones, and the joint paint must match that within 4
        // levels per byte.
        for (const auto& e : made->entries) ASSERT_TRUE(paint_caption(*params, e, surface_->canvas()).ok());
        read_back();

        int worst = 0;
        for (std::size_t i = 0; i < together.size(); ++i) worst = std::max(worst, std::abs(together[i] - pixels_[i]));
        EXPECT_LE(worst, 4);
        // Both drew letters and shadow: the comparison is not of two blank frames.
        const auto shaded = pixels_where([](Px p, int, int) { return p[2] > 200 && p[0] < 60 && p[1] < 60; });
        EXPECT_GT(shaded.size(), 100u);
      }
    }
  }
}

TEST_F(TextLayersTest, CaptionFontNeverDropsBelowFive) {
  use_captions(caption_preset("TINY"));
  const CaptionPresetConfig& preset = state_.config.caption_configuration.presets[0].config;
  CensoringParamsEntry plain(Rect{100, 80, 220, 120}, {entry(100, 80, 220, 120)});
  const auto& derived = state_.config_derives.at("0");
  // A scale of 1e-6 would make the font far smaller than a pixel. With a floor of 5 the text still
  // inks the black canvas, which the check of red above 0 detects.
  plain.scaled_caption_value() = ScaledCaptionValue{derived.groups[0].entries[0].values[0], 1e-6f};
  restore_source();
  surface_->canvas().clear(0xFF000000);
  auto params = create_caption_painting_params(state_.config_derives, "0", preset, source_, frame_scale());
  ASSERT_TRUE(params.ok());
  ASSERT_TRUE(paint_caption(*params, plain, surface_->canvas()).ok());
  read_back();
  EXPECT_FALSE(pixels_where([](Px p, int, int) { return p[0] > 0; }).empty()) << "drawn at size 5";
}

// One frame of a caption on a region: its text, colours, centre and turn.
struct CaptionFrame {
  const char* text;
  Color letters, shadow;
  float cx, cy, theta;
};

TEST_F(TextLayersTest, KeptCaptionsPaintWhatTheirOutlinesPaintWhereverTheyGo) {
  set_source_pattern();
  const Color white{0xFFFFFFFF}, red{0xFFFF0000}, dark{0xFF000000}, blue{0xFF0000FF};
  const struct {
    const char* name;
    std::vector<CaptionFrame> frames;
    std::size_t kept;  // pieces of pixels kept at the end
    // Turned about another centre (the kept pixels' own), the outline's
    // points round a little differently: an edge pixel here and there a
    // level apart.
    int tolerance = 0;
  } sequences[] = {
      {"still", {{"KEPT", white, dark, 160, 100, 0}, {"KEPT", white, dark, 160, 100, 0},
                 {"KEPT", white, dark, 160, 100, 0}}, 1},
      {"moved by whole pixels", {{"KEPT", white, dark, 160, 100, 0}, {"KEPT", white, dark, 160, 100, 0},
                                 {"KEPT", white, dark, 171, 93, 0}, {"KEPT", white, dark, 120, 131, 0}}, 1},
      {"moved by parts of a pixel on the same quarters",
       {{"KEPT", white, blue, 100.3f, 90.6f, 0}, {"KEPT", white, blue, 100.3f, 90.6f, 0},
        {"KEPT", white, blue, 131.2f, 95.45f, 0}, {"KEPT", white, blue, 180.26f, 120.5f, 0}}, 1},
      {"moved onto other quarters", {{"KEPT", white, dark, 150, 100, 0}, {"KEPT", white, dark, 150.25f, 100, 0},
                                     {"KEPT", white, dark, 150, 100.5f, 0}, {"KEPT", white, dark, 151.25f, 100, 0},
                                     {"KEPT", white, dark, 152, 101.5f, 0}}, 2},
      {"turned", {{"TURNED", red, dark, 160, 100, 0.35f}, {"TURNED", red, dark, 160, 100, 0.35f},
                  {"TURNED", red, dark, 150, 110, 0.35f}, {"TURNED", red, dark, 150, 110, -0.35f}}, 1, 1},
      {"colours and text changed in place",
       {{"KEPT", white, dark, 160, 100, 0}, {"KEPT", white, dark, 160, 100, 0}, {"KEPT", red, dark, 160, 100, 0},
        {"KEPT", red, dark, 160, 100, 0}, {"KEPT", red, blue, 160, 100, 0}, {"KEPT", red, blue, 160, 100, 0},
        {"HIDE", red, blue, 160, 100, 0}, {"HIDE", red, blue, 160, 100, 0}, {"KEPT", white, dark, 161, 100, 0}}, 4},
  };
  // The GPU context's cache of letter sprites. It is emptied at the start of each sequence, so the
  // final count of kept pieces belongs to that sequence alone.
  gfx::detail::ContextCore& core = *surface_->render_target().core();
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    core.letters_sprites = {};
    for (std::size_t i = 0; i < sequence.frames.size(); ++i) {
      const CaptionFrame& frame = sequence.frames[i];
      SCOPED_TRACE("frame " + std::to_string(i));
      auto preset = caption_preset(frame.text);
      preset.color = frame.letters;
      preset.shadow_color = frame.shadow;
      preset.shadow_size = 12;  // sigma about 3.7
      use_captions(preset);
      ShapedCensoringParamsEntry region(MaskRect(AngledRect{frame.cx, frame.cy, 200, 80, frame.theta}), Rect{},
                                        {entry(0, 0, 1, 1)});
      std::vector<CensorEntry*> targets = {&region};
      // A fresh censoring context for every frame, so anything carried from one frame to the next
      // lives only in letters_sprites, which is what the sequence checks.
      CensoringContext context;
      pick_caption_values(targets, "0", 0, 0, state_.config_derives, context, thread_rng());
      ASSERT_TRUE(region.scaled_caption_value());
      auto params = create_caption_painting_params(state_.config_derives, "0", preset, source_, frame_scale());
      ASSERT_TRUE(params.ok());
      // Custom-coloured letters with a shadow of 12, on an unclipped and untransformed canvas,
      // meet the conditions for keeping that CaptionsLieOnQuarterPixelsAndAreKeptOnlyAsTheyCanBe
      // checks.
      ASSERT_TRUE(captions_kept(*params, surface_->canvas()));

      restore_source();
      ASSERT_TRUE(paint_caption(*params, region, surface_->canvas()).ok());
      read_back();
      // The frame painted through the kept path, copied before the reference draw overwrites
      // pixels_.
      const std::vector<std::uint8_t> kept = pixels_;
      // The outline drawn as it is, in one draw of its own.
      restore_source();
      // The reference is the caption's outline drawn in a single draw_captions call on the
      // restored source.
      const std::optional<gfx::Path> path = caption_path(*params, region);
      ASSERT_TRUE(path);
      draw_captions(*params, std::span(&*path, 1), surface_->canvas());
      read_back();
      int worst = 0;
      std::size_t differ = 0;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const int d = std::abs(int(kept[k]) - int(pixels_[k]));
        worst = std::max(worst, d);
        differ += d != 0;
      }
      // With tolerance 0 the two frames must be byte for byte equal. Otherwise at most 16 bytes
      // per tolerance level may differ, each by no more than the tolerance.
      EXPECT_LE(worst, sequence.tolerance) << differ << " bytes differ";
      EXPECT_LE(differ, std::size_t(sequence.tolerance) * 16);
      EXPECT_NE(pixels_, source_pixels_) << "the caption shows";
    }
    // Counts the pieces still kept after the sequence's last frame, against the number the table
    // gives.
    EXPECT_EQ(core.letters_sprites.kept.size(), sequence.kept);
  }
}

TEST_F(TextLayersTest, CaptionsLieOnQuarterPixelsAndAreKeptOnlyAsTheyCanBe) {
  auto preset = caption_preset("QUARTER");
  preset.shadow_size = 8;
  use_captions(preset);
  // Builds a 200 x 80 region centred at (cx, cy), picks its caption with a fresh context, and
  // returns the bounds of the caption's outline; if any step fails it returns an empty rectangle.
  const auto path_at = [&](float cx, float cy) {
    ShapedCensoringParamsEntry region(MaskRect(AngledRect{cx, cy, 200, 80, 0}), Rect{}, {entry(0, 0, 1, 1)});
    std::vector<CensorEntry*> targets = {&region};
    CensoringContext context;
    pick_caption_values(targets, "0", 0, 0, state_.config_derives, context, thread_rng());
    auto params = create_caption_painting_params(state_.config_derives, "0", preset, source_, frame_scale());
    EXPECT_TRUE(params.ok() && region.scaled_caption_value());
    const std::optional<gfx::Path> path = params.ok() ? caption_path(*params, region) : std::nullopt;
    return path ? path->bounds() : gfx::Rect{};
  };
  const gfx::Rect at = path_at(160, 100);
  ASSERT_GT(at.width(), 100);
  // Each region move is expected to move the caption to the nearest quarter pixel: 0.1 → 0, −0.12
  // → 0, 0.2 → 0.25, 0.6 → 0.5, −0.3 → −0.25, 0.8 → 0.75, 3.05 → 3, −2.9 → −3. The width must stay
  // the same, so only the position snaps.
  const struct {
    float dx, dy;    // the region's move
    float gx, gy;  // the caption's
  } moves[] = {{0.1f, -0.12f, 0, 0}, {0.2f, 0, 0.25f, 0}, {0, 0.6f, 0, 0.5f}, {-0.3f, 0.8f, -0.25f, 0.75f},
               {3.05f, -2.9f, 3, -3}};
  for (const auto& move : moves) {
    SCOPED_TRACE(std::to_string(move.dx) + ", " + std::to_string(move.dy));
    const gfx::Rect moved = path_at(160 + move.dx, 100 + move.dy);
    EXPECT_NEAR(moved.left - at.left, move.gx, 1e-3f);
    EXPECT_NEAR(moved.top - at.top, move.gy, 1e-3f);
    EXPECT_NEAR(moved.width(), at.width(), 1e-3f);
  }

  // Kept only for letters in a colour over a shadow, on a canvas moved by
  // whole pixels at most and without a clip shape.
  gfx::Canvas& canvas = surface_->canvas();
  // use_captions also rebuilds the derives, so each call judges the preset it is given and not the
  // one before it.
  const auto kept_with = [&](const CaptionPresetConfig& p) {
    use_captions(p);
    auto params = create_caption_painting_params(state_.config_derives, "0", p, source_, frame_scale());
    EXPECT_TRUE(params.ok());
    return params.ok() && captions_kept(*params, canvas);
  };
  EXPECT_TRUE(kept_with(preset));
  auto source_letters = preset;
  source_letters.mode = ColorMode::Auto;
  EXPECT_FALSE(kept_with(source_letters));
  auto no_shadow = preset;
  no_shadow.shadow_size = 0;
  EXPECT_FALSE(kept_with(no_shadow));
  // A move by whole pixels still allows keeping; the 1.5 scale added on top of it does not.
  // restore() undoes both.
  canvas.save();
  canvas.translate(-5, 7);
  EXPECT_TRUE(kept_with(preset));
  canvas.scale(1.5f, 1.5f);
  EXPECT_FALSE(kept_with(preset));
  canvas.restore();
  canvas.save();
  gfx::Path oval;
  oval.add_oval(gfx::Rect{20, 20, 300, 180});
  // An antialiased oval clip is enough to prevent keeping, even with an untransformed canvas.
  canvas.clip_path(oval, gfx::ClipOp::Intersect, true);
  EXPECT_FALSE(kept_with(preset));
  canvas.restore();
  // After the clip is restored keeping is possible again, so the answer follows the canvas's
  // current state.
  EXPECT_TRUE(kept_with(preset));
}

// The wall as its rows define it: the text outlines of every row placed,
// turned and clipped as one path, drawn directly.
void reference_wall(gfx::Canvas& canvas, const WordWallLayout& layout, const WordWallPresetConfig& preset,
                    const gfx::ImagePtr& source, const gfx::Rect& r, const gfx::Path* censor, float feathering) {
  // The box that holds the region turned by the angle is bw = w·|cos| + h·|sin| wide and bh =
  // w·|sin| + h·|cos| high. For 280 x 180 at 30 degrees that is about 242.5 + 90 = 332.5 by 140 +
  // 155.9 = 295.9.
  const float a = layout.angle * std::numbers::pi_v<float> / 180.0f;
  const float c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  const float w = r.width(), h = r.height();
  const float bw = w * c + h * s, bh = w * s + h * c;
  // Each line repeats the text enough times to span bw, plus two more copies, because every line
  // starts up to one advance to the left of the box.
  const int n = int(std::fmax(std::ceil(bw / layout.horizontal_advance), 1.0f)) + 2;
  std::string line;
  for (int i = 0; i < n; ++i) line += layout.text;
  const int lines = int(std::ceil(bh / layout.vertical_advance));
  const gfx::Path line_path = layout.font.text_path(line, 0, 0);
  gfx::Path text;
  for (int i = 0; i < lines; ++i) {
    // fmod wraps row i's shift into one horizontal advance. Subtracting one advance and half the
    // box's extra width starts the line left of the turned box, which is centred on the region.
    const float dx = std::fmod(layout.line_shift * float(i), layout.horizontal_advance) - layout.horizontal_advance -
                     (bw - w) / 2;
    // Row i is centred at (i + 0.5) vertical advances, measured from the top of a box that
    // overhangs the region equally above and below.
    const float dy = (float(i) + 0.5f) * layout.vertical_advance - (bh - h) / 2;
    const gfx::Matrix shift = gfx::Matrix::translate(dx, dy);
    text.add_path(line_path, &shift);
  }
  // pre_concat applies the rotation about the region's centre before the move to its top-left
  // corner, so the rows turn about the middle of r.
  gfx::Matrix place = gfx::Matrix::translate(r.left, r.top);
  place.pre_concat(gfx::Matrix::rotate_deg(layout.angle, w / 2, h / 2));
  text.transform(place);
  gfx::Paint paint;
  reset_effect_paint(paint, feathering);
  // Custom letters take the layout's inner colour. In Auto mode they copy the source through a
  // clamped linear shader with Src blending, so the letters are the source itself.
  if (preset.color_mode == ColorMode::Custom) {
    paint.set_color(layout.color.inner);
  } else {
    paint.set_blend_mode(gfx::BlendMode::Src);
    paint.set_shader(source->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                         gfx::SamplingOptions(gfx::FilterMode::Linear)));
  }
  // Without a censor path (the reverse case) the text is drawn as it stands. With one, the censor
  // shape is drawn clipped to the text outlines, so ink appears only where the letters and the
  // shape overlap.
  if (censor == nullptr) {
    canvas.draw_path(text, paint);
    return;
  }
  canvas.save();
  canvas.clip_path(text, gfx::ClipOp::Intersect, true);
  canvas.draw_path(*censor, paint);
  canvas.restore();
}

struct Agreement {
  std::size_t ink = 0;            // pixels the reference inks
  std::size_t ink_differs = 0;    // differing by more than 64 anywhere
  double mean_difference = 0;     // per channel, over the frame
};

// A pixel counts as ink when the reference differs from the bar-only frame in any channel, and as
// differing when got and want are more than 64 apart in any channel. The mean is the sum of every
// channel difference divided by the byte count.
Agreement compare(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                  const std::vector<std::uint8_t>& base) {
  Agreement a;
  double sum = 0;
  for (std::size_t i = 0; i < want.size(); i += 4) {
    bool inked = false, differs = false;
    for (int k = 0; k < 4; ++k) {
      const int d = std::abs(int(got[i + k]) - int(want[i + k]));
      sum += d;
      differs |= d > 64;
      inked |= want[i + k] != base[i + k];
    }
    a.ink += inked;
    a.ink_differs += differs;
  }
  a.mean_difference = sum / double(want.size());
  return a;
}

TEST_F(TextLayersTest, WordWallRowsMatchTheTextOutlinesAtTheirAngle) {
  set_source_pattern();
  const struct {
    const char* name;
    float angle;
    ColorMode mode;
    float feathering;
    bool reverse;
    Rect region;
  } table[] = {
      {"horizontal rows, colour", 0, ColorMode::Custom, 0, false, {20, 10, 300, 190}},
      {"turned 30, colour", 30, ColorMode::Custom, 0, false, {20, 10, 300, 190}},
      {"turned 30, source in the letters", 30, ColorMode::Auto, 0, false, {20, 10, 300, 190}},
      {"turned 200, small region", 200, ColorMode::Custom, 0, false, {100, 60, 180, 140}},
      {"feathered", 30, ColorMode::Custom, 6, false, {40, 30, 280, 170}},
      {"reverse, whole frame", 30, ColorMode::Auto, 0, true, {100, 60, 180, 140}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto preset = wall_preset(row.angle, row.mode);
    use_wall(preset);
    context_ = CensoringContext{};
    BarPresetConfig bar;
    bar.scale = 1;
    bar.word_wall = true;
    bar.feathering = row.feathering;
    auto params = create_shaped_censoring_params(bar, "0", {entry(row.region.left, row.region.top, row.region.right,
                                                                  row.region.bottom)},
                                                 state_.config, kW, kH, frame_scale());
    ASSERT_TRUE(params.ok());
    restore_source();
    auto done = row.reverse ? paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *params,
                                                bar.color, kW, kH)
                            : paint_bar(state_, context_, surface_->canvas(), source_, paint_, *params, bar.color);
    ASSERT_TRUE(done.ok()) << row.name << ": " << done.error().to_string();
    read_back();
    const std::vector<std::uint8_t> got = pixels_;

    // The same bar without the wall, then the wall drawn from its outlines.
    state_.config.word_wall_configuration.enabled = false;
    restore_source();
    ASSERT_TRUE((row.reverse ? paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *params,
                                                 bar.color, kW, kH)
                             : paint_bar(state_, context_, surface_->canvas(), source_, paint_, *params, bar.color))
                    .ok());
    read_back();
    const std::vector<std::uint8_t> bar_only = pixels_;
    // The layout is asked for after painting, with the same context and key "0" the paint used.
    auto layout = get_word_wall_layout(context_, preset, "0", kW, kH);
    ASSERT_TRUE(layout.ok() && layout->has_value());
    const gfx::Path shapes = censor_path(params->entries, bar.shape, params->rounding);
    // In reverse the wall covers the whole frame and nothing clips it. Otherwise it fills the
    // entries' bounds and is clipped to their censor shapes.
    const gfx::Rect bounds = row.reverse ? gfx::Rect{0, 0, kW, kH} : entries_fill_bounds(params->entries, kW, kH);
    reference_wall(surface_->canvas(), **layout, preset, source_, bounds, row.reverse ? nullptr : &shapes,
                   row.feathering);
    read_back();
    const Agreement a = compare(got, pixels_, bar_only);
    // Turned rows are resampled from rows rasterised once, so edge pixels
    // may differ; the letters themselves may not.
    EXPECT_LT(a.ink_differs, a.ink / 20) << row.name;
    EXPECT_LT(a.mean_difference, 4.0) << row.name;
    // At angle 0 nothing is resampled, so no inked pixel may differ by more than 64.
    if (row.angle == 0) {
      EXPECT_EQ(a.ink_differs, 0u) << row.name;
    }
  }
}

TEST_F(TextLayersTest, WordWallKeepsItsRowsBetweenFramesAndAcrossMoves) {
  use_wall(wall_preset(30));
  BarPresetConfig bar;
  bar.scale = 1;
  bar.word_wall = true;
  const auto frame = [&](Rect r) {
    auto params = create_shaped_censoring_params(bar, "0", {entry(r.left, r.top, r.right, r.bottom)}, state_.config,
                                                 kW, kH, frame_scale());
    restore_source();
    ASSERT_TRUE(paint_bar(state_, context_, surface_->canvas(), source_, paint_, *params, bar.color).ok());
  };
  frame(Rect{40, 40, 200, 160});
  ASSERT_EQ(context_.word_wall_states.count("0"), 1u);
  // rows is compared by identity, so the checks below tell reuse from a rebuild. The copy held
  // here also keeps the first rows alive.
  const auto first = context_.word_wall_states.at("0").rows;
  ASSERT_TRUE(first);
  frame(Rect{40, 40, 200, 160});
  EXPECT_EQ(context_.word_wall_states.at("0").rows, first) << "a still frame reuses the rows";
  // The same 160 x 120 region moved by (5, 2).
  frame(Rect{45, 42, 205, 162});
  EXPECT_EQ(context_.word_wall_states.at("0").rows, first) << "a region that moves keeps them";
  frame(Rect{10, 10, 310, 190});
  EXPECT_NE(context_.word_wall_states.at("0").rows, first) << "more rows are rasterised anew";
}

// The wall's inked rows hold every row of its coverage with ink (a row's
// texels reach from the floor of its ink's top to the ceiling of its
// bottom), from the top down, and leave the gaps between rows out: the wall
// is drawn only within them. Rows thinned out by the letter limit have none.
TEST_F(TextLayersTest, WallInkedRowsHoldAllItsInk) {
  // A larger frame, 1280 x 720, with scale (1280 + 720) / 2 / 1024, about 0.977, so the wall runs
  // into many rows.
  constexpr int W = 1280, H = 720;
  const struct {
    const char* name;
    float angle, size, vertical_spacing;
  } table[] = {
      {"turned, rows apart", 30, 5, 1.2f},
      {"turned back, rows close", -60, 3, 1},
      {"level, rows far apart", 0, 2, 3},
      {"thinned by the letter limit", 45, 0.05f, 4},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_surface(W, H);
    set_source_uniform(kSource);
    WordWallPresetConfig preset = wall_preset(row.angle);
    preset.size = row.size;
    preset.vertical_spacing = row.vertical_spacing;
    use_wall(preset);
    context_ = CensoringContext{};
    BarPresetConfig bar;
    bar.scale = 1;
    bar.word_wall = true;
    auto params = create_shaped_censoring_params(bar, "0", {entry(600, 300, 680, 380)}, state_.config, W, H,
                                                 float(W + H) / 2 / 1024, false);
    ASSERT_TRUE(params.ok());
    ASSERT_TRUE(paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *params, bar.color, W, H).ok());
    ASSERT_EQ(context_.word_wall_states.count("0"), 1u);
    const auto rows = context_.word_wall_states.at("0").rows;
    ASSERT_TRUE(rows && rows->coverage);
    const gfx::Image& coverage = *rows->coverage;
    // The coverage is read as A8, one byte per texel, with a row stride of exactly its width.
    std::vector<uint8_t> a(size_t(coverage.width()) * size_t(coverage.height()));
    ASSERT_TRUE(coverage.read_pixels(gfx::ImageInfo::make_a8(coverage.width(), coverage.height()), a.data(),
                                     size_t(coverage.width()), 0, 0));
    const auto& inked = rows->inked_rows;
    ASSERT_FALSE(inked.empty());
    for (size_t i = 0; i < inked.size(); ++i) {
      EXPECT_LE(inked[i].first, inked[i].second);
      if (i > 0) {
        EXPECT_LT(inked[i - 1].second, inked[i].first) << "from the top down, apart";
      }
    }
    int with_ink = 0, outside = 0, bare_between = 0;
    for (int y = 0; y < coverage.height(); ++y) {
      const uint8_t* r = a.data() + size_t(y) * size_t(coverage.width());
      const bool has_ink = std::any_of(r, r + coverage.width(), [](uint8_t v) { return v != 0; });
      const bool within = std::any_of(inked.begin(), inked.end(), [&](const auto& band) {
        // A band holds texel row y when floor(first) ≤ y < ceil(second), matching how the bands'
        // texels are described above.
        return std::floor(band.first) <= float(y) && float(y) < std::ceil(band.second);
      });
      with_ink += has_ink ? 1 : 0;
      outside += has_ink && !within ? 1 : 0;
      // Counts rows strictly between the first band's bottom and the last band's top that lie in
      // no band, which are the gaps between rows.
      bare_between += !within && y > inked.front().second && y < inked.back().first ? 1 : 0;
    }
    EXPECT_GT(with_ink, 0);
    EXPECT_EQ(outside, 0) << "texel rows with ink outside every inked row";
    EXPECT_GT(bare_between, 0) << "gaps between the rows are left out";
  }
}

// The wall's letter limit counts the letters that can reach the frame, not
// those in the corners of the turned box; when more than the limit reach it,
// rows are left out evenly, so every part of the frame keeps its share of the
// wall (no bare band where the last rows would have been).
TEST_F(TextLayersTest, WallLetterLimitCountsWhatReachesTheFrameAndThinsEvenly) {
  constexpr int W = 1280, H = 720;
  const Rect spared{600, 300, 680, 380};
  const struct {
    const char* name;
    float size, vertical_spacing;
    bool thinned;
  } table[] = {
      // F = 10, rows 10 apart: about 27,000 letters in the box turned by 45
      // degrees, about 13,000 of them over the frame.
      {"more letters in the turned box than the limit", 1, 1, false},
      // F = 1 (the font stays at 5), rows 4 apart: about 77,000 over the frame.
      {"more letters over the frame than the limit", 0.05f, 4, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    make_surface(W, H);
    set_source_uniform(kSource);
    WordWallPresetConfig preset = wall_preset(45);
    preset.size = row.size;
    preset.vertical_spacing = row.vertical_spacing;
    use_wall(preset);
    context_ = CensoringContext{};
    BarPresetConfig bar;
    bar.scale = 1;
    bar.word_wall = true;
    auto params = create_shaped_censoring_params(bar, "0", {entry(spared.left, spared.top, spared.right, spared.bottom)},
                                                 state_.config, W, H, float(W + H) / 2 / 1024, false);
    ASSERT_TRUE(params.ok());
    const auto reverse_bar = [&] {
      set_source_uniform(kSource);
      ASSERT_TRUE(
          paint_bar_reverse(state_, context_, surface_->canvas(), source_, paint_, *params, bar.color, W, H).ok());
    };
    // White letters over the black bar: their ink in tiles of 160 x 180 away
    // from the spared region, and over all of them.
    const auto ink = [&](std::vector<double>& tiles) {
      read_back();
      double all = 0;
      for (int ty = 0; ty < H; ty += 180) {
        for (int tx = 0; tx < W; tx += 160) {
          // 1280 / 160 × 720 / 180 gives 32 tiles. The spared region (600–680, 300–380) touches
          // the tiles at x 480 and 640 and y 180 and 360, so 28 tiles are measured.
          if (tx < spared.right && tx + 160 > spared.left && ty < spared.bottom && ty + 180 > spared.top) continue;
          double lit = 0;
          for (int y = ty; y < ty + 180; ++y) {
            // Brightness is taken from red alone: white letters give 1 and the black bar gives 0.
            for (int x = tx; x < tx + 160; ++x) lit += px(x, y)[0] / 255.0;
          }
          tiles.push_back(lit / (160 * 180));
          all += lit;
        }
      }
      return all;
    };
    reverse_bar();
    std::vector<double> tiles;
    const double wall = ink(tiles);

    // The whole wall drawn from its outlines over the bar alone.
    state_.config.word_wall_configuration.enabled = false;
    reverse_bar();
    auto layout = get_word_wall_layout(context_, preset, "0", W, H);
    ASSERT_TRUE(layout.ok() && layout->has_value());
    // The reference draws every row of the layout over the whole frame, with no thinning and no
    // clip, as the measure of the full wall.
    reference_wall(surface_->canvas(), **layout, preset, source_, gfx::Rect{0, 0, W, H}, nullptr, 0);
    std::vector<double> reference_tiles;
    const double whole = ink(reference_tiles);

    ASSERT_GT(whole, 0);
    // Thinned, the wall must lose over 40% of the reference ink. Otherwise it keeps all of it
    // within 5%.
    if (row.thinned) {
      EXPECT_LT(wall / whole, 0.6) << "rows are left out";
    } else {
      EXPECT_NEAR(wall / whole, 1, 0.05) << "every letter over the frame is drawn";
    }
    double mean = 0;
    for (double v : tiles) mean += v / double(tiles.size());
    // Each tile must keep over 60% of the mean ink, so thinning leaves no bare band anywhere in
    // the frame.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      EXPECT_GT(tiles[i], mean * 0.6) << "tile " << i << " of " << tiles.size();
    }
  }
}

TEST_F(TextLayersTest, WallLettersShowTheSourceOnlyInsideTheShapes) {
  set_source_pattern();
  use_wall(wall_preset(0, ColorMode::Auto));
  BarPresetConfig bar;
  bar.scale = 1;
  bar.word_wall = true;
  bar.shape = Shape::Ellipse;
  auto params = create_shaped_censoring_params(bar, "0", {entry(60, 40, 260, 160)}, state_.config, kW, kH,
                                               frame_scale());
  restore_source();
  ASSERT_TRUE(paint_bar(state_, context_, surface_->canvas(), source_, paint_, *params, bar.color).ok());
  read_back();
  std::size_t letters = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const Px p = px(x, y);
      // The ellipse fills the region (60, 40)–(260, 160): centre (160, 100), semi-axes 100 and 60.
      // Points with d between 0.95 and 1.05 are the antialiased rim and are not checked.
      const float dx = (x + 0.5f - 160) / 100, dy = (y + 0.5f - 100) / 60;
      const float d = dx * dx + dy * dy;
      if (d > 1.05f) {
        EXPECT_EQ(p, src(x, y)) << x << "," << y;  // outside the ellipse: untouched
      } else if (d < 0.95f) {
        // Inside: the bar, the source through the letters, or a blend of both.
        const Px s = src(x, y);
        bool between = true;
        // Inside the ellipse each channel lies between the black bar's 0 and the source's value,
        // with 1 level of slack; exact equality counts the pixel as a letter.
        for (int k = 0; k < 3; ++k) between &= p[k] <= s[k] + 1;
        EXPECT_TRUE(between) << x << "," << y;
        letters += p == s;
      }
    }
  }
  EXPECT_GT(letters, 500u);
}

}  // namespace
}  // namespace quenvara::censoring
