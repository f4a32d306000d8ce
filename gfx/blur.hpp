#pragma once
// Renderer internals: Gaussian blur and per-pixel passes between textures,
// used by the blur mask filter and the image filters.

#include <optional>
#include <span>
#include <vector>

#include "gfx/gpu.hpp"
#include "gfx/mask_filter.hpp"

namespace gfx::detail {

// Below this sigma a Gaussian moves less than 1/255 of a neighbour's value
// into a pixel (and its weights underflow for tiny sigmas): it counts as no blur.
inline constexpr float kMinBlurSigma = kMinMaskBlurSigma;
// No sigma is taken above this (the reach of a larger one would not fit an
// int); a canvas drawing on a frame caps lower, see FrameSigmaCap.
inline constexpr float kMaxBlurSigma = 4096.0f;

// While one lives, blurs on this thread (mask filters, image filters) use at
// most (width + height) / 16 of the frame being drawn on as their sigma (and
// never less than kMinFrameSigmaCap as that cap), so a blurred area stays
// within a few frames' worth of pixels whatever the sigma asked. Canvases set
// it around their filtered draws; they nest.
inline constexpr float kMinFrameSigmaCap = 64.0f;
class FrameSigmaCap {
 public:
  FrameSigmaCap(int width, int height);
  ~FrameSigmaCap();
  FrameSigmaCap(const FrameSigmaCap&) = delete;
  FrameSigmaCap& operator=(const FrameSigmaCap&) = delete;

