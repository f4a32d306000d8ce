/*
 * Paints the censors for one frame onto the shared texture and, when asked, queues a save.
 * paint_frame turns the published detections and debug settings into the engine's inputs, then
 * locks the texture. When saving, it snapshots the frame before painting. If the engine fails, it
 * covers the frame with fallback black bars. It then always covers boxes with unknown labels,
 * snapshots again and hands both pictures to the saver. The texture is unlocked on every return
 * after a successful lock. Debug text and saved-frame naming helpers live here too.
 */
#include "display_process/paint/paint_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "configuration/folders.hpp"
#include "display_process/paint/frame_saver.hpp"
#include "display_process/paint/label_table.hpp"
#include "display_process/x11/rate_limit.hpp"
#include "key_names/key_names.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process";

using censoring::DebugTextLine;
using censoring::ScreenCorner;

// Local-time stem in year-month-day_hour-minute-second form, used for saved frame names.
std::string local_time_text(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

}  // namespace

// Starts the engine with the built-in label table and the default configuration, and no sticker
// collections.
Result<PaintProvider> create_paint_provider(CensoringEngine& engine) {
  QV_TRY_CTX(engine.init_censoring_module(label_table(), default_censoring_configuration(), {}),
             "Failed to initialize censoring module");
  return PaintProvider{};
}

std::string format_stage_list(const std::map<counter::PerformanceStage, double>& milliseconds) {
  double sum = 0;
  for (const auto& [stage, value] : milliseconds) sum += value;
  std::string text;
  for (const auto& [stage, value] : milliseconds) {
    // Each stage's percent of the total. For example, 3 ms and 1 ms give 75% and 25%; a zero or
    // negative total gives 0% for every stage.
    const double share = sum > 0 ? value / sum * 100.0 : 0.0;
    if (!text.empty()) text += " | ";
    // Halves away from zero (the formatter would round them to even).
    text += fmt::format("{}: {:>2.1f}ms ({:>2}%)", counter::performance_stage_name(stage), value,
                        round_to<std::int64_t>(share));
  }
  return text;
}

std::vector<DebugTextLine> debug_text_lines(const ConfigurationValues& values,
                                            const counter::PerformanceCounter& performance,
                                            const counter::ResourceUsageCounter& resources) {
  std::vector<DebugTextLine> lines;
  // Each overlay flag adds its own group of lines to one screen corner; with every flag off, the
  // list is empty.
  if (values.debug_exit_keybind_overlay) {
    lines.push_back({"Press " + key_names::format_keybind(values.keybinds_exit) + " to exit", ScreenCorner::BottomRight});
  }
  if (values.debug_performance_overlay) {
    const auto top_left = [&](std::string text) { lines.push_back({std::move(text), ScreenCorner::TopLeft}); };
    top_left(fmt::format("FPS: {:.1f}", performance.fps));
    top_left(fmt::format("FPS (1% Low): {:.1f}", performance.fps_low));
    top_left(fmt::format("Latency: {:.1f}ms", performance.latency));
    top_left(fmt::format("Latency (1% High): {:.1f}ms", performance.latency_high));
    top_left("Sections: " + format_stage_list(performance.stage_means));
    top_left("Sections (1% High): " + format_stage_list(performance.stage_highs));
  }
  if (values.debug_resource_usage_overlay) {
    const auto bottom_left = [&](std::string text) { lines.push_back({std::move(text), ScreenCorner::BottomLeft}); };
    bottom_left(fmt::format("VRAM: {:.1f} MB", resources.vram));
    bottom_left(fmt::format("RAM: {:.1f} MB", resources.ram));
    bottom_left(fmt::format("GPU CUDA: {:.1f}%", resources.gpu_cuda));
    bottom_left(fmt::format("GPU 3D: {:.1f}%", resources.gpu_3d));
    bottom_left(fmt::format("CPU: {:.1f}%", resources.cpu));
  }
  return lines;
}

