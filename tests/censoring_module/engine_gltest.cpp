// Paint calls through the engine's entry points on a real GPU surface (EGL
// surfaceless), with a painter table that records each dispatch.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "censoring_module/engine.hpp"
#include "engine_fixtures.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"
#include "recording_painters.hpp"
#include "wire_builder.hpp"

namespace quenvara::censoring {
namespace {

using testing::base_config;
using testing::Det;
using testing::make_detections;
using testing::named;
using testing::random_preset;
using testing::RecordingPainters;
using testing::ScriptedRandom;
using testing::test_labels;

// Builds a default-constructed preset with only its scale set to 1, so the effects that need no
// other field get a preset at unit scale.
template <class T>
T unit_scale() {
  T preset{};
  preset.scale = 1;
  return preset;
}

// Packed with alpha first, then red, green and blue; the snapshots read it back as the RGBA bytes
// 0x20, 0x40, 0x60, 0xFF.
constexpr gfx::Color kBackground = 0xFF204060;
// Width and height of the square test surface; the "100" extras expected from the reverse bar and
// the triangle painter equal this size.
constexpr int kSize = 100;

// Reads the whole surface as premultiplied RGBA with a row stride of width times 4 bytes. A failed
// read is only an EXPECT, so the zero-filled buffer is still returned and compared.
std::vector<std::uint8_t> pixels_of(gfx::Surface& surface) {
  std::vector<std::uint8_t> out(std::size_t(surface.width()) * surface.height() * 4);
  EXPECT_TRUE(surface.read_pixels(gfx::ImageInfo::make_rgba_premul(surface.width(), surface.height()), out.data(),
                                  std::size_t(surface.width()) * 4, 0, 0));
  return out;
}

// Reads the single pixel at (x, y) of a snapshot image into a 1x1 RGBA buffer, so tests can check
// what a painter was given as its source.
std::array<std::uint8_t, 4> pixel_of(const gfx::Image& image, int x, int y) {
  std::array<std::uint8_t, 4> px{};
  EXPECT_TRUE(image.read_pixels(gfx::ImageInfo::make_rgba_premul(1, 1), px.data(), 4, x, y));
  return px;
}

// Each test gets a fresh GPU context, a 100x100 surface cleared to kBackground, and the recording
// painter table installed, so every painter dispatch is captured in painters_.calls.
class EngineGl : public ::testing::Test {
 protected:
  // The surface needs the context's direct context, so the context is made first. The painter
  // scope is installed last, after the surface holds its known background.
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
    auto surface = gfx::create_render_surface(direct(), kSize, kSize, gfx::ColorType::RGBA_8888);
    ASSERT_TRUE(surface.ok());
    surface_ = *surface;
    surface_->canvas().clear(kBackground);
    // While scope_ holds the recording table, dispatches go to painters_; resetting it restores
    // the built-in painters.
    scope_.emplace(painters_.table());
  }
  // Teardown runs in reverse order of setup: the painter scope first, then the surface, and only
  // then the GPU context the surface was created from.
  void TearDown() override {
    scope_.reset();
    surface_.reset();
    gpu_.reset();
  }

  gfx::DirectContext& direct() { return gpu_->direct_context(); }

  // Initialises the fixture's engine with the shared test labels. A failing ASSERT here returns
  // only from this helper, although gtest still marks the test as failed.
  void init(ModuleConfig config, std::vector<StickerCollection> collections = {}) {
    auto result = engine_.init(test_labels(), std::move(config), std::move(collections));
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }

  // Paints onto the fixture surface with the detection count taken from dets.size(). The default
  // context id 0 makes successive paints share one per-context state; passing nullopt paints
  // without keeping any state.
  Result<void> paint(const std::vector<Det>& dets, std::optional<std::uint32_t> context_id = 0,
                     std::optional<DebugEntries> debug = std::nullopt, const PaintOverrides& overrides = {}) {
    return engine_.paint(direct(), *surface_, 1, make_detections(dets), static_cast<std::uint32_t>(dets.size()),
                         context_id, overrides, std::move(debug), true);
  }

