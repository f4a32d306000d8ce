// fuzz-label: gl
// libFuzzer target: any message handed to the censoring engine is decoded,
// prepared under a small memory budget and installed, or refused, and a frame
// painted with what the engine then holds either paints or fails cleanly;
// never a crash, a sanitizer report or memory beyond the budget. The engine
// keeps what earlier inputs installed, as a running program does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "censoring_module/engine.hpp"
#include "gfx/context.hpp"
#include "gfx/surface.hpp"
#include "util/random.hpp"

using namespace quenvara;
using namespace quenvara::censoring;

namespace {

constexpr int kSize = 64;

struct World {
  gfx::GpuContext gpu;
  gfx::SurfacePtr surface;
  DefaultRandom rng{7};
  CensoringEngine engine{rng};
};

std::vector<Label> labels() {
  return {
      Label{"FACE", "Face", "Faces", 0, 0, false, false},
      Label{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false},
      Label{"BREASTCOVERED", "Covered breast", "Covered breasts", 2, 1, false, true},
      Label{"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 3, 2, true, false},
  };
}

World* world = nullptr;

Detections detections() {
  Detections d;
  const std::array<float, 4> boxes[] = {{2, 2, 30, 30}, {20, 10, 60, 40}, {0, 50, 64, 64}, {40, 40, 41, 41}};
  std::uint32_t id = 1;
  for (const auto& box : boxes) {
    d.boxes.push_back(box);
    d.classes.push_back(id % 4);
    d.scores.push_back(0.9f);
    d.object_ids.push_back(id++);
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto gpu = gfx::create_gpu_context();
  if (!gpu.ok()) std::abort();
  world = new World{std::move(*gpu), nullptr};
  auto surface = gfx::create_render_surface(world->gpu.direct_context(), kSize, kSize, gfx::ColorType::RGBA_8888);
  if (!surface.ok()) std::abort();
  world->surface = std::move(*surface);
  world->engine.set_update_budget(UpdateBudget{std::size_t{64} << 20});
  ModuleConfig config;
  config.content_configuration.labels = {"BREASTEXPOSED", "BUTTOCKSEXPOSED", "FACE"};
  config.censor_type = "black";
  if (!world->engine.init(labels(), std::move(config), {}).ok()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto applied = world->engine.apply_update_message({data, size});
  if (!applied.ok()) (void)applied.error().to_string();
  auto painted = world->engine.paint(world->gpu.direct_context(), *world->surface, 1, detections(), 4, 0, {},
                                     std::nullopt, true);
  if (!painted.ok()) (void)painted.error().to_string();
  return 0;
}
