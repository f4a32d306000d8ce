// The sticker censor: which sticker each region gets and keeps (injected
// generator, small fixture collections), and how stickers are drawn.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "censoring_module/censoring/sticker.hpp"
#include "censoring_module/sticker_collection.hpp"
#include "engine_fixtures.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

using testing::detection;
using testing::plain_params;
using testing::Px;
using testing::ScriptedRandom;
using testing::str;

const Label kFace{"FACE", "Face", "Faces", 0, 0, false, false};
const Label kBreast{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false};
const Label kButtocks{"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 3, 2, true, false};

// A draw that makes the unit draw land at `u`.
std::uint32_t at(double u) { return static_cast<std::uint32_t>(u * 16777216.0) << 8; }

gfx::ImagePtr solid_image(int w, int h, Px c) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); i += 4) {
    for (int k = 0; k < 4; ++k) p[i + k] = std::uint8_t(c[k]);
  }
  return *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(w, h), p.data(), std::size_t(w) * 4);
}

std::shared_ptr<const LoadedSticker> sticker(std::string name, std::vector<std::int32_t> classes, float chance = 1,
                                             std::vector<std::string> groups = {}, gfx::ImagePtr image = nullptr,
                                             int size = 10, float scale = 1) {
  auto s = std::make_shared<LoadedSticker>();
  s->name = std::move(name);
  s->classes = std::move(classes);
  s->chance = chance;
  s->groups = std::move(groups);
  s->image = std::move(image);
  s->width = size;
  s->height = size;
  s->scale = scale;
  return s;
}

StickerPresetConfig sticker_preset(StickerDrawMode mode, std::vector<std::string> sources = {"animals"}) {
  StickerPresetConfig preset;
  preset.scale = 1;
  preset.draw_mode = mode;
  preset.enabled_sources = std::move(sources);
  return preset;
}

class StickerPick : public ::testing::Test {
 protected:
  StickerRef pick(const StickerPresetConfig& preset, const SimpleEntry* d, RandomSource& rng) {
    return pick_sticker(collections_, context_, preset, "0", d, true, d ? d->object_id : 0, rng);
  }
  std::vector<LoadedStickerCollection> collections_;
  CensoringContext context_;
};

TEST_F(StickerPick, PerBodyPartKeepsOneStickerPerLabelUntilTheContextIsDiscarded) {
  const auto cat = sticker("cat", {1, 3});
  const auto dog = sticker("dog", {1, 3});
  collections_ = {{{cat, dog}, "animals"}};
  const auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
  ScriptedRandom rng({at(0.1), at(0.9), at(0.6)});  // cat for breasts, dog for buttocks
  const SimpleEntry b1 = detection(0, 0, 10, 10, kBreast, 0.9f, 1);
  const SimpleEntry b2 = detection(20, 0, 30, 10, kBreast, 0.9f, 2);
  const SimpleEntry bt = detection(0, 20, 10, 30, kButtocks, 0.9f, 3);
  EXPECT_EQ(pick(preset, &b1, rng), cat);
  EXPECT_EQ(pick(preset, &bt, rng), dog);
  for (int frame = 0; frame < 3; ++frame) {  // later frames: the same stickers, no draws
    EXPECT_EQ(pick(preset, &b2, rng), cat);
    EXPECT_EQ(pick(preset, &bt, rng), dog);
  }
  EXPECT_EQ(rng.draws, 2);
  // A configuration update discards the contexts: the label is picked anew.
  context_ = new_censoring_context();
  EXPECT_EQ(pick(preset, &b1, rng), dog);
}

