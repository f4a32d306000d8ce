/*
 * A test double for the painter table. The constructor fills each of its slots with a lambda that
 * turns the params and extras it receives into a PainterCall and appends it to calls; if behaviour
 * is set, the lambda then hands control to it. Tests pass table() to the code under test, then
 * inspect calls or painters(). Copying is deleted because each lambda captures this, so a copy's
 * table would keep recording into the original object.
 */
#pragma once
// A painter table that records every dispatch: which painter, the preset
// identifier, the entries' rectangles and detections, the extras and the
// source image it was handed. A test may let a painter draw or fail.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "censoring_module/params.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"

namespace quenvara::censoring::testing {

struct PainterCall {
  std::string painter;
  std::string preset_ident;
  std::vector<Rect> rects;  // fill rectangles, in entry order
  // Flattened across all entries, so entry boundaries are lost here; rects keeps one element per
  // entry.
  std::vector<std::uint32_t> object_ids;  // of every entry's detections, in order
  std::vector<std::string> extras;
  gfx::ImagePtr source;
};

// One overload per extra type a painter slot can take; the fold in record() picks one per extra.
// Color prints as eight uppercase hex digits, and an extra of any other type fails to compile.
inline std::string extra_text(Color color) { return fmt::format("color:{:08X}", color.inner); }
inline std::string extra_text(float value) { return fmt::format("{}", value); }
inline std::string extra_text(std::uint8_t value) { return fmt::format("flag:{}", value); }
inline std::string extra_text(gfx::DirectContext&) { return "direct_context"; }
inline std::string extra_text(PixelCellEffect effect) {
  return effect == PixelCellEffect::Hexagon ? "hexagon" : "square";
}

class RecordingPainters {
 public:
  std::vector<PainterCall> calls;
  // Runs inside each painter after recording; its error is the painter's.
  std::function<Result<void>(const PainterCall&, gfx::Canvas&)> behaviour;

  RecordingPainters() {
    record(table_.bar, "paint_bar");
    record(table_.bar_reverse, "paint_bar_reverse");
    record(table_.pixel, "paint_pixel");
    record(table_.pixel_reverse, "paint_pixel_reverse");
    record(table_.pixel_shader, "paint_pixel_shader");
    record(table_.pixel_shader_reverse, "paint_pixel_shader_reverse");
    record(table_.blur, "paint_blur");
    record(table_.blur_reverse, "paint_blur_reverse");
    record(table_.noise, "paint_noise");
    record(table_.noise_reverse, "paint_noise_reverse");
    record(table_.triangle, "paint_triangle");
    record(table_.triangle_reverse, "paint_triangle_reverse");
    record(table_.box, "paint_box");
    record(table_.box_reverse, "paint_box_reverse");
    record(table_.glitch, "paint_glitch");
    record(table_.glitch_reverse, "paint_glitch_reverse");
    record(table_.sticker, "paint_sticker");
    record(table_.sticker_reverse, "paint_sticker_reverse");
    record(table_.sobel, "paint_sobel");
    record(table_.sobel_reverse, "paint_sobel_reverse");
    record(table_.splatter, "paint_splatter");
    record(table_.splatter_reverse, "paint_splatter_reverse");
  }
  RecordingPainters(const RecordingPainters&) = delete;
  RecordingPainters& operator=(const RecordingPainters&) = delete;

  const PainterTable& table() const { return table_; }

  // Only the names, in dispatch order, so a test can compare the whole sequence in one
  // expectation.
  std::vector<std::string> painters() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.painter);
    return out;
  }

 private:
  // Deduces Params and Extras from the slot's type, so one template serves every painter signature
  // in the table.
  template <class Params, class... Extras>
  void record(Painter<Params, Extras...>& slot, const char* name) {
    slot = [this, name](const CensoringGlobal&, CensoringContext&, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                        gfx::Paint&, const Params& params, Extras... extras) -> Result<void> {
      PainterCall call{name, params.preset_ident, {}, {}, {}, source};
      for (const auto& entry : params.entries) {
        call.rects.push_back(entry.fill_rect());
        for (const auto& orig : entry.orig_entries()) call.object_ids.push_back(orig.object_id);
      }
      (call.extras.push_back(extra_text(extras)), ...);
      calls.push_back(call);
      // With no behaviour set, every painter succeeds without drawing.
      return behaviour ? behaviour(calls.back(), canvas) : ok();
    };
  }

  PainterTable table_;
};

}  // namespace quenvara::censoring::testing
