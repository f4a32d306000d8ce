#pragma once
// run_display_process: the display process on its blocking-pool thread. It
// makes the 2D renderer's GL context on the overlay's EGL display (so one
// context paints and presents), then the GL environment, detection, the paint
// provider, the capture, the shared texture and the counters, runs the frame
// loop, and releases everything in a fixed order, the overlay last.
// Thread: one blocking-pool thread of the runtime, which owns all of it.

#include <functional>
#include <memory>
#include <string>

#include "configuration/tracked_configuration.hpp"
#include "display_coordinates.hpp"
#include "display_process/display_process_message.hpp"
#include "display_process/loop/display_loop.hpp"
#include "display_process/paint/censoring_engine.hpp"
#include "display_process/paint/paint_frame.hpp"
#include "display_process/render/render_provider.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace quenvara::display_process {

// Detection for the display thread: built from the configuration there (with
// its GL context current); an error stops the display process.
using SchedulerFactory = std::function<Result<SchedulerBox>(const TrackedConfiguration& configuration)>;

struct DisplayProcessOptions {
  std::string display_name;  // the X display ("" for $DISPLAY)
  // The chosen monitor's coordinates, read on the display thread.
  std::function<Result<DisplayCoordinates>()> display_coordinates;
  // Null: the inference scheduler of the configuration's scan mode, reading
  // the shared texture through the GL letterbox.
  SchedulerFactory create_scheduler;
  // Null: the censoring engine of the display thread.
  std::unique_ptr<CensoringEngine> engine;
  // When set, wraps the engine (its own or `engine`) on the display thread,
  // for benchmarks that watch what is painted.
  std::function<std::unique_ptr<CensoringEngine>(std::unique_ptr<CensoringEngine>)> wrap_engine;
  FrameSaveSettings saves = default_frame_save_settings();
  Runtime* runtime = nullptr;  // null: Runtime::current()
};

Result<void> run_display_process(std::unique_ptr<RenderProvider> render_provider,
                                 mpsc::Receiver<DisplayProcessMessage> messages, SharedConfiguration configuration,
                                 DisplayProcessOptions options);

}  // namespace quenvara::display_process
