#pragma once
// Censoring parameters and their dispatch: create_censoring_params turns a
// preset and the entries it censors into what the preset's painter takes,
// and the two dispatchers call the forward or the reverse painter of the
// preset's variant through the painter table.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/entries.hpp"
#include "censoring_module/gfx_fwd.hpp"
#include "censoring_module/global.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// Alternatives in the order and with the values of PresetRef (without Mixed).
using PresetParams = std::variant<
    ShapedCensoringParams<BarPresetConfig>, ShapedCensoringParams<PixelPresetConfig>,
    ShapedCensoringParams<BlurPresetConfig>, ShapedCensoringParams<NoisePresetConfig>,
    ShapedCensoringParams<TrianglePresetConfig>, CensoringParams<BoxPresetConfig>,
    CensoringParams<GlitchPresetConfig>, CensoringParams<StickerPresetConfig>,
    ShapedCensoringParams<SobelPresetConfig>, CensoringParams<SplatterPresetConfig>>;

// "Bar(ShapedCensoringParams { .. })": the variant name around its record.
void debug_fmt(std::string& out, const PresetParams& params);

// The entries of any parameters, as the caption picking sees them.
std::vector<CensorEntry*> censor_entries(PresetParams& params);

// The preset's caption flag and caption_preset_index, and whether its entries
// may carry captions at all (shaped presets with the Line shape and Glitch
// presets never do).
struct CaptionUse {
  bool eligible = false;
  std::int32_t caption_preset_index = 0;
};
CaptionUse caption_use(const PresetParams& params);

// Frame scale of a W x H source image: (W + H) / 2 / 1024, the sum taken as
// integers.
float frame_scale_of(std::int32_t width, std::int32_t height);

// `covering`: the params feed a forward censor, which hides what is inside
// its shapes (false for a reverse censor, which spares them).
Result<PresetParams> create_censoring_params(const CensoringGlobal& state, CensoringContext& context,
                                             std::string preset_ident, const PresetRef& preset,
                                             std::vector<SimpleEntry> entries, float width, float height,
                                             float frame_scale, bool pick_captions, bool covering = true);

// ---------------------------------------------------------------- painters

// Every painter takes the engine state, the call's context, the frame's
// canvas, the source image (a snapshot taken before painting), the paint the
// dispatcher lends (the painter resets it), its parameters and its extras.
template <class Params, class... Extras>
using Painter = std::function<Result<void>(const CensoringGlobal&, CensoringContext&, gfx::Canvas&,
                                           const gfx::ImagePtr&, gfx::Paint&, const Params&, Extras...)>;

// The runtime effect a shader-based Pixel painter draws with.
enum class PixelCellEffect : std::uint8_t { Square, Hexagon };

struct PainterTable {
  // Extras: the bar colour; the reverse painter also W and H.
  Painter<ShapedCensoringParams<BarPresetConfig>, Color> bar;
  Painter<ShapedCensoringParams<BarPresetConfig>, Color, float, float> bar_reverse;
  // Halftone pixels.
  Painter<ShapedCensoringParams<PixelPresetConfig>> pixel;
  Painter<ShapedCensoringParams<PixelPresetConfig>> pixel_reverse;
  // Mosaic and Glitch pixels (square cells), Hexagon pixels.
  Painter<ShapedCensoringParams<PixelPresetConfig>, PixelCellEffect> pixel_shader;
  Painter<ShapedCensoringParams<PixelPresetConfig>, PixelCellEffect> pixel_shader_reverse;
  Painter<ShapedCensoringParams<BlurPresetConfig>> blur;
  Painter<ShapedCensoringParams<BlurPresetConfig>> blur_reverse;
  Painter<ShapedCensoringParams<NoisePresetConfig>> noise;
  Painter<ShapedCensoringParams<NoisePresetConfig>> noise_reverse;
  // Extras: the direct context; the forward painter also W, H and the frame scale.
  Painter<ShapedCensoringParams<TrianglePresetConfig>, gfx::DirectContext&, float, float, float> triangle;
  Painter<ShapedCensoringParams<TrianglePresetConfig>, gfx::DirectContext&> triangle_reverse;
  // Extras of the rest: forward_flag (Splatter also the direct context).
  Painter<CensoringParams<BoxPresetConfig>, std::uint8_t> box;
  Painter<CensoringParams<BoxPresetConfig>, std::uint8_t> box_reverse;
  Painter<CensoringParams<GlitchPresetConfig>, std::uint8_t> glitch;
  // The effect has no reverse form: this one covers the frame black around the regions.
  Painter<CensoringParams<GlitchPresetConfig>, std::uint8_t> glitch_reverse;
  Painter<CensoringParams<StickerPresetConfig>, std::uint8_t> sticker;
  Painter<CensoringParams<StickerPresetConfig>, std::uint8_t> sticker_reverse;
  Painter<ShapedCensoringParams<SobelPresetConfig>, std::uint8_t> sobel;
  Painter<ShapedCensoringParams<SobelPresetConfig>, std::uint8_t> sobel_reverse;
  Painter<CensoringParams<SplatterPresetConfig>, std::uint8_t, gfx::DirectContext&> splatter;
  Painter<CensoringParams<SplatterPresetConfig>, std::uint8_t, gfx::DirectContext&> splatter_reverse;
};

// The painters the effects provide; an effect not built yet answers with the
// error "Painter `<name>` is not available".
const PainterTable& builtin_painter_table();

// The table the calling thread dispatches to: the built-in one unless a
// ScopedPainterTable is alive on the thread.
const PainterTable& painter_table();

// Replaces the calling thread's painter table for its lifetime (tests record
// what the pipeline dispatches with it).
class ScopedPainterTable {
 public:
  explicit ScopedPainterTable(const PainterTable& table);
  ~ScopedPainterTable();
  ScopedPainterTable(const ScopedPainterTable&) = delete;
  ScopedPainterTable& operator=(const ScopedPainterTable&) = delete;

 private:
  const PainterTable* previous_;
};

// Errors carry "Failed to paint censor with params `<debug form>`" (forward)
// or "Failed to paint reverse censor with params `..`" (reverse).
Result<void> paint_censor_with_params(const PresetParams& params, const CensoringGlobal& state,
                                      CensoringContext& context, gfx::DirectContext& direct_context,
                                      gfx::Canvas& canvas, const gfx::ImagePtr& source, std::uint8_t forward_flag,
                                      gfx::Paint& paint);
Result<void> paint_reverse_censor_with_params(const PresetParams& params, const CensoringGlobal& state,
                                              CensoringContext& context, gfx::DirectContext& direct_context,
                                              gfx::Canvas& canvas, const gfx::ImagePtr& source,
                                              std::uint8_t forward_flag, gfx::Paint& paint);

}  // namespace quenvara::censoring