  std::optional<gfx::GpuContext> gpu_;
  gfx::SurfacePtr surface_;
  // Declared before engine_, so the engine is constructed with an already built generator.
  // Assigning a new script to rng_ changes what later paints draw.
  ScriptedRandom rng_;
  CensoringEngine engine_{rng_};
  RecordingPainters painters_;
  std::optional<ScopedPainterTable> scope_;
};

// For each row, the engine is re-initialised with that censor type and reverse setting, and the
// test checks which painter receives the single dispatch and which extra arguments it records.
TEST_F(EngineGl, EachPresetVariantReachesItsPainterWithItsExtras) {
  const struct {
    const char* name;
    const char* censor;
    bool reverse;
    PixelType pixel_type;
    std::string painter;
    std::vector<std::string> extras;
  } table[] = {
      {"bar", "black", false, {}, "paint_bar", {"color:FF000000"}},
      {"bar reverse", "black", true, {}, "paint_bar_reverse", {"color:FF000000", "100", "100"}},
      {"halftone", "pixel", false, PixelType::Halftone, "paint_pixel", {}},
      {"mosaic", "pixel", false, PixelType::Mosaic, "paint_pixel_shader", {"square"}},
      {"pixel glitch", "pixel", true, PixelType::Glitch, "paint_pixel_shader_reverse", {"square"}},
      {"hexagon", "pixel", false, PixelType::Hexagon, "paint_pixel_shader", {"hexagon"}},
      {"triangle", "triangle", false, {}, "paint_triangle", {"direct_context", "100", "100", "0.09765625"}},
      {"triangle reverse", "triangle", true, {}, "paint_triangle_reverse", {"direct_context"}},
      {"box", "box", false, {}, "paint_box", {"flag:1"}},
      {"glitch", "glitch", false, {}, "paint_glitch", {"flag:1"}},
      {"glitch reverse", "glitch", true, {}, "paint_glitch_reverse", {"flag:1"}},
      {"sticker reverse", "sticker", true, {}, "paint_sticker_reverse", {"flag:1"}},
      {"sobel", "sobel", false, {}, "paint_sobel", {"flag:1"}},
      {"splatter", "splatter", false, {}, "paint_splatter", {"flag:1", "direct_context"}},
      {"noise reverse", "noise", true, {}, "paint_noise_reverse", {}},
      {"blur", "blur", false, {}, "paint_blur", {}},
  };
  for (const auto& row : table) {
    ModuleConfig config = base_config();
    config.censor_type = row.censor;
    // ReverseMode::Always makes the row's reverse flag alone decide between the forward and the
    // reverse painter.
    config.reverse_mode_configuration = {row.reverse, ReverseMode::Always};
    PixelPresetConfig pixel;
    pixel.scale = 1;
    pixel.ty = row.pixel_type;
    // Every effect that a row can select gets a scale-1 preset, and the pixel preset takes the
    // row's pixel type. The bar and box presets come from base_config.
    config.pixel_configuration.presets = {named(pixel)};
    TrianglePresetConfig triangle;
    triangle.scale = 1;
    config.triangle_configuration.presets = {named(triangle)};
    config.sticker_configuration.presets = {named(unit_scale<StickerPresetConfig>())};
    config.sobel_configuration.presets = {named(unit_scale<SobelPresetConfig>())};
    config.splatter_configuration.presets = {named(unit_scale<SplatterPresetConfig>())};
    config.noise_configuration.presets = {named(unit_scale<NoisePresetConfig>())};
    init(config);
    // Calls are cleared after init, so only the dispatches of this one paint are counted.
    painters_.calls.clear();
    // The detections carry label 1 with id 7 and label 0 with id 8; the second label is not
    // enabled.
    auto result = paint({{10, 10, 20, 20, 1, 0.5f, 7}, {30, 30, 40, 40, 0, 0.5f, 8}});
    ASSERT_TRUE(result.ok()) << row.name << ": " << result.error().to_string();
    ASSERT_EQ(painters_.calls.size(), 1u) << row.name;
    const auto& call = painters_.calls[0];
    EXPECT_EQ(call.painter, row.painter) << row.name;
    EXPECT_EQ(call.extras, row.extras) << row.name;
    // Only the enabled detection is censored (or spared, in reverse).
    EXPECT_EQ(call.object_ids, std::vector<std::uint32_t>{7}) << row.name;
  }
}

TEST_F(EngineGl, SinglePathIdentifierAndScaledRect) {
  init(base_config());  // bars, the second (scale 1.5) selected
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1, 0.5f, 3}}).ok());
  ASSERT_EQ(painters_.calls.size(), 1u);
  // The preset identifier is the selected preset's index written as text: base_config selects the
  // second bar preset.
  EXPECT_EQ(painters_.calls[0].preset_ident, "1");
  // The 10x10 detection at the origin becomes a 16x16 rect around the same centre (5,5), which is
  // the scale-1.5 bar preset applied.
  EXPECT_EQ(painters_.calls[0].rects, (std::vector<Rect>{{-3, -3, 13, 13}}));

  // The painter reads the snapshot taken before painting, not the surface itself.
  EXPECT_EQ(painters_.calls[0].source->width(), kSize);
  // The centre pixel of the snapshot still shows the cleared background.
  EXPECT_EQ(pixel_of(*painters_.calls[0].source, 50, 50), (std::array<std::uint8_t, 4>{0x20, 0x40, 0x60, 0xFF}));
}

