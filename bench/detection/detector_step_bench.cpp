// One detection step at 1920 x 1080 with the real detector the default build
// embeds: the 320 model and the 640 slot (the 320 network run at 640 x 640 when
// no 640 model was given), each on the whole frame and in the default two
// sections.
// Each step (letterbox, network run, decoding, fusion, merge across
// sections, tracking) is measured beside the bare network run of its own
// session in the same program; the step reports "bare_ms" (the runs inside the
// step), "step_per_bare" (the ratio of the two) and the milliseconds of the
// letterbox ("letterbox_ms") and of what follows the run ("post_ms").
// The letterbox reads the frame in memory as the program does (letterbox:1),
// or runs the GL compute shader and reads its result back (letterbox:0), as
// the program did before; both give the same input bit for bit.
//
// The frame is a plain desktop with the astronaut photograph from Debian's
// python3-skimage zoomed to twice its size, so the step has real detections to
// decode, fuse and track; without the photograph the frame stays plain.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "algorithm/byte_tracker.hpp"
#include "display_process/inference/gl_letterbox.hpp"
#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/onnx_session.hpp"
#include "display_process/inference/sections.hpp"
#include "gfx/codec.hpp"
#include "support/surfaceless_gl.hpp"

namespace {

using namespace quenvara;
using namespace quenvara::inference;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

struct Scene {
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 60);
  GLuint texture = 0;
  Scene() {
    std::ifstream file("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    if (auto picture = gfx::decode_image(bytes); picture.ok()) {
      for (std::uint32_t y = 0; y < 1024; ++y) {
        for (std::uint32_t x = 0; x < 1024; ++x) {
          std::copy_n(picture->row(static_cast<int>(y / 2)) + (x / 2) * 4, 4,
                      &rgba[((std::size_t{y} + 28) * kWidth + x + 448) * 4]);
        }
      }
    }
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, kWidth, kHeight);
    glTextureSubImage2D(texture, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  }
  ~Scene() { glDeleteTextures(1, &texture); }
  CpuFrame frame() const { return {rgba, kWidth, kHeight, std::size_t{kWidth} * 4}; }
};

quenvara::test::SurfacelessGl& gl() {
  static quenvara::test::SurfacelessGl context;
  return context;
}

// Arguments: model side (320 or 640), sections (0 or 1).
struct Setup {
  const EmbeddedModel& model;
  std::vector<SectionRect> regions;
  SectionGrid grid;
  explicit Setup(const benchmark::State& state)
      : model(state.range(0) == 640 ? embedded_model_640() : embedded_model_320()),
        grid(frame_section_grid(kWidth, kHeight, 2, 1, 0.25f)) {
    regions = state.range(1) != 0 ? grid.cells : std::vector<SectionRect>{{0, 0, kWidth, kHeight}};
  }
};

void BM_BareRun(benchmark::State& state) {
  const Scene scene;
  const Setup setup(state);
  auto session = InferenceSession::create(setup.model, {setup.regions.size(), 4, 4});
  if (!session.ok()) return state.SkipWithError(session.error().to_string().c_str());
  (void)letterbox_regions(scene.frame(), setup.regions, setup.model.input_side, session->batch(), setup.model.planes,
                          session->input());
  for (auto _ : state) {
    auto output = session->run();
    benchmark::DoNotOptimize(output);
  }
}

void BM_DetectionStep(benchmark::State& state) {
  if (!gl().ok()) return state.SkipWithError(gl().why().c_str());
  const Scene scene;
  const Setup setup(state);
  const std::uint32_t side = setup.model.input_side;
  const bool sections = setup.regions.size() > 1;
  auto session = InferenceSession::create(setup.model, {setup.regions.size(), 4, 4});
  if (!session.ok()) return state.SkipWithError(session.error().to_string().c_str());
  const bool in_memory = state.range(2) != 0;
  GlLetterbox letterbox;
  algorithm::ByteTracker tracker{algorithm::TrackerSettings{}};
  Clock::duration step{}, model{}, letterboxing{};
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = in_memory ? letterbox_regions(scene.frame(), setup.regions, side, session->batch(),
                                              setup.model.planes, session->input())
                          : letterbox.run(scene.texture, kWidth, kHeight, setup.regions, side, session->batch(),
                                          setup.model.planes, session->input());
    if (!done.ok()) return state.SkipWithError(done.error().to_string().c_str());
    const auto run_start = Clock::now();
    auto output = session->run();
    const auto run_end = Clock::now();
    if (!output.ok()) return state.SkipWithError(output.error().to_string().c_str());
    auto lists = decode_output(output->view(), setup.regions, DecodeSettings{side, 0.15f, 0.4f});
    if (!lists.ok()) return state.SkipWithError(lists.error().to_string().c_str());
    const std::vector<Detection> merged =
        sections ? merge_grid_detections(setup.grid, *lists, 0.4f) : (*lists)[0];
    auto tracked = tracker.update(merged);
    if (tracked.ok()) found = tracked->size();
    benchmark::DoNotOptimize(tracked);
    step += Clock::now() - start;
    model += run_end - run_start;
    letterboxing += run_start - start;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double step_s = std::chrono::duration<double>(step).count();
  const double model_s = std::chrono::duration<double>(model).count();
  const double letterbox_s = std::chrono::duration<double>(letterboxing).count();
  if (model_s <= 0 || iterations <= 0) return;
  state.counters["bare_ms"] = model_s * 1e3 / iterations;
  state.counters["step_per_bare"] = step_s / model_s;
  state.counters["letterbox_ms"] = letterbox_s * 1e3 / iterations;
  state.counters["post_ms"] = (step_s - model_s - letterbox_s) * 1e3 / iterations;
  state.counters["detections"] = static_cast<double>(found);
}

void model_args(benchmark::internal::Benchmark* b) {
  b->Args({320, 0})->Args({320, 1})->Args({640, 0})->Args({640, 1})->ArgNames({"side", "sections"});
  b->Unit(benchmark::kMillisecond);
}
// The step with either letterbox, one beside the other for each setting.
void step_args(benchmark::internal::Benchmark* b) {
  for (const auto& [side, sections] : {std::pair{320, 0}, {320, 1}, {640, 0}, {640, 1}}) {
    b->Args({side, sections, 0})->Args({side, sections, 1});
  }
  b->ArgNames({"side", "sections", "letterbox"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BareRun)->Apply(model_args);
BENCHMARK(BM_DetectionStep)->Apply(step_args);

}  // namespace
