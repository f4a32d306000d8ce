// Frames painted while a save runs, at 1920x1080 on the shared texture
// (software GL, surfaceless): the worst interval between two painted frames
// from the frame that asks for the save until both PNG files are written.
// "off_thread": the program's way, the saver's writer encodes and writes.
// "on_display_thread": the frame that saves waits for the encoding and the
// writing, as a save inside the paint step would. "no_save": 100 frames
// without a save, the baseline under the same machine load.
// Run: build/bench/frame_save_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <unistd.h>

#include "../support/full_hd_frame.hpp"
#include "display_process/paint/frame_saver.hpp"
#include "display_process/paint/paint_frame.hpp"
#include "display_process/texture/shared_texture.hpp"
#include "gfx/canvas.hpp"
#include "gfx/surface.hpp"

namespace quenvara::display_process {
namespace {

using Clock = std::chrono::steady_clock;

// Paints the desktop-like picture with one black bar, as a light frame would.
class PictureEngine final : public CensoringEngine {
 public:
  explicit PictureEngine(gfx::ImagePtr picture) : picture_(std::move(picture)) {}
  Result<void> init_censoring_module(std::vector<censoring::Label>, censoring::ModuleConfig,
                                     std::vector<censoring::StickerCollection>) override {
    return ok();
  }
  Result<void> apply_update(censoring::Update) override { return ok(); }
  Result<void> paint_censors(FrameSurface& surface, std::uint8_t, const censoring::Detections&, std::uint32_t,
                             std::optional<std::uint32_t>, const censoring::PaintOverrides&,
                             std::optional<censoring::DebugEntries>, bool) override {
    surface.renderer_surface()->canvas().draw_image(picture_, 0, 0);
    const censoring::Rect bar{800, 400, 1100, 700};
    surface.cover_black(std::span(&bar, 1));
    return ok();
  }

 private:
  gfx::ImagePtr picture_;
};

void BM_FrameIntervalDuringSave(benchmark::State& state) {
  enum Mode { kOffThread, kOnDisplayThread, kNoSave };
  const auto mode = static_cast<Mode>(state.range(0));
  const bool wait_for_save = mode == kOnDisplayThread;
  auto gpu = bench_support::gpu_context_or_exit();
  auto texture = create_shared_texture(gpu.direct_context(), bench_support::kFrameWidth, bench_support::kFrameHeight);
  if (!texture.ok()) {
    state.SkipWithError(texture.error().to_string().c_str());
    return;
  }
  PictureEngine engine(bench_support::desktop_like_picture());
  const auto folder = std::filesystem::temp_directory_path() / ("qv_save_bench_" + std::to_string(::getpid()));
  FrameSaver saver(FrameSaveSettings{[&]() -> Result<std::filesystem::path> { return folder; },
                                     [] { return std::time(nullptr); }, [](Error) {}});
  counter::PerformanceCounter performance;
  auto resources = counter::ResourceUsageCounter::create(counter::linux_resource_probe("/nonexistent"));
  std::optional<SectionGrid> sections;
  ConfigurationValues values;
  const std::vector<Detection> detections;

  double worst_ms = 0, saving_frame_ms = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto last = Clock::now();
    bool save = mode != kNoSave;
    bool saving = true;
    int left = 100;
    while (saving) {
      const PaintFrameInputs inputs{detections, &performance, &*resources, &sections, &values, save};
      auto painted = paint_frame(PaintProvider{}, engine, **texture, inputs, saver);
      if (!painted.ok() || painted->save_error) {
        state.SkipWithError("painting or queueing the save failed");
        return;
      }
      if (save && wait_for_save) saver.wait_idle();
      const auto now = Clock::now();
      const double interval = std::chrono::duration<double, std::milli>(now - last).count();
      if (save) saving_frame_ms = std::max(saving_frame_ms, interval);
      worst_ms = std::max(worst_ms, interval);
      last = now;
      save = false;
      ++frames;
      // The frame after the last file was written ends the measurement.
      if (mode == kNoSave) {
        saving = --left > 0;
      } else if (wait_for_save) {
        saving = false;
      } else {
        state.PauseTiming();
        saving = !saver.idle();
        state.ResumeTiming();
      }
    }
  }
  state.counters["worst_frame_ms"] = worst_ms;
  state.counters["saving_frame_ms"] = saving_frame_ms;
  state.counters["frames_per_save"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FrameIntervalDuringSave)
    ->ArgName("mode")
    ->Arg(0)  // off the display thread (the program)
    ->Arg(1)  // on the display thread
    ->Arg(2)  // no save
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quenvara::display_process
