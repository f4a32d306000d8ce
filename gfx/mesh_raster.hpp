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
#include <vector>

#include "gfx/instanced.hpp"

namespace gfx {

// Runs body(first_row, end_row) over [0, rows) in bands on up to eight
// threads when there are `pixels` enough to share (one band otherwise).
// Bands do not overlap; the call returns when all are done. An exception
// thrown by a band (on whichever thread) is rethrown here.
void for_row_bands(int32_t rows, int64_t pixels, const std::function<void(int32_t, int32_t)>& body);

// The helper threads for_row_bands_in_order hands its bands to (0: it runs
// them on the calling thread). A caller that sizes its bands to a multiple
// of this keeps every helper busy to the last round.
int32_t row_band_helpers();

// Runs body(first_row, end_row) over [0, rows) in bands of `band_rows` rows
// on the helper threads, while this thread calls done(first_row, end_row)
// for each band in order as soon as it and all before it are painted (what
// it does there overlaps the bands still running). After a band or a done
// call throws, no more are done; the first exception is rethrown here once
// every band has ended. Without helpers free, each band runs here, then its
// done call.
void for_row_bands_in_order(int32_t rows, int32_t band_rows, const std::function<void(int32_t, int32_t)>& body,
                            const std::function<void(int32_t, int32_t)>& done);

// Band layouts by their ends: band k covers rows [ends[k - 1], ends[k])
// (the first from row 0). The runner taking them leaves out an end that is
// not above the one before.
//
// Bands over [0, rows) of about `band_rows` rows whose last ones shrink, each
// a quarter smaller than the one before, down to `least_rows`: where each
// band's work can only start once the rows it reads are fed, the work left
// after the last rows come is a small band's. Empty for no rows.
std::vector<int32_t> tapered_row_bands(int32_t rows, int32_t band_rows, int32_t least_rows);

// Runs body(first_row, end_row) over [0, rows) in bands of `band_rows` rows,
// each band reading its input rows up to `reach` past its end, while the
// input comes in: this thread calls feed(first_row, end_row) for the input
// rows in order, in strips of `band_rows`, and a band starts (on a helper, or
// here once all are fed) as soon as the rows it reads are in. Bands do not
// overlap; the call returns when all have ended. When a feed returns false
// no more are made and the bands whose rows never came are not run: the
// call returns false (true when every row was fed). An exception thrown by
// a feed or a band is rethrown here once every band has ended. Without
// helpers free, every feed is made before the first band runs.
bool for_row_bands_fed(int32_t rows, int32_t band_rows, int32_t reach,
                       const std::function<bool(int32_t, int32_t)>& feed,
                       const std::function<void(int32_t, int32_t)>& body);

// for_row_bands_fed over bands ending at `band_ends` (the rows fed band by band).
bool for_row_bands_fed(std::span<const int32_t> band_ends, int32_t reach,
                       const std::function<bool(int32_t, int32_t)>& feed,
                       const std::function<void(int32_t, int32_t)>& body);

// for_row_bands_fed whose bands are also handed on in order, as
// for_row_bands_in_order's: between feeds and after the last, this thread
// calls done(first_row, end_row) for each band as soon as it and all
// before it are painted. A band whose rows never came is neither run nor
// handed on, and none after it is handed on. False when a feed returned
// false. An exception thrown by a feed, a band or a done call ends the
// handing on and is rethrown here once every band has ended. Without
// helpers free, every feed is made first, then each band and its done call.
bool for_row_bands_fed_in_order(int32_t rows, int32_t band_rows, int32_t reach,
                                const std::function<bool(int32_t, int32_t)>& feed,
                                const std::function<void(int32_t, int32_t)>& body,
                                const std::function<void(int32_t, int32_t)>& done);

enum class MeshCoverage {
  // Each pixel's area inside the triangle, in 8-bit steps, blended SrcOver.
  AntiAliased,
  // Pixels whose centre is inside (a side counts) take the colour (Src).
  Centres,
};

// Pixels by a triangle's sides are worked out eight at a time (on by
// default; the same bytes as one at a time). Tests turn it off to compare.
// For the whole process: the bands run on helper threads.
void set_mesh_edges_eight_at_a_time(bool enabled);

// Fills rows [0, h) of `pixels` (w × h, RGBA premultiplied, `row_bytes`
// apart) with `background` (unpremultiplied, then premultiplied), then
// paints `triangles` over it in order, in buffer pixel coordinates, each in
// its colour (unpremultiplied). Triangles without area or with coordinates
// that are not finite paint nothing, as in Canvas::draw_triangles.
void raster_triangles(std::span<const TriangleInstance> triangles, MeshCoverage coverage, Color background,
                      uint8_t* pixels, int32_t w, int32_t h, size_t row_bytes);

// The same over rows [0, rows.size()) whose w pixels start at rows[y]
// (4-byte aligned; a null or unaligned row paints nothing at all), in bands
// of `band_rows` rows handed to done(first_row, end_row) in order as they
// are painted (for_row_bands_in_order): a caller can send painted rows on
// while the rest are painted.
void raster_triangles_in_order(std::span<const TriangleInstance> triangles, MeshCoverage coverage, Color background,
                               std::span<uint8_t* const> rows, int32_t w, int32_t band_rows,
                               const std::function<void(int32_t, int32_t)>& done);

// The same with triangle i in colour_of(i) (unpremultiplied; the instances'
// own colours are not used), asked for on the band threads for the triangles
// each band paints, so that no thread works out every colour before the
// first band can start. It may be asked from several threads at once, and
// more than once for a triangle that crosses bands: it must give the same
// colour every time.
void raster_triangles_in_order(std::span<const TriangleInstance> triangles,
                               const std::function<Color(size_t)>& colour_of, MeshCoverage coverage,
                               Color background, std::span<uint8_t* const> rows, int32_t w, int32_t band_rows,
                               const std::function<void(int32_t, int32_t)>& done);

}  // namespace gfx