// In the first layer, the label-1 detection goes to censor type 3. In the second layer, label 3
// goes to type 3 and label 1 goes to type 5.
TEST_F(EngineGl, MixedLayersPaintInOrderAndLaterLayersReadEarlierResults) {
  ModuleConfig config = base_config();
  config.censor_type = "mixed";
  MixedPresetConfig mixed;
  mixed.entry_layers = {
      MixedEntryLayer{{{1, {3, 0}}}, std::nullopt},
      MixedEntryLayer{{{1, {5, 0}}, {3, {3, 0}}}, std::nullopt},
  };
  config.mixed_configuration.presets = {named(mixed)};
  init(config);
  // The first painter marks the top-left corner red.
  painters_.behaviour = [&](const testing::PainterCall&, gfx::Canvas& canvas) -> Result<void> {
    if (painters_.calls.size() == 1) canvas.draw_rect(gfx::Rect{0, 0, 5, 5}, gfx::Paint(gfx::COLOR_RED));
    return ok();
  };
  ASSERT_TRUE(paint({{10, 10, 20, 20, 1, 0.5f, 1}, {50, 50, 60, 60, 3, 0.5f, 2}}).ok());

  // Traced from the layers: layer one dispatches a bar for id 1, then layer two dispatches a bar
  // for id 2 and a box for id 1.
  ASSERT_EQ(painters_.painters(), (std::vector<std::string>{"paint_bar", "paint_bar", "paint_box"}));
  EXPECT_EQ(painters_.calls[0].object_ids, std::vector<std::uint32_t>{1});
  EXPECT_EQ(painters_.calls[1].object_ids, std::vector<std::uint32_t>{2});
  EXPECT_EQ(painters_.calls[2].object_ids, std::vector<std::uint32_t>{1});
  // The first layer's snapshot shows the background, while the second layer's snapshot already
  // shows the red square drawn by the first.
  EXPECT_EQ(pixel_of(*painters_.calls[0].source, 2, 2), (std::array<std::uint8_t, 4>{0x20, 0x40, 0x60, 0xFF}));
  EXPECT_EQ(pixel_of(*painters_.calls[1].source, 2, 2), (std::array<std::uint8_t, 4>{0xFF, 0, 0, 0xFF}));
  // Both painters of the second layer receive the same snapshot object, so a layer is captured
  // once, not once per painter.
  EXPECT_EQ(painters_.calls[2].source, painters_.calls[1].source);

  // No detection in any layer and no reverse entries: the frame is drawn back, nothing else.
  painters_.calls.clear();
  // A five-field detection with label 0 is not enabled in any layer.
  ASSERT_TRUE(paint({{10, 10, 20, 20, 0}}).ok());
  EXPECT_TRUE(painters_.calls.empty());
}

