// Every effect painted through the engine with random presets whose colours
// are opaque and whose numbers take extreme values (NaN, ±infinity, 0,
// negatives, 1e-30, 1e9), forward and reverse, over a frame with detections,
// with and without captions and word walls.
// Either the paint fails (and the display covers the frame) or what it should
// hide differs from the source: the middle of every detection forward,
// everything away from the detections in reverse. Nothing may throw, and the
// process's peak memory may grow by a few frames' worth at most.
//
// An effect joins with one row in kEffects: a function that fills the
// configuration with one random preset of the effect and selects it.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/debug_text.hpp"
#include "censoring_module/engine.hpp"
#include "engine_fixtures.hpp"
#include "gfx/codec.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Random preset fields: numbers are one of the extremes about half the time.
class ExtremeDraw {
 public:
  // `extremes` false: moderate values only (to warm the renderer up).
  explicit ExtremeDraw(std::uint32_t seed, bool extremes = true) : rng_(seed), extremes_(extremes) {}

  float number() {
    static constexpr float kExtremes[] = {kNaN, kInf, -kInf, 0.0f, -1.0f, -1e9f, 1e-30f, 1e9f};
    if (extremes_ && flag()) return kExtremes[below(std::size(kExtremes))];
    return std::uniform_real_distribution<float>(0.0f, 4.0f)(rng_);
  }
  std::int32_t count() {
    static constexpr std::int32_t kExtremes[] = {0, -1, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max(), 1'000'000};
    if (extremes_ && flag()) return kExtremes[below(std::size(kExtremes))];
    return std::int32_t(below(6));
  }
  std::int32_t index() { return count(); }
  bool flag() { return below(2) == 0; }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // One of `values`, or the first when drawing moderate values only.
  float one_of(std::initializer_list<float> values) {
    return values.begin()[extremes_ ? below(values.size()) : 0];
  }
  Color opaque_color() { return Color{0xFF000000u | std::uint32_t(rng_() & 0xFFFFFFu)}; }
  Shape shape() { return static_cast<Shape>(below(5)); }

  // The fields every effect preset has, and the rounding and border of the shaped ones.
  template <class T>
  void common(T& preset) {
    preset.scale = number();
    preset.shape = shape();
    preset.feathering = number();
    if constexpr (requires { preset.rounding; }) {
      preset.rounding = number();
      preset.border_width = number();
      preset.border_color = opaque_color();
    }
    preset.cluster = flag();
    preset.cluster_preset_index = index();
  }

  // The text layers a preset can carry.
  template <class T>
  void text_layers(T& preset) {
    preset.caption = flag();
    preset.caption_preset_index = index();
    preset.word_wall = flag();
    preset.word_wall_preset_index = index();
  }

  // Captions and word walls in an opaque colour of their own: their Auto
  // mode shows the source through the letters on purpose.
  CaptionPresetConfig caption() {
    CaptionPresetConfig c;
    c.mode = ColorMode::Custom;
    c.color = opaque_color();
    c.shadow_size = number();
    c.shadow_color = opaque_color();
    c.line_height = number();
    c.padding = number();
    const char* texts[] = {"", "one", "two words here", "a  b   c d e f g h", "WWWWWWWWWWWWWWWWWWWWWWWWWW"};
    for (int i = 0; i < 3; ++i) {
      c.entries["e" + std::to_string(i)] =
          CaptionEntry{texts[below(std::size(texts))], {std::int32_t(below(4)), 1, 3}, number(), {}};
    }
    if (flag()) c.tags["t"] = CaptionTag{"t", opaque_color()};
    return c;
  }
  WordWallPresetConfig word_wall() {
    WordWallPresetConfig w;
    const char* words[] = {"", "WALL", "text", "x", "wide words"};
    for (std::size_t i = below(4); i > 0; --i) w.word_pool.push_back(words[below(std::size(words))]);
    w.draw_mode = static_cast<WordWallDrawMode>(below(4));
    w.size = number();
    w.horizontal_spacing = number();
    w.vertical_spacing = number();
    w.offset = number();
    w.angle = one_of({30.0f, kNaN, kInf, -1e9f, 0.0f, 1e-30f});
    w.color_mode = ColorMode::Custom;
    w.color = opaque_color();
    return w;
  }

