// The box, sticker, splatter and glitch censors on a full-HD frame, beside
// the bar in the same run so their costs compare directly. GPU work is
// waited for inside each iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/box.hpp"
#include "censoring_module/censoring/glitch.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/splatter.hpp"
#include "censoring_module/censoring/sticker.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

#include "../support/censoring_frame.hpp"

namespace {

using namespace quenvara;
using namespace quenvara::censoring;

// The frame's width and height from the support code; the detection layout below and
// draw_textured's pixel buffer are sized against them.
constexpr int W = bench_support::kFrameWidth, H = bench_support::kFrameHeight;

using Frame = bench_support::CensoringFrame;

// Built once, on the first call, and shared by every benchmark here except the glitch ones; finish
// flushes this frame's GPU context.
Frame& frame() {
  static Frame f = bench_support::make_censoring_frame();
  return f;
}

// The glitch fails over flat areas (moved bands would leave them as they
// were): it paints on a picture whose red and green vary from pixel to
// pixel along both axes.
void draw_textured(gfx::Surface& surface) {
  // Packed RGBA, four bytes a pixel and W * 4 bytes a row, which is the row stride passed to
  // write_pixels below.
  std::vector<std::uint8_t> rgba(std::size_t(W) * H * 4);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * W + x) * 4];
      // Red rises from 0 to 254 across each row, plus a jitter of 0 to 54 in steps of 9; sums
      // above 255 wrap through the uint8_t cast. For example, x = 100, y = 0: (100 ^ 0) % 7 = 2,
      // so the jitter is 18.
      p[0] = std::uint8_t(x * 255 / W + (x ^ y) % 7 * 9);
      p[1] = std::uint8_t(y * 255 / H + (x * 3 ^ y) % 11 * 7);
      p[2] = std::uint8_t((x ^ y) & 0xFF);
      // Fully opaque, so the premultiplied format below needs no scaling of the colour channels.
      p[3] = 255;
    }
  }
  surface.write_pixels(gfx::ImageInfo::make_rgba_premul(W, H), rgba.data(), std::size_t(W) * 4, 0, 0);
}

// A second static frame, built once with the textured picture, for the glitch benchmarks only.
Frame& textured_frame() {
  static Frame f = bench_support::make_censoring_frame(draw_textured);
  return f;
}

// A failed paint marks the run as errored; flush_and_submit(true) waits for the GPU, so its work
// is counted in the iteration that caused it.
void finish(benchmark::State& state, const Result<void>& done) {
  if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
  frame().gpu->direct_context().flush_and_submit(true);
}

const Label kBreast{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false};

// `count` detections of 160 x 200 pixels spread over the frame, five to a
// row, `apart` pixels from left to left.
std::vector<SimpleEntry> detections(int count, float apart = 360) {
  // Detection i sits in column i % 5 and row i / 5. With apart 360 the lefts are 80, 440, 800,
  // 1160 and 1520, and row 1 starts at y 640. With apart 180 the lefts are 80, 260 and so on,
  // which leaves 20-pixel gaps between the 160-wide boxes.
  std::vector<SimpleEntry> entries;
  for (int i = 0; i < count; ++i) {
    SimpleEntry e;
    const float x = 80.0f + float(i % 5) * apart;
    const float y = 160.0f + float(i / 5) * 480;
    e.rect = Rect{x, y, x + 160, y + 200};
    e.label = kBreast;
    // Scores and object ids differ per detection: for i = 9 the score is 0.89 and the id is 10;
    // ids start at 1.
    e.score = 0.8f + 0.01f * float(i);
    e.object_id = std::uint32_t(i + 1);
    entries.push_back(e);
  }
  return entries;
}

template <class T>
CensoringParams<T> plain(const T& preset, int count, float apart = 360) {
  CensoringParams<T> params;
  // params keeps a pointer to preset, so the preset must outlive params; each caller declares its
  // preset before calling plain.
  params.preset_config = &preset;
  params.preset_ident = "0";
  // Each detection becomes its own entry, with its rect used unscaled. The bar instead goes
  // through create_shaped_censoring_params.
  for (auto& d : detections(count, apart)) params.entries.emplace_back(d.rect, std::vector<SimpleEntry>{d});
  return params;
}

// The reference: an opaque black rectangle bar over the same detections.
void bar_over(benchmark::State& state, float apart) {
  Frame& f = frame();
  BarPresetConfig bar;
  bar.scale = 1;
  const int count = int(state.range(0));
  for (auto _ : state) {
    // The bar's params are rebuilt inside the loop, so their creation is timed; the other censors
    // build theirs once, before the loop.
    auto params = create_shaped_censoring_params(bar, "0", detections(count, apart), f.state.config, W, H, 1);
    finish(state, paint_bar(f.state, f.context, f.surface->canvas(), f.source, f.paint, *params, bar.color));
  }
}
void BM_Bar(benchmark::State& state) { bar_over(state, 360); }

void BM_BoxWithLabels(benchmark::State& state) {
  Frame& f = frame();
  BoxPresetConfig box;
  box.scale = 1;
  box.display = BoxDisplay::NameAndScore;
  box.font_size = 2;
  box.font_color = Color::argb(255, 255, 255, 255);
  box.fill_color = Color::argb(255, 0, 0, 0);
  box.border_color = Color::argb(255, 255, 0, 0);
  const auto params = plain(box, int(state.range(0)));
  for (auto _ : state) {
    finish(state, paint_box(f.state, f.context, f.surface->canvas(), f.source, f.paint, params, 1));
  }
}

