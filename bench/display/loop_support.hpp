#pragma once
// What the display-loop benchmarks share: a detection that finds nothing, the
// bar engine keeping the performance overlay's texts, and a figure read from
// those texts.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "display_process/loop/display_process.hpp"
#include "support/xvfb_server.hpp"

namespace quenvara::display_process {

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
      // The performance overlay is on only so its figures can be read here:
      // it is not painted, so the loop is measured as configured by default.
      std::erase_if(entries->text_lines,
                    [](const censoring::DebugTextLine& line) { return line.corner == censoring::ScreenCorner::TopLeft; });
    }
    return inner_->paint_censors(surface, forward, detections, raw, context, overrides, std::move(entries), flush);
  }
  bool reverse_mode_enabled() const override { return inner_->reverse_mode_enabled(); }
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();

 private:
  std::unique_ptr<CensoringEngine> inner_;
};

inline double figure(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  return 0;
}

struct LoopFigures {
  double fps = 0, fps_low = 0;       // frames per second: mean, 1% low
  double latency = 0, latency_high = 0;  // capture to present, ms: mean, 1% high
  std::string stages;                // the counter's mean time per stage
  std::string error;                 // why there are no figures
};

// Runs the display loop on a private full-HD Xvfb for `duration` while a
// window changes colour, `changes_per_second` times a second (a video) or,
// with 0, as fast as the server takes it (a client flooding the server), and
// returns what the loop's own performance counter reports: with the
// program's detection (the embedded model as configured by default) or with
// none.
inline LoopFigures measure_display_loop(bool detection, std::chrono::seconds duration, int changes_per_second = 0) {
  constexpr int kWidth = 1920, kHeight = 1080;
  LoopFigures figures;
  test::prepare_x_test_process();
  auto server = test::XvfbServer::start(kWidth, kHeight, figures.error);
  if (!server) return figures;
  const std::string& name = server->display_name();
  test::TestWindow background(name, 0, 0, kWidth, kHeight, 0x336699);
  test::TestWindow busy(name, 200, 150, 900, 600, 0xcc8844);
  test::TestWindow detected(name, 1300, 700, 200, 150, 0xff0000);  // the synthetic models report pure red
  const DisplayCoordinates coordinates{{0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, 0};
  auto render = create_render_target_window(coordinates.work_coordinates, name);
  if (!render.ok()) {
    figures.error = render.error().to_string();
    return figures;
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
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; painting; ++i) {
      busy.fill(i % 2 ? 0xcc8844 : 0x8844cc);
      if (changes_per_second <= 0) continue;
      next += std::chrono::microseconds(1'000'000 / changes_per_second);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(duration);
  painting = false;
  painter.join();
  (void)sender.send(Stop{});
  auto outcome = task.join();
  if (!outcome.is_success()) figures.error = "the display process failed";
  std::lock_guard lock(*lines_mutex);
  figures.fps = figure(*lines, "FPS: ");
  figures.fps_low = figure(*lines, "FPS (1% Low): ");
  figures.latency = figure(*lines, "Latency: ");
  figures.latency_high = figure(*lines, "Latency (1% High): ");
  for (const auto& line : *lines)
    if (line.rfind("Sections: ", 0) == 0) figures.stages = line.substr(10);
  return figures;
}

}  // namespace quenvara::display_process
