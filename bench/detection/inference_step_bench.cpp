// One detection step on a 1920 x 1080 frame texture with the embedded 320
// model, whole (batch 1) and in two sections (batch 2): GL letterbox, network
// run, decoding, fusion, merge across sections and tracking, beside the bare
// network run of the same session. The step reports the share of its time
// spent outside the network run as the counter "overhead", split into
// "letterbox" and "post" (decoding, fusion, merge, tracking).
//
// The GL context is EGL surfaceless (llvmpipe where there is no GPU, so the
// letterbox's shader runs on the CPU there).

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "algorithm/byte_tracker.hpp"
#include "display_process/inference/gl_letterbox.hpp"
#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/onnx_session.hpp"
#include "display_process/inference/sections.hpp"
#include "support/surfaceless_gl.hpp"

namespace {

using namespace quenvara;
using namespace quenvara::inference;
using Clock = std::chrono::steady_clock;

struct Scene {
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(1920 * 1080 * 4, 40);
  GLuint texture = 0;
  Scene() {
    for (std::uint32_t y = 300; y < 500; ++y) {
      for (std::uint32_t x = 900; x < 1300; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * 1920 + x) * 4];
        p[0] = 255;
        p[1] = 0;
        p[2] = 0;
      }
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, 1920, 1080);
    glTextureSubImage2D(texture, 0, 0, 0, 1920, 1080, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  }
  ~Scene() { glDeleteTextures(1, &texture); }
  CpuFrame frame() const { return {rgba, 1920, 1080, 1920 * 4}; }
};

quenvara::test::SurfacelessGl& gl() {
  static quenvara::test::SurfacelessGl context;
  return context;
}

std::vector<SectionRect> regions_for(bool sections) {
  if (!sections) return {SectionRect{0, 0, 1920, 1080}};
  return frame_section_grid(1920, 1080, 2, 1, 0.25f).cells;
}

void BM_BareRun320(benchmark::State& state) {
  const bool sections = state.range(0) != 0;
  const Scene scene;
  const auto regions = regions_for(sections);
  auto session = InferenceSession::create(embedded_model_320(), {regions.size(), 4, 4});
  if (!session.ok()) return state.SkipWithError(session.error().to_string().c_str());
  (void)letterbox_regions(scene.frame(), regions, 320, session->batch(), session->model().planes, session->input());
  for (auto _ : state) {
    auto output = session->run();
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_BareRun320)->Arg(0)->Arg(1)->ArgNames({"sections"})->Unit(benchmark::kMicrosecond);

void BM_GlLetterbox320(benchmark::State& state) {
  if (!gl().ok()) return state.SkipWithError(gl().why().c_str());
  const bool sections = state.range(0) != 0;
  const Scene scene;
  const auto regions = regions_for(sections);
  GlLetterbox letterbox;
  std::vector<float> input(regions.size() * 3 * 320 * 320);
  for (auto _ : state) {
    auto done = letterbox.run(scene.texture, 1920, 1080, regions, 320, regions.size(), InputPlanes::RedGreenBlue, input);
    if (!done.ok()) return state.SkipWithError(done.error().to_string().c_str());
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_GlLetterbox320)->Arg(0)->Arg(1)->ArgNames({"sections"})->Unit(benchmark::kMicrosecond);

// The same letterbox read from the frame in memory, as the program does where
// the captured frame holds the texture's pixels.
void BM_MemoryLetterbox320(benchmark::State& state) {
  const bool sections = state.range(0) != 0;
  const Scene scene;
  const auto regions = regions_for(sections);
  std::vector<float> input(regions.size() * 3 * 320 * 320);
  for (auto _ : state) {
    auto done = letterbox_regions(scene.frame(), regions, 320, regions.size(), InputPlanes::RedGreenBlue, input);
    if (!done.ok()) return state.SkipWithError(done.error().to_string().c_str());
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_MemoryLetterbox320)->Arg(0)->Arg(1)->ArgNames({"sections"})->Unit(benchmark::kMicrosecond);

void BM_DetectionStep320(benchmark::State& state) {
  if (!gl().ok()) return state.SkipWithError(gl().why().c_str());
  const bool sections = state.range(0) != 0;
  const Scene scene;
  const auto regions = regions_for(sections);
  const SectionGrid grid = frame_section_grid(1920, 1080, 2, 1, 0.25f);
  auto session = InferenceSession::create(embedded_model_320(), {regions.size(), 4, 4});
  if (!session.ok()) return state.SkipWithError(session.error().to_string().c_str());
  GlLetterbox letterbox;
  algorithm::ByteTracker tracker{algorithm::TrackerSettings{}};
  Clock::duration step{}, model{}, letterboxing{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = letterbox.run(scene.texture, 1920, 1080, regions, 320, session->batch(), session->model().planes,
                              session->input());
    if (!done.ok()) return state.SkipWithError(done.error().to_string().c_str());
    const auto run_start = Clock::now();
    auto output = session->run();
    const auto run_end = Clock::now();
    if (!output.ok()) return state.SkipWithError(output.error().to_string().c_str());
    auto lists = decode_output(output->view(), regions, DecodeSettings{320, 0.15f, 0.4f});
    const std::vector<Detection> merged = sections ? merge_grid_detections(grid, *lists, 0.4f) : (*lists)[0];
    auto tracked = tracker.update(merged);
    benchmark::DoNotOptimize(tracked);
    const auto end = Clock::now();
    step += end - start;
    model += run_end - run_start;
    letterboxing += run_start - start;
  }
  const double step_s = std::chrono::duration<double>(step).count();
  const double model_s = std::chrono::duration<double>(model).count();
  const double letterbox_s = std::chrono::duration<double>(letterboxing).count();
  if (step_s <= 0) return;
  // Shares of the step's wall time: all but the run, the letterbox, and what follows the run.
  state.counters["overhead"] = (step_s - model_s) / step_s;
  state.counters["letterbox"] = letterbox_s / step_s;
  state.counters["post"] = (step_s - model_s - letterbox_s) / step_s;
}
BENCHMARK(BM_DetectionStep320)->Arg(0)->Arg(1)->ArgNames({"sections"})->Unit(benchmark::kMicrosecond);

}  // namespace