// The script yields two draws. The first paint draws 0; the second paint reuses context 0's pick
// without drawing; the config update empties the contexts; the third paint draws 0xFFFFFFFF, which
// picks the other type.
TEST_F(EngineGl, RandomPicksLastPerContextUntilTheConfigurationChanges) {
  ModuleConfig config = base_config();
  config.censor_type = "random";
  config.random_configuration.presets = {named(random_preset(RandomMode::TypeOnly, {{2, 1.0f}, {3, 1.0f}}))};
  init(config);
  rng_ = ScriptedRandom({0x00000000u, 0xFFFFFFFFu});
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}).ok());
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}).ok());
  // Even an empty partial config discards every context, and with them their kept picks.
  ASSERT_TRUE(engine_.update_config(PartialConfig{}).ok());
  EXPECT_TRUE(engine_.state()->contexts.empty());
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}).ok());
  const auto names = painters_.painters();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], names[1]);
  EXPECT_NE(names[2], names[0]);
  EXPECT_EQ(rng_.draws, 2);

  // Without a context id nothing is kept: every call picks again.
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}, std::nullopt).ok());
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}, std::nullopt).ok());
  EXPECT_EQ(rng_.draws, 4);
  // Only the context 0 made by the third paint remains; paints without an id create no context.
  EXPECT_EQ(engine_.state()->contexts.size(), 1u);
}

TEST_F(EngineGl, DispatchErrorsCarryTheParametersDebugForm) {
  // The failure has to come from a real painter, so the recording table is removed.
  scope_.reset();  // the built-in painters
  ModuleConfig config = base_config();
  config.censor_type = "box";
  // A box asking for a word wall when there is no word wall preset.
  config.word_wall_configuration.enabled = true;
  // Word walls are enabled, but the list of word wall presets stays empty, so the box preset's
  // request cannot be met.
  config.box_configuration.presets[0].config.word_wall = true;
  init(config);
  auto forward = paint({{0, 0, 10, 10, 1, 0.9f, 4}});
  ASSERT_FALSE(forward.ok());
  // The message nests three contexts around the root cause and embeds the parameters' debug form,
  // including the preset's own debug text.
  EXPECT_EQ(forward.error().to_string(),
            "Failed to paint censor: Failed to paint single censor: Failed to paint censor with params "
            "`Box(CensoringParams { preset_config: " +
                debug_text(config.box_configuration.presets[0].config) +
                ", preset_ident: \"0\", entries: [CensoringParamsEntry { rect: Rect { left: 0.0, top: 0.0, "
                "right: 10.0, bottom: 10.0 }, scaled_caption_value: None, orig_entries: [SimpleEntry { rect: "
                "Rect { left: 0.0, top: 0.0, right: 10.0, bottom: 10.0 }, label: Label { key: \"BREASTEXPOSED\", "
                "name: \"Breast\", plural_name: \"Breasts\", index: 1, body_part_index: 1, nude: true, erotic: "
                "false }, score: 0.9, object_id: 4 }] }] })`: No word wall preset found");

  // The bar is built: a shaped preset that fails after drawing (a word wall
  // without presets) shows its shaped parameters in the message.
  config.censor_type = "black";
  // This is the selected bar preset, so its shaped entries carry the rect scaled to -3..13.
  config.bar_configuration.presets[1].config.word_wall = true;
  // Re-initialising the same engine replaces the whole configuration; the box change above stays
  // in config but is no longer the selected censor.
  init(config);
  auto shaped = paint({{0, 0, 10, 10, 1, 0.9f, 4}});
  ASSERT_FALSE(shaped.ok());
  EXPECT_EQ(shaped.error().to_string(),
            "Failed to paint censor: Failed to paint single censor: Failed to paint censor with params "
            "`Bar(ShapedCensoringParams { preset_config: " +
                debug_text(config.bar_configuration.presets[1].config) +
                ", preset_ident: \"1\", rounding: 0.0, feathering: 0.0, border_w: 0.0, entries: "
                "[ShapedCensoringParamsEntry { mask_rect: Rect(Rect { left: -3.0, top: -3.0, right: 13.0, "
                "bottom: 13.0 }), fill_rect: Rect { left: -3.0, top: -3.0, right: 13.0, bottom: 13.0 }, "
                "scaled_caption_value: None, orig_entries: [SimpleEntry { rect: Rect { left: 0.0, top: 0.0, "
                "right: 10.0, bottom: 10.0 }, label: Label { key: \"BREASTEXPOSED\", name: \"Breast\", "
                "plural_name: \"Breasts\", index: 1, body_part_index: 1, nude: true, erotic: false }, score: 0.9, "
                "object_id: 4 }] }] })`: No word wall preset found");
}

