/*
 * Picks stickers for regions and draws them over the frame. Each preset's memory in
 * `context.sticker_states` (keyed by `preset_ident`) holds its candidate list, built once, and the
 * picks it keeps per label slot, per object id and for the whole frame, so later paints reuse
 * them. The forward paint backs each region with the sticker's mean colour, then covers the region
 * with the sticker and draws its caption. The reverse paint draws the source and then, in a layer,
 * black bars and a frame-wide sticker. It cuts each region's rectangle out of that layer, so the
 * source shows only in those rectangles.
 */
#include "censoring_module/censoring/sticker.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "censoring_module/censoring/plain_frame.hpp"

namespace quenvara::censoring {
namespace {

// True only when the sticker lists `label_id` among its classes; a sticker with no classes fits no
// detection.
bool covers_label(const LoadedSticker& sticker, std::int32_t label_id) {
  return std::find(sticker.classes.begin(), sticker.classes.end(), label_id) != sticker.classes.end();
}

bool in_groups(const LoadedSticker& sticker, const std::string& name) {
  return std::find(sticker.groups.begin(), sticker.groups.end(), name) != sticker.groups.end();
}

// A name equal to a collection's name gives that whole collection, the first match winning.
// Otherwise it gives every sticker, across all collections, that lists the name among its groups.
// Empty when nothing matches.
std::vector<StickerRef> source_candidates(const std::vector<LoadedStickerCollection>& collections,
                                          const std::string& name) {
  // A name that matches a collection never looks at groups.
  for (const auto& collection : collections) {
    if (collection.name == name) return collection.stickers;
  }
  std::vector<StickerRef> out;
  for (const auto& collection : collections) {
    for (const auto& sticker : collection.stickers) {
      if (in_groups(*sticker, name)) out.push_back(sticker);
    }
  }
  return out;
}

// In single-source mode one enabled source is drawn at random. For example, with 3 sources and U =
// 0.5, floor(1.5) = 1 picks sources[1]. Otherwise a sticker is taken when its collection is
// enabled by name or any of its groups is enabled. No enabled sources give an empty list.
std::vector<StickerRef> make_candidates(const std::vector<LoadedStickerCollection>& collections,
                                        const StickerPresetConfig& preset, RandomSource& rng) {
  const auto& sources = preset.enabled_sources;
  if (preset.sample_single_source) {
    if (sources.empty()) return {};
    const float n = static_cast<float>(sources.size());
    // floor(n * U) < n, except where float rounding reaches n.
    const std::size_t i = std::min(static_cast<std::size_t>(std::floor(n * rng.unit())), sources.size() - 1);
    return source_candidates(collections, sources[i]);
  }
  std::vector<StickerRef> out;
  for (const auto& collection : collections) {
    const bool whole = std::find(sources.begin(), sources.end(), collection.name) != sources.end();
    for (const auto& sticker : collection.stickers) {
      if (whole || std::any_of(sources.begin(), sources.end(),
                               [&](const std::string& s) { return in_groups(*sticker, s); })) {
        out.push_back(sticker);
      }
    }
  }
  return out;
}

// Cumulative chances: for chances 1 and 3 the sums are 1 and 4. With d = U * 4 = 2, the first sum
// above d is 4, so the second sticker is picked. When the chances sum to 0, no sum exceeds d = 0
// and the result is null.
StickerRef weighted_pick(const std::vector<const StickerRef*>& candidates, RandomSource& rng) {
  if (candidates.empty()) return nullptr;
  std::vector<float> sums;
  sums.reserve(candidates.size());
  float running = 0;
  for (const StickerRef* s : candidates) {
    running += (*s)->chance;
    sums.push_back(running);
  }
  const float d = rng.unit() * sums.back();
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (sums[i] > d) return *candidates[i];
  }
  return nullptr;
}

// Only indices in 0..kStickerLabelSlots-1 give a slot, so `by_label` is never indexed outside its
// range.
std::optional<std::size_t> label_slot(const SimpleEntry* detection) {
  if (!detection || detection->label.index < 0 ||
      static_cast<std::size_t>(detection->label.index) >= kStickerLabelSlots) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(detection->label.index);
}

}  // namespace