censoring::DebugEntries make_debug_entries(const ConfigurationValues& values,
                                           const counter::PerformanceCounter& performance,
                                           const counter::ResourceUsageCounter& resources,
                                           const std::optional<SectionGrid>& sections) {
  censoring::DebugEntries entries;
  entries.text_lines = debug_text_lines(values, performance, resources);
  if (sections) {
    // Cells are converted from position and size to corner pairs. For example, x 10 and width 20
    // give 10 and 30.
    for (const SectionRect& cell : sections->cells) {
      entries.sections.push_back({static_cast<float>(cell.x), static_cast<float>(cell.y),
                                  static_cast<float>(cell.x + cell.width), static_cast<float>(cell.y + cell.height)});
    }
  }
  // Fixed layout values; only the logo and section visibility come from the configuration.
  entries.font_size = 8.0f;
  entries.outline_width = 2.0f;
  entries.text_margin = 5.0f;
  entries.logo_size = 40.0f;
  entries.logo_opacity = 0.6f;
  entries.logo_margin = 16.0f;
  entries.section_opacity = 0.25f;
  entries.show_logo = values.debug_logo_overlay;
  entries.show_sections = values.debug_sections_for_scanning_overlay;
  entries.logo_corner = ScreenCorner::TopRight;
  return entries;
}

censoring::Detections make_detections(std::span<const Detection> detections, std::size_t label_count) {
  censoring::Detections out;
  for (const Detection& d : detections) {
    // Labels outside 0 to label_count-1 are skipped here and covered later by unknown_label_cover.
    // The four arrays stay parallel, one entry per kept detection.
    if (d.label < 0 || static_cast<std::size_t>(d.label) >= label_count) continue;
    const DetectionRect& r = d.rect;
    out.boxes.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
    out.classes.push_back(static_cast<std::uint32_t>(d.label));
    out.scores.push_back(d.score);
    // A detection without a track gets object id 0.
    out.object_ids.push_back(d.track_id ? static_cast<std::uint32_t>(*d.track_id) : 0u);
  }
  return out;
}

std::vector<censoring::Rect> unknown_label_cover(std::span<const Detection> detections, std::size_t label_count,
                                                 std::uint32_t width, std::uint32_t height) {
  censoring::Detections unknown;
  for (const Detection& d : detections) {
    // The exact complement of make_detections' filter, so every detection lands in exactly one of
    // the two.
    if (d.label >= 0 && static_cast<std::size_t>(d.label) < label_count) continue;
    const DetectionRect& r = d.rect;
    unknown.boxes.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
  }
  // Reverse mode is off, so only the unknown boxes are covered; with none, the result is empty and
  // nothing is drawn.
  return fallback_cover(unknown, false, width, height);
}

std::vector<censoring::Rect> fallback_cover(const censoring::Detections& detections, bool reverse_mode,
                                            std::uint32_t width, std::uint32_t height) {
  const std::vector<censoring::Rect> whole{{0, 0, static_cast<float>(width), static_cast<float>(height)}};
  if (reverse_mode) return whole;
  std::vector<censoring::Rect> bars;
  for (const auto& box : detections.boxes) {
    // A single non-finite coordinate makes the whole frame the cover.
    if (!std::all_of(box.begin(), box.end(), [](float v) { return std::isfinite(v); })) return whole;
    // Whole pixels, so no edge pixel is left half covered.
    bars.push_back({std::floor(std::fmin(box[0], box[2])), std::floor(std::fmin(box[1], box[3])),
                    std::ceil(std::fmax(box[0], box[2])), std::ceil(std::fmax(box[1], box[3]))});
  }
  return bars;
}

FrameSaveSettings default_frame_save_settings() {
  return {[] { return saved_frames_folder_path(); }, [] { return std::time(nullptr); }};
}

SavedFramePaths saved_frame_paths(const std::filesystem::path& folder, std::time_t now) {
  const std::string stem = local_time_text(now);
  // The first try is the plain stem, then "-2", "-3" and so on. A name is taken when either of its
  // two files exists; an existence check that errors counts as not existing.
  for (int n = 1;; ++n) {
    const std::string base = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    SavedFramePaths paths{folder / (base + "_captured.png"), folder / (base + "_rendered.png")};
    std::error_code error;
    if (!std::filesystem::exists(paths.captured, error) && !std::filesystem::exists(paths.rendered, error))
      return paths;
  }
}

