#pragma once
// Mask filters soften the coverage of what a paint draws (shapes, paths,
// text, image rectangles); draw_paint and clear ignore them.

#include <memory>

#include "gfx/paint.hpp"

namespace gfx {

// Normal: the blurred coverage. Outer: the blurred coverage only where the
// shape itself does not cover, blur × (1 − coverage): a soft halo around the
// shape that never lies over it (a shadow drawn outside letters).
enum class BlurStyle : uint8_t { Normal, Outer };

class MaskFilter {
 public:
  // Gaussian blur of the coverage with `sigma` in device pixels, whatever
  // the canvas transform. The blurred coverage reaches about 3σ past the
  // shape; an inverse fill gets the inverted blur of its shape (full coverage
  // far outside it, none deep inside).
  static MaskFilterPtr blur(float sigma, BlurStyle style = BlurStyle::Normal);

  float sigma() const { return sigma_; }
  // Device pixels (square reach) past which a pixel's blurred coverage reads
  // nothing, at least: coverage is whole where the shape covers every pixel
  // this far around, and nil this far beyond the shape.
  int reach() const;
  BlurStyle style() const { return style_; }
  explicit MaskFilter(float sigma, BlurStyle style = BlurStyle::Normal) : sigma_(sigma), style_(style) {}

 private:
  float sigma_;
  BlurStyle style_;
};

// The smallest sigma a blur mask filter takes (below it nothing visibly moves).
inline constexpr float kMinMaskBlurSigma = 1.0f / 16;

namespace mask_filters {
// Null for a sigma that is not finite or below 1/16 pixel (no visible blur).
// A sigma larger than a sixteenth of the frame's width plus height (at least
// 64) blurs as that much.
inline MaskFilterPtr blur(float sigma, BlurStyle style = BlurStyle::Normal) { return MaskFilter::blur(sigma, style); }
}  // namespace mask_filters

}  // namespace gfx