 private:
  float previous_;
};

// The sigma a blur uses: 0 for NaN or below kMinBlurSigma, at most the
// thread's frame cap (kMaxBlurSigma outside any).
float usable_blur_sigma(float sigma);

// Pixels beyond which a blur of this sigma reads nothing (its kernel radius,
// plus the reach of the down- and upsampling that large sigmas go through).
// `colour`: an RGBA blur, which halves further than a coverage (R8) one.
int blur_reach(float sigma, bool colour);

// Gaussian blur of the `rect` part of `src`, tiles clamped at rect's edges,
// into a new texture of rect's size (GL_RGBA8 or GL_R8). The kernel is the
// normalised Gaussian sampled at whole pixels out to ceil(3σ); sigmas above 4
// are blurred on halved copies and scaled back up bilinearly. Null when no
// texture can be allocated.
TexturePtr blur_clamped(ContextCore& core, const Texture& src, const IRect& rect, float sigma_x, float sigma_y,
                        GLenum out_format);

// A blur at its working size: output pixel (x, y) of the full-size result is
// the bilinear sample, edges clamped, of `texture` at
// ((x + shift_x + ½) / scale_x, (y + shift_y + ½) / scale_y). Scale 1 and
// shift 0 mean the texture is the full-size result (in the asked format).
struct BlurredImage {
  TexturePtr texture;
  int scale_x = 1, scale_y = 1;
  int shift_x = 0, shift_y = 0;
};

// How many times a blur of `sigma` halves its input before blurring (0: it
// runs at full size). Its result at a pixel depends on where the blurred
// rectangle starts only through the halving grid, a step of 2^n pixels.
int blur_halvings(float sigma, bool colour);

// The direct kernel's side of a coverage blur of `sigma`: the sigma left
// after blur_halvings(sigma, false) halvings, its radius in taps (at most 12)
// and its normalised weights (centre first, `weights` holds 13), as
// blur_scaled's passes use them. Radius 0: no kernel pass.
int coverage_blur_kernel(float sigma, float& residual, float* weights);
// The same for a colour (RGBA) blur of `sigma` on both axes: after
// blur_halvings(sigma, true) halvings.
int colour_blur_kernel(float sigma, float& residual, float* weights);

// blur_clamped without the way back up: large blurs stay small (RGBA8), so
// a caller that samples them bilinearly anyway can skip a full-size pass.
// `wanted`: for a caller that reads the result only within these pixels of
// the full-size result (rect's corner at (0, 0)), as draw_scaled samples it:
// on a halved picture each pass then works only the texels those reads
// reach (the same bytes there) and the rest of the picture is transparent
// black. Empty: all of it.
BlurredImage blur_scaled(ContextCore& core, const Texture& src, const IRect& rect, float sigma_x, float sigma_y,
                         GLenum out_format, std::span<const IRect> wanted = {});

// Whether blur_scaled works only what `wanted` reaches. On by default; tests
// turn it off on their thread to compare with the whole picture.
void set_blurs_where_read(bool enabled);
bool blurs_where_read();
// What blur_scaled(…, sigma, sigma, GL_RGBA8, wanted) works when it works
// only the texels `wanted` reaches: its halving steps (the region's edge
// repeated `pad` pixels out first), the kernel across then down, and per
// area read the texels each pass works.
struct ColourBlurWork {
  int width = 0, height = 0;  // the region blurred
  int pad = 0;
  std::vector<int> factors;  // each halving step's, on both axes
  int radius = 0;            // the kernel's, as the passes take it
  float weights[13] = {};    // centre first
  // Per area: each halving step's texels, then the kernel across's, then
  // down's, each pass reading only what the one before it works (none empty).
  std::vector<std::vector<IRect>> chains;
  int out_width = 0, out_height = 0;  // the last picture's size
};
// The work of a width × height region's blur of `sigma` read within
// `wanted`: where the reads reach most of the picture, one chain over every
// texel of each pass (the passes' whole picture); nothing when the blur does
// not halve, no read falls on it, or the reads are not looked at.
std::optional<ColourBlurWork> colour_blur_work(int width, int height, float sigma, std::span<const IRect> wanted);

// Whether blur_scaled works a colour blur read within some areas on the
// CPU (blur_colour_worked) rather than by its passes. On by default; tests
// turn it off on their thread to compare with the passes.
void set_read_blurs_on_cpu(bool enabled);
bool read_blurs_on_cpu();

// The full-size width × height result of a BlurredImage (the texture itself at scale 1).
TexturePtr upsample(ContextCore& core, const BlurredImage& image, int width, int height, GLenum out_format);

// Draws the full-size picture of `image` (whose pixel (0, 0) lands on
// target pixel `at`) over `rect` of the target (target pixels; the rest is
// left alone), the same pixels as upsample() gives, without a full-size
// texture between and without the general draw's shader. Replaces what lies
// there, or (`source_over`) draws premultiplied source-over it. False
// (nothing drawn) when the context or the picture is gone.
bool draw_scaled(ContextCore& core, const BlurredImage& image, IPoint at, const RenderTarget& target,
                 const IRect& rect, bool source_over);

// draw_scaled through a blurred coverage: the picture made opaque (its
// colours over black) times the coverage, which `cover` gives as a blur at
// its working size whose pixel (0, 0) lands on target pixel `cover_at`,
// replacing the target in proportion to the coverage (without a texture:
// full coverage, the picture replaces the target). The same pixels as the
// general draw of the picture's bilinear image shader over black (at full
// alpha, replacing or source-over, no clip) through that blurred coverage.
// False (nothing drawn) when the context, the picture or the coverage is gone.
bool draw_scaled_covered(ContextCore& core, const BlurredImage& image, IPoint at, const RenderTarget& target,
                         const IRect& rect, const BlurredImage& cover, IPoint cover_at);

enum class PointOp : int {
  Copy = 0,
  InvertCoverage = 1,  // 1 − red, for inverse-filled blurred masks
  Tint = 2,            // colour (premultiplied) × alpha: a shadow's colour
  ColorMatrix = 3,     // 4×5 row-major matrix on unpremultiplied colour, clamped, premultiplied
};

// The outer part of a blurred shape, both one-channel textures of one size:
// blurred × (1 − shape), or with `inverse` (the shape's outside was
// blurred) (1 − blurred) × shape. Null when no texture can be allocated.
TexturePtr outer_cut(ContextCore& core, const Texture& blurred, const Texture& shape, bool inverse);

// Writes op(src texel at p + src_offset) into every texel p of dst_rect in dst;
// reads beyond src repeat its edge texels.
// `params`: Tint: 4 floats (premultiplied colour); ColorMatrix: 20 floats.
void point_pass(ContextCore& core, const Texture& src, IPoint src_offset, const Texture& dst, const IRect& dst_rect,
                PointOp op, const float* params = nullptr);

}  // namespace gfx::detail
