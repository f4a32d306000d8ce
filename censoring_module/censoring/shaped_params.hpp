#pragma once
// Parameters of the shaped presets (Bar, Pixel, Blur, Noise, Triangle, Sobel)
// and of the plain ones (Box, Glitch, Sticker, Splatter): the rectangles each
// censored area is drawn over, with scale, border and feathering applied.

#include <optional>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/debug_text.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/geometry.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// One censored area of a shaped preset: one detection or a cluster.
class ShapedCensoringParamsEntry final : public CensorEntry {
 public:
  ShapedCensoringParamsEntry() = default;
  ShapedCensoringParamsEntry(MaskRect mask_rect, Rect fill_rect, std::vector<SimpleEntry> orig_entries)
      : mask_rect(mask_rect), fill_rect_(fill_rect), orig_entries_(std::move(orig_entries)) {}

  // The shape is drawn over it; it already holds the border band and the
  // feather margin.
  MaskRect mask_rect;

  RectGeometry mask_geometry() const override { return RectGeometry(mask_rect); }
  const Rect& fill_rect() const override { return fill_rect_; }
  Rect& fill_rect() override { return fill_rect_; }
  const std::optional<ScaledCaptionValue>& scaled_caption_value() const override {
    return scaled_caption_value_;
  }
  std::optional<ScaledCaptionValue>& scaled_caption_value() override { return scaled_caption_value_; }
  const std::vector<SimpleEntry>& orig_entries() const override { return orig_entries_; }
  std::vector<SimpleEntry>& orig_entries() override { return orig_entries_; }

 private:
  Rect fill_rect_;  // whole-number edges; the region the effect must cover
  std::optional<ScaledCaptionValue> scaled_caption_value_;
  std::vector<SimpleEntry> orig_entries_;
};

// preset_config points into the configuration or a random pick, both of
// which outlive the paint call.
template <class T>
struct ShapedCensoringParams {
  const T* preset_config = nullptr;
  std::string preset_ident;
  float rounding = 0;    // corner radius in canvas pixels
  float feathering = 0;  // blur sigma of the shape edges in canvas pixels
  float border_w = 0;    // whole canvas pixels; 0 means no border
  std::vector<ShapedCensoringParamsEntry> entries;
};

void debug_fmt(std::string& out, const ShapedCensoringParamsEntry& entry);

template <class T>
void debug_fmt(std::string& out, const ShapedCensoringParams<T>& params) {
  DebugStruct s(out, "ShapedCensoringParams");
  if (params.preset_config) {
    s.field("preset_config", *params.preset_config);
  } else {
    s.field("preset_config", std::optional<T>());
  }
  s.field("preset_ident", params.preset_ident)
      .field("rounding", params.rounding)
      .field("feathering", params.feathering)
      .field("border_w", params.border_w)
      .field("entries", params.entries)
      .finish();
}

// The cluster preset a preset with its cluster flag uses: the one at its
// cluster_preset_index, or the first when the index lies outside the list.
// Null for an empty list: then each entry is a group of its own, so a frame is
// still censored entry by entry rather than failing for want of a preset.
const ClusterPresetConfig* cluster_preset_for(const ModuleConfig& config, std::int32_t cluster_preset_index);

// Preset factors and lengths arrive from the front end unchecked. Each is
// given a defined meaning and a bound here, so no value can leave a detection
// uncovered (a NaN or infinite path draws nothing, a scale below 1 shrinks a
// cluster's box off its outer members) or make a frame allocate without
// limit. Lengths are in pixels at frame scale 1.
inline constexpr float kMinPresetScale = 1.0f;
inline constexpr float kMaxPresetScale = 4.0f;
inline constexpr float kMaxPresetFeathering = 64.0f;
inline constexpr float kMaxPresetRounding = 1024.0f;
inline constexpr float kMaxPresetBorderWidth = 256.0f;
// Scale: the factor by which a detection is enlarged, in [kMinPresetScale,
// kMaxPresetScale]; NaN acts as 1 (the detection as found).
float usable_scale(float scale);
// A length: NaN and values <= 0 give 0, the rest at most `max`.
float usable_length(float length, float max);

// Rectangle scaled by s about its centre, edges rounded half away from zero.
Rect scale_rect_about_center(const Rect& rect, float s);

// Plain presets: one entry per cluster (the members' bounding rectangle,
// scaled) or per detection (its rect, scaled).
std::vector<CensoringParamsEntry> cluster_bounding_rects(std::vector<std::vector<SimpleEntry>> clusters,
                                                         float preset_scale);
