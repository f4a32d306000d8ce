#pragma once
// The frame every shaped painter shares. Forward: the censor path of all
// entries, the effect drawn through it (soft-edged when feathered), the word
// wall, the captions, the border inside the shapes. Reverse: the effect over
// the whole frame, the shapes given their source pixels back with their
// border, the word wall. Each effect supplies only its own drawing.

#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// What a reverse effect leaves over the frame when that is one opaque
// colour over a rectangle (the shapes and the wall then go over it).
struct ReverseFill {
  Color colour;
  gfx::Rect rect;
};

// What the frame reads of a shaped preset and its parameters.
struct ShapedFrame {
  Shape shape = Shape::Rectangle;
  Color border_color;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  float rounding = 0;
  float feathering = 0;
  float border_w = 0;
  std::span<const ShapedCensoringParamsEntry> entries;
  // Set by a reverse effect that only fills the frame with an opaque colour.
  std::optional<ReverseFill> reverse_fill;
};

template <class T>
ShapedFrame shaped_frame(const ShapedCensoringParams<T>& params) {
  const T& p = *params.preset_config;
  return ShapedFrame{p.shape,
                     p.border_color,
                     p.caption,
                     p.caption_preset_index,
                     p.word_wall,
                     p.word_wall_preset_index,
                     params.rounding,
                     params.feathering,
                     params.border_w,
                     params.entries,
                     std::nullopt};
}

// The effect's forward drawing: the paint arrives reset, anti-aliased and
// feathered; the path holds every entry's shape.
using ForwardEffect = std::function<Result<void>(gfx::Paint& paint, const gfx::Path& censor_path)>;
// The effect's reverse drawing over the whole frame: the paint arrives reset.
using ReverseEffect = std::function<Result<void>(gfx::Paint& paint)>;

Result<void> paint_forward_frame(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint, const ShapedFrame& frame,
                                 const ForwardEffect& effect);

Result<void> paint_reverse_frame(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint, const ShapedFrame& frame,
                                 const ReverseEffect& effect);

// The smallest left and top and largest right and bottom of `rect_of(item)`
// over the items (NaN skipped), cut to (0, 0, width, height); no items give
// an inverted, empty rectangle.
template <class Items, class RectOf>
gfx::Rect union_within(const Items& items, RectOf rect_of, float width, float height) {
  constexpr float kMax = std::numeric_limits<float>::max();
  gfx::Rect b{kMax, kMax, -kMax, -kMax};
  for (const auto& item : items) {
    const auto& r = rect_of(item);
    b.left = std::fmin(b.left, r.left);
    b.top = std::fmin(b.top, r.top);
    b.right = std::fmax(b.right, r.right);
    b.bottom = std::fmax(b.bottom, r.bottom);
  }
  b.left = std::fmax(b.left, 0.0f);
  b.top = std::fmax(b.top, 0.0f);
  b.right = std::fmin(b.right, width);
  b.bottom = std::fmin(b.bottom, height);
  return b;
}

// union_within over the entries' fill rects.
gfx::Rect entries_fill_bounds(std::span<const ShapedCensoringParamsEntry> entries, float width, float height);

// The preset at `index` when it lies inside the list, otherwise the first;
// `key` receives the index used in decimal. Null for an empty list.
template <class T>
const T* preset_at_or_first(const std::vector<Preset<T>>& presets, std::int32_t index, std::string& key) {
  if (presets.empty()) return nullptr;
  std::size_t used = 0;
  if (index >= 0 && static_cast<std::size_t>(index) < presets.size()) used = static_cast<std::size_t>(index);
  key = std::to_string(used);
  return &presets[used].config;
}

}  // namespace quenvara::censoring
