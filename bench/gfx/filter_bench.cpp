// Filter and runtime-effect costs on a full-HD frame: the Gaussian blur image
// filter over a censor-sized region and over the whole frame, a feathered
// (mask-blurred) censor shape, a full-frame runtime shader sampling the
// frame, and the whole-frame blur worked out on the CPU from memory. GPU work
// is waited for inside each iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/coverage_blur.hpp"
#include "gfx/image.hpp"
#include "gfx/image_filter.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/runtime_effect.hpp"
#include "gfx/surface.hpp"

#include "../support/full_hd_frame.hpp"

namespace {

constexpr int W = 1920, H = 1080;

struct Frame {
  std::optional<gfx::GpuContext> gpu;
  gfx::SurfacePtr surface;
  gfx::ImagePtr source;  // GPU snapshot of a desktop-like picture
};

Frame& frame() {
  static Frame f = [] {
    Frame fr;
    fr.gpu.emplace(bench_support::gpu_context_or_exit());
    fr.surface = *gfx::create_render_surface(fr.gpu->direct_context(), W, H, gfx::ColorType::RGBA_8888);
    auto picture = bench_support::desktop_like_picture(W, H);
    fr.surface->canvas().draw_image(picture, 0, 0);
    fr.source = fr.surface->make_image_snapshot();
    fr.gpu->direct_context().flush_and_submit(true);
    return fr;
  }();
  return f;
}

// As the blur censor draws an unfeathered region: the region of the source
// blurred with clamped edges, replacing what is there.
void BM_BlurFilterSigma20Region800x600(benchmark::State& state) {
  Frame& f = frame();
  gfx::Paint paint;
  paint.set_image_filter(gfx::image_filters::blur(20, 20, gfx::TileMode::Clamp));
  paint.set_blend_mode(gfx::BlendMode::Src);
  const gfx::Rect region = gfx::Rect::from_xywh(500, 200, 800, 600);
  for (auto _ : state) {
    f.surface->canvas().draw_image_rect(f.source, region, region, {}, &paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// As the reverse blur censor: the whole frame blurred.
void BM_BlurFilterSigma20FullFrame1080p(benchmark::State& state) {
  Frame& f = frame();
  gfx::Paint paint;
  paint.set_image_filter(gfx::image_filters::blur(20, 20, gfx::TileMode::Clamp));
  for (auto _ : state) {
    f.surface->canvas().draw_image(f.source, 0, 0, {}, &paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// A feathered censor: three ellipses of one path with a blurred coverage edge.
void BM_FeatheredShapesSigma10(benchmark::State& state) {
  Frame& f = frame();
  gfx::Path path;
  path.add_oval(gfx::Rect::from_xywh(200, 150, 420, 300));
  path.add_oval(gfx::Rect::from_xywh(900, 300, 360, 480));
  path.add_oval(gfx::Rect::from_xywh(1400, 100, 300, 300));
  gfx::Paint paint;
  paint.set_anti_alias(true);
  paint.set_mask_filter(gfx::mask_filters::blur(10));
  paint.set_shader(f.source->make_shader(gfx::SamplingOptions(gfx::FilterMode::Linear)));
  for (auto _ : state) {
    f.surface->canvas().draw_path(path, paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// A scatter shader like the diffusion blur: hashes, a square root, a sine and
// cosine and two samples of the frame per pixel.
const char* const SCATTER = R"(
uniform shader image;
uniform float sigma;
float random(vec2 v) { return fract(sin(dot(v, vec2(12.9898, 78.233))) * 43758.5453123); }
vec4 main(vec2 p) {
  float angle = random(p * image.eval(p).rb) * 6.28318530718;
  float radius = sqrt(random(p)) * sigma;
  return image.eval(p + vec2(cos(angle), sin(angle)) * radius);
}
)";

void BM_RuntimeShaderFullFrame1080p(benchmark::State& state) {
  Frame& f = frame();
  const gfx::RuntimeEffectPtr effect = gfx::RuntimeEffect::make_or_panic(
      gfx::RuntimeEffect::Kind::Shader, SCATTER, f.gpu->direct_context(), {"sigma"});
  gfx::RuntimeEffectBuilder builder(effect);
  builder.set_uniform("sigma", 12.0f);
  builder.set_child("image", f.source->make_shader(gfx::SamplingOptions(gfx::FilterMode::Linear)));
  gfx::Paint paint;
  paint.set_shader(builder.make_shader());
  paint.set_blend_mode(gfx::BlendMode::Src);
  for (auto _ : state) {
    f.surface->canvas().draw_paint(paint);
    f.gpu->direct_context().flush_and_submit(true);
  }
}

// The whole-frame colour blur worked out on the band threads alone, from
// pixels in memory and into memory: its CPU side without the read-back
// and the write of a draw.
void frame_blur_on_cpu(benchmark::State& state, float sigma) {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> out(size_t(W) * H * 4);
    if (!bench_support::desktop_like_picture(W, H)->read_pixels(gfx::ImageInfo::make_rgba_premul(W, H), out.data(),
                                                                size_t(W) * 4, 0, 0)) {
      std::fprintf(stderr, "The picture cannot be read\n");
      std::exit(1);
    }
    return out;
  }();
  std::vector<uint8_t> blurred(pixels.size());
  const size_t row_bytes = size_t(W) * 4;
  for (auto _ : state) {
    const bool made = gfx::detail::blur_colour_frame(
        W, H, sigma, {},
        [&](int y0, int y1, uint8_t* rows) {
          std::copy(pixels.begin() + std::ptrdiff_t(size_t(y0) * row_bytes),
                    pixels.begin() + std::ptrdiff_t(size_t(y1) * row_bytes), rows);
          return true;
        },
        [&](int y0, int y1, const uint8_t* rows) {
          std::copy(rows, rows + size_t(y1 - y0) * row_bytes, blurred.begin() + std::ptrdiff_t(size_t(y0) * row_bytes));
          return true;
        });
    if (!made) state.SkipWithError("The frame was not blurred");
    benchmark::DoNotOptimize(blurred.data());
  }
}

void BM_FrameBlurOnCpuSigma8FullFrame1080p(benchmark::State& state) { frame_blur_on_cpu(state, 8.0f); }
void BM_FrameBlurOnCpuSigma20FullFrame1080p(benchmark::State& state) { frame_blur_on_cpu(state, 20.0f); }

}  // namespace

BENCHMARK(BM_BlurFilterSigma20Region800x600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlurFilterSigma20FullFrame1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatheredShapesSigma10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeShaderFullFrame1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBlurOnCpuSigma8FullFrame1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBlurOnCpuSigma20FullFrame1080p)->Unit(benchmark::kMillisecond);
// By the CPU time of the whole process as well: the band threads' work,
// which a busy machine's wall time hides.
BENCHMARK(BM_FrameBlurOnCpuSigma8FullFrame1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_FrameBlurOnCpuSigma20FullFrame1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