TEST_F(StickerPick, PerDetectionKeepsAnObjectsStickerWhileItCoversTheLabel) {
  const auto breast_only = sticker("cat", {1});
  const auto both = sticker("dog", {1, 3});
  const auto buttocks_only = sticker("fox", {3});
  collections_ = {{{breast_only, both, buttocks_only}, "animals"}};
  const auto preset = sticker_preset(StickerDrawMode::PerDetection);
  ScriptedRandom rng({at(0.1), at(0.1), at(0.1)});
  const SimpleEntry as_breast = detection(0, 0, 10, 10, kBreast, 0.9f, 7);
  EXPECT_EQ(pick(preset, &as_breast, rng), breast_only);
  EXPECT_EQ(pick(preset, &as_breast, rng), breast_only);
  // The tracked object changes label to one its sticker does not cover.
  const SimpleEntry as_buttocks = detection(0, 0, 10, 10, kButtocks, 0.9f, 7);
  const StickerRef replaced = pick(preset, &as_buttocks, rng);
  EXPECT_EQ(replaced, both);
  EXPECT_EQ(context_.sticker_states["0"].by_object[7], both);
  // dog covers breasts too, so going back keeps it.
  EXPECT_EQ(pick(preset, &as_breast, rng), both);
}

TEST_F(StickerPick, UntrackedDetectionsShareOneSticker) {
  collections_ = {{{sticker("cat", {1}), sticker("dog", {1})}, "animals"}};
  const auto preset = sticker_preset(StickerDrawMode::PerDetection);
  ScriptedRandom rng({at(0.9), at(0.1)});
  const SimpleEntry a = detection(0, 0, 10, 10, kBreast, 0.9f, 0);
  const SimpleEntry b = detection(50, 0, 60, 10, kBreast, 0.9f, 0);
  const StickerRef first = pick(preset, &a, rng);
  EXPECT_EQ(first->name, "dog");
  EXPECT_EQ(pick(preset, &b, rng), first);
}

TEST_F(StickerPick, SourcesSelectCollectionsOrGroups) {
  const auto grouped_cat = sticker("cat", {1}, 1, {"animals"});
  const auto fruit = sticker("apple", {1}, 1, {"animals"});  // grouped under the collection's name
  const auto pear = sticker("pear", {1}, 1, {"fruits"});
  collections_ = {{{grouped_cat}, "pets"}, {{fruit, pear}, "animals"}};
  ScriptedRandom rng({0});
  // Sampling one source: "animals" names a collection, so its stickers are
  // the candidates, never those grouped so elsewhere.
  auto preset = sticker_preset(StickerDrawMode::PerBodyPart, {"animals"});
  preset.sample_single_source = true;
  pick(preset, nullptr, rng);
  EXPECT_EQ(*context_.sticker_states["0"].candidates, (std::vector<StickerRef>{fruit, pear}));
  // All sources at once: each collection gives all its stickers when it is
  // named, else those grouped under a named source, in collection order.
  context_ = new_censoring_context();
  preset.sample_single_source = false;
  pick(preset, nullptr, rng);
  EXPECT_EQ(*context_.sticker_states["0"].candidates, (std::vector<StickerRef>{grouped_cat, fruit, pear}));
  // "fruits" names no collection: the stickers grouped under it.
  context_ = new_censoring_context();
  preset.enabled_sources = {"fruits"};
  pick(preset, nullptr, rng);
  EXPECT_EQ(*context_.sticker_states["0"].candidates, (std::vector<StickerRef>{pear}));
  // A name that matches nothing gives no candidates and no sticker.
  context_ = new_censoring_context();
  preset.enabled_sources = {"cars"};
  EXPECT_EQ(pick(preset, nullptr, rng), nullptr);
  EXPECT_TRUE(context_.sticker_states["0"].candidates->empty());
}

TEST_F(StickerPick, SingleSourceIsDrawnOnceForTheState) {
  const auto cat = sticker("cat", {1});
  const auto pear = sticker("pear", {1});
  collections_ = {{{cat}, "animals"}, {{pear}, "fruits"}};
  auto preset = sticker_preset(StickerDrawMode::PerDetection, {"animals", "fruits"});
  preset.sample_single_source = true;
  ScriptedRandom rng({at(0.75), at(0.0)});  // source index floor(2 * 0.75) = 1
  const SimpleEntry d1 = detection(0, 0, 10, 10, kBreast, 0.9f, 1);
  const SimpleEntry d2 = detection(0, 0, 10, 10, kBreast, 0.9f, 2);
  EXPECT_EQ(pick(preset, &d1, rng), pear);
  EXPECT_EQ(pick(preset, &d2, rng), pear);
}

