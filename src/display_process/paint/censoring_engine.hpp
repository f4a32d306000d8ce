#pragma once
// What painting needs of the censoring engine and of the surface it paints:
// the engine's entry points on the display-process thread, and the shared
// texture's surface while it is locked for painting.
// Thread: the display-process thread only (the engine keeps its state per thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/debug_overlay.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/label.hpp"
#include "censoring_module/update.hpp"
#include "util/error.hpp"

namespace gfx {
class Surface;
}

namespace quenvara::display_process {

// A picture taken of a surface, kept until it is encoded. read_back() runs on
// the thread of the surface's context and leaves nothing there; after it the
// picture may be encoded, and released, on any thread.
class FrameImage {
 public:
  virtual ~FrameImage() = default;
  virtual Result<void> read_back() = 0;
  virtual Result<std::vector<std::uint8_t>> encode_png() const = 0;
};

// The surface of the shared texture, reachable only while the texture is
// locked for painting.
class FrameSurface {
 public:
  virtual ~FrameSurface() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // A copy of the current pixels; null when it cannot be made.
  virtual std::unique_ptr<FrameImage> snapshot() = 0;
  // Opaque black over each rectangle (surface pixels), then a flush.
  virtual void cover_black(std::span<const censoring::Rect> rects) = 0;
  // The 2D renderer's surface the engine paints on; null for surfaces without one.
  virtual gfx::Surface* renderer_surface() { return nullptr; }
};

class CensoringEngine {
 public:
  virtual ~CensoringEngine() = default;
  virtual Result<void> init_censoring_module(std::vector<censoring::Label> labels, censoring::ModuleConfig config,
                                             std::vector<censoring::StickerCollection> sticker_collections) = 0;
  virtual Result<void> apply_update(censoring::Update update) = 0;
  // Hands over an encoded update. An engine that prepares updates off this
  // thread queues it (and may refuse it when too many wait); this form
  // decodes and applies it here and keeps the result for the next
  // install_prepared_updates().
  virtual Result<void> submit_update(std::vector<std::uint8_t> bytes) {
    auto decoded = censoring::decode_update_message(bytes);
    if (!decoded.ok()) {
      applied_.push_back(std::move(decoded).error().context("Failed to decode censoring module update"));
    } else {
      applied_.push_back(apply_update(std::move(*decoded)).context("Failed to update censoring module"));
    }
    return ok();
  }
  // Installs the updates prepared since the last call, in the order they were
  // submitted: one result each.
  virtual std::vector<Result<void>> install_prepared_updates() { return std::exchange(applied_, {}); }
  // Called, on any thread, when a submitted update is ready to install.
  virtual void set_update_ready_callback(std::function<void()> ready) { (void)ready; }
  virtual Result<void> paint_censors(FrameSurface& surface, std::uint8_t forward_flag,
                                     const censoring::Detections& detections, std::uint32_t raw_detection_count,
                                     std::optional<std::uint32_t> context_id,
                                     const censoring::PaintOverrides& overrides,
                                     std::optional<censoring::DebugEntries> debug_entries, bool flush) = 0;
  // Whether the configuration censors outside the detections; what a failed
  // paint must then cover is the whole frame. An engine that cannot tell says
  // true.
  virtual bool reverse_mode_enabled() const { return true; }

 private:
  std::vector<Result<void>> applied_;
};

}  // namespace quenvara::display_process
