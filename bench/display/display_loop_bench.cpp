// The whole display loop at 1920x1080 on a private Xvfb (software GL): X11
// capture, copy into the shared texture, detection (the embedded model as
// configured by default, or none), painting (the censoring engine's black
// bars), presentation in the overlay. A window changes colour as fast as the
// server takes it, so frames keep coming. Reports frames per second and
// the mean capture-to-present latency as the loop's own counter measures them.
// Run: build/bench/display_loop_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "display_process/loop/display_process.hpp"
#include "support/xvfb_server.hpp"

namespace quenvara::display_process {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

class NoDetection final : public DetectionScheduler {
 public:
  Result<void> run(const DetectionInput&, std::vector<Detection>&, std::optional<SectionGrid>&) override {
    return ok();
  }
  Result<void> update(const TrackedConfiguration&) override { return ok(); }
};

// The display thread's engine, keeping the performance overlay's texts.
class RecordingEngine final : public CensoringEngine {
 public:
  explicit RecordingEngine(std::unique_ptr<CensoringEngine> inner) : inner_(std::move(inner)) {}
  Result<void> init_censoring_module(std::vector<censoring::Label> labels, censoring::ModuleConfig config,
                                     std::vector<censoring::StickerCollection> collections) override {
    return inner_->init_censoring_module(std::move(labels), std::move(config), std::move(collections));
  }
  Result<void> apply_update(censoring::Update update) override { return inner_->apply_update(std::move(update)); }
  Result<void> paint_censors(FrameSurface& surface, std::uint8_t forward, const censoring::Detections& detections,
                             std::uint32_t raw, std::optional<std::uint32_t> context,
                             const censoring::PaintOverrides& overrides,
                             std::optional<censoring::DebugEntries> entries, bool flush) override {
    if (entries) {
      std::lock_guard lock(*mutex_);
      lines_->clear();
      for (const auto& line : entries->text_lines) lines_->push_back(line.text);
    }
    return inner_->paint_censors(surface, forward, detections, raw, context, overrides, std::move(entries), flush);
  }
  bool reverse_mode_enabled() const override { return inner_->reverse_mode_enabled(); }
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();

 private:
  std::unique_ptr<CensoringEngine> inner_;
};

double figure(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  return 0;
}

void BM_DisplayLoop(benchmark::State& state) {
  const bool detection = state.range(0) != 0;
  test::prepare_x_test_process();
  std::string why;
  auto server = test::XvfbServer::start(kWidth, kHeight, why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string& name = server->display_name();
  test::TestWindow background(name, 0, 0, kWidth, kHeight, 0x336699);
  test::TestWindow busy(name, 200, 150, 900, 600, 0xcc8844);
  test::TestWindow detected(name, 1300, 700, 200, 150, 0xff0000);  // the synthetic models report pure red
  const DisplayCoordinates coordinates{{0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, 0};
  auto render = create_render_target_window(coordinates.work_coordinates, name);
  if (!render.ok()) {
    state.SkipWithError(render.error().to_string().c_str());
    return;
  }
  Runtime runtime(RuntimeOptions{1, 4, std::chrono::milliseconds(1000)});
  auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
  ConfigurationValues values;
  values.debug_performance_overlay = true;
  SharedConfiguration configuration(track_configuration(values));
  auto lines_mutex = std::make_shared<std::mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  DisplayProcessOptions options;
  options.display_name = name;
  options.display_coordinates = [coordinates]() -> Result<DisplayCoordinates> { return coordinates; };
  if (!detection) {
    options.create_scheduler = [](const TrackedConfiguration&) -> Result<SchedulerBox> {
      return SchedulerBox(std::make_unique<NoDetection>());
    };
  }  // otherwise the program's own: the embedded model at the default scan rate, sectioned
  options.wrap_engine = [lines_mutex, lines](std::unique_ptr<CensoringEngine> inner) {
    auto recording = std::make_unique<RecordingEngine>(std::move(inner));
    recording->mutex_ = lines_mutex;
    recording->lines_ = lines;
    return recording;
  };
  options.runtime = &runtime;
  auto task = runtime.spawn_blocking([render = std::move(*render), receiver = std::move(receiver), configuration,
                                      options = std::move(options)]() mutable {
    return run_display_process(std::move(render), std::move(receiver), configuration, std::move(options));
  });

  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (std::uint32_t i = 0; painting; ++i) busy.fill(i % 2 ? 0xcc8844 : 0x8844cc);
  });
  for (auto _ : state) {
    // Two statistics windows: the figures then cover frames of a settled loop.
    std::this_thread::sleep_for(std::chrono::seconds(7));
  }
  painting = false;
  painter.join();
  (void)sender.send(Stop{});
  auto outcome = task.join();
  if (!outcome.is_success()) state.SkipWithError("the display process failed");
  std::lock_guard lock(*lines_mutex);
  state.counters["fps"] = figure(*lines, "FPS: ");
  state.counters["fps_1pct_low"] = figure(*lines, "FPS (1% Low): ");
  state.counters["latency_ms"] = figure(*lines, "Latency: ");
  state.counters["latency_1pct_high_ms"] = figure(*lines, "Latency (1% High): ");
}
BENCHMARK(BM_DisplayLoop)->ArgName("detection")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quenvara::display_process
