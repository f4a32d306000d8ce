#pragma once
// Many filled circles in one draw (Canvas::draw_circles): each with its own
// colour and its own box of device pixels it may touch, blended in order as
// if drawn one after another. Anti-aliased coverage is each pixel's area
// inside the circle, worked out in the shader (within about 3/255 of the
// exact area), so no coverage mask is rasterised or uploaded per circle.

#include "gfx/types.hpp"

namespace gfx {

struct CircleInstance {
  float x = 0, y = 0, radius = 0;  // local coordinates, under the canvas transform
  Color color = 0;                 // unpremultiplied; the paint's alpha scales it
  IRect box;                       // device pixels it may touch (cut further by the clip)
};

}  // namespace gfx