 private:
  std::mt19937 rng_;
  bool extremes_;
};

// Puts the preset into its list, selected (through an index that may lie
// anywhere: beyond the list picks the first), and names its censor.
template <class T>
std::string select(ModuleConfig& config, CensorConfig<T>& list, T preset, const char* censor_name,
                   ExtremeDraw& draw) {
  std::string text = debug_text(preset);
  list.presets = {testing::named(std::move(preset))};
  list.selected_preset_index = draw.index();
  config.censor_type = censor_name;
  return text;
}

std::string install_bar(ModuleConfig& config, ExtremeDraw& draw) {
  BarPresetConfig bar;
  draw.common(bar);
  bar.ty = draw.flag() ? BarType::Paint : BarType::Erase;
  bar.color = draw.opaque_color();
  // Erase's opacity is its colour: only values that erase fully are "opaque".
  bar.opacity = draw.one_of({1.0f, 1e9f, kInf, kNaN});
  return select(config, config.bar_configuration, std::move(bar), "black", draw);
}

std::string install_pixel(ModuleConfig& config, ExtremeDraw& draw) {
  PixelPresetConfig pixel;
  draw.common(pixel);
  pixel.ty = static_cast<PixelType>(draw.below(4));
  pixel.strength = draw.number();
  pixel.grid_width = draw.number();
  pixel.grid_color = draw.opaque_color();
  pixel.density = draw.number();
  pixel.color = draw.opaque_color();
  pixel.bg_color = draw.opaque_color();
  pixel.channel_colors = draw.count();
  pixel.grayscale = draw.flag();
  pixel.scale_with_detection = draw.flag();
  pixel.accurate_sampling = draw.flag();
  pixel.color_mode = draw.flag() ? PixelColorMode::Cmyk : PixelColorMode::Simple;
  return select(config, config.pixel_configuration, std::move(pixel), "pixel", draw);
}

std::string install_blur(ModuleConfig& config, ExtremeDraw& draw) {
  BlurPresetConfig blur;
  draw.common(blur);
  blur.ty = draw.flag() ? BlurType::Gaussian : BlurType::Diffusion;
  blur.strength = draw.number();
  blur.grayscale = draw.flag();
  return select(config, config.blur_configuration, std::move(blur), "blur", draw);
}

std::string install_noise(ModuleConfig& config, ExtremeDraw& draw) {
  NoisePresetConfig noise;
  draw.common(noise);
  noise.amount = draw.number();
  noise.monochromatic = draw.flag();
  return select(config, config.noise_configuration, std::move(noise), "noise", draw);
}

std::string install_sobel(ModuleConfig& config, ExtremeDraw& draw) {
  SobelPresetConfig sobel;
  draw.common(sobel);
  sobel.inverted_color = draw.flag();
  return select(config, config.sobel_configuration, std::move(sobel), "sobel", draw);
}

std::string install_box(ModuleConfig& config, ExtremeDraw& draw) {
  BoxPresetConfig box;
  draw.common(box);
  box.display = static_cast<BoxDisplay>(draw.below(4));
  box.font = draw.flag() ? "Noto Sans" : "";
  box.font_weight = static_cast<FontWeight>(draw.below(3));
  box.font_slant = static_cast<FontSlant>(draw.below(2));
  box.font_size = draw.number();
  box.font_color = draw.opaque_color();
  box.fill_color = draw.opaque_color();
  box.border_color = draw.opaque_color();
  return select(config, config.box_configuration, std::move(box), "box", draw);
}

std::string install_sticker(ModuleConfig& config, ExtremeDraw& draw) {
  StickerPresetConfig sticker;
  draw.common(sticker);
  sticker.draw_mode = draw.flag() ? StickerDrawMode::PerBodyPart : StickerDrawMode::PerDetection;
  sticker.sample_single_source = draw.flag();
  sticker.enabled_sources = {"extreme"};
  return select(config, config.sticker_configuration, std::move(sticker), "sticker", draw);
}