TEST_F(StickerPick, ChancesWeighThePick) {
  const auto light = sticker("light", {1}, 1);
  const auto heavy = sticker("heavy", {1}, 3);
  const auto never = sticker("never", {1}, 0);
  collections_ = {{{light, never, heavy}, "animals"}};
  const auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
  DefaultRandom rng(20261213);
  int heavy_count = 0, light_count = 0;
  constexpr int kPicks = 40000;
  for (int i = 0; i < kPicks; ++i) {
    // Without a detection nothing is remembered: each call picks anew.
    const StickerRef s = pick_sticker(collections_, context_, preset, "0", nullptr, false, 0, rng);
    ASSERT_NE(s, never);
    heavy_count += s == heavy;
    light_count += s == light;
  }
  EXPECT_EQ(heavy_count + light_count, kPicks);
  // Expected share 0.75; 0.01 is more than four standard deviations.
  EXPECT_NEAR(double(heavy_count) / kPicks, 0.75, 0.01);
}

TEST_F(StickerPick, FrameWidePickIsRemembered) {
  collections_ = {{{sticker("cat", {1}), sticker("dog", {1})}, "animals"}};
  const auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
  ScriptedRandom rng({at(0.9), at(0.1)});
  const StickerRef first = pick_frame_wide_sticker(collections_, context_, preset, "0", rng);
  EXPECT_EQ(first->name, "dog");
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(pick_frame_wide_sticker(collections_, context_, preset, "0", rng), first);
  EXPECT_EQ(rng.draws, 1);
}

TEST(StickerPlacement, TargetCoversOrContainsAndGrowsByTheStickersScale) {
  LoadedSticker square;
  square.width = 10;
  square.height = 10;
  square.scale = 1.5f;
  EXPECT_EQ(sticker_target_rect({100, 100, 200, 200}, square, false), (gfx::Rect{75, 75, 225, 225}));
  LoadedSticker wide;
  wide.width = 20;
  wide.height = 10;
  wide.scale = 1;
  EXPECT_EQ(sticker_target_rect({0, 0, 100, 100}, wide, false), (gfx::Rect{-50, 0, 150, 100}));
  EXPECT_EQ(sticker_target_rect({0, 0, 100, 100}, wide, true), (gfx::Rect{0, 25, 100, 75}));
  // A zero-height rectangle gives a NaN first ratio for a zero-width sticker: the second one wins.
  LoadedSticker flat = wide;
  flat.width = 0;
  EXPECT_EQ(sticker_target_rect({0, 0, 0, 100}, flat, false).bottom, 100);
}

class StickerPaint : public testing::PlainEffectTest {
 protected:
  void SetUp() override {
    PlainEffectTest::SetUp();
    make_surface(200, 100);
    red_ = sticker("red", {1}, 1, {}, solid_image(10, 10, kRed), 10, 1);
    blue_ = sticker("blue", {1}, 1, {}, solid_image(10, 10, kBlue), 10, 1);
    state_.sticker_collections = {{{red_, blue_}, "animals"}};
  }
  static constexpr Px kRed{255, 0, 0, 255};
  static constexpr Px kBlue{0, 0, 255, 255};
  static constexpr Px kSource{200, 120, 40, 255};
  StickerRef red_, blue_;
};