TEST_F(EngineGl, ClusteringWithoutAClusterPresetCensorsEachDetectionOnItsOwn) {
  ModuleConfig config = base_config();
  config.clustering_configuration.enabled = true;  // with no cluster preset
  config.bar_configuration.presets[1].config.cluster = true;
  config.box_configuration.presets[0].config.cluster = true;
  // "black" exercises the shaped bar path and "box" the plain one, each with its selected preset
  // asking for clustering.
  for (const char* censor : {"black", "box"}) {
    config.censor_type = censor;
    init(config);
    painters_.calls.clear();
    // The second detection starts two pixels right of the first, close enough that a cluster
    // preset could merge them.
    ASSERT_TRUE(paint({{0, 0, 10, 10, 1, 0.9f, 4}, {12, 0, 22, 10, 3, 0.9f, 5}}).ok()) << censor;
    ASSERT_EQ(painters_.calls.size(), 1u) << censor;
    EXPECT_EQ(painters_.calls[0].object_ids, (std::vector<std::uint32_t>{4, 5})) << censor;
    EXPECT_EQ(painters_.calls[0].rects.size(), 2u) << censor;  // one entry each, not one cluster
  }
}

TEST_F(EngineGl, ADrawTheRendererCouldNotAllocateFailsThePaint) {
  init(base_config());
  // The painter answers success, but a scratch surface it needed could not
  // be made (larger than the GPU allows), so its drawing is incomplete.
  painters_.behaviour = [this](const testing::PainterCall&, gfx::Canvas&) -> Result<void> {
    (void)gfx::create_render_surface(direct(), direct().max_texture_size() + 1, 8, gfx::ColorType::RGBA_8888);
    return ok();
  };
  auto failed = paint({{0, 0, 10, 10, 1}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().root_cause(),
            "The renderer could not allocate what the censor needs, so part of it was not drawn");
  // The outermost context is the generic paint failure, while the root cause names the allocation.
  EXPECT_EQ(failed.error().chain().front(), "Failed to paint censor");

  // Without a behaviour the painters only record; the success that follows shows the allocation
  // failure does not carry over into the next paint.
  painters_.behaviour = nullptr;
  EXPECT_TRUE(paint({{0, 0, 10, 10, 1}}).ok());  // the next frame starts afresh
}

TEST_F(EngineGl, PathErrorsCarryTheirOuterContexts) {
  ModuleConfig config = base_config();
  config.caption_configuration.enabled = true;  // with no caption preset
  config.bar_configuration.presets[1].config.caption = true;
  init(config);
  auto single = paint({{0, 0, 10, 10, 1}});
  ASSERT_FALSE(single.ok());
  // rfind with position 0 is a starts-with check: only the prefix is fixed, and type 3 is the bar
  // censor used here.
  EXPECT_EQ(single.error().to_string().rfind(
                "Failed to paint censor: Failed to paint single censor: Failed to create censoring params for "
                "censor type `3`: ",
                0),
            0u)
      << single.error().to_string();

  config = base_config();
  config.censor_type = "mixed";
  // The random preset can pick only type 3, so the mixed layer's pick is deterministic and is kept
  // for context 0.
  config.random_configuration.presets = {named(random_preset(RandomMode::TypeOnly, {{3, 1.0f}}))};
  MixedPresetConfig mixed;
  mixed.entry_layers = {MixedEntryLayer{{{1, {3, 0}}}, std::nullopt}};
  config.mixed_configuration.presets = {named(mixed)};
  init(config);
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}).ok());
  EXPECT_EQ(engine_.state()->contexts.at(0).mixed_random_picks.size(), 1u);

  PartialConfig slot_four;
  // The only change is the entry's slot, from 0 to 4; the update also empties the contexts.
  mixed.entry_layers = {MixedEntryLayer{{{1, {3, 4}}}, std::nullopt}};
  // A preset list holding the new mixed preset, with index 0 selected.
  slot_four.mixed_configuration = CensorConfig<MixedPresetConfig>{{named(mixed)}, 0};
  ASSERT_TRUE(engine_.update_config(slot_four).ok());
  // This paint recreates context 0, which the failing paint below then finds and clears.
  ASSERT_TRUE(paint({}).ok());  // no detection: the slot is never looked at
  auto failed = paint({{0, 0, 10, 10, 1}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Failed to paint censor: Failed to paint mixed censor: Expected value");
  // The failed paint empties the context's mixed picks but keeps the context itself.
  EXPECT_TRUE(engine_.state()->contexts.at(0).mixed_random_picks.empty());
}

TEST_F(EngineGl, AFailedPaintDropsThePicksAndDrawsNoOverlay) {
  ModuleConfig config = base_config();
  config.censor_type = "random";
  config.random_configuration.presets = {named(random_preset(RandomMode::TypeOnly, {{3, 1.0f}}))};
  init(config);
  // The first paint succeeds and stores context 0's random pick, which the failing paint must
  // drop.
  ASSERT_TRUE(paint({{0, 0, 10, 10, 1}}).ok());
  EXPECT_FALSE(engine_.state()->contexts.at(0).random_picks.empty());

  // Every dispatch now fails with a plain error of its own.
  painters_.behaviour = [](const testing::PainterCall&, gfx::Canvas&) -> Result<void> { return Error("boom"); };
  DebugEntries debug;
  debug.show_sections = true;
  debug.section_opacity = 1;
  // A full-frame section at opacity 1 would change pixels if the overlay were drawn after the
  // failure.
  debug.sections = {Rect{0, 0, kSize, kSize}};
  // Taken after the first successful paint, so it holds that painted frame.
  const auto before = pixels_of(*surface_);
  auto result = paint({{0, 0, 10, 10, 1}}, 0, debug);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to paint censor");
  EXPECT_TRUE(engine_.state()->contexts.at(0).random_picks.empty());
  EXPECT_EQ(pixels_of(*surface_), before);
}

TEST_F(EngineGl, NothingToPaintStillDrawsTheOverlays) {
  init(base_config());
  const auto before = pixels_of(*surface_);
  // Empty debug entries enable nothing, so the surface stays exactly as it was.
  ASSERT_TRUE(paint({}, 0, DebugEntries{}).ok());
  EXPECT_EQ(pixels_of(*surface_), before);  // every switch off, no lines

  DebugEntries debug;
  debug.show_sections = true;
  debug.section_opacity = 1;
  debug.sections = {Rect{0, 0, 10, 10}};
  // The detection has label 0, so nothing is censored; only the section overlay is drawn.
  ASSERT_TRUE(paint({{0, 0, 10, 10, 0}}, 0, debug).ok());
  EXPECT_TRUE(painters_.calls.empty());
  auto after = pixels_of(*surface_);
  // The top-left pixel, at the corner of the 0..10 section, turns opaque red.
  EXPECT_EQ((std::array<std::uint8_t, 4>{after[0], after[1], after[2], after[3]}),
            (std::array<std::uint8_t, 4>{0xFF, 0, 0, 0xFF}));
}

// This test uses the module-level entry points rather than the fixture's engine, so it exercises
// the per-thread guard they share.
TEST_F(EngineGl, EntryPointsRefuseReentry) {
  ASSERT_TRUE(init_censoring_module(test_labels(), base_config(), {}).ok());
  std::optional<Result<void>> inner;
  painters_.behaviour = [&](const testing::PainterCall&, gfx::Canvas&) -> Result<void> {
    Update update;
    update.config_update = ConfigUpdate{};
    // Runs while paint_censors is still active on this thread, so the guard must refuse it.
    inner = apply_update(std::move(update));
    return ok();
  };
  auto outer = paint_censors(direct(), *surface_, 1, make_detections({{0, 0, 10, 10, 1}}), 1, 0, {}, std::nullopt,
                             true);
  // The refused inner call does not fail the outer paint, because the painter still answers ok.
  ASSERT_TRUE(outer.ok()) << outer.error().to_string();
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(inner->ok());
  EXPECT_EQ(inner->error().to_string(),
            "The censoring engine is already in use on this thread; "
            "apply_update was called from inside another entry point");
  // Once the outer paint has returned, the guard is released and the same entry point works again.
  EXPECT_TRUE(apply_update(Update{}).ok());
}

// ---------------------------------------------------------------- updates

StickerCollection collection(std::string name) { return StickerCollection{{}, std::move(name)}; }

// Returns the engine's collection names in stored order, so duplicates and positions can be
// compared.
std::vector<std::string> collection_names(const CensoringEngine& engine) {
  std::vector<std::string> names;
  for (const auto& c : engine.state()->sticker_collections) names.push_back(c.name);
  return names;
}

TEST_F(EngineGl, StickerCollectionUpdatesAndContextDiscarding) {
  // The initial list deliberately holds "B" twice, to show that a removal by name takes only one
  // entry.
  init(base_config(), {collection("A"), collection("B"), collection("C"), collection("B")});
  const auto update = [&](std::vector<std::string> removed, std::vector<std::string> added) {
    StickerCollectionsUpdate u;
    for (auto& name : removed) u.removed.push_back({name});
    for (auto& name : added) u.added.push_back({name, collection(name)});
    return engine_.update_sticker_collections(std::move(u));
  };
  ASSERT_TRUE(paint({}).ok());  // creates context 0
  ASSERT_EQ(engine_.state()->contexts.size(), 1u);

  // Removing a name that is absent succeeds and leaves the list unchanged.
  ASSERT_TRUE(update({"nothing"}, {}).ok());
  EXPECT_EQ(collection_names(engine_), (std::vector<std::string>{"A", "B", "C", "B"}));
  EXPECT_TRUE(engine_.state()->contexts.empty());  // even an update that changed nothing

  // A becomes C,B once A and the first B are removed, and the re-added A is appended: C,B,A.
  ASSERT_TRUE(update({"A", "B"}, {"A"}).ok());  // removals first; only the first "B"
  EXPECT_EQ(collection_names(engine_), (std::vector<std::string>{"C", "B", "A"}));

  StickerCollectionsUpdate replace;
  replace.added.push_back({"B", StickerCollection{{}, "B"}});
  // Adding a name that already exists replaces that collection at its current position instead of
  // appending.
  ASSERT_TRUE(engine_.update_sticker_collections(replace).ok());  // in place
  EXPECT_EQ(collection_names(engine_), (std::vector<std::string>{"C", "B", "A"}));

  // A failing addition keeps the removals and earlier additions, and every
  // context: what a context picked it holds by shared ownership.
  ASSERT_TRUE(paint({}).ok());
  StickerCollectionsUpdate failing;
  failing.removed.push_back({"C"});
  failing.added.push_back({"D", collection("D")});
  StickerCollection broken = collection("E");
  // The sticker's image is just three bytes, which the expected error reports as failing to load.
  broken.stickers.push_back(Sticker{"s", {1, 2, 3}, 10, 10, 1, 1, {}, {}});
  failing.added.push_back({"E", broken});
  failing.added.push_back({"F", collection("F")});
  Update whole;
  whole.sticker_collections_update = failing;
  whole.fonts_update = FontsUpdate{};
  auto result = engine_.apply_update(whole);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string().rfind(
                "Failed to update sticker collections: Failed to load added sticker collection: Failed to load sticker",
                0),
            0u)
      << result.error().to_string();
  // Traced: removing C leaves B,A; D is appended; E fails, so F is never reached.
  EXPECT_EQ(collection_names(engine_), (std::vector<std::string>{"B", "A", "D"}));
  EXPECT_EQ(engine_.state()->contexts.size(), 1u);
}

