// The bar's text layers on a full-HD frame, side by side with the plain bar in
// the same run: a word wall over one full-frame bar (forward and reverse) and
// captions on ten bars. GPU work is waited for inside each iteration. The
// wall keeps its words and angle between frames, as it does in the program.
#include <benchmark/benchmark.h>

#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/caption_seam.hpp"
#include "censoring_module/font_store.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

#include "../support/censoring_frame.hpp"

namespace {

using namespace quenvara::censoring;

constexpr int W = 1920, H = 1080;
constexpr float kScale = float(W + H) / 2 / 1024;

using Frame = bench_support::CensoringFrame;

WordWallPresetConfig wall_preset() {
  WordWallPresetConfig wall;
  wall.word_pool = {"CENSORED", "HIDDEN", "COVERED"};
  wall.draw_mode = WordWallDrawMode::AllWords;
  wall.size = 5;
  wall.horizontal_spacing = 2;
  wall.vertical_spacing = 1.2f;
  wall.offset = 3;
  wall.angle = 30;
  wall.color_mode = ColorMode::Auto;
  return wall;
}

CaptionPresetConfig caption_preset() {
  CaptionPresetConfig caption;
  caption.mode = ColorMode::Custom;
  caption.color = Color{0xFFFFFFFF};
  caption.line_height = 1.1f;
  caption.padding = 4;
  caption.shadow_size = 4;
  caption.shadow_color = Color{0xFF000000};
  caption.entries["a"] = CaptionEntry{"Nothing to see here", {0}, 1, {}};
  caption.entries["b"] = CaptionEntry{"Censored", {0}, 1, {}};
  caption.entries["c"] = CaptionEntry{"Keep scrolling please", {0}, 1, {}};
  return caption;
}

Frame& frame() {
  static Frame f = [] {
    Frame fr = bench_support::make_censoring_frame(bench_support::draw_gradient_xor);
    fr.state.config.word_wall_configuration.enabled = true;
    fr.state.config.word_wall_configuration.presets = {Preset<WordWallPresetConfig>{wall_preset(), "wall"}};
    fr.state.config.caption_configuration.enabled = true;
    fr.state.config.caption_configuration.presets = {Preset<CaptionPresetConfig>{caption_preset(), "captions"}};
    fr.state.config_derives = *create_config_derives(fr.state.config);
    return fr;
  }();
  return f;
}

SimpleEntry entry(float l, float t, float r, float b) {
  SimpleEntry e;
  e.rect = Rect{l, t, r, b};
  e.object_id = 1;
  return e;
}

std::vector<SimpleEntry> ten_entries() {
  std::vector<SimpleEntry> entries;
  for (int i = 0; i < 10; ++i) {
    const float x = 80.0f + float(i % 5) * 360;
    const float y = 160.0f + float(i / 5) * 480;
    SimpleEntry e = entry(x, y, x + 160, y + 200);
    e.object_id = std::uint32_t(i + 1);
    entries.push_back(e);
  }
  return entries;
}

BarPresetConfig bar(bool word_wall, bool caption) {
  BarPresetConfig b;
  b.scale = 1;
  b.shape = Shape::Rectangle;
  b.word_wall = word_wall;
  b.caption = caption;
  return b;
}

// Paints the entries next_entries() gives for each frame.
template <class NextEntries>
void paint_frames(benchmark::State& state, const BarPresetConfig& preset, NextEntries next_entries, bool pick_captions) {
  Frame& f = frame();
  for (auto _ : state) {
    const std::vector<SimpleEntry>& entries = next_entries();
    auto params = create_shaped_censoring_params(preset, "0", entries, f.state.config, W, H, kScale);
    if (pick_captions) {
      std::vector<CensorEntry*> targets;
      for (auto& e : params->entries) targets.push_back(&e);
      (void)caption_value_for_preset(targets, 0, f.state.config, f.state.config_derives, f.context, kScale);
    }
    auto done = paint_bar(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, preset.color);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}

void paint_forward(benchmark::State& state, const BarPresetConfig& preset, const std::vector<SimpleEntry>& entries,
                   bool pick_captions) {
  paint_frames(state, preset, [&]() -> const std::vector<SimpleEntry>& { return entries; }, pick_captions);
}

// Argument: without (0) or with (1) the word wall.
void BM_FullFrameBar1080p(benchmark::State& state) {
  paint_forward(state, bar(state.range(0) == 1, false), {entry(0, 0, W, H)}, false);
}

// Argument: without the word wall (0), with it showing the source in its
// letters (1) or with letters of a colour (2).
void BM_FullFrameReverseBar1080p(benchmark::State& state) {
  Frame& f = frame();
  const BarPresetConfig preset = bar(state.range(0) != 0, false);
  const ModuleConfig config = f.state.config;
  if (state.range(0) == 2) {
    WordWallPresetConfig wall = wall_preset();
    wall.color_mode = ColorMode::Custom;
    wall.color = Color{0xFFE0C020};
    f.state.config.word_wall_configuration.presets = {Preset<WordWallPresetConfig>{wall, "wall"}};
  }
  for (auto _ : state) {
    auto params = create_shaped_censoring_params(preset, "0", ten_entries(), f.state.config, W, H, kScale);
    auto done =
        paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, preset.color, W, H);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
  f.state.config = config;
}

// A reverse wall of the smallest letters over the whole frame, rows
// rasterised every frame (a new context each time, as after a configuration
// update): the wall at its letter limit. Argument: the wall's size in
// hundredths (100: "CENSORED" at size 1, about 25,000 letters in the turned
// box; 5: the font's smallest, far beyond the limit).
void BM_ReverseWallRasterised1080p(benchmark::State& state) {
  Frame& f = frame();
  const BarPresetConfig preset = bar(true, false);
  ModuleConfig config = f.state.config;
  WordWallPresetConfig wall = wall_preset();
  wall.word_pool = {"CENSORED"};
  wall.horizontal_spacing = 1;
  wall.vertical_spacing = 1;
  wall.size = float(state.range(0)) / 100;
  f.state.config.word_wall_configuration.presets = {Preset<WordWallPresetConfig>{wall, "wall"}};
  for (auto _ : state) {
    f.context = new_censoring_context();
    f.context.word_wall_states["0"].angle = 30.0f;
    auto params = create_shaped_censoring_params(preset, "0", ten_entries(), f.state.config, W, H, kScale);
    auto done =
        paint_bar_reverse(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, preset.color, W, H);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
  f.state.config = std::move(config);
  f.context = new_censoring_context();
}

// Argument: without (0) or with (1) captions.
void BM_TenBars1080p(benchmark::State& state) {
  const bool captions = state.range(0) == 1;
  paint_forward(state, bar(false, captions), ten_entries(), captions);
}

// Captions on ten bars that move by part of a pixel every frame, as tracked
// detections do: nothing drawn the frame before comes again. Argument:
// without (0) or with (1) captions.
void BM_TenMovingBars1080p(benchmark::State& state) {
  const bool captions = state.range(0) == 1;
  int frame_number = 0;
  paint_frames(
      state, bar(false, captions),
      [&] {
        std::vector<SimpleEntry> entries = ten_entries();
        const float shift = float(frame_number++ % 64) * 0.37f;
        for (auto& e : entries) {
          e.rect = Rect{e.rect.left + shift, e.rect.top + shift / 2, e.rect.right + shift, e.rect.bottom + shift / 2};
        }
        return entries;
      },
      captions);
}

}  // namespace

BENCHMARK(BM_FullFrameBar1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameReverseBar1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReverseWallRasterised1080p)->Arg(100)->Arg(5)->Unit(benchmark::kMillisecond);
// The wall and its bar again, timed by the CPU time of the whole process
// (the software rasteriser's threads included) in place of the calling
// thread's: the work a frame asks of a machine without a GPU, which a busy
// machine's wall time hides.
BENCHMARK(BM_FullFrameBar1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_FullFrameReverseBar1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_TenBars1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenMovingBars1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The captions again by the whole process's CPU time.
BENCHMARK(BM_TenBars1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_TenMovingBars1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
