#pragma once
// Many filled circles (Canvas::draw_circles) or triangles
// (Canvas::draw_triangles), or the stroked outlines of triangles
// (Canvas::draw_triangle_outlines), in one draw, each with its own colour,
// blended in order as if drawn one after another. Anti-aliased coverage is each
// pixel's area inside the shape, worked out in the shader (circles within
// about 3/255 of the exact area, triangles exactly up to float rounding),
// so no coverage mask is rasterised or uploaded per shape.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "gfx/path.hpp"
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

// a × b / 255 for bytes a and b as the 8-bit frame's blending works it out
// on a software GL (Mesa's): (p + p / 256 + 128) / 256 for p = a × b, the
// exact rounding but for 24 products, which come out one lower.
constexpr uint8_t target_mul_255(uint32_t a, uint32_t b) {
  const uint32_t p = a * b;
  return uint8_t((p + (p >> 8) + 128) >> 8);
}

// Paints `circles` in order over a w × h RGBA buffer (premultiplied, rows
// `row_bytes` apart, 4-byte aligned), source-over and anti-aliased as
// Canvas::draw_circles draws them on a plain canvas with an opaque paint:
// the same coverage in 8-bit steps, blended as an 8-bit target blends. The
// circles are in buffer pixels, each cut to its box. With `under` (the same
// layout) each row is first copied from it. Rows are painted in bands on a
// few threads; a pixel wholly inside an opaque circle is one store, so on a
// software GL this costs far less than shading every pixel of the circles.
void raster_circles(std::span<const CircleInstance> circles, const uint8_t* under, uint8_t* pixels, int32_t w,
                    int32_t h, size_t row_bytes);

// Cuts `circles` out of the same kind of buffer as clip_path(clip,
// Intersect, anti-aliased) and then Canvas::draw_circles with
// BlendMode::DstOut do on a plain canvas: each pixel keeps the share that
// the circle's coverage times the clip's, in 8-bit steps, leaves of it, as
// an 8-bit target blends it. `clip` is in buffer pixels, filled by its fill
// rule; an inverse fill or one that is not finite cuts nothing (the latter
// clips everything away on a canvas too).
void raster_circle_cuts(std::span<const CircleInstance> circles, const Path& clip, uint8_t* pixels, int32_t w,
                        int32_t h, size_t row_bytes);

// raster_circles (without `under`) and then raster_circle_cuts over one
// w × h buffer, worked out once and painted a band of rows at a time (on
// any thread; bands that do not overlap at once): a caller can send each
// band on as soon as it is painted while others are painted. Rows painted
// are the same as those the two calls paint.
class CircleRaster {
 public:
  CircleRaster(std::span<const CircleInstance> circles, std::span<const CircleInstance> cuts, const Path& clip,
               int32_t w, int32_t h);
  ~CircleRaster();
  CircleRaster(const CircleRaster&) = delete;
  CircleRaster& operator=(const CircleRaster&) = delete;

  // Paints rows [y0, y1) (cut to the buffer) of a buffer of the size given,
  // laid out as for raster_circles; a buffer that is not usable there is
  // left as it is.
  void paint_rows(uint8_t* pixels, size_t row_bytes, int32_t y0, int32_t y1) const;

 private:
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;
  int32_t w_, h_;
};

}  // namespace gfx