TEST_F(EngineGl, AnUpdateWithCaptionTextsOverTheLimitChangesNothing) {
  init(base_config());
  ASSERT_TRUE(paint({}).ok());
  PartialConfig partial;
  partial.censor_type = "box";
  CaptionPresetConfig preset;
  // The caption text is 5000 bytes, above the 4096-byte limit reported below.
  preset.entries["0"] = CaptionEntry{std::string(5000, 'a'), {}, 1, {}};
  partial.caption_configuration = CensorExtraConfig<CaptionPresetConfig>{true, {named(preset)}};
  Update update;
  update.config_update = ConfigUpdate{partial};
  auto result = engine_.apply_update(update);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Failed to update config: Caption text `0` of 5000 bytes is longer than the limit of 4096 bytes");
  // The censor type set in the same partial is not applied either: a rejected update leaves the
  // configuration whole.
  EXPECT_EQ(engine_.state()->config, base_config());  // not merged, the censor type included
  EXPECT_EQ(engine_.state()->contexts.size(), 1u);

  ModuleConfig config = base_config();
  config.caption_configuration = *partial.caption_configuration;
  // Init applies the same length check while building the config derives.
  auto refused = engine_.init(test_labels(), config, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind("Failed to create config derives: Caption text `0`", 0), 0u);
}