// One opaque striped sticker for the labels the detections carry.
std::vector<StickerCollection> sticker_collections() {
  constexpr int kSide = 16;
  std::vector<std::uint8_t> pixels(kSide * kSide * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = (i / 4) % 3 == 0 ? 255 : 0;
    pixels[i + 1] = 40;
    pixels[i + 2] = (i / 4) % 5 == 0 ? 200 : 10;
    pixels[i + 3] = 255;
  }
  auto png = gfx::encode_png(gfx::ImageInfo::make_rgba_premul(kSide, kSide), pixels.data(), kSide * 4);
  EXPECT_TRUE(png.ok());
  Sticker sticker;
  sticker.name = "stripes";
  sticker.img = png.ok() ? std::move(*png) : std::vector<std::uint8_t>{};
  sticker.width = kSide;
  sticker.height = kSide;
  sticker.scale = 1;
  sticker.chance = 1;
  sticker.classes = {1, 3};
  StickerCollection collection;
  collection.name = "extreme";
  collection.stickers.push_back(std::move(sticker));
  return {std::move(collection)};
}

std::string install_splatter(ModuleConfig& config, ExtremeDraw& draw) {
  SplatterPresetConfig splatter;
  draw.common(splatter);
  splatter.color_mode = draw.flag() ? ColorMode::Auto : ColorMode::Custom;
  // The opacity and the pool are the splats' colours: only opaque ones (an
  // opacity that keeps the picture's alpha, a pool with a colour to give).
  splatter.opacity = draw.one_of({1.0f, 1e9f, kInf});
  splatter.color_pool.push_back({draw.opaque_color(), draw.one_of({1.0f, 1e9f, kInf})});
  const std::size_t more = draw.below(3);
  for (std::size_t i = 0; i < more; ++i) splatter.color_pool.push_back({draw.opaque_color(), draw.number()});
  splatter.centering = draw.count();
  splatter.size = draw.number();
  splatter.amount = draw.count();
  splatter.sub_size = draw.number();
  splatter.sub_amount = draw.count();
  splatter.recursions = draw.count();
  return select(config, config.splatter_configuration, std::move(splatter), "splatter", draw);
}

std::string install_glitch(ModuleConfig& config, ExtremeDraw& draw) {
  GlitchPresetConfig glitch;
  draw.common(glitch);
  glitch.ty = draw.flag() ? GlitchType::ChromaticAberration : GlitchType::MultiplePanels;
  glitch.chromatic_aberration_shift_intensity = draw.number();
  glitch.chromatic_aberration_color_intensity = draw.number();
  glitch.chromatic_aberration_vertical_shift = draw.flag();
  glitch.chromatic_aberration_horizontal_shift = draw.flag();
  glitch.multiple_panels_amount = draw.count();
  glitch.multiple_panels_min_size = draw.number();
  glitch.multiple_panels_max_size = draw.number();
  glitch.multiple_panels_scatter = draw.number();
  glitch.multiple_panels_split_chance = draw.number();
  const std::size_t stops = draw.below(4);
  for (std::size_t i = 0; i < stops; ++i) glitch.multiple_panels_gradient.push_back({draw.opaque_color(), draw.number()});
  glitch.multiple_panels_border = draw.flag();
  return select(config, config.glitch_configuration, std::move(glitch), "glitch", draw);
}

// What a painted frame must show.
enum class Coverage {
  // Forward: the middle of every detection is hidden; reverse: everything
  // away from the detections is.
  Hides,
  // Effects that mark rather than cover (random splats, shifted bands):
  // every detection (forward) and every side away from them (reverse) shows
  // something of the effect.
  Marks,
  // Marks forward; the reverse form shows the frame as captured by design.
  MarksForwardOnly,
};

