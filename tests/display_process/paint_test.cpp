/*
 * Tests the paint stage of the display process: the label table and default censoring
 * configuration, the debug overlay text and entries built from performance and resource counters,
 * and how published detections become the engine's parallel lists. paint_frame is driven through a
 * texture, surface and censoring engine whose pixels are plain strings. Each painting step
 * therefore shows up as an appended word, and saved PNG files can be compared as text. Every paint
 * waits for the FrameSaver to go idle before files are read. FrameSaver is then tested alone with
 * images whose encoding blocks on a gate the test opens, which pins down queueing, ordering and
 * refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "display_process/paint/frame_saver.hpp"
#include "display_process/paint/label_table.hpp"
#include "display_process/paint/paint_frame.hpp"

namespace quenvara::display_process {
namespace {

using censoring::ScreenCorner;
using counter::PerformanceStage;

TEST(LabelTableTest, RowsByIndexWithTheirSignsAndFlags) {
  const auto labels = label_table();
  ASSERT_EQ(labels.size(), 26u);
  // Every row's index equals its position, so a class index can look its label up directly.
  for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i].index, static_cast<std::int32_t>(i));
  struct Row {
    std::size_t index;
    censoring::Label label;
  };
  // Five rows are checked field by field; the loop above only checks the indices of the rest.
  const Row rows[] = {
      {0, {"BELLYEXPOSED", "Tummy", "Tummies", 0, 8, true, false}},
      {4, {"FEMALEBREASTEXPOSED", "\xE2\x99\x80 Breast", "\xE2\x99\x80 Breasts", 4, 5, true, true}},
      {8, {"MALEGENITALIACOVERED", "\xE2\x99\x82 Genitals Covered", "\xE2\x99\x82 Genitals Covered", 8, 13, false, false}},
      {18, {"ANUSCOVERED", "Anus Covered", "Anuses Covered", 18, 11, true, false}},
      {25, {"HANDEXPOSED", "Hand", "Hands", 25, 9, true, false}},
  };
  for (const Row& row : rows) EXPECT_EQ(labels[row.index], row.label) << row.index;
}

TEST(LabelTableTest, DefaultConfigurationCoversContentLabelsWithOneBlackBar) {
  const auto config = default_censoring_configuration();
  const auto labels = label_table();
  EXPECT_EQ(config.censor_type, "black");
  // The 26 labels minus the eight listed below leave these 18.
  ASSERT_EQ(config.content_configuration.labels.size(), 18u);
  for (const char* excluded : {"FACEFEMALE", "FACEMALE", "EYE", "MOUTH", "NIPPLECOVERED", "NIPPLEEXPOSED",
                               "HANDCOVERED", "HANDEXPOSED"}) {
    EXPECT_EQ(std::count(config.content_configuration.labels.begin(), config.content_configuration.labels.end(),
                         excluded),
              0)
        << excluded;
  }
  ASSERT_EQ(config.bar_configuration.presets.size(), 1u);
  const auto& preset = config.bar_configuration.presets[0];
  EXPECT_EQ(preset.name, "Preset 1");
  EXPECT_EQ(preset.config.color, censoring::Color{0xFF000000});
  EXPECT_EQ(preset.config.border_color, censoring::Color{0xFFFFFFFF});
  EXPECT_EQ(preset.config.scale, 1.0f);
  EXPECT_EQ(preset.config.opacity, 1.0f);
  EXPECT_TRUE(preset.config.cluster && preset.config.caption && preset.config.word_wall);
  EXPECT_TRUE(config.pixel_configuration.presets.empty());
  EXPECT_FALSE(config.clustering_configuration.enabled);
  EXPECT_FALSE(config.reverse_mode_configuration.enabled);
}

using Lines = std::vector<std::pair<std::string, ScreenCorner>>;
// Projects each line to its text and corner so that expected overlays can be written as literal
// pairs.
Lines lines_of(const std::vector<censoring::DebugTextLine>& lines) {
  Lines out;
  for (const auto& line : lines) out.emplace_back(line.text, line.corner);
  return out;
}

// Both counters read time through lambdas that capture this, so a Counters must stay where it was
// built: a copy's lambdas would still read the original's now. The clock starts one hour after the
// steady clock's epoch and moves only when a test sets now.
struct Counters {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  counter::PerformanceCounter performance{[this] { return now; }};
  counter::ResourceUsageCounter resources = *counter::ResourceUsageCounter::create(counter::linux_resource_probe("/nonexistent"), [this] { return now; });
};

TEST(OverlayTextTest, LinesPerFlagAtTheirCorners) {
  Counters c;
  c.performance.fps = 59.84;
  c.performance.fps_low = 41.26;
  c.performance.latency = 16.66;
  c.performance.latency_high = 33.0;
  // The means add up to 26.0 ms. Capture is 12.5/26 = 48.1% and Render 1.0/26 = 3.8%, printed as
  // 48% and a space-padded 4%.
  c.performance.stage_means = {{PerformanceStage::Capture, 12.5}, {PerformanceStage::Copy, 0.3},
                               {PerformanceStage::Infer, 8.0},    {PerformanceStage::Paint, 4.2},
                               {PerformanceStage::Render, 1.0}};
  c.resources.vram = 512.26;
  c.resources.ram = 100.0;
  c.resources.gpu_cuda = 0.0;
  c.resources.gpu_3d = 12.34;
  c.resources.cpu = 7.05;

  ConfigurationValues values;  // exit hint and logo on by default
  values.debug_performance_overlay = true;
  values.debug_resource_usage_overlay = true;
  // The exit hint comes first at the bottom right, then the performance lines at the top left and
  // the resources at the bottom left; the logo makes no text line. Sections (1% High) ends empty,
  // as only stage_means were filled in. CPU shows 7.0 because the double nearest 7.05 lies just
  // below it.
  const Lines expected = {
      {"Press ALT + SHIFT + E to exit", ScreenCorner::BottomRight},
      {"FPS: 59.8", ScreenCorner::TopLeft},
      {"FPS (1% Low): 41.3", ScreenCorner::TopLeft},
      {"Latency: 16.7ms", ScreenCorner::TopLeft},
      {"Latency (1% High): 33.0ms", ScreenCorner::TopLeft},
      {"Sections: Capture: 12.5ms (48%) | Copy: 0.3ms ( 1%) | Infer: 8.0ms (31%) | Paint: 4.2ms (16%) | Render: "
       "1.0ms ( 4%)",
       ScreenCorner::TopLeft},
      {"Sections (1% High): ", ScreenCorner::TopLeft},
      {"VRAM: 512.3 MB", ScreenCorner::BottomLeft},
      {"RAM: 100.0 MB", ScreenCorner::BottomLeft},
      {"GPU CUDA: 0.0%", ScreenCorner::BottomLeft},
      {"GPU 3D: 12.3%", ScreenCorner::BottomLeft},
      {"CPU: 7.0%", ScreenCorner::BottomLeft},
  };
  EXPECT_EQ(lines_of(debug_text_lines(values, c.performance, c.resources)), expected);
}

// A zero total gives every stage 0% instead of dividing by zero. A single stage takes the whole
// 100% and widens past the two-character padding. No stages give an empty string.
TEST(OverlayTextTest, StageListsAlignAndZeroSumsGiveZeroShares) {
  EXPECT_EQ(format_stage_list({{PerformanceStage::Capture, 0.0}, {PerformanceStage::Render, 0.0}}),
            "Capture: 0.0ms ( 0%) | Render: 0.0ms ( 0%)");
  EXPECT_EQ(format_stage_list({{PerformanceStage::Infer, 100.0}}), "Infer: 100.0ms (100%)");
  EXPECT_EQ(format_stage_list({}), "");
}

// The shares are picked to fall on halves, where rounding half to even would print 12, 2 and 0
// instead of 13, 3 and 1.
TEST(OverlayTextTest, StageSharesRoundHalvesAwayFromZero) {
  struct Case {
    double capture, copy;
    const char* text;
  };
  const Case cases[] = {
      {1.0, 7.0, "Capture: 1.0ms (13%) | Copy: 7.0ms (88%)"},     // 12.5 and 87.5
      {1.0, 39.0, "Capture: 1.0ms ( 3%) | Copy: 39.0ms (98%)"},   // 2.5 and 97.5
      {1.0, 199.0, "Capture: 1.0ms ( 1%) | Copy: 199.0ms (100%)"},  // 0.5 and 99.5
      {1.0, 2.0, "Capture: 1.0ms (33%) | Copy: 2.0ms (67%)"},     // no halves
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_stage_list({{PerformanceStage::Capture, c.capture}, {PerformanceStage::Copy, c.copy}}), c.text);
}

TEST(OverlayTextTest, EntriesCarryTheFixedSizesSwitchesAndSections) {
  Counters c;
  ConfigurationValues values;
  values.debug_logo_overlay = false;
  values.debug_exit_keybind_overlay = false;
  values.debug_sections_for_scanning_overlay = true;
  // With the logo and exit hint off and no overlay switched on, no text lines are made. Without a
  // grid no sections are made either, though show_sections still follows its flag.
  const auto none = make_debug_entries(values, c.performance, c.resources, std::nullopt);
  EXPECT_TRUE(none.text_lines.empty());
  EXPECT_TRUE(none.sections.empty());
  EXPECT_FALSE(none.show_logo);
  EXPECT_TRUE(none.show_sections);
  EXPECT_EQ(none.font_size, 8.0f);
  EXPECT_EQ(none.outline_width, 2.0f);
  EXPECT_EQ(none.text_margin, 5.0f);
  EXPECT_EQ(none.logo_size, 40.0f);
  EXPECT_EQ(none.logo_opacity, 0.6f);
  EXPECT_EQ(none.logo_margin, 16.0f);
  EXPECT_EQ(none.section_opacity, 0.25f);
  EXPECT_EQ(none.logo_corner, ScreenCorner::TopRight);

  values.debug_sections_for_scanning_overlay = false;  // rectangles are passed regardless
  // Grid rectangles are origin and size, but the entries carry corners, so {450, 0, 600, 400}
  // becomes {450, 0, 1050, 400}.
  SectionGrid grid{{{0, 0, 600, 400}, {450, 0, 600, 400}}, 2, 1};
  const auto two = make_debug_entries(values, c.performance, c.resources, grid);
  EXPECT_EQ(two.sections, (std::vector<censoring::Rect>{{0, 0, 600, 400}, {450, 0, 1050, 400}}));
}

TEST(EngineInputTest, DetectionsBecomeParallelListsWithoutUnknownLabels) {
  std::vector<Detection> published = {
      {{10, 20, 30, 40}, 0.9f, 4, 2, std::nullopt},
      {{1, 2, 3, 4}, 0.5f, -1, -1, 7},
      {{5, 6, 7, 8}, 0.7f, 12, 0, 0x1'0000'0005ull},
      {{0, 0, 1, 1}, 0.6f, 26, 0, 3},
  };
  // Labels -1 and 26 fall outside the 26-label range and are dropped together with their boxes.
  // Boxes go from origin and size to corners, so {10, 20, 30, 40} becomes {10, 20, 40, 60}. A
  // missing object id becomes 0, and 0x1'0000'0005 keeps its low 32 bits, 5.
  const auto detections = make_detections(published, 26);
  EXPECT_EQ(detections.boxes, (std::vector<std::array<float, 4>>{{10, 20, 40, 60}, {5, 6, 12, 14}}));
  EXPECT_EQ(detections.classes, (std::vector<std::uint32_t>{4, 12}));
  EXPECT_EQ(detections.scores, (std::vector<float>{0.9f, 0.7f}));
  EXPECT_EQ(detections.object_ids, (std::vector<std::uint32_t>{0, 5}));
}

// Names a folder in the system temporary directory that is unique to this process and instance,
// and removes it on construction and on destruction. It never creates the folder, so the code
// under test must.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("qv_frames_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    // Clears any leftovers under the same name, so each test starts from a missing folder.
    std::filesystem::remove_all(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Reads a whole file as bytes. A file that cannot be opened reads as an empty string, so a missing
// save shows up as a mismatch.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Encodes its "pixels" only once read back, as a GPU snapshot can.
class FakeImage final : public FrameImage {
 public:
  FakeImage(std::string pixels, bool fail) : pixels_(std::move(pixels)), fail_(fail) {}
  Result<void> read_back() override {
    read_back_ = true;
    return ok();
  }
  Result<std::vector<std::uint8_t>> encode_png() const override {
    // Refusing to encode before read_back makes any paint path that skips the read-back fail its
    // save.
    if (!read_back_) return Error("encoded before it was read back");
    if (fail_) return Error("encoder refused");
    return std::vector<std::uint8_t>(pixels_.begin(), pixels_.end());
  }

 private:
  std::string pixels_;
  bool fail_;
  bool read_back_ = false;
};

// A surface whose "pixels" are a text: what was painted on it.
class FakeSurface final : public FrameSurface {
 public:
  std::string pixels = "captured";
  bool fail_encoding = false;
  std::vector<censoring::Rect> black;
  std::uint32_t width() const override { return 640; }
  std::uint32_t height() const override { return 480; }
  // The image takes the surface text as it is now, so later painting does not change what this
  // snapshot encodes.
  std::unique_ptr<FrameImage> snapshot() override { return std::make_unique<FakeImage>(pixels, fail_encoding); }
  void cover_black(std::span<const censoring::Rect> rects) override {
    black.insert(black.end(), rects.begin(), rects.end());
    // Appends once per call, however many rectangles were passed.
    pixels += "+black";
  }
};

class FakeTexture final : public PaintableTexture {
 public:
  FakeSurface surface;
  bool locked = false;
  bool fail_lock = false;
  Result<FrameSurface*> lock_for_painting() override {
    // Catches a second lock taken without an unlock in between.
    EXPECT_FALSE(locked);
    if (fail_lock) return Error("Failed to lock texture");
    locked = true;
    return &surface;
  }
  void unlock() override { locked = false; }
};

class FakeEngine final : public CensoringEngine {
 public:
  bool fail = false;
  bool reverse = false;
  bool reverse_mode_enabled() const override { return reverse; }
  FakeTexture* texture = nullptr;
  std::optional<censoring::DebugEntries> entries;
  std::vector<std::uint32_t> classes;
  std::uint32_t raw_count = 0;
  Result<void> init_censoring_module(std::vector<censoring::Label>, censoring::ModuleConfig,
                                     std::vector<censoring::StickerCollection>) override {
    return ok();
  }
  Result<void> apply_update(censoring::Update) override { return ok(); }
  Result<void> paint_censors(FrameSurface& surface, std::uint8_t forward, const censoring::Detections& detections,
                             std::uint32_t raw, std::optional<std::uint32_t> context, const censoring::PaintOverrides&,
                             std::optional<censoring::DebugEntries> debug, bool flush) override {
    // Checks that painting happens inside the lock and records what the engine was given for later
    // checks. It appends "+censored" only on success, so the rendered save shows whether the
    // engine's paint took effect. forward 1, context 0 and flush are what every paint in these
    // tests passes.
    EXPECT_TRUE(texture->locked);
    classes = detections.classes;
    raw_count = raw;
    EXPECT_EQ(forward, 1);
    EXPECT_EQ(context, 0u);
    EXPECT_TRUE(flush);
    entries = std::move(debug);
    if (fail) return Error("effect exploded");
    static_cast<FakeSurface&>(surface).pixels += "+censored";
    return ok();
  }
};

class PaintFrameTest : public ::testing::Test {
 protected:
  // The engine reads texture->locked while painting, so it needs this pointer before any paint.
  PaintFrameTest() { engine.texture = &texture; }

  // Paints, and waits until a save it asked for has been written.
  Result<PaintOutcome> paint(bool save) {
    // The inputs point at fixture members, so tests change detections, sections or values before
    // calling paint.
    PaintFrameInputs inputs{detections, &counters.performance, &counters.resources, &sections, &values, save};
    auto outcome = paint_frame(PaintProvider{}, engine, texture, inputs, saver);
    // Without this wait, file reads and save_failures would race the saver's thread.
    saver.wait_idle();
    return outcome;
  }

  Counters counters;
  FakeTexture texture;
  FakeEngine engine;
  TempFolder folder;
  std::vector<Detection> detections = {{{10, 20, 30, 40}, 0.9f, 4, 2, 1}};
  std::optional<SectionGrid> sections;
  ConfigurationValues values;
  std::vector<std::string> save_failures;  // written by the saver's thread, read after wait_idle()
  // A fixed time puts every save in the same second, which yields the -2 and -3 names. Declared
  // last, the saver is destroyed first, while the folder and save_failures its lambdas use still
  // exist.
  FrameSaver saver{FrameSaveSettings{[this]() -> Result<std::filesystem::path> { return folder.path() / "frames"; },
                                     [] { return std::time_t{1'700'000'000}; },
                                     [this](Error error) { save_failures.push_back(error.to_string()); }}};
};

TEST_F(PaintFrameTest, SavesTheCapturedAndTheRenderedFrameInAFreshFolder) {
  // Resetting the text lets the second captured frame match the first.
  for (int save = 0; save < 2; ++save) {
    auto outcome = paint(true);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->save_error);
    EXPECT_FALSE(texture.locked);
    texture.surface.pixels = "captured";
  }
  // After two saves this returns the next free pair, "-3". The first 19 characters of its name are
  // the stem that every save of that second shares.
  const auto paths = saved_frame_paths(folder.path() / "frames", 1'700'000'000);
  const std::string stem = paths.captured.filename().string().substr(0, 19);
  const auto first = folder.path() / "frames" / (stem + "_captured.png");
  EXPECT_EQ(read(first), "captured");
  // "captured+censored" shows the rendered frame was snapshotted after the engine painted, and the
  // captured one before.
  EXPECT_EQ(read(folder.path() / "frames" / (stem + "_rendered.png")), "captured+censored");
  // The second save of the same second keeps the first pair.
  EXPECT_EQ(read(folder.path() / "frames" / (stem + "-2_captured.png")), "captured");
  EXPECT_EQ(paths.captured.filename().string(), stem + "-3_captured.png");
  ASSERT_TRUE(engine.entries);
  EXPECT_EQ(engine.entries->text_lines.size(), 1u);  // the exit hint only
}

TEST_F(PaintFrameTest, TheRawCountIsEveryPublishedDetectionThoseWithUnknownLabelsIncluded) {
  detections = {{{10, 20, 30, 40}, 0.9f, 4, 2, 1},
                {{0, 0, 5, 5}, 0.5f, -1, 0, 0},
                {{0, 0, 5, 5}, 0.5f, 999, 0, 0},
                {{1, 1, 5, 5}, 0.7f, 2, 0, 0}};
  ASSERT_TRUE(paint(false).ok());
  EXPECT_EQ(engine.classes, (std::vector<std::uint32_t>{4, 2}));
  // The raw count is taken before unknown labels are filtered out: 4, against the 2 classes the
  // engine receives.
  EXPECT_EQ(engine.raw_count, 4u);
}

// The engine never sees a detection whose label it does not know, so it cannot
// censor it: such detections are covered black after a paint that succeeded
// as well as after one that failed.
TEST_F(PaintFrameTest, DetectionsWithUnknownLabelsAreCoveredBlack) {
  detections = {{{10, 20, 30, 40}, 0.9f, 4, 2, 1},
                {{0.5f, 0, 5, 5}, 0.5f, -1, 0, 0},
                {{100, 100, 10, 10}, 0.5f, 999, 0, 0}};
  ASSERT_TRUE(paint(false).ok());
  // The box {0.5, 0, 5, 5} spans 0.5 to 5.5 and widens to whole pixels as {0, 0, 6, 5}. The known
  // detection is left to the engine.
  EXPECT_EQ(texture.surface.black, (std::vector<censoring::Rect>{{0, 0, 6, 5}, {100, 100, 110, 110}}));

  engine.fail = true;
  texture.surface.black.clear();
  ASSERT_TRUE(paint(false).ok());
  // A failed paint also covers the known detection, ahead of the unknown ones.
  EXPECT_EQ(texture.surface.black,
            (std::vector<censoring::Rect>{{10, 20, 40, 60}, {0, 0, 6, 5}, {100, 100, 110, 110}}));
}

TEST_F(PaintFrameTest, AFailingEngineLeavesBlackBarsNotAnUncensoredFrame) {
  engine.fail = true;
  auto outcome = paint(true);
  ASSERT_TRUE(outcome.ok());
  // The engine's failure is reported in the outcome rather than as a failed paint, and the frame
  // is still saved.
  ASSERT_TRUE(outcome->censor_error);
  EXPECT_EQ(outcome->censor_error->to_string(), "effect exploded");
  EXPECT_EQ(texture.surface.black, (std::vector<censoring::Rect>{{10, 20, 40, 60}}));
  EXPECT_FALSE(texture.locked);
  const auto stem = saved_frame_paths(folder.path() / "frames", 1'700'000'000).captured.filename().string().substr(0, 19);
  // The rendered save has "+black" but no "+censored": the fallback cover is what reaches both the
  // screen and the file.
  EXPECT_EQ(read(folder.path() / "frames" / (stem + "_rendered.png")), "captured+black");
}

TEST_F(PaintFrameTest, AFailingEngineInReverseModeLeavesTheWholeFrameBlack) {
  engine.fail = true;
  engine.reverse = true;
  auto outcome = paint(false);
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->censor_error);
  // In reverse mode the whole 640 by 480 surface is covered with one rectangle.
  EXPECT_EQ(texture.surface.black, (std::vector<censoring::Rect>{{0, 0, 640, 480}}));
  EXPECT_EQ(texture.surface.pixels, "captured+black");

  detections.clear();  // reverse mode censors outside the detections: none still means everything
  texture.surface.black.clear();
  ASSERT_TRUE(paint(false).ok());
  EXPECT_EQ(texture.surface.black, (std::vector<censoring::Rect>{{0, 0, 640, 480}}));
}

TEST(FallbackCoverTest, CoversWholePixelsOfEveryDetectionOrTheWholeFrame) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  using Rects = std::vector<censoring::Rect>;
  const Rects whole{{0, 0, 640, 480}};
  struct Case {
    const char* name;
    std::vector<std::array<float, 4>> boxes;
    bool reverse;
    Rects expected;
  };
  // Edges are floored at the minimum and ceiled at the maximum, so 10.5 to 40.1 becomes 10 to 41.
  // Coordinates are not clipped to the frame. Any non-finite coordinate, or reverse mode, covers
  // the whole frame.
  const Case cases[] = {
      {"whole pixels stay", {{10, 20, 40, 60}}, false, {{10, 20, 40, 60}}},
      {"fractions widen outwards", {{10.5f, 20.25f, 40.1f, 60.9f}}, false, {{10, 20, 41, 61}}},
      {"swapped corners", {{40, 60, 10, 20}}, false, {{10, 20, 40, 60}}},
      {"beyond the frame is kept", {{-5.5f, -1, 700, 500}}, false, {{-6, -1, 700, 500}}},
      {"NaN anywhere", {{1, 1, 2, 2}, {kNan, 0, 5, 5}}, false, whole},
      {"infinite edge", {{0, 0, kInf, 5}}, false, whole},
      {"no detections forward", {}, false, {}},
      {"reverse with detections", {{1, 1, 2, 2}}, true, whole},
      {"reverse without detections", {}, true, whole},
  };
  for (const Case& c : cases) {
    censoring::Detections d;
    d.boxes = c.boxes;
    EXPECT_EQ(fallback_cover(d, c.reverse, 640, 480), c.expected) << c.name;
  }
}

TEST_F(PaintFrameTest, FailuresUnlockTheTexture) {
  texture.surface.fail_encoding = true;
  auto outcome = paint(true);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->save_error);  // queued; the encoding fails on the saver's thread
  // Encoding failures go to the saver's listener with the stage named, not into the outcome.
  EXPECT_EQ(save_failures, std::vector<std::string>{"Image on capture could not be encoded: encoder refused"});
  EXPECT_FALSE(texture.locked);

  texture.fail_lock = true;
  // Cleared so that the check below sees only this paint.
  engine.entries.reset();
  auto locked = paint(false);
  ASSERT_FALSE(locked.ok());
  // A failed lock fails the whole paint, and the engine is never called.
  EXPECT_EQ(locked.error().to_string(), "Failed to open Skia interface for texture: Failed to lock texture");
  EXPECT_FALSE(engine.entries);  // nothing painted
}

}  // namespace
}  // namespace quenvara::display_process

namespace quenvara::display_process {
namespace {

// An image whose encoding waits until the test lets it go.
class HeldImage final : public FrameImage {
 public:
  // Shared by the test and every image it makes. waiting counts the encodes that have started, and
  // open releases them all.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
  };
  HeldImage(std::string text, std::shared_ptr<Gate> gate) : text_(std::move(text)), gate_(std::move(gate)) {}
  Result<void> read_back() override { return ok(); }
  Result<std::vector<std::uint8_t>> encode_png() const override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->waiting;
    // Wakes wait_until_encoding, which waits on the same variable.
    gate_->changed.notify_all();
    // The predicate also covers a gate that was opened before this wait began.
    gate_->changed.wait(lock, [&] { return gate_->open; });
    return std::vector<std::uint8_t>(text_.begin(), text_.end());
  }

 private:
  std::string text_;
  std::shared_ptr<Gate> gate_;
};

class FrameSaverTest : public ::testing::Test {
 protected:
  // Saves go straight into the temporary folder at time 0, and failures are collected. Tests read
  // failures only after wait_idle or the saver's end.
  FrameSaveSettings settings() {
    return {[this]() -> Result<std::filesystem::path> { return folder.path(); }, [] { return std::time_t{0}; },
            [this](Error error) { failures.push_back(error.to_string()); }};
  }
  std::unique_ptr<FrameImage> held(const std::string& text) { return std::make_unique<HeldImage>(text, gate); }
  void open_gate() {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  void wait_until_encoding() {
    std::unique_lock lock(gate->mutex);
    // Returns once the writer is inside an encode, holding a save that has already left the queue.
    gate->changed.wait(lock, [&] { return gate->waiting > 0; });
  }
  std::string file(const std::string& stem, const char* kind) {
    return read(folder.path() / (stem + "_" + kind + ".png"));
  }

  TempFolder folder;
  std::shared_ptr<HeldImage::Gate> gate = std::make_shared<HeldImage::Gate>();
  std::vector<std::string> failures;
};

// Submitting returns while the writer is still encoding, saves are written in
// the order asked for, and saves of the same second take "-2", "-3".
TEST_F(FrameSaverTest, SavesLeaveTheCallerAtOnceAndAreWrittenInOrder) {
  FrameSaver saver(settings());
  // Taken before any save, so the stem names the first pair.
  const std::string stem = saved_frame_paths(folder.path(), 0).captured.filename().string().substr(0, 19);
  ASSERT_TRUE(saver.submit(held("c1"), held("r1")).ok());
  wait_until_encoding();  // the writer holds the first save...
  ASSERT_TRUE(saver.submit(held("c2"), held("r2")).ok());  // ...and the caller goes on
  ASSERT_TRUE(saver.submit(held("c3"), held("r3")).ok());
  // Nothing is on disk while the first encode is held.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / (stem + "_captured.png")));
  open_gate();
  saver.wait_idle();
  EXPECT_EQ(file(stem, "captured"), "c1");
  EXPECT_EQ(file(stem, "rendered"), "r1");
  EXPECT_EQ(file(stem + "-2", "captured"), "c2");
  EXPECT_EQ(file(stem + "-3", "rendered"), "r3");
  EXPECT_TRUE(failures.empty());
}

TEST_F(FrameSaverTest, AFullQueueRefusesTheSaveAndTheEndWritesWhatWasQueued) {
  std::string stem;
  {
    // Capacity 2: the first save is already off the queue, so two more fit and the fourth is
    // refused.
    FrameSaver saver(settings(), 2);
    stem = saved_frame_paths(folder.path(), 0).captured.filename().string().substr(0, 19);
    ASSERT_TRUE(saver.submit(held("c1"), held("r1")).ok());
    wait_until_encoding();  // taken off the queue
    ASSERT_TRUE(saver.submit(held("c2"), held("r2")).ok());
    ASSERT_TRUE(saver.submit(held("c3"), held("r3")).ok());
    auto refused = saver.submit(held("c4"), held("r4"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "2 saved frames are still being written");
    // Opened before the saver's end, whose wait for the queued saves would otherwise never finish.
    open_gate();
  }  // the saver's end waits for the queued saves
  EXPECT_EQ(file(stem, "captured"), "c1");
  EXPECT_EQ(file(stem + "-2", "captured"), "c2");
  EXPECT_EQ(file(stem + "-3", "captured"), "c3");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / (stem + "-4_captured.png")));
}

TEST_F(FrameSaverTest, FailuresOfTheWriterReachItsListenerInOrder) {
  std::filesystem::create_directories(folder.path());
  // A regular file in the folder path makes creating the frames folder below it fail.
  std::ofstream(folder.path() / "file") << "x";
  FrameSaveSettings blocked = settings();
  blocked.folder = [this]() -> Result<std::filesystem::path> { return folder.path() / "file" / "frames"; };
  FrameSaver saver(blocked);
  // Opened first so that no encode holds the writer; each save then reports its own failure.
  open_gate();
  ASSERT_TRUE(saver.submit(held("c"), held("r")).ok());
  ASSERT_TRUE(saver.submit(held("c2"), held("r2")).ok());
  saver.wait_idle();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], ::testing::StartsWith("Failed to ensure saved frames folder exists: "));
  EXPECT_THAT(failures[1], ::testing::StartsWith("Failed to ensure saved frames folder exists: "));
}

}  // namespace
}  // namespace quenvara::display_process