TEST_F(EngineGl, ConfigUpdatesMergePartsAndKeepLayoutsWithoutACaptionPart) {
  ModuleConfig config = base_config();
  config.caption_configuration.enabled = true;
  config.caption_configuration.presets = {named(CaptionPresetConfig{})};
  init(config);
  // Derives are keyed by preset identifier; the single caption preset is "0".
  ASSERT_TRUE(engine_.state()->config_derives.contains("0"));

  ASSERT_TRUE(paint({}).ok());
  // An update with no parts changes nothing, and the existing context survives.
  ASSERT_TRUE(engine_.apply_update(Update{}).ok());  // nothing in it: nothing changes
  EXPECT_EQ(engine_.state()->contexts.size(), 1u);

  PartialConfig partial;
  partial.censor_type = "box";
  ASSERT_TRUE(engine_.update_config(partial).ok());
  EXPECT_EQ(engine_.state()->config.censor_type, "box");
  // Parts absent from the partial keep their current values, as the bar configuration here shows.
  EXPECT_EQ(engine_.state()->config.bar_configuration, config.bar_configuration);
  // Without a caption part, the caption derives are kept as they were.
  EXPECT_TRUE(engine_.state()->config_derives.contains("0"));
  EXPECT_TRUE(engine_.state()->contexts.empty());

  partial = PartialConfig{};
  partial.caption_configuration = CensorExtraConfig<CaptionPresetConfig>{};
  ASSERT_TRUE(engine_.update_config(partial).ok());
  // A default caption part replaces the enabled one, and its derives are gone.
  EXPECT_TRUE(engine_.state()->config_derives.empty());
}

