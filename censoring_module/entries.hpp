#pragma once
// One frame's detections as the engine receives them, and the entries the
// pipeline, the parameter builders and the painters pass among themselves.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/geometry.hpp"
#include "censoring_module/label.hpp"

namespace quenvara::censoring {

// Four parallel lists, element i of each describing detection i.
struct Detections {
  std::vector<std::array<float, 4>> boxes;  // left, top, right, bottom in surface pixels
  std::vector<std::uint32_t> classes;       // label ids
  std::vector<float> scores;
  std::vector<std::uint32_t> object_ids;    // tracker ids, 0 when untracked
  friend bool operator==(const Detections&, const Detections&) = default;
};

// Per-call changes to what the configuration selects.
struct PaintOverrides {
  std::optional<std::uint64_t> preset_index;  // replaces the selected preset index
  std::optional<CensorType> censor_type;      // replaces the configured censor name
  bool ignore_content = false;                // skip the content filter
  bool force = false;                         // paint a reverse-mode frame regardless
  friend bool operator==(const PaintOverrides&, const PaintOverrides&) = default;
};

// One detection inside the engine.
struct SimpleEntry {
  Rect rect;
  Label label;
  float score = 0;
  std::uint32_t object_id = 0;
  friend bool operator==(const SimpleEntry&, const SimpleEntry&) = default;
};

// What painters and caption picking see of an entry of either kind (plain or
// shaped parameters).
class CensorEntry {
 public:
  virtual ~CensorEntry() = default;

  // The area the shape is drawn over.
  virtual RectGeometry mask_geometry() const = 0;
  // The area the effect must cover.
  virtual const Rect& fill_rect() const = 0;
  virtual Rect& fill_rect() = 0;
  virtual const std::optional<ScaledCaptionValue>& scaled_caption_value() const = 0;
  virtual std::optional<ScaledCaptionValue>& scaled_caption_value() = 0;
  // The detections the entry covers.
  virtual const std::vector<SimpleEntry>& orig_entries() const = 0;
  virtual std::vector<SimpleEntry>& orig_entries() = 0;

 protected:
  CensorEntry() = default;
  CensorEntry(const CensorEntry&) = default;
  CensorEntry(CensorEntry&&) = default;
  CensorEntry& operator=(const CensorEntry&) = default;
  CensorEntry& operator=(CensorEntry&&) = default;
};

// One censored area of a plain (not shaped) preset: one detection or a cluster.
class CensoringParamsEntry final : public CensorEntry {
 public:
  CensoringParamsEntry() = default;
  CensoringParamsEntry(Rect rect, std::vector<SimpleEntry> orig_entries,
                       std::optional<ScaledCaptionValue> scaled_caption_value = std::nullopt)
      : rect(rect),
        scaled_caption_value_(std::move(scaled_caption_value)),
        orig_entries_(std::move(orig_entries)) {}

  Rect rect;

  RectGeometry mask_geometry() const override { return RectGeometry(rect); }
  const Rect& fill_rect() const override { return rect; }
  Rect& fill_rect() override { return rect; }
  const std::optional<ScaledCaptionValue>& scaled_caption_value() const override {
    return scaled_caption_value_;
  }
  std::optional<ScaledCaptionValue>& scaled_caption_value() override {
    return scaled_caption_value_;
  }
  const std::vector<SimpleEntry>& orig_entries() const override { return orig_entries_; }
  std::vector<SimpleEntry>& orig_entries() override { return orig_entries_; }

 private:
  std::optional<ScaledCaptionValue> scaled_caption_value_;  // set by caption picking
  std::vector<SimpleEntry> orig_entries_;
};

// The parameters of a plain preset (Box, Glitch, Sticker, Splatter) for one
// paint call. preset_config points into the configuration or a random pick,
// both of which outlive the call.
template <class T>
struct CensoringParams {
  const T* preset_config = nullptr;
  std::string preset_ident;  // "0", "1", ... or "randomized_<index>"
  std::vector<CensoringParamsEntry> entries;
};

void debug_fmt(std::string& out, const SimpleEntry& entry);
void debug_fmt(std::string& out, const CensoringParamsEntry& entry);

template <class T>
void debug_fmt(std::string& out, const CensoringParams<T>& params) {
  DebugStruct s(out, "CensoringParams");
  if (params.preset_config) {
    s.field("preset_config", *params.preset_config);
  } else {
    s.field("preset_config", std::optional<T>());
  }
  s.field("preset_ident", params.preset_ident).field("entries", params.entries).finish();
}

// A copy of the entries, labels included.
std::vector<SimpleEntry> clone_entries(std::span<const SimpleEntry> entries);

// The rectangle bounding every entry's rect; (0, 0, 0, 0) for none. A NaN
// coordinate never wins over a number.
Rect entries_bounding_rect(std::span<const SimpleEntry> entries);

}  // namespace quenvara::censoring