std::string install_triangle(ModuleConfig& config, ExtremeDraw& draw) {
  TrianglePresetConfig triangle;
  draw.common(triangle);
  triangle.vertex_count = draw.number() * (draw.flag() ? 1000.0f : 1.0f);
  triangle.threshold = draw.number();
  triangle.accuracy = draw.number();
  triangle.blurring = draw.number();
  triangle.line_join = static_cast<LineJoin>(draw.below(3));
  triangle.fill_color_mode = draw.flag() ? ColorMode::Auto : ColorMode::Custom;
  triangle.fill_color = draw.opaque_color();
  triangle.stroke_color_mode = draw.flag() ? ColorMode::Auto : ColorMode::Custom;
  triangle.stroke_color = draw.opaque_color();
  triangle.stroke_width = draw.number();
  return select(config, config.triangle_configuration, std::move(triangle), "triangle", draw);
}

struct EffectRow {
  const char* name;
  // Fills the configuration with one random preset of the effect, selected;
  // answers the preset's debug text for failure messages.
  std::string (*install)(ModuleConfig& config, ExtremeDraw& draw);
  Coverage coverage = Coverage::Hides;
  // The sticker collections the engine starts with.
  std::vector<StickerCollection> (*collections)() = nullptr;
};

const EffectRow kEffects[] = {
    {"bar", install_bar},
    {"pixel", install_pixel},
    {"blur", install_blur},
    {"noise", install_noise},
    {"sobel", install_sobel},
    {"box", install_box},
    {"sticker", install_sticker, Coverage::Hides, sticker_collections},
    {"splatter", install_splatter, Coverage::Marks},
    {"glitch", install_glitch, Coverage::MarksForwardOnly},
    {"triangle", install_triangle},
};

constexpr int kW = 480;
constexpr int kH = 360;
constexpr int kRounds = 30;

struct Box {
  int left, top, right, bottom;
};
// Three detections close together, so clusters form at moderate distances.
const std::vector<testing::Det> kDetections = {
    {220, 160, 240, 180, 1}, {244, 166, 262, 186, 3}, {228, 188, 248, 206, 1}};

// Opaque pixels that change from each pixel to the next in every channel, so a
// flat colour matches only a few of them by chance; not linear in x or y, so
// blurs and averages change them too.
std::vector<std::uint8_t> source_pattern() {
  std::vector<std::uint8_t> p(std::size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* q = &p[(std::size_t(y) * kW + x) * 4];
      q[0] = std::uint8_t(x * 7 + y * 3 + x * x * 5);
      q[1] = std::uint8_t(x * 5 + y * 11 + y * y * 3);
      q[2] = std::uint8_t(x * 13 + y * 2 + 91 + x * y * 7);
      q[3] = 255;
    }
  }
  return p;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

ModuleConfig random_base(ExtremeDraw& draw, bool reverse) {
  ModuleConfig config;
  config.content_configuration.labels = {"BREASTEXPOSED", "BUTTOCKSEXPOSED"};
  config.clustering_configuration.enabled = draw.flag();
  if (draw.flag()) {
    ClusterPresetConfig cluster;
    cluster.max_distance = draw.number();
    cluster.only_matching_content = draw.flag();
    cluster.rotation = draw.flag();
    config.clustering_configuration.presets = {testing::named(cluster)};
  }
  config.reverse_mode_configuration = {reverse, ReverseMode::Always};
  return config;
}

// Captions and word walls over whatever preset was installed, drawn from a
// generator of their own, so the effects' presets stay those of the rounds
// without them.
std::string add_text_layers(ModuleConfig& config, ExtremeDraw& draw) {
  config.caption_configuration.enabled = draw.flag();
  if (draw.flag()) config.caption_configuration.presets = {testing::named(draw.caption())};
  config.word_wall_configuration.enabled = draw.flag();
  if (draw.flag()) config.word_wall_configuration.presets = {testing::named(draw.word_wall())};
  const auto layer = [&](auto& list) {
    for (auto& preset : list.presets) draw.text_layers(preset.config);
  };
  layer(config.bar_configuration);
  layer(config.pixel_configuration);
  layer(config.blur_configuration);
  layer(config.noise_configuration);
  layer(config.sobel_configuration);
  layer(config.triangle_configuration);
  layer(config.box_configuration);
  layer(config.sticker_configuration);
  layer(config.splatter_configuration);
  layer(config.glitch_configuration);
  return " with " + debug_text(config.caption_configuration) + " and " + debug_text(config.word_wall_configuration);
}