TEST_F(StickerPaint, ScaledStickerCoversItsTargetCentred) {
  auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
  state_.sticker_collections = {{{sticker("big", {1}, 1, {}, solid_image(10, 10, kRed), 10, 1.5f)}, "animals"}};
  ScriptedRandom rng({0});
  const auto params = plain_params(preset, {detection(50, 10, 90, 50, kBreast)});
  ASSERT_TRUE(paint_sticker_with_rng(state_, context_, canvas(), source_, paint_, params, rng).ok());
  read_back();
  // 40 x 40 grown by 1.5 about its centre (70, 30): (40, 0, 100, 60).
  EXPECT_EQ(testing::near(px(40, 0), kRed, 0) && testing::near(px(99, 59), kRed, 0), true)
      << str(px(40, 0)) << str(px(99, 59));
  EXPECT_EQ(count(40, 0, 100, 60, kRed, 0), 60 * 60);
  EXPECT_TRUE(testing::near(px(39, 30), kSource, 0));
  EXPECT_TRUE(testing::near(px(100, 30), kSource, 0));
  EXPECT_TRUE(testing::near(px(70, 60), kSource, 0));
}

TEST_F(StickerPaint, NothingOfTheRegionShowsThroughOrBesideItsSticker) {
  // A disc, red on the left and blue on the right, on a transparent ground
  // (the usual emoji), and an opaque square scaled to half the region: the
  // region's corners, and its rim, show the sticker's mean colour.
  constexpr int kSide = 20;
  std::vector<std::uint8_t> disc(kSide * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const float dx = x + 0.5f - kSide / 2.0f, dy = y + 0.5f - kSide / 2.0f;
      if (dx * dx + dy * dy > kSide * kSide / 4.0f) continue;
      std::uint8_t* p = &disc[(std::size_t(y) * kSide + x) * 4];
      p[x < kSide / 2 ? 0 : 2] = 255;
      p[3] = 255;
    }
  }
  const auto disc_image =
      *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(kSide, kSide), disc.data(), kSide * 4);
  // Half red, half blue by alpha: purple.
  EXPECT_EQ(mean_opaque_color(disc), 0xFF800080u);
  const Px purple{128, 0, 128, 255};
  struct Case {
    const char* name;
    std::shared_ptr<LoadedSticker> sticker;
    std::uint32_t backing;
    Px corner;
  };
  const Case cases[] = {
      {"disc", std::const_pointer_cast<LoadedSticker>(sticker("disc", {1}, 1, {}, disc_image, kSide, 1)),
       mean_opaque_color(disc), purple},
      {"half-size square",
       std::const_pointer_cast<LoadedSticker>(sticker("small", {1}, 1, {}, solid_image(10, 10, kRed), 10, 0.5f)),
       0xFFFF0000u, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sticker->backing_argb = c.backing;
    state_.sticker_collections = {{{c.sticker}, "animals"}};
    context_ = new_censoring_context();
    canvas().clear(0xFFC87828);  // kSource
    ScriptedRandom rng({0});
    const auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
    const auto params = plain_params(preset, {detection(50, 10, 90, 50, kBreast)});
    const auto painted = paint_sticker_with_rng(state_, context_, canvas(), source_, paint_, params, rng);
    ASSERT_TRUE(painted.ok()) << painted.error().to_string();
    read_back();
    EXPECT_EQ(count(50, 10, 90, 50, kSource, 0), 0);
    EXPECT_TRUE(testing::near(px(51, 11), c.corner, 1)) << str(px(51, 11));
    EXPECT_TRUE(testing::near(px(88, 48), c.corner, 1)) << str(px(88, 48));
  }
}

TEST_F(StickerPaint, RegionWithoutAStickerFailsInsteadOfStayingBare) {
  auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
  ScriptedRandom rng({0});
  const auto params = plain_params(preset, {detection(50, 10, 90, 50, kFace)});  // no sticker covers faces
  auto result = paint_sticker_with_rng(state_, context_, canvas(), source_, paint_, params, rng);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No sticker found for label `FACE`");

  // A sticker record without a size cannot be placed: also an error.
  state_.sticker_collections = {{{sticker("empty", {0}, 1, {}, solid_image(10, 10, kRed), 0, 1)}, "animals"}};
  context_ = new_censoring_context();
  result = paint_sticker_with_rng(state_, context_, canvas(), source_, paint_, params, rng);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Failed to place sticker `empty`");
}

