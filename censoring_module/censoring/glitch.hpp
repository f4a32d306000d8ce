#pragma once
// The glitch: a chromatic aberration (bands of each region copied with a
// displacement and blended into one colour channel) or multiple panels
// (gradient-filled rectangles of random size and offset stacked over each
// region). There is no reverse form of the effect: in reverse mode the area
// outside the regions is covered black, as the reverse bar covers it.
//
// Row bands are switched on by chromatic_aberration_horizontal_shift (they
// move sideways), column bands by chromatic_aberration_vertical_shift (they
// move up and down).

#include <cstdint>
#include <optional>
#include <vector>

#include "censoring_module/censoring/runtime_effects.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
#include "gfx/bitmap.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// Bands of one list, at most (a real one has a few dozen).
inline constexpr std::size_t kMaxGlitchBands = 4096;
// Panel steps per region, at most, before the erotic extra step.
inline constexpr std::int32_t kMaxGlitchPanelSteps = 64;
// Panels of one paint, at most, and the area they may cover together (each
// cut to the frame), in frames: panels past either are left out, the first
// ones stay. Without them one paint over many regions with huge sizes drew
// thousands of frame-sized gradients. (Random presets draw no panels.)
inline constexpr std::size_t kMaxGlitchPanels = 256;
inline constexpr float kMaxGlitchPanelFrames = 4;
// Band draws of one paint, at most, and the area they may cover together
// (each cut to the frame), in frames; a paint past either fails. The bands
// are laid out on a working surface and go through a blender a list (or a
// few lists) at a time, each such draw copying the area it covers first. A
// region has a few dozen bands whatever its preset (sizes are a twentieth of
// it or more, under a pixel or two only for regions under 20 pixels), so the
// count grows with the regions: thirty small ones use up to about 1800. A
// region as large as the frame with both band lists covers about two frames
// (the bands are cut to the frame, however far they move).
inline constexpr std::size_t kMaxGlitchBandDraws = 2048;
inline constexpr float kMaxGlitchBandFrames = 3;

// What may stay as it was of each detection (its box cut to the frame) after
// a glitch paint: a paint whose bands or panels would leave more fails.
inline constexpr float kMaxGlitchBareShare = 0.05f;
// Panels leave no bare patch of a detection this wide and high (pixels):
// where they would, the region itself is drawn under them, whatever share
// they leave.
inline constexpr float kGlitchBarePatch = 6.0f;
// What may still look as it was (every channel within one 8-bit step) of each
// detection's box less a one-pixel rim, read back after the paint: the bands
// may have moved onto pixels of nearly the same colour. A paint that leaves
// more fails.
inline constexpr float kMaxGlitchShownShare = 0.1f;
// Chromatic aberration may leave no patch of kGlitchShownPatch pixels square
// (on the frame's grid, wholly inside the judged box) looking as it was, but
// for kGlitchShownPatchSlack of its pixels, whatever the share, unless the
// patch is flat (no colour channel spans more than kGlitchFlatPatchSpan
// steps over it in the source: shown or not, it shows nothing). Bands moved
// onto pixels like their own (a picture that repeats along the move) leave
// them as they were however far they move: where a paint leaves such
// patches, or more than kMaxGlitchShownShare of a region, looking as they
// were, each band over such a patch or leaving that share of its own pixels
// moves a pixel further and the regions are drawn again, at most
// kMaxGlitchBandRedraws times.
inline constexpr std::int32_t kGlitchShownPatch = 8;
inline constexpr std::int32_t kGlitchShownPatchSlack = 2;
inline constexpr int kGlitchFlatPatchSpan = 16;
inline constexpr int kMaxGlitchBandRedraws = 3;

// The colour intensity's magnitude: non-zero values below the least are
// raised to it, larger ones cut to the greatest (any channel difference
// saturates there). At 1 a band's channel is the moved pixels' own, so it
// changes wherever the picture's channel differs by more than a step across
// the move; at a half, neighbouring pixels a step or three apart (smooth
// skin, a fine gradient) kept their look and most of a region showed.
inline constexpr float kMinGlitchColorIntensity = 1.0f;
inline constexpr float kMaxGlitchColorIntensity = 255.0f;

// The two runtime blenders: green (row bands) and red (column bands), each
// with the float uniform `intensity`.
const RuntimeEffectSlot& glitch_blender_effect();
const RuntimeEffectSlot& glitch_blender_effect_2();

// One channel of a blender's result as the renderer stores it: the moved
// pixel's channel blended over the pixel's own by `intensity` (both 8-bit).
// The channel shifts work regions out on the CPU with it, so it gives the
// blenders' own steps, to the last one.
std::uint8_t glitch_shifted_channel(std::uint8_t moved, std::uint8_t own, float intensity);

