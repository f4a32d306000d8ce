#pragma once
// The Paint stage of a frame: the engine's input from the published
// detections, the texts and switches of the debug overlays, the censors and
// overlays painted on the locked shared texture, and on request the frame
// saved twice as PNG (as captured and as rendered).
// Thread: the display-process thread only.

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/debug_overlay.hpp"
#include "censoring_module/entries.hpp"
#include "configuration/configuration_values.hpp"
#include "counter/performance_counter.hpp"
#include "counter/resource_usage_counter.hpp"
#include "display_process/inference/detection.hpp"
#include "display_process/paint/censoring_engine.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

// Proof that the engine of this thread holds the label table and the default
// configuration.
struct PaintProvider {};

// Builds the label table and the default configuration and hands them to the
// engine. Error "Failed to initialize censoring module" over the engine's.
Result<PaintProvider> create_paint_provider(CensoringEngine& engine);

// The shared texture as painting sees it: locked, its surface may be drawn
// on; unlocked, copies and presentation may use it.
class PaintableTexture {
 public:
  virtual ~PaintableTexture() = default;
  virtual Result<FrameSurface*> lock_for_painting() = 0;
  virtual void unlock() = 0;
};

// "Capture: 12.5ms (48%) | Copy: 0.3ms ( 1%) | ...", stages in loop order.
std::string format_stage_list(const std::map<counter::PerformanceStage, double>& milliseconds);

// The overlay text lines the configuration's debug flags ask for.
std::vector<censoring::DebugTextLine> debug_text_lines(const ConfigurationValues& values,
                                                       const counter::PerformanceCounter& performance,
                                                       const counter::ResourceUsageCounter& resources);

censoring::DebugEntries make_debug_entries(const ConfigurationValues& values,
                                           const counter::PerformanceCounter& performance,
                                           const counter::ResourceUsageCounter& resources,
                                           const std::optional<SectionGrid>& sections);

// The engine's four parallel lists, in published order. Detections whose
// label is not a row of the table (label_count rows) are left out: no label
// would match them.
censoring::Detections make_detections(std::span<const Detection> detections, std::size_t label_count);

// The detections make_detections leaves out (label not a row of the table),
// as black bars in whole pixels: the engine cannot censor them, so they are
// covered whatever it paints (the whole frame when a box is not finite).
std::vector<censoring::Rect> unknown_label_cover(std::span<const Detection> detections, std::size_t label_count,
                                                 std::uint32_t width, std::uint32_t height);

// What a failed paint leaves black, in surface pixels: in reverse mode the
// whole frame; otherwise every detection, widened to whole pixels, or the
// whole frame when a box is not finite (its place is unknown).
std::vector<censoring::Rect> fallback_cover(const censoring::Detections& detections, bool reverse_mode,
                                            std::uint32_t width, std::uint32_t height);

// Where and when a save writes, and who hears of a save that failed on the
// saver's thread; the real ones read the saved-frames folder and the wall
// clock, and log ("Failed to save frame: ...").
struct FrameSaveSettings {
  std::function<Result<std::filesystem::path>()> folder;
  std::function<std::time_t()> now;
  std::function<void(Error)> failed = nullptr;  // null: logged
};

class FrameSaver;
FrameSaveSettings default_frame_save_settings();

struct SavedFramePaths {
  std::filesystem::path captured;
  std::filesystem::path rendered;
};

// "<folder>/<%Y-%m-%d_%H-%M-%S local>_captured.png" and "..._rendered.png";
// when a file of that second exists already, "-2", "-3", ... goes before
// "_captured"/"_rendered", so a second save never replaces the first.
SavedFramePaths saved_frame_paths(const std::filesystem::path& folder, std::time_t now);

struct PaintFrameInputs {
  std::span<const Detection> detections;
  const counter::PerformanceCounter* performance = nullptr;
  const counter::ResourceUsageCounter* resources = nullptr;
  const std::optional<SectionGrid>* sections = nullptr;
  const ConfigurationValues* values = nullptr;
  bool save = false;
};

// What went wrong in a frame that was painted all the same.
struct PaintOutcome {
  // paint_censors failed: what it should have censored was covered black
  // instead (fallback_cover; never shown uncensored), and the error was
  // logged, rate-limited.
  std::optional<Error> censor_error;
  // The save could not be queued (no snapshot, no read-back, the saver's
  // queue full); the frame was painted. The loop logs it and goes on. Errors
  // of the encoding and writing reach the saver's `failed`.
  std::optional<Error> save_error;
};

// Locks the texture, paints, hands the frame to the saver when asked (as
// captured and as rendered, both read back while locked), unlocks (on every
// path). Error "Failed to open Skia interface for texture" (nothing painted).
Result<PaintOutcome> paint_frame(const PaintProvider& provider, CensoringEngine& engine, PaintableTexture& texture,
                                 const PaintFrameInputs& inputs, FrameSaver& saver);

}  // namespace quenvara::display_process
