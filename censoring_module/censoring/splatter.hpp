#pragma once
// The splatter: random filled circles over each region, each ringed by
// smaller ones over several levels, coloured from the picture under them or
// from a weighted colour pool.
//
// A paint first plans its splats on the CPU: the regions' splats as the
// effect lays them out, then, where they leave a region showing, further
// main splats laid over its bare pixels until at most a twentieth of it is
// bare (or the paint fails, and the engine covers it). Only then is anything
// drawn, and only the splats that later ones do not hide, each cut to where
// it can show; so a paint's drawing is bounded by what is visible, not by
// how many splats lie under one another.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "censoring_module/censoring/splat_cover.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// Preset values the front end pushes, capped where they drive work: larger
// values act as the cap. Generated presets stay far below them (amount and
// sub_amount at most 10, recursions 4, centering 12).
inline constexpr std::int32_t kMaxSplatAmount = 1000;
inline constexpr std::int32_t kMaxSplatSubAmount = 100;
inline constexpr std::int32_t kMaxSplatRecursions = 32;
inline constexpr std::int32_t kMaxSplatCentering = 256;

// What one paint may plan, each about three times what generated presets
// reach at worst (at full HD and 4K; typically a twentieth or less).
// Splats tried: each main splat counts once per position sample (its
// centering), each sub-splat once, drawn or skipped.
inline constexpr std::uint32_t kMaxSplatTries = 1u << 20;
// Splats planned (those with a radius that reach the frame), kept until
// they are drawn.
inline constexpr std::uint32_t kMaxSplatsPlanned = 1u << 19;
// Work laying the splats out on the CPU (what they cover, then which of
// them later ones hide), in frames' worth of steps for each: a step is a
// cell of 8 x 8 pixels visited, or a block of 8 x 8 cells passed over as
// wholly covered or hidden (so splats under others cost little), or a draw
// or cell looked at to find a bare pixel. Generated presets take up to
// about 30 frames' worth covering and 10 hiding, typically 4.
inline constexpr double kMaxSplatLayoutFrames = 128;

// What one paint may draw: the splats that can show, and the boxes they are
// drawn in, in frames' worth of pixels. They are drawn in one instanced
// draw, whose cost is mostly per pixel (16 frames of them cost about as much
// as 16 full-frame image draws); both are bounded. Generated presets reach
// about half of each at worst, at full HD and 4K alike (see-through splats
// cost the most: about 4 frames and 800 circles typically, 9 frames and
// 8,500 circles at worst among thousands of them).
inline constexpr std::uint32_t kMaxSplatDraws = 16384;
inline constexpr double kMaxSplatDrawFrames = 16;

// A splat counts as hiding what lies under it when its colour is at least
// half opaque; fainter ones are drawn but leave the picture showing.
inline constexpr std::uint8_t kSplatHidingAlpha = 128;
// Share of a region's pixels a paint may leave bare: half the tenth the
// engine allows, the rest being margin for anti-aliased edges.
inline constexpr double kSplatBareShare = 0.05;
// Nor may the bare pixels gather: no cell of 8 x 8 pixels of a region may
// keep more than this many bare, so what stays bare is scattered pixels and
// slivers between splats, never a patch of the picture.
inline constexpr int kSplatMostBarePerCell = 8;

// The source picture read back once per paint: rows of width * 4 bytes
// (red, green, blue, alpha); all zero when the read fails.
struct SplatterPixels {
  // Mutable: rows are read into it as they are first used (below).
  mutable std::vector<std::uint8_t> bytes;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // When set, `bytes` is only the buffer: each band of kSplatterBandRows
  // rows is read from this picture when a colour is first taken from it
  // (splats over a few regions look at a small part of the frame).
  gfx::ImagePtr unread;
  mutable std::vector<std::uint8_t> bands_read;  // per band, 1 once read
  // Set when a read failed (its rows are then all zero).
  mutable bool failed = false;
  // Row y is in `bytes` (read now when it is not yet).
  void need_row(std::int32_t y) const;
};
inline constexpr std::int32_t kSplatterBandRows = 32;
// Without colours only the size is taken (no pixels are read back): what a
// preset with Custom colours needs.
SplatterPixels read_splatter_pixels(const gfx::ImagePtr& source, bool with_colours = true);
// The same into `pixels`, reusing its buffer (a paint's read-back is the
// frame's size: kept between paints, it is neither allocated nor cleared
// again).
void read_splatter_pixels(const gfx::ImagePtr& source, bool with_colours, SplatterPixels& pixels);
// The same, reading rows only when a colour is taken from them: until the
// paint is done with `pixels`, `source` is kept, and it is let go of by
// the next read or forget_unread.
void read_splatter_pixels_when_used(const gfx::ImagePtr& source, bool with_colours, SplatterPixels& pixels);
void forget_unread(SplatterPixels& pixels);

// The pixel under (x, y), both cut into the picture, with its alpha
// multiplied by `opacity` (cut to 0..255, NaN giving 0).
Color splatter_pixel_color(const SplatterPixels& pixels, float x, float y, float opacity);

// One circle to draw. Radii are at most the frame's width plus height (a
// circle centred on the frame that large covers all of it); a splat whose
// radius is not above 0, or that lies off the frame, draws nothing and is
// not passed on.
struct Splat {
  float x = 0, y = 0, radius = 0;
  Color color;
  std::int32_t level = 0;  // 0 for a main splat, 1.. for sub-splats
  // The pixel an Auto splat took its colour from (it still shows that
  // colour), or -1, -1.
  std::int32_t sampled_x = -1, sampled_y = -1;
  bool filler = false;  // laid over a region's bare pixels, beyond the effect's own
};
using SplatDraw = std::function<void(const Splat&)>;

