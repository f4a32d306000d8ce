#pragma once
// Mask filters soften the coverage of what a paint draws (shapes, paths,
// text, image rectangles); draw_paint and clear ignore them.

#include <memory>

#include "gfx/paint.hpp"

namespace gfx {

class MaskFilter {
 public:
  // Normal-style Gaussian blur of the coverage with `sigma` in device pixels,
  // whatever the canvas transform. The blurred coverage reaches about 3σ past
  // the shape; an inverse fill gets the inverted blur of its shape (full
  // coverage far outside it, none deep inside).
  static MaskFilterPtr blur(float sigma);

  float sigma() const { return sigma_; }
  explicit MaskFilter(float sigma) : sigma_(sigma) {}

 private:
  float sigma_;
};

namespace mask_filters {
// Null for a sigma that is not finite or below 1/16 pixel (no visible blur).
// A sigma larger than a sixteenth of the frame's width plus height (at least
// 64) blurs as that much.
inline MaskFilterPtr blur(float sigma) { return MaskFilter::blur(sigma); }
}  // namespace mask_filters

}  // namespace gfx
