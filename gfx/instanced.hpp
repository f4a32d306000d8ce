#pragma once
// Many filled circles (Canvas::draw_circles) or triangles
// (Canvas::draw_triangles), or the stroked outlines of triangles
// (Canvas::draw_triangle_outlines), in one draw, each with its own colour,
// blended in order as if drawn one after another. Anti-aliased coverage is each
// pixel's area inside the shape, worked out in the shader (circles within
// about 3/255 of the exact area, triangles exactly up to float rounding),
// so no coverage mask is rasterised or uploaded per shape.

#include "gfx/types.hpp"

namespace gfx {

struct CircleInstance {
  float x = 0, y = 0, radius = 0;  // local coordinates, under the canvas transform
  Color color = 0;                 // unpremultiplied; the paint's alpha scales it
  IRect box;                       // device pixels it may touch (cut further by the clip)
};

struct TriangleInstance {
  Point a, b, c;    // local coordinates, under the canvas transform
  Color color = 0;  // unpremultiplied; the paint's alpha scales it
};

}  // namespace gfx
