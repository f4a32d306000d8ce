#pragma once
// A mesh of flat-coloured triangles painted on the CPU into an RGBA buffer
// (premultiplied, rows and pixels 4-byte aligned), in bands of rows on a few threads, with the per-pixel
// coverage Canvas::draw_triangles works out in its shader. On a software GL
// the shader runs its whole program for every pixel of every grown triangle;
// here a pixel wholly inside a triangle is one store, and the buffer is then
// uploaded and drawn once as an image.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "gfx/instanced.hpp"

namespace gfx {

// Runs body(first_row, end_row) over [0, rows) in bands on up to eight
// threads when there are `pixels` enough to share (one band otherwise).
// Bands do not overlap; the call returns when all are done. An exception
// thrown by a band (on whichever thread) is rethrown here.
void for_row_bands(int32_t rows, int64_t pixels, const std::function<void(int32_t, int32_t)>& body);

enum class MeshCoverage {
  // Each pixel's area inside the triangle, in 8-bit steps, blended SrcOver.
  AntiAliased,
  // Pixels whose centre is inside (a side counts) take the colour (Src).
  Centres,
};

// Fills rows [0, h) of `pixels` (w × h, RGBA premultiplied, `row_bytes`
// apart) with `background` (unpremultiplied, then premultiplied), then
// paints `triangles` over it in order, in buffer pixel coordinates, each in
// its colour (unpremultiplied). Triangles without area or with coordinates
// that are not finite paint nothing, as in Canvas::draw_triangles.
void raster_triangles(std::span<const TriangleInstance> triangles, MeshCoverage coverage, Color background,
                      uint8_t* pixels, int32_t w, int32_t h, size_t row_bytes);

}  // namespace gfx
