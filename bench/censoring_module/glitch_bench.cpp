// The glitch censor at its caps on a full-HD and a 4K frame, beside a
// full-frame image draw in the same run: thirty detections and one as large
// as the frame, every pushed number that drives work far past its cap (shift
// and colour intensities, panel steps and sizes), both band lists, panel
// borders; the regions grown four times for the panels, as found for the
// bands (grown four times they pass the bands' area budget and the paint
// fails before drawing). Argument: 0 chromatic aberration, 1 multiple panels; the frame's
// width. The picture varies from pixel to pixel (moved bands over flat
// areas would leave them as they were, and the paint would fail). GPU work
// is waited for inside each iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "censoring_module/censoring/glitch.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"

#include "../support/full_hd_frame.hpp"

namespace {

using namespace quenvara;
using namespace quenvara::censoring;

struct Frame {
  gfx::SurfacePtr surface;
  gfx::ImagePtr source;
};

gfx::GpuContext& gpu() {
  static gfx::GpuContext context = bench_support::gpu_context_or_exit();
  return context;
}

void finish() { gpu().direct_context().flush_and_submit(true); }

// A gradient crossed by an xor pattern.
gfx::ImagePtr textured_picture(int w, int h) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 255 / w + (x ^ y) % 7 * 9);
      p[1] = std::uint8_t(y * 255 / h + (x * 3 ^ y) % 11 * 7);
      p[2] = std::uint8_t((x ^ y) & 0xFF);
      p[3] = 255;
    }
  }
  return *gfx::Image::make_raster_copy(gfx::ImageInfo::make_rgba_premul(w, h), rgba.data(), std::size_t(w) * 4);
}

// The frame `width` wide (16:9), made on first use on the one renderer context.
Frame& frame_of(int width) {
  static Frame frames[2];
  Frame& f = frames[width == 3840 ? 1 : 0];
  if (!f.surface) {
    const int height = width * 9 / 16;
    f.surface = *gfx::create_render_surface(gpu().direct_context(), width, height, gfx::ColorType::RGBA_8888);
    f.surface->canvas().draw_image(textured_picture(width, height), 0, 0);
    f.source = f.surface->make_image_snapshot();
    finish();
  }
  return f;
}

const Label kErotic{"BREASTCOVERED", "Covered breast", "Covered breasts", 2, 1, false, true};

// Thirty detections in a 6 × 5 grid, each a twentieth of the frame's sides,
// and one as large as the frame, each region the detection grown `scale` times.
CensoringParams<GlitchPresetConfig> capped_params(const GlitchPresetConfig& preset, float w, float h, float scale) {
  CensoringParams<GlitchPresetConfig> params;
  params.preset_config = &preset;
  params.preset_ident = "0";
  const auto add = [&](Rect r) {
    SimpleEntry e;
    e.rect = r;
    e.label = kErotic;
    const float dx = r.width() * (scale - 1) / 2, dy = r.height() * (scale - 1) / 2;
    params.entries.emplace_back(Rect{r.left - dx, r.top - dy, r.right + dx, r.bottom + dy}, std::vector{e});
  };
  for (int i = 0; i < 30; ++i) {
    const float x = w * (0.05f + 0.15f * float(i % 6)), y = h * (0.05f + 0.18f * float(i / 6));
    add(Rect{x, y, x + w / 20, y + h / 20});
  }
  add(Rect{0, 0, w, h});
  return params;
}

GlitchPresetConfig capped_preset(std::int64_t ty) {
  GlitchPresetConfig g;
  g.scale = 4;
  g.ty = ty == 0 ? GlitchType::ChromaticAberration : GlitchType::MultiplePanels;
  g.chromatic_aberration_shift_intensity = 1e9f;
  g.chromatic_aberration_color_intensity = 1e9f;
  g.chromatic_aberration_vertical_shift = true;
  g.chromatic_aberration_horizontal_shift = true;
  g.multiple_panels_amount = std::numeric_limits<std::int32_t>::max();
  g.multiple_panels_min_size = 1;
  g.multiple_panels_max_size = 1e9f;
  g.multiple_panels_scatter = 1;
  g.multiple_panels_split_chance = 0.5f;
  g.multiple_panels_gradient = {{Color::argb(255, 255, 0, 128), 0},
                                {Color::argb(255, 0, 200, 255), 0.5f},
                                {Color::argb(255, 20, 20, 60), 1}};
  g.multiple_panels_border = true;
  return g;
}

void BM_GlitchAtCaps(benchmark::State& state) {
  const int w = int(state.range(1));
  Frame& f = frame_of(w);
  const GlitchPresetConfig glitch = capped_preset(state.range(0));
  const auto params = capped_params(glitch, float(w), float(w * 9 / 16), state.range(0) == 0 ? 1.0f : 4.0f);
  DefaultRandom rng(1);
  gfx::Paint paint;
  for (auto _ : state) {
    auto done = paint_glitch_with_rng(f.surface->canvas(), f.source, paint, params, rng);
    if (!done.ok()) state.SkipWithError(done.error().to_string().c_str());
    finish();
  }
}

void BM_FullFrameImage(benchmark::State& state) {
  Frame& f = frame_of(int(state.range(0)));
  for (auto _ : state) {
    f.surface->canvas().draw_image(f.source, 0, 0);
    finish();
  }
}

}  // namespace

BENCHMARK(BM_FullFrameImage)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlitchAtCaps)
    ->ArgNames({"ty", "width"})
    ->ArgsProduct({{0, 1}, {1920, 3840}})
    ->Unit(benchmark::kMillisecond);