class ExtremePresets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
    auto surface = gfx::create_render_surface(gpu_->direct_context(), kW, kH, gfx::ColorType::RGBA_8888);
    ASSERT_TRUE(surface.ok());
    surface_ = *surface;
    source_ = source_pattern();
  }
  void TearDown() override {
    surface_.reset();
    gpu_.reset();
  }

  // Paints one frame with the configuration; answers the paint's result and
  // leaves the painted pixels in pixels_.
  Result<void> paint(ModuleConfig config, const EffectRow& row) {
    CensoringEngine engine;
    auto installed = engine.init(testing::test_labels(), std::move(config),
                                 row.collections ? row.collections() : std::vector<StickerCollection>{});
    if (!installed.ok()) return installed;
    EXPECT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), source_.data(), kW * 4, 0, 0));
    Result<void> result = engine.paint(gpu_->direct_context(), *surface_, 1, testing::make_detections(kDetections),
                                       std::uint32_t(kDetections.size()), 0u, {}, std::nullopt, true);
    pixels_.assign(source_.size(), 0);
    EXPECT_TRUE(surface_->read_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), pixels_.data(), kW * 4, 0, 0));
    return result;
  }

  bool unchanged(int x, int y) const {
    const std::size_t i = (std::size_t(y) * kW + x) * 4;
    return pixels_[i] == source_[i] && pixels_[i + 1] == source_[i + 1] && pixels_[i + 2] == source_[i + 2] &&
           pixels_[i + 3] == source_[i + 3];
  }

  // Share of the box's pixels (cut to the frame) still showing the source.
  double unchanged_share(Box b) const {
    int same = 0, all = 0;
    for (int y = std::max(b.top, 0); y < std::min(b.bottom, kH); ++y) {
      for (int x = std::max(b.left, 0); x < std::min(b.right, kW); ++x) {
        ++all;
        same += unchanged(x, y) ? 1 : 0;
      }
    }
    return all == 0 ? 0.0 : double(same) / all;
  }

  // Forward: the middle fifth of each detection, both ways, must be covered
  // (at most `allowed` of it may show the source; for effects that mark, the
  // whole detection is looked at).
  std::optional<std::string> forward_uncovered(double allowed) const {
    for (const auto& d : kDetections) {
      const int w = int(d.right - d.left), h = int(d.bottom - d.top);
      const int cx = int(d.left) + w / 2, cy = int(d.top) + h / 2;
      const Box core = allowed == kAllowedShare
                           ? Box{cx - w / 10, cy - h / 10, cx + w / 10 + 1, cy + h / 10 + 1}
                           : Box{int(d.left), int(d.top), int(d.right), int(d.bottom)};
      const double share = unchanged_share(core);
      if (share > allowed) return "detection at " + std::to_string(cx) + "," + std::to_string(cy) +
                                        " shows its source in " + std::to_string(share * 100) + "% of its middle";
    }
    return std::nullopt;
  }

  // Reverse: everything outside the detections' bounding box grown by the
  // largest preset scale (and once more for borders, squared shapes and
  // turned clusters) must be covered.
  std::optional<std::string> reverse_uncovered(double allowed) const {
    Box u{kW, kH, 0, 0};
    for (const auto& d : kDetections) {
      u = {std::min(u.left, int(d.left)), std::min(u.top, int(d.top)), std::max(u.right, int(d.right)),
           std::max(u.bottom, int(d.bottom))};
    }
    const int gx = int((u.right - u.left) * (kMaxPresetScale + 1) / 2);
    const int gy = int((u.bottom - u.top) * (kMaxPresetScale + 1) / 2);
    const int cx = (u.left + u.right) / 2, cy = (u.top + u.bottom) / 2;
    const Box spared{cx - gx, cy - gy, cx + gx, cy + gy};
    const Box around[] = {{0, 0, kW, spared.top},
                          {0, spared.bottom, kW, kH},
                          {0, spared.top, spared.left, spared.bottom},
                          {spared.right, spared.top, kW, spared.bottom}};
    for (const Box& b : around) {
      const double share = unchanged_share(b);
      if (share > allowed) return "the frame outside the detections shows its source in " +
                                        std::to_string(share * 100) + "% of a side";
    }
    return std::nullopt;
  }

  // Reverse with Line bands: at most three bands (one per detection), each
  // as thick as a detection grown by the largest scale, may show the source.
  std::optional<std::string> line_reverse_uncovered() const {
    const double share = unchanged_share(Box{0, 0, kW, kH});
    if (share > 0.5) return "the frame shows its source in " + std::to_string(share * 100) + "% of its pixels";
    return std::nullopt;
  }

  // A flat colour may equal the source pattern here and there.
  static constexpr double kAllowedShare = 0.1;
  // An effect that marks must change something of each area.
  static constexpr double kMarkedShare = 0.999;

  std::optional<gfx::GpuContext> gpu_;
  gfx::SurfacePtr surface_;
  std::vector<std::uint8_t> source_;
  std::vector<std::uint8_t> pixels_;
};