// Remembered picks come first. A per-object pick is reused only while it still covers the
// detection's label. Otherwise a new pick is made and overwrites it.
StickerRef pick_sticker(const std::vector<LoadedStickerCollection>& collections, CensoringContext& context,
                        const StickerPresetConfig& preset, const std::string& preset_ident,
                        const SimpleEntry* detection, bool keyed, std::uint32_t object_id, RandomSource& rng) {
  StickerState& state = context.sticker_states[preset_ident];
  const bool per_body_part = preset.draw_mode == StickerDrawMode::PerBodyPart;
  const bool per_detection = preset.draw_mode == StickerDrawMode::PerDetection;
  const std::optional<std::size_t> slot = label_slot(detection);

  if (per_body_part && slot && state.by_label[*slot]) return state.by_label[*slot];
  if (per_detection && keyed) {
    const auto it = state.by_object.find(object_id);
    if (it != state.by_object.end() && (!detection || covers_label(*it->second, detection->label.index))) {
      return it->second;
    }
  }

  // Built on the first pick for this preset memory and kept afterwards, even when empty. So the
  // single-source draw happens only once, and every later pick comes from the same source.
  if (!state.candidates) state.candidates = make_candidates(collections, preset, rng);
  std::vector<const StickerRef*> fitting;
  fitting.reserve(state.candidates->size());
  for (const StickerRef& s : *state.candidates) {
    // Without a detection (the frame-wide case) every candidate fits.
    if (!detection || covers_label(*s, detection->label.index)) fitting.push_back(&s);
  }
  StickerRef pick = weighted_pick(fitting, rng);
  if (!pick) return nullptr;

  // Picks with neither a key nor a label slot are not remembered here; pick_frame_wide_sticker
  // keeps its own.
  if (per_detection && keyed) {
    state.by_object[object_id] = pick;
  } else if (per_body_part && slot) {
    state.by_label[*slot] = pick;
  }
  return pick;
}

StickerRef pick_frame_wide_sticker(const std::vector<LoadedStickerCollection>& collections,
                                   CensoringContext& context, const StickerPresetConfig& preset,
                                   const std::string& preset_ident, RandomSource& rng) {
  // A failed pick stores nothing, so the next paint tries again against the cached candidates.
  if (StickerRef kept = context.sticker_states[preset_ident].frame_wide) return kept;
  StickerRef pick = pick_sticker(collections, context, preset, preset_ident, nullptr, false, 0, rng);
  if (pick) context.sticker_states[preset_ident].frame_wide = pick;
  return pick;
}

// Example: a 200 x 100 rect and a 50 x 50 sticker give rx = 4 and ry = 2. Covering uses k = 4, a
// 200 x 200 square reaching 50 past the top and bottom; contain uses k = 2, a 100 x 100 square. A
// scale of 1.5 then adds a quarter of the size on each side. A zero-sized sticker gives infinite
// or NaN edges.
gfx::Rect sticker_target_rect(const gfx::Rect& rect, const LoadedSticker& sticker, bool contain) {
  const float sw = static_cast<float>(sticker.width);
  const float sh = static_cast<float>(sticker.height);
  const float rx = rect.width() / sw;
  const float ry = rect.height() / sh;
  // fmax/fmin: a NaN first ratio gives the second.
  const float k = contain ? std::fmin(rx, ry) : std::fmax(rx, ry);
  const float tw = k * sw;
  const float th = k * sh;
  const float cx = (rect.left + rect.right) / 2;
  const float cy = (rect.top + rect.bottom) / 2;
  const float grow_x = (sticker.scale - 1) * tw / 2;
  const float grow_y = (sticker.scale - 1) * th / 2;
  return gfx::Rect{std::round(cx - tw / 2 - grow_x), std::round(cy - th / 2 - grow_y),
                   std::round(cx + tw / 2 + grow_x), std::round(cy + th / 2 + grow_y)};
}

Result<void> draw_sticker_in_rect(gfx::Canvas& canvas, const gfx::Paint& paint, const gfx::Rect& rect,
                                  const LoadedSticker& sticker, bool contain) {
  const gfx::Rect target = sticker_target_rect(rect, sticker, contain);
  if (!target.is_finite() || target.is_empty() || !sticker.image) {
    return Error("Failed to place sticker `" + sticker.name + "`");
  }
  // The source rectangle is the whole sticker at its recorded size.
  const gfx::Rect src{0, 0, static_cast<float>(sticker.width), static_cast<float>(sticker.height)};
  canvas.draw_image_rect(sticker.image, src, target, gfx::SamplingOptions(gfx::CubicResampler{0, 0}), &paint);
  return ok();
}