std::vector<CensoringParamsEntry> single_entry_rects(std::vector<SimpleEntry> entries, float preset_scale);

// One shaped entry over rectangle `rect` (Circle and Heart made square first).
ShapedCensoringParamsEntry shaped_entry_from_rect(const Rect& rect, float preset_scale, Shape shape,
                                                  float border_w, float feathering,
                                                  std::vector<SimpleEntry> members);

// The members' rects, each scaled by s about its own centre.
std::vector<Rect> scale_member_rects(const std::vector<SimpleEntry>& members, float preset_scale);

// Where a rectangle's inscribed ellipse reaches across the line with slope k
// through a point P: q = k * P.x - P.y, n = sqrt(k * k + 1). d_plus and
// d_minus are the signed distances of its two touching points from the line
// (d_plus the smaller for a proper rectangle).
struct AcrossExtent {
  float d_plus = 0;
  float d_minus = 0;
};
AcrossExtent across_extent(const Rect& rect, float k, float q, float n);

// The axis-aligned box of an angled mask (whole-number edges), grown by the
// feather spread when feathering > 0: the region its effect must cover.
Rect angled_fill(const AngledRect& mask, float feathering);

// Smallest left and top, largest right and bottom; a NaN never wins. Needs
// at least one rectangle.
Rect rects_bounding_rect(const std::vector<Rect>& rects);

// The rectangles' bounding box with the border (and feather margin) as an
// angled mask, upright or turned a quarter (width and height exchanged,
// covering the same box); square for the heart.
AngledRect bounding_angled_mask(const std::vector<Rect>& rects, Shape shape, float bw, float f, bool quarter);

// One entry over a group of two or more members, turned along the line
// fitted through their centres. A slope of zero or +infinity uses the
// members' scaled bounding box instead (upright, or turned a quarter), and so
// does a fit whose mask comes out non-finite, so a group is never uncovered.
// When `covering` (the shapes hide what is inside them; not when a reverse
// censor spares them) the turned mask spans the members' whole boxes, not
// only their inscribed ellipses, and the round shapes' mask then grows about
// its centre (√2, a heart √2 × kHeartCoverGrowth) so the shape holds the
// whole band.
// A covering rounded rectangle (`rounding` > 0) grows as
// `cluster_shape_rect` says.
ShapedCensoringParamsEntry rotated_shaped_entry(std::vector<SimpleEntry> members, float preset_scale, Shape shape,
                                                float border_w, float feathering, bool covering = true,
                                                float rounding = 0);

// The rectangle a shape that hides what is inside it is drawn over for a
// cluster of two or more members (not turned): their bounding box `box`, grown
// about its centre for the round shapes so that the shape covers the whole
// box (every member): by √2 for an
// ellipse, to the box's diagonal for a circle, and that much times
// kHeartCoverGrowth for a heart, whose widest inner disc is about 0.29 of its
// side against a circle's 0.5. A rectangle with corners rounded by `rounding`
// grows on each side by `rounded_corner_reach`, so the arcs pass outside the
// box's corners; a square-cornered one keeps the box.
inline constexpr float kHeartCoverGrowth = 1.75f;
Rect cluster_shape_rect(const Rect& box, Shape shape, float rounding = 0);

// How far each side of a w × h rectangle moves out so that, drawn with corners
// of radius min(rounding, w'/2, h'/2) (w', h' the grown sides), its arcs hold
// the original corners: ρ(1 − 1/√2), the radius growing with the box when
// `rounding` is large. 0 for no rounding.
float rounded_corner_reach(float w, float h, float rounding);

// Border width in whole canvas pixels: 0 for a width <= 0 or NaN, otherwise
// at least 1.
float scaled_border_width(float border_width, float frame_scale);

// The parameters of one shaped preset over the entries: one entry per
// detection, or per cluster when the preset clusters (turned along its
// members when the cluster preset rotates); the Line shape is laid out by
// create_line_entries. Scale, rounding, feathering and border width go through
// usable_scale and usable_length first. `covering`: the shapes will hide what
// is inside them (a forward censor), so round shapes over clusters grow to hold
// every member; a reverse censor spares its shapes and keeps them inscribed.
template <class T>
Result<ShapedCensoringParams<T>> create_shaped_censoring_params(const T& preset, std::string preset_ident,
                                                                std::vector<SimpleEntry> entries,
                                                                const ModuleConfig& config, float width,
                                                                float height, float frame_scale,
                                                                bool covering = true);

}  // namespace quenvara::censoring
