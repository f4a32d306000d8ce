// Every effect painted through the engine with random presets whose colours
// are opaque and whose numbers take extreme values (NaN, ±infinity, 0,
// negatives, 1e-30, 1e9), forward and reverse, over a frame with detections.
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

struct EffectRow {
  const char* name;
  // Fills the configuration with one random preset of the effect, selected;
  // answers the preset's debug text for failure messages.
  std::string (*install)(ModuleConfig& config, ExtremeDraw& draw);
};

const EffectRow kEffects[] = {
    {"bar", install_bar},
};

constexpr int kW = 480;
constexpr int kH = 360;
constexpr int kRounds = 60;

struct Box {
  int left, top, right, bottom;
};
// Three detections close together, so clusters form at moderate distances
// and the frame around them can be checked in reverse; then detections spread
// out, at the frame's corners, overlapping, and a sliver one pixel wide.
const std::vector<std::vector<testing::Det>> kLayouts = {
    {{220, 160, 240, 180, 1}, {244, 166, 262, 186, 3}, {228, 188, 248, 206, 1}},
    {{0, 0, 30, 30, 1}, {440, 320, 480, 360, 3}, {200, 150, 260, 210, 1}, {210, 160, 250, 200, 3},
     {100, 200, 101, 260, 1}}};

// Opaque pixels that change from each pixel to the next in every channel, so a
// flat colour matches only a few of them by chance.
std::vector<std::uint8_t> source_pattern() {
  std::vector<std::uint8_t> p(std::size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* q = &p[(std::size_t(y) * kW + x) * 4];
      q[0] = std::uint8_t(x * 7 + y * 3);
      q[1] = std::uint8_t(x * 5 + y * 11);
      q[2] = std::uint8_t(x * 13 + y * 2 + 91);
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
  Result<void> paint(ModuleConfig config) {
    CensoringEngine engine;
    auto installed = engine.init(testing::test_labels(), std::move(config), {});
    if (!installed.ok()) return installed;
    EXPECT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), source_.data(), kW * 4, 0, 0));
    Result<void> result = engine.paint(gpu_->direct_context(), *surface_, 1, testing::make_detections(*detections_),
                                       std::uint32_t(detections_->size()), 0u, {}, std::nullopt, true);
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

  // Forward: the middle fifth of each detection, both ways, must be covered.
  std::optional<std::string> forward_uncovered() const {
    for (const auto& d : *detections_) {
      const int w = int(d.right - d.left), h = int(d.bottom - d.top);
      const int cx = int(d.left) + w / 2, cy = int(d.top) + h / 2;
      const Box core{cx - w / 10, cy - h / 10, cx + w / 10 + 1, cy + h / 10 + 1};
      const double share = unchanged_share(core);
      if (share > kAllowedShare) return "detection at " + std::to_string(cx) + "," + std::to_string(cy) +
                                        " shows its source in " + std::to_string(share * 100) + "% of its middle";
    }
    return std::nullopt;
  }

  // Reverse: everything outside the detections' bounding box grown by the
  // largest preset scale (and once more for borders, squared shapes and
  // turned clusters) must be covered.
  std::optional<std::string> reverse_uncovered() const {
    Box u{kW, kH, 0, 0};
    for (const auto& d : *detections_) {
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
      if (share > kAllowedShare) return "the frame outside the detections shows its source in " +
                                        std::to_string(share * 100) + "% of a side";
    }
    return std::nullopt;
  }

  // A flat colour may equal the source pattern here and there.
  static constexpr double kAllowedShare = 0.1;

  const std::vector<testing::Det>* detections_ = &kLayouts[0];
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
      (void)paint(std::move(config));
    }
  }
  const long peak_before = peak_rss_kib();

  for (const EffectRow& row : kEffects) {
    int painted = 0;
    for (int round = 0; round < kRounds; ++round) {
      detections_ = &kLayouts[std::size_t(round) % kLayouts.size()];
      for (const bool reverse : {false, true}) {
        ExtremeDraw draw(std::uint32_t(round * 2 + (reverse ? 1 : 0) + 100));
        ModuleConfig config = random_base(draw, reverse);
        const auto& clustering = config.clustering_configuration;
        const std::string clustered =
            !clustering.enabled          ? ""
            : clustering.presets.empty() ? ", clustering on without presets"
                                         : ", clustering " + debug_text(clustering.presets[0].config);
        const std::string preset = row.install(config, draw);
        const std::string where = std::string(row.name) + (reverse ? " reverse" : " forward") + ", layout " +
                                  std::to_string(std::size_t(round) % kLayouts.size()) + ", round " +
                                  std::to_string(round) + clustered + ": " + preset;
        std::optional<Result<void>> result;
        EXPECT_NO_THROW(result.emplace(paint(std::move(config)))) << where;
        if (!result || !result->ok()) continue;  // the display covers a failed frame
        ++painted;
        const auto uncovered = reverse ? reverse_uncovered() : forward_uncovered();
        EXPECT_FALSE(uncovered) << where << "\n" << uncovered.value_or("");
      }
    }
    // The extremes must not merely make every paint fail.
    EXPECT_GT(painted, kRounds / 2) << row.name;
  }

  // The largest legitimate blur and border on this small frame take several
  // frames' worth of masks and textures; an uncapped value takes hundreds.
  const long grown_kib = peak_rss_kib() - peak_before;
  const long frame_kib = long(kW) * kH * 4 / 1024;
  EXPECT_LE(grown_kib, 32 * frame_kib) << "peak memory grew by " << grown_kib << " KiB";
}

}  // namespace
}  // namespace quenvara::censoring