// DstOut clears the layer wherever a rectangle is drawn. Sorting the edges lets rectangles with
// swapped edges still cut.
void erase_entry_rects(gfx::Canvas& canvas, gfx::Paint& paint, const CensoringParams<StickerPresetConfig>& params) {
  paint.reset();
  paint.set_anti_alias(true);
  paint.set_blend_mode(gfx::BlendMode::DstOut);
  for (const auto& entry : params.entries) {
    // A rectangle that is not a number spares nothing: the frame-wide
    // sticker stays over it.
    const gfx::Rect rect = gfx::Rect{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom}.sorted();
    if (rect.is_finite() && !rect.is_empty()) canvas.draw_rect(rect, paint);
  }
}

Result<void> paint_sticker_with_rng(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                    const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const CensoringParams<StickerPresetConfig>& params, RandomSource& rng) {
  const StickerPresetConfig& preset = *params.preset_config;
  // Caption settings are resolved once for all regions.
  QV_TRY_ASSIGN(auto captions, plain_caption_params(state, preset.caption, preset.caption_preset_index, source));
  for (const auto& entry : params.entries) {
    // An entry with no original detections is skipped and gets no sticker.
    if (entry.orig_entries().empty()) continue;
    const SimpleEntry& d = entry.orig_entries()[0];
    const StickerRef sticker =
        pick_sticker(state.sticker_collections, context, preset, params.preset_ident, &d, true, d.object_id, rng);
    if (!sticker) return Error("No sticker found for label `" + d.label.key + "`");
    const gfx::Rect rect{entry.rect.left, entry.rect.top, entry.rect.right, entry.rect.bottom};
    // The picture's transparent parts (and any part of the region a sticker
    // scaled below 1 leaves out) would show what the sticker should hide:
    // the region is backed with the sticker's own mean colour first.
    if (rect.is_finite() && !rect.is_empty()) {
      paint.reset();
      paint.set_color(sticker->backing_argb);
      canvas.draw_rect(rect, paint);
    }
    paint.reset();
    // SrcOver blends the sticker's transparent parts over the backing colour drawn just before.
    paint.set_blend_mode(gfx::BlendMode::SrcOver);
    QV_TRY(draw_sticker_in_rect(canvas, paint, rect, *sticker, false));
    QV_TRY(paint_plain_caption(captions, entry, canvas));
  }
  return ok();
}

Result<void> paint_sticker(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                           const gfx::ImagePtr& source, gfx::Paint& paint,
                           const CensoringParams<StickerPresetConfig>& params, std::uint8_t /*forward_flag*/) {
  return paint_sticker_with_rng(state, context, canvas, source, paint, params, thread_rng());
}

Result<void> paint_sticker_reverse_with_rng(const CensoringGlobal& state, CensoringContext& context,
                                            gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                            const CensoringParams<StickerPresetConfig>& params, RandomSource& rng) {
  // The source goes down first, outside any layer, so the holes cut later show it.
  canvas.draw_image(source, 0, 0, gfx::SamplingOptions(gfx::FilterMode::Nearest));
  const StickerRef sticker =
      pick_frame_wide_sticker(state.sticker_collections, context, *params.preset_config, params.preset_ident, rng);
  if (!sticker) return Error("No sticker found to cover the frame");
  const gfx::Rect frame{0, 0, image_width(source), image_height(source)};
  // The contained sticker leaves bars along two edges of a frame of another
  // shape; they are black, not the source, so nothing outside the regions shows.
  const gfx::Color bars = gfx::color_set_argb(255, 0, 0, 0);
  // Without regions there is nothing to cut, so the bars and sticker go straight onto the canvas.
  if (params.entries.empty()) {
    canvas.draw_color(bars, gfx::BlendMode::Src);
    paint.reset();
    return draw_sticker_in_rect(canvas, paint, frame, *sticker, true);
  }
  // The layer confines DstOut to the bars and sticker; erasing on the canvas itself would clear
  // the source too. The layer is restored even when drawing fails, and that failure is returned
  // without cutting any rectangle.
  canvas.save_layer();
  canvas.draw_color(bars, gfx::BlendMode::Src);
  paint.reset();
  Result<void> drawn = draw_sticker_in_rect(canvas, paint, frame, *sticker, true);
  if (drawn.ok()) erase_entry_rects(canvas, paint, params);
  canvas.restore();
  return drawn;
}

Result<void> paint_sticker_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                   const gfx::ImagePtr& source, gfx::Paint& paint,
                                   const CensoringParams<StickerPresetConfig>& params, std::uint8_t /*forward_flag*/) {
  return paint_sticker_reverse_with_rng(state, context, canvas, source, paint, params, thread_rng());
}

}  // namespace quenvara::censoring