// What every splat of one paint shares.
struct SplatterRun {
  const SplatterPresetConfig& preset;
  const SplatterPixels& pixels;
  std::vector<float> pool_weights;
  RandomSource& rng;
  SplatDraw draw;  // receives the splats in drawing order
  Color main_color = Color::argb(255, 0, 0, 0);  // the Custom colour of the last rectangle's main splats
  // What the splats cover, marked by `draw`; its steps count against the budget.
  const SplatCoverage* coverage = nullptr;
  std::uint64_t tries = 0;
  std::uint64_t planned = 0;
  // The splats of one main splat and its rings, kept until they are passed
  // on to `draw` together (an Auto splat's colour is read from the picture
  // then).
  std::vector<Splat> waiting{};
  // Set while the picture's pixels may still be being read: Auto splats are
  // passed on with the pixel they sample, their colours taken afterwards.
  bool colours_later = false;
};

// The main splats of one rectangle, each with its sub-splats. With
// `colouring` clear every splat is opaque black (the reverse form's cut-outs).
Result<void> splat_rect(SplatterRun& run, bool colouring, const Rect& rect);

// One group of sub-splats around the splat at `center`.
Result<void> splat_around(SplatterRun& run, bool colouring, float cx, float cy, float parent_radius,
                          const float* parent_angle, std::int32_t levels_left);

// Lays further main splats of `rect` (its radii, colours and rings) over
// the bare pixels of the coverage's target until at most kSplatBareShare of
// it is bare and no cell keeps more than kSplatMostBarePerCell bare. The
// run's draw must mark the coverage. Fails when the budget runs out or
// splats stop covering anything (radii of 0, colours too faint).
Result<void> cover_bare_pixels(SplatterRun& run, SplatCoverage& coverage, bool colouring, const Rect& rect);

// The pixels of a detection a paint must hide: its box less a one-pixel
// rim, or the whole box for slivers too thin to have an inside.
PixelBox detection_pixels(const Rect& rect);

// "Custom splatter colours need a colour pool with at least one entry" when
// the preset is in Custom mode with an empty pool.
Result<void> check_splatter_pool(const SplatterPresetConfig& preset);

// Everything a paint draws, worked out before anything is drawn.
struct SplatterPlan {
  std::vector<Splat> splats;  // in drawing order
  // Per splat: where it can show, or nothing when later splats hide it.
  std::vector<std::optional<PixelBox>> parts;
  // Per splat: the disjoint pieces of its part it shows in (VisibleParts).
  std::vector<std::vector<PixelBox>> pieces;
  // Forward: where each entry's splats end (its caption follows them).
  std::vector<std::size_t> entry_ends;
  // Reverse: the cut-outs over the regions, drawn after the splats.
  std::vector<Splat> cuts;
  std::vector<std::optional<PixelBox>> cut_parts;
  std::vector<std::vector<PixelBox>> cut_pieces;
  std::uint64_t draws = 0;  // splats that can show
  double draw_area = 0;     // pixels of the boxes they are drawn in
  std::uint64_t tries = 0;  // the run's counts (SplatterRun)
  std::uint64_t planned = 0;
  std::uint64_t cover_steps = 0;  // the layout's work (kMaxSplatLayoutFrames)
  std::uint64_t hide_steps = 0;
};

// The forward plan over the picture's pixels: each entry's splats, then
// fillers over what they leave bare of each of its detections.
Result<SplatterPlan> plan_splatter(const SplatterPresetConfig& preset, const SplatterPixels& pixels,
                                   std::span<const CensoringParamsEntry> entries, RandomSource& rng);
// The reverse plan: splats over the frame, fillers over what they leave bare
// outside the entries' boxes, and the cut-outs.
Result<SplatterPlan> plan_splatter_reverse(const SplatterPresetConfig& preset, const SplatterPixels& pixels,
                                           std::span<const CensoringParamsEntry> entries, RandomSource& rng);

Result<void> paint_splatter(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                            const gfx::ImagePtr& source, gfx::Paint& paint,
                            const CensoringParams<SplatterPresetConfig>& params, std::uint8_t forward_flag,
                            gfx::DirectContext& direct_context);
Result<void> paint_splatter_with_rng(const CensoringGlobal& state, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                     gfx::Paint& paint, const CensoringParams<SplatterPresetConfig>& params,
                                     RandomSource& rng, gfx::DirectContext* direct_context = nullptr);

// Splats over the whole frame, with splat-shaped holes over the regions (cut
// to the regions' rectangles) where the source shows.
Result<void> paint_splatter_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                    const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const CensoringParams<SplatterPresetConfig>& params, std::uint8_t forward_flag,
                                    gfx::DirectContext& direct_context);
// On a plain canvas the reverse paint readies its cut-outs while the splats
// over the frame are painted; the rows over the boxes wait for them, the
// rest does not. Tests turn this on to have them readied only once every
// band of splats is painted (all the rows over the boxes then wait), to
// compare with the usual run. Off by default; for the whole process.
void set_splatter_cut_outs_after_bands(bool enabled);

// The reverse paint marks what its splats over the frame cover on helper
// threads as the splats are laid out, and lays the fillers after them,
// while the picture is read (on by default; checked once it is in). Off,
// the marking starts only once the splats are all laid and the fillers are
// laid once the picture is in, as tests and benchmarks turn it to compare
// both ways (the same pixels). For the whole process.
void set_splatter_lay_out_while_reading(bool enabled);

Result<void> paint_splatter_reverse_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                             const CensoringParams<SplatterPresetConfig>& params, RandomSource& rng,
                                             gfx::DirectContext* direct_context = nullptr);

}  // namespace quenvara::censoring