TEST_F(EngineGl, DecodedUpdateAppliedAndPainted) {
  using namespace wire;
  init(base_config());
  // The message is hand-built from field numbers; the paint below shows its decoded effect.
  const Bytes bar_preset = bytes_field(1, cat({float_field(1, 1.0f), string_field(8, "#FF0000"), float_field(9, 1.0f)}));
  const Bytes partial = cat({bytes_field(1, string_field(1, "BUTTOCKSEXPOSED")), string_field(2, "black"),
                             bytes_field(3, cat({bytes_field(1, bar_preset), int_field(2, 0)}))});
  const Bytes stickers = bytes_field(2, bytes_field(1, cat({string_field(1, "emoji"),
                                                            bytes_field(2, string_field(2, "emoji"))})));
  const Bytes message = cat({config_update(partial), stickers});

  auto decoded = decode_update_message(message);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  ASSERT_TRUE(engine_.apply_update(std::move(decoded).value()).ok());
  EXPECT_EQ(collection_names(engine_), std::vector<std::string>{"emoji"});

  // Only the second detection (id 2) is painted, with its rect unscaled at 30..50 by 30..40. The
  // colour given as #FF0000 arrives as opaque red, and the decoded sticker update added the single
  // collection "emoji".
  ASSERT_TRUE(paint({{10, 10, 20, 20, 1, 0.5f, 1}, {30, 30, 50, 40, 3, 0.5f, 2}}).ok());
  ASSERT_EQ(painters_.calls.size(), 1u);
  EXPECT_EQ(painters_.calls[0].painter, "paint_bar");
  EXPECT_EQ(painters_.calls[0].preset_ident, "0");
  EXPECT_EQ(painters_.calls[0].extras, std::vector<std::string>{"color:FFFF0000"});
  EXPECT_EQ(painters_.calls[0].rects, (std::vector<Rect>{{30, 30, 50, 40}}));
}

}  // namespace
}  // namespace quenvara::censoring