// One channel shift over a run of `n` pixels (premultiplied RGBA, red in the
// low byte): each `under` pixel with its green (its red with `red`) made
// glitch_shifted_channel of the `moved` pixel's and its own, and the moved
// pixel's alpha, into `out` (which may be `under`). Four pixels at a time.
// Answers the and of every under pixel (its top byte is 255 when all of them
// are opaque).
std::uint32_t glitch_shift_run(const std::uint32_t* under, const std::uint32_t* moved, std::uint32_t* out,
                               std::size_t n, float intensity, bool red);

// U[a, b): a + (b - a) * u, u the top 23 bits of one draw over 2^23. The draw
// is always made; bounds that are not finite or not increasing give a.
float glitch_uniform(RandomSource& rng, float a, float b);

struct GlitchBand {
  float shift = 0;
  float size = 0;
  friend bool operator==(const GlitchBand&, const GlitchBand&) = default;
};

// Bands laid end to end over `extent`, sizes from [lo, max(lo + 1, hi)),
// shifts wandering within [-max_shift, max_shift]; at most kMaxGlitchBands.
std::vector<GlitchBand> glitch_band_offsets(float extent, float lo, float hi, float min_shift, float max_shift,
                                            RandomSource& rng);

struct GlitchAberrationBands {
  std::vector<GlitchBand> rows;     // stacked down the region, moved sideways
  std::vector<GlitchBand> columns;  // side by side across it, moved up and down
  bool erotic = false;
};

// The shift intensity is cut to [0, 4] (NaN giving 0), so bands stay near
// their region. When a list's largest shift is a pixel or more, each of its
// bands moves by at least a pixel.
GlitchAberrationBands glitch_aberration_bands(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                              RandomSource& rng);

// Whether one of the entry's detections carries an erotic label.
bool has_erotic_detection(const CensoringParamsEntry& entry);

// The blender intensities: the preset's colour intensity (0 when it is not a
// number; otherwise its magnitude within [kMinGlitchColorIntensity,
// kMaxGlitchColorIntensity], infinities included, 0 staying 0) and five
// times it.
struct GlitchIntensities {
  float regular = 0;
  float harsher = 0;
};
GlitchIntensities glitch_intensities(const GlitchPresetConfig& preset);

// Which regions take both channel shifts in one draw (the same pixels as
// band after band): those whose bands share no pixels, move the picture by
// at most 2047 pixels, and reach no other region's bands. The others are
// drawn band list by band list.
std::vector<bool> glitch_shifts_at_once(const gfx::IRect& frame, const std::vector<CensoringParamsEntry>& entries,
                                        const std::vector<GlitchAberrationBands>& bands);

// Draws the bands' source rows and columns, displaced, through the blenders;
// each band also covers the part of its region its move leaves behind.
// Regions marked in `fill` (each one drawn at once, with finite bands) first
// have their bands' pixels take the source, source over, in the same draw;
// where the source under their bands is opaque and the canvas is not
// transformed, their pixels are worked out on the CPU (glitch_shifted_channel)
// and copied instead.
Result<void> paint_glitch_channel_shifts(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                         const std::vector<CensoringParamsEntry>& entries,
                                         const std::vector<GlitchAberrationBands>& bands,
                                         const GlitchPresetConfig& preset, const std::vector<bool>& fill = {});

// The chromatic aberration of the given band lists: each region's bands
// first take the source, then go through the channel shifts
// (paint_glitch_channel_shifts). Regions whose bands reach one another's
// (or share pixels) are worked out on the CPU band after band, the same
// pixels as the blenders give, and written as they are, where the canvas is
// not transformed and the source under their bands is opaque.
Result<void> paint_glitch_aberration(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                     const std::vector<CensoringParamsEntry>& entries,
                                     const std::vector<GlitchAberrationBands>& bands,
                                     const GlitchPresetConfig& preset);

struct GlitchPanel {
  gfx::Rect rect;
  bool half = false;  // one of the two halves of a split step
};

// Panels a later panel paints over entirely, left undrawn: with every
// gradient stop opaque (and no anti-aliasing), a panel whose pixels on the
// frame, its borders' too, all lie in one later panel's shows nothing.
std::vector<bool> glitch_hidden_panels(const std::vector<GlitchPanel>& panels, const GlitchPresetConfig& preset,
                                       const gfx::IRect& frame);

