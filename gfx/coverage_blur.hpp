#pragma once
// Renderer internals: the coverage blur of blur_scaled (a GL_R8 result)
// worked out on the CPU from a mask already in memory. A mask rasterised on
// the CPU is blurred where it lies and only the small result is uploaded:
// on a software GL each of blur_scaled's passes waits for the one before it
// and for the upload, which costs more than the few pixels it blurs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gfx/blur.hpp"
#include "gfx/gpu.hpp"

namespace gfx::detail {

// A blur at its working size, in memory: what blur_scaled's texture holds
// (one byte a pixel, rows `width` apart), with the same scale and shift.
struct CoverageBlur {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  int scale = 1;
  int shift = 0;
};

// The blur of the w × h coverage at `pixels` (rows `stride` bytes apart),
// edges clamped, by the same steps as blur_scaled(…, sigma, sigma, GL_R8):
// the halvings (2 × 2 means, the edge repeated out to the blur's reach
// first), the direct kernel across then down, each step rounded to eight
// bits as its texture stores it, in the same float operations as the
// passes: on the software rasteriser the very same bytes (another GL may
// round a step differently here and there). Nothing for an empty mask, a sigma
// that blurs nothing (blur_scaled then copies), sizes past a texture's or
// no memory. `parallel`: each step on the band threads when it is large
// enough (off for a caller already on one of them).
std::optional<CoverageBlur> blur_coverage(const uint8_t* pixels, int w, int h, size_t stride, float sigma,
                                          bool parallel = true);

// Blurred fills blur their pieces' coverage here (blur_coverage) and upload
// the small results, rather than uploading the masks for the GPU's passes.
// On by default; tests turn it off on their thread to compare with the
// passes.
void set_fill_blurs_on_cpu(bool enabled);
bool fill_blurs_on_cpu();

// Letters drawn with their shadow are composed over it here
// (compose_letters_over_shadow) rather than by the one-pass draw's shader.
// On by default; tests turn it off on their thread to compare with the
// shader.
void set_letters_composed_on_cpu(bool enabled);
bool letters_composed_on_cpu();

// Letters over their outer shadow, each pixel as the one-pass draw's shader
// computes it from the letters' coverage c (the w × h mask at `mask`, rows
// `stride` apart) and the shadow's blur s of that mask (read bilinearly at
// its working size): S·s·(1 − c) + (1 − S.a·s·(1 − c))·L·c, S and L the
// premultiplied shadow and letters colours, stored in eight bits a channel.
// `rgba` receives w × h pixels, rows `rgba_stride` bytes apart. False
// (nothing written) for colours that are not finite or a blur without
// texels. `parallel` as for blur_coverage.
bool compose_letters_over_shadow(const uint8_t* mask, int w, int h, size_t stride, const CoverageBlur& blur,
                                 const float shadow[4], const float letters[4], uint8_t* rgba, size_t rgba_stride,
                                 bool parallel = true);

// The picture a Src draw of a w × h image through a clamped colour blur of
// `sigma` (image_filters::blur) leaves on an untransformed target of its
// size, worked out on the CPU by the GPU's own steps: blur_scaled(…,
// GL_RGBA8)'s halvings (the edge repeated out to the blur's reach first),
// the kernel across then down, each step rounded to eight bits as its
// texture stores it, then draw_scaled's bilinear way up, all in the same
// float operations as the passes (on the software rasteriser the very same
// bytes). For a full frame this costs the band threads less than the
// passes cost the software rasteriser, and no pass waits for another.
//   `read(y0, y1, rows)` puts the image's premultiplied RGBA rows y0 to y1
// at `rows` (w × 4 bytes a row); it is called on this thread, rows in order.
//   `done(y0, y1, rows)` is given the finished rows y0 to y1 (w × 4 bytes a
// row) on this thread, top to bottom, as soon as they are ready; pixels
// inside any of `skip` (pixels the caller will not use) are left unworked.
// False when a read or done call fails (no more are made then), for a sigma
// that does not halve (blur_halvings(sigma, true) == 0: the passes run at
// full size, which this does not do), sizes past a texture's, or no memory.
bool blur_colour_frame(int w, int h, float sigma, std::span<const IRect> skip,
                       const std::function<bool(int, int, uint8_t*)>& read,
                       const std::function<bool(int, int, const uint8_t*)>& done);

// The last picture of the colour blur `work` describes (out_width ×
// out_height premultiplied RGBA, rows tight), worked out here by the
// passes' own steps in their float operations (on the software rasteriser
// the very same bytes): each area's texels pass by pass, the down pass's
// kept and every other texel transparent black, as blur_scaled leaves them.
// `read(area, pixels)` puts the region's premultiplied RGBA pixels of
// `area` (region coordinates, within it) at `pixels`, rows area.width() × 4
// bytes apart; it is called on this thread. Nothing when a read fails or
// memory runs out.
std::optional<std::vector<uint8_t>> blur_colour_worked(const ColourBlurWork& work,
                                                       const std::function<bool(const IRect&, uint8_t*)>& read);

// Blurred frames are worked out here (blur_colour_frame) where the draw
// allows it, rather than by the GPU's passes. On by default; tests turn it
// off on their thread to compare with the passes.
void set_frame_blurs_on_cpu(bool enabled);
bool frame_blurs_on_cpu();

// blur_colour_frame and blur_colour_worked work two pixels a vector (AVX2)
// where the processor can; tests turn that off on their thread to check that the four-lane
// code beside it gives the same bytes. True when it is used.
void set_frame_blur_avx2(bool enabled);
bool frame_blur_avx2();

}  // namespace gfx::detail
