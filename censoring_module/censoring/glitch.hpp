#pragma once
// The glitch: a chromatic aberration (bands of each region copied with a
// displacement and blended into one colour channel) or multiple panels
// (gradient-filled rectangles of random size and offset stacked over each
// region). The reverse form draws the source back (the dispatcher's).
//
// Row bands are switched on by chromatic_aberration_horizontal_shift (they
// move sideways), column bands by chromatic_aberration_vertical_shift (they
// move up and down).

#include <cstdint>
#include <vector>

#include "censoring_module/censoring/runtime_effects.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/global.hpp"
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

// The two runtime blenders: green (row bands) and red (column bands), each
// with the float uniform `intensity`.
const RuntimeEffectSlot& glitch_blender_effect();
const RuntimeEffectSlot& glitch_blender_effect_2();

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
// their region.
GlitchAberrationBands glitch_aberration_bands(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                              RandomSource& rng);

// Whether one of the entry's detections carries an erotic label.
bool has_erotic_detection(const CensoringParamsEntry& entry);

// The blender intensities: the preset's colour intensity and five times it,
// each 0 when it is not finite.
struct GlitchIntensities {
  float regular = 0;
  float harsher = 0;
};
GlitchIntensities glitch_intensities(const GlitchPresetConfig& preset);

// Draws the bands' source rows and columns, displaced, through the blenders.
Result<void> paint_glitch_channel_shifts(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::ImagePtr& source,
                                         const std::vector<CensoringParamsEntry>& entries,
                                         const std::vector<GlitchAberrationBands>& bands,
                                         const GlitchPresetConfig& preset);

struct GlitchPanel {
  gfx::Rect rect;
  bool half = false;  // one of the two halves of a split step
};

// The panels of one region in drawing order (split chance cut to 0..1, NaN
// giving 0; at most kMaxGlitchPanelSteps steps, plus one for an erotic region).
std::vector<GlitchPanel> glitch_panels(const CensoringParamsEntry& entry, const GlitchPresetConfig& preset,
                                       RandomSource& rng);

// One panel: the radial gradient fill, then the two highlight lines when the
// preset has borders. A panel whose rectangle is not finite is left out.
Result<void> paint_glitch_panel(gfx::Canvas& canvas, gfx::Paint& paint, const gfx::Rect& panel,
                                const GlitchPresetConfig& preset);

// A preset that would leave a region as it is (no band list switched on, a
// colour intensity below one 8-bit step, no displaced band or panel landing
// on the region) fails the paint with "Glitch preset draws nothing over a
// region" instead of succeeding.
Result<void> paint_glitch(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                          const gfx::ImagePtr& source, gfx::Paint& paint,
                          const CensoringParams<GlitchPresetConfig>& params, std::uint8_t forward_flag);
Result<void> paint_glitch_with_rng(gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                   const CensoringParams<GlitchPresetConfig>& params, RandomSource& rng);

}  // namespace quenvara::censoring