TEST_F(StickerPaint, ReverseSparesEachRegionsRectangleAndKeepsTheFrameWideSticker) {
  const auto preset = sticker_preset(StickerDrawMode::PerBodyPart);
  // Frame-wide: blue (0.9). The regions' own stickers are never picked.
  ScriptedRandom rng({at(0.9), at(0.1), at(0.5)});
  const auto params = plain_params(preset, {detection(20, 20, 60, 60, kBreast, 0.9f, 4)});
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    canvas().clear(0xFF00FF00);
    ASSERT_TRUE(paint_sticker_reverse_with_rng(state_, context_, canvas(), source_, paint_, params, rng).ok());
    read_back();
    // Contained: the square sticker fills (50, 0, 150, 100) of the 200 x 100 frame.
    EXPECT_EQ(count(50, 0, 150, 100, kBlue, 0), 100 * 100 - 10 * 40);
    // The bars beside it are black, not the source.
    EXPECT_TRUE(testing::near(px(10, 5), {0, 0, 0, 255}, 0)) << str(px(10, 5));
    EXPECT_TRUE(testing::near(px(190, 50), {0, 0, 0, 255}, 0)) << str(px(190, 50));
    // Cut out where the region lies, bars included: the source shows there.
    EXPECT_EQ(count(20, 20, 60, 60, kSource, 0), 40 * 40);
    EXPECT_TRUE(testing::near(px(19, 40), {0, 0, 0, 255}, 0)) << str(px(19, 40));
  }
  EXPECT_EQ(rng.draws, 1);  // the frame-wide pick, kept
}

// A sticker fitted to cover a region of another shape (or grown by its own
// scale) reaches far past it; the hole is the region alone, so the source
// shows inside the regions and nowhere else.
TEST_F(StickerPaint, ReverseHolesAreTheRegionsNotTheStickersThatWouldCoverThem) {
  set_source_pattern();
  const struct {
    const char* name;
    std::vector<SimpleEntry> regions;
    float region_sticker_scale;
  } table[] = {
      {"wide sliver", {detection(40, 47, 160, 53, kBreast, 0.9f, 1)}, 1},
      {"tall sliver", {detection(97, 5, 98, 95, kBreast, 0.9f, 1)}, 1},
      {"region sticker grown by its scale", {detection(80, 30, 120, 70, kBreast, 0.9f, 1)}, 2},
      {"crossing the frame's edge", {detection(170, -20, 230, 8, kBreast, 0.9f, 1)}, 1},
      {"two regions",
       {detection(10, 10, 40, 14, kBreast, 0.9f, 1), detection(120, 80, 124, 99, kBreast, 0.9f, 2)},
       1.5f},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Square stickers: the frame-wide blue one and, for the regions, a red one
    // of the given scale that a covering fit would have cut out.
    const auto red = sticker("red", {1}, 1, {}, solid_image(10, 10, kRed), 10, row.region_sticker_scale);
    state_.sticker_collections = {{{blue_, red}, "animals"}};
    context_ = new_censoring_context();
    ScriptedRandom rng({at(0.1), at(0.9)});
    const auto preset = sticker_preset(StickerDrawMode::PerDetection);
    const auto params = plain_params(preset, row.regions);
    ASSERT_TRUE(paint_sticker_reverse_with_rng(state_, context_, canvas(), source_, paint_, params, rng).ok());
    read_back();
    int inside = 0, inside_source = 0, outside_source = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        bool in = false;
        for (const auto& r : row.regions) {
          in |= x >= r.rect.left && x < r.rect.right && y >= r.rect.top && y < r.rect.bottom;
        }
        const bool shows = px(x, y) == src(x, y);
        inside += in;
        inside_source += in && shows;
        outside_source += !in && shows;
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_EQ(inside_source, inside);
    EXPECT_EQ(outside_source, 0);
  }
}

}  // namespace
}  // namespace quenvara::censoring