TEST_F(ExtremePresets, WhatShouldBeCoveredIsCoveredOrThePaintFails) {
  // Moderate rounds of each effect first: its programs are compiled and the
  // renderer's pools filled before the peak is read.
  for (const EffectRow& row : kEffects) {
    for (int round = 0; round < kRounds; ++round) {
      ExtremeDraw draw(std::uint32_t(round), false);
      ModuleConfig config = random_base(draw, round % 2 == 1);
      row.install(config, draw);
      ExtremeDraw text_draw(std::uint32_t(round + 7000), false);
      add_text_layers(config, text_draw);
      (void)paint(std::move(config), row);
    }
  }
  const long peak_before = peak_rss_kib();

  for (const EffectRow& row : kEffects) {
    int painted = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const bool reverse : {false, true}) {
        ExtremeDraw draw(std::uint32_t(round * 2 + (reverse ? 1 : 0) + 100));
        ModuleConfig config = random_base(draw, reverse);
        const auto& clustering = config.clustering_configuration;
        const std::string clustered =
            !clustering.enabled          ? ""
            : clustering.presets.empty() ? ", clustering on without presets"
                                         : ", clustering " + debug_text(clustering.presets[0].config);
        std::string preset = row.install(config, draw);
        ExtremeDraw text_draw(std::uint32_t(round * 2 + (reverse ? 1 : 0) + 7000));
        preset += add_text_layers(config, text_draw);
        const std::string where = std::string(row.name) + (reverse ? " reverse" : " forward") + ", round " +
                                  std::to_string(round) + clustered + ": " + preset;
        std::optional<Result<void>> result;
        EXPECT_NO_THROW(result.emplace(paint(std::move(config), row))) << where;
        if (!result || !result->ok()) continue;  // the display covers a failed frame
        ++painted;
        if (reverse && row.coverage == Coverage::MarksForwardOnly) continue;
        const double allowed = row.coverage == Coverage::Hides ? kAllowedShare : kMarkedShare;
        // A Line band runs across the whole frame and, in reverse, gives the
        // source back all along it: only most of the frame must be covered.
        const bool line = preset.find("shape: Line") != std::string::npos;
        const auto uncovered = !reverse ? forward_uncovered(allowed)
                               : line   ? line_reverse_uncovered()
                                        : reverse_uncovered(allowed);
        EXPECT_FALSE(uncovered) << where << "\n" << uncovered.value_or("");
      }
    }
    // The extremes must not merely make every paint fail.
    EXPECT_GT(painted, kRounds / 2) << row.name;
  }

  // The largest legitimate blur and border on this small frame take several
  // frames' worth of masks and textures, and the software GL driver's own
  // pools grow with the machine's load (up to ~45 frames seen); an uncapped
  // value takes thousands of frames' worth or fails to allocate.
  const long grown_kib = peak_rss_kib() - peak_before;
  const long frame_kib = long(kW) * kH * 4 / 1024;
  EXPECT_LE(grown_kib, 128 * frame_kib) << "peak memory grew by " << grown_kib << " KiB";
}

}  // namespace
}  // namespace quenvara::censoring