void BM_Sticker(benchmark::State& state) {
  Frame& f = frame();
  // Runs once per process and installs the sticker into the shared frame's state, where later runs
  // and repeats find it.
  static const bool loaded = [&] {
    std::vector<std::uint8_t> px(256 * 256 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      // The red channel is pixel index % 256, which is x for a 256-wide image; the green channel
      // at the next line is index / 256, which is y.
      px[i] = std::uint8_t(i / 4 % 256);
      px[i + 1] = std::uint8_t(i / 1024 % 256);
      px[i + 2] = 128;
      px[i + 3] = 255;
    }
    auto s = std::make_shared<LoadedSticker>();
    s->name = "pattern";
    s->classes = {1};
    s->image = *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(256, 256), px.data(), 256 * 4);
    s->width = 256;
    s->height = 256;
    s->scale = 1;
    s->chance = 1;
    // The collection name "bench" is what enabled_sources below selects.
    f.state.sticker_collections = {{{s}, "bench"}};
    return true;
  }();
  (void)loaded;
  StickerPresetConfig sticker;
  sticker.scale = 1;
  sticker.enabled_sources = {"bench"};
  const auto params = plain(sticker, int(state.range(0)));
  for (auto _ : state) {
    finish(state, paint_sticker(f.state, f.context, f.surface->canvas(), f.source, f.paint, params, 1));
  }
}

// A typical splatter preset: the means of the random preset generator.
SplatterPresetConfig typical_splatter() {
  SplatterPresetConfig s;
  s.scale = 1;
  s.color_mode = ColorMode::Auto;
  s.opacity = 1;
  s.centering = 3;
  s.size = 1;
  s.amount = 3;
  s.sub_size = 1;
  s.sub_amount = 3;
  s.recursions = 2;
  return s;
}

void BM_Splatter(benchmark::State& state) {
  Frame& f = frame();
  const SplatterPresetConfig splatter = typical_splatter();
  const auto params = plain(splatter, int(state.range(0)));
  // Seeded once outside the loop, so each iteration continues the sequence rather than repeating
  // the same splats.
  DefaultRandom rng(1);
  for (auto _ : state) {
    finish(state, paint_splatter_with_rng(f.state, f.surface->canvas(), f.source, f.paint, params, rng,
                                          &f.gpu->direct_context()));
  }
}

// Argument: 0 chromatic aberration (both band lists), 1 multiple panels.
void glitch_over(benchmark::State& state, float apart) {
  Frame& f = textured_frame();
  GlitchPresetConfig glitch;
  glitch.scale = 1;
  // Argument 0 selects the glitch type and argument 1 the detection count.
  glitch.ty = state.range(0) == 0 ? GlitchType::ChromaticAberration : GlitchType::MultiplePanels;
  glitch.chromatic_aberration_shift_intensity = 1;
  glitch.chromatic_aberration_color_intensity = 1;
  glitch.chromatic_aberration_vertical_shift = true;
  glitch.chromatic_aberration_horizontal_shift = true;
  glitch.multiple_panels_amount = 3;
  glitch.multiple_panels_min_size = 0.8f;
  glitch.multiple_panels_max_size = 1.2f;
  glitch.multiple_panels_scatter = 0.1f;
  glitch.multiple_panels_split_chance = 0.3f;
  glitch.multiple_panels_gradient = {{Color::argb(255, 255, 0, 128), 0},
                                     {Color::argb(255, 0, 200, 255), 0.5f},
                                     {Color::argb(255, 20, 20, 60), 1}};
  glitch.multiple_panels_border = true;
  const auto params = plain(glitch, int(state.range(1)), apart);
  DefaultRandom rng(1);
  for (auto _ : state) {
    // Flushes the textured frame's own context directly, because finish flushes frame()'s context.
    const Result<void> done = paint_glitch_with_rng(f.surface->canvas(), f.source, f.paint, params, rng);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    f.gpu->direct_context().flush_and_submit(true);
  }
}
void BM_Glitch(benchmark::State& state) { glitch_over(state, 360); }

// Detections side by side, 20 pixels between them: the bands of each reach
// its neighbours'. With the bar over the same detections.
void BM_BarSideBySide(benchmark::State& state) { bar_over(state, 180); }
void BM_GlitchSideBySide(benchmark::State& state) { glitch_over(state, 180); }

// Circles per second of the splatter's drawing, which bounds its budget.
void BM_SplatterCircles(benchmark::State& state) {
  Frame& f = frame();
  gfx::Paint paint;
  paint.set_anti_alias(true);
  const int n = int(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      // Opaque colours, whose low 24 bits come from i * 2654435761 (mod 2^32) >> 8. For example, i
      // = 1 gives 0x9E3779.
      paint.set_color(0xFF000000u | std::uint32_t(i * 2654435761u >> 8));
      // Centres lie in x 100..1799 and y 100..999, with radii from 2 to 21.
      f.surface->canvas().draw_circle(float(100 + (i * 37) % 1700), float(100 + (i * 91) % 900),
                                      float(2 + i % 20), paint);
    }
    // One wait per iteration, after all n circles have been queued.
    frame().gpu->direct_context().flush_and_submit(true);
  }
  // Reports circles per second as items processed.
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_Bar)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxWithLabels)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sticker)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Splatter)->Arg(3)->Unit(benchmark::kMillisecond);
// Each Args pair is {glitch type, detection count}.
BENCHMARK(BM_Glitch)->Args({0, 3})->Args({1, 3})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarSideBySide)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlitchSideBySide)->Args({0, 3})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplatterCircles)->Arg(1000)->Unit(benchmark::kMillisecond);