namespace {

// Reads both pictures back here, on the thread of the texture's context, and
// leaves their encoding and writing to the saver.
Result<void> queue_save(std::unique_ptr<FrameImage> captured, std::unique_ptr<FrameImage> rendered,
                        FrameSaver& saver) {
  // A missing snapshot fails with the same context its read-back would, so the error names the
  // picture that failed.
  if (!captured) return Error("No snapshot of the frame").context("Image on capture could not be encoded");
  QV_TRY_CTX(captured->read_back(), "Image on capture could not be encoded");
  if (!rendered) return Error("No snapshot of the frame").context("Image on render could not be encoded");
  QV_TRY_CTX(rendered->read_back(), "Image on render could not be encoded");
  return saver.submit(std::move(captured), std::move(rendered)).context("Failed to queue the saved frame");
}

// Unlocks on every path out of paint_frame.
class TextureLock {
 public:
  explicit TextureLock(PaintableTexture& texture) : texture_(texture) {}
  ~TextureLock() { texture_.unlock(); }
  TextureLock(const TextureLock&) = delete;
  TextureLock& operator=(const TextureLock&) = delete;

 private:
  PaintableTexture& texture_;
};

}  // namespace

Result<PaintOutcome> paint_frame(const PaintProvider&, CensoringEngine& engine, PaintableTexture& texture,
                                 const PaintFrameInputs& inputs, FrameSaver& saver) {
  PaintOutcome outcome;
  // Built once per process and reused for every frame.
  static const std::size_t label_count = label_table().size();
  censoring::DebugEntries entries =
      make_debug_entries(*inputs.values, *inputs.performance, *inputs.resources, *inputs.sections);
  censoring::Detections detections = make_detections(inputs.detections, label_count);
  // Every published detection, those dropped for a label we do not know included.
  const auto raw_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(inputs.detections.size(), std::numeric_limits<std::uint32_t>::max()));

  // A failed lock returns before anything is painted; TextureLock is made only after success, so
  // unlock runs only after a lock.
  QV_TRY_ASSIGN_CTX(FrameSurface* surface, texture.lock_for_painting(), "Failed to open Skia interface for texture");
  TextureLock unlock(texture);

  // Taken before painting, so the saved captured picture shows the frame without censors.
  std::unique_ptr<FrameImage> captured = inputs.save ? surface->snapshot() : nullptr;
  auto painted = engine.paint_censors(*surface, 1, detections, raw_count, 0u, censoring::PaintOverrides{},
                                      std::move(entries), true);
  if (!painted.ok()) {
    // Never show (or save) the frame uncensored.
    surface->cover_black(fallback_cover(detections, engine.reverse_mode_enabled(), surface->width(), surface->height()));
    outcome.censor_error = std::move(painted).error();
    // One limiter shared by every call; a failure is logged only when it allows one, together with
    // the count it held back.
    static RateLimit failures(std::chrono::seconds(5));
    if (auto held_back = failures.allow(std::chrono::steady_clock::now())) {
      QV_ERROR(kTarget, "While painting censor: {} ({} more since the last report)",
               outcome.censor_error->to_string(), *held_back);
    }
  }
  // Runs whatever the engine did, so a box with an unknown label is always covered.
  const auto unknown = unknown_label_cover(inputs.detections, label_count, surface->width(), surface->height());
  if (!unknown.empty()) surface->cover_black(unknown);
  if (!inputs.save) return outcome;
  std::unique_ptr<FrameImage> rendered = surface->snapshot();
  // A failed save goes into the outcome and does not fail the paint.
  auto queued = queue_save(std::move(captured), std::move(rendered), saver);
  if (!queued.ok()) outcome.save_error = std::move(queued).error();
  return outcome;
}

}  // namespace quenvara::display_process