// The pixel boxes each panel's gradient fill is drawn in: its pixels on the
// frame less those a later panel fills, as disjoint boxes (none when later
// panels fill all of it). Panels are drawn one over another, so an earlier
// panel's pixels under a later opaque one never show; they are the most of
// its area where panels are stacked. With a stop that is not opaque, for a
// panel that is not finite, or past kMaxGlitchPanelPieces boxes, nothing:
// the panel is filled whole.
inline constexpr std::size_t kMaxGlitchPanelPieces = 8;
std::vector<std::optional<std::vector<gfx::IRect>>> glitch_panel_pieces(const std::vector<GlitchPanel>& panels,
                                                                        const GlitchPresetConfig& preset,
                                                                        const gfx::IRect& frame);

// The panels worked out on the CPU, in the order the renderer draws them
// (each panel's fill, then its highlight lines over it), cut to `frame`:
// `pixels` (tight rows, premultiplied RGBA) over `area`, of which the pixels
// of `boxes` are the panels' (a box may repeat an earlier one's pixels). The
// same pixels as paint_glitch_panel's draws over a canvas that is not
// transformed, where every fill is opaque (what lay under a panel plays no
// part) and each highlight line lies within its own panel's pixels. A pixel
// a later panel fills is left to it (glitch_panel_pieces). Nothing where
// that does not hold (a stop that is not opaque, a panel whose fill or lines
// the renderer would draw some other way), for a gradient of more than
// kMaxGlitchCpuStops stops counting those the renderer adds at 0 and 1 (it
// picks the segment of a longer one by other steps), on a processor without
// AVX2, or when memory runs out.
inline constexpr std::size_t kMaxGlitchCpuStops = 8;
struct GlitchPanelPixels {
  gfx::IRect area;
  gfx::PixelBuffer pixels;
  std::vector<gfx::IRect> boxes;
};
std::optional<GlitchPanelPixels> glitch_panel_pixels(const std::vector<GlitchPanel>& panels,
                                                     const GlitchPresetConfig& preset, const gfx::IRect& frame);

// The panels of one region in drawing order (split chance cut to 0..1, NaN
// giving 0; at most kMaxGlitchPanelSteps steps, plus one for an erotic region).
std::vector<GlitchPanel> glitch_panels(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                       RandomSource& rng);

// The panels of one paint in drawing order, region after region: each
// region's panels, those past the paint's budgets (kMaxGlitchPanels,
// kMaxGlitchPanelFrames) left out; where they would leave more than
// kMaxGlitchBareShare of a detection (cut to `frame`) bare, or a bare patch
// of it kGlitchBarePatch square, the region itself
// first, under them. Fails with "Glitch preset draws nothing over a region"
// for a region without panels.
Result<std::vector<GlitchPanel>> plan_glitch_panels(const std::vector<CensoringParamsEntry>& entries,
                                                    const GlitchPresetConfig& preset, const gfx::Rect& frame,
                                                    RandomSource& rng);

// One panel: the radial gradient fill, then the two highlight lines when the
// preset has borders. A panel whose rectangle is not finite is left out.
// With `fill_pieces` the fill is drawn only in those pixel boxes (see
// glitch_panel_pieces), the lines whole.
Result<void> paint_glitch_panel(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Rect& panel,
                                const GlitchPresetConfig& preset,
                                const std::vector<gfx::IRect>* fill_pieces = nullptr);

// A preset that would leave a detection as it is (no band list switched on,
// a colour intensity of 0, no band moved by a pixel or more, no panel) fails
// the paint with "Glitch preset draws nothing over a region" instead of
// succeeding, one that would leave more than kMaxGlitchBareShare of a
// detection as it is with "Glitch preset leaves part of a region as it is".
// Where the panels would, the region is first drawn as a panel of its own.
// After drawing, a paint that left more than kMaxGlitchShownShare of a
// detection looking as it was (read back from the canvas's surface, which
// must hold what the canvas drew) fails with "Glitch leaves more than a tenth
// of a region looking as it was"; chromatic aberration that left a patch of
// kGlitchShownPatch pixels square with detail looking as it was fails with
// "Glitch leaves a patch of a region looking as it was". Chromatic
// aberration first draws its regions again with the bands at fault moved
// further (see kMaxGlitchBandRedraws).
Result<void> paint_glitch(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                          const gfx::ImagePtr& source, gfx::Paint& paint,
                          const CensoringParams<GlitchPresetConfig>& params, std::uint8_t forward_flag);
Result<void> paint_glitch_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                   const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng);

// Reverse mode: the regions keep the source, everything else is opaque black.
// Says so in the log once per context (the engine drops its contexts when the
// configuration changes).
Result<void> paint_glitch_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                  const gfx::ImagePtr& source, gfx::Paint& paint,
                                  const CensoringParams<GlitchPresetConfig>& params, std::uint8_t forward_flag);

}  // namespace quenvara::censoring
