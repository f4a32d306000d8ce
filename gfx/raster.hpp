#pragma once
// Anti-aliased coverage of paths, strokes and glyph outlines, rasterised by
// Cairo into A8 masks on the CPU; the GPU applies them as coverage.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "gfx/types.hpp"

namespace gfx::detail {

// Coverage bytes over `bounds` (device pixels), rows of `stride` bytes.
struct Mask {
  IRect bounds;
  int stride = 0;
  std::vector<uint8_t> pixels;
  bool blank = false;  // every byte 0: coverage added is written, not merged
};

struct StrokeStyle {
  float width = 0;  // 0: a hairline one device pixel wide
  float miter = 4;
  Paint::Cap cap = Paint::Cap::Butt;
  Paint::Join join = Paint::Join::Miter;
};

// A mask of `bounds` with every byte `value`.
Mask make_mask(const IRect& bounds, uint8_t value);

// Adds the fill of a device-space path (its fill rule; inverse rules cover
// the outside) into `mask`: mask = mask + fill·(1 − mask). The coverage of
// recent fills is kept per thread (at most kMaxFillCacheBytes, least
// recently used first out; no fill over kMaxFillCacheEntryBytes) and a path
// filled again, point for point, is copied from it.
void add_fill(Mask& mask, const Path& device_path, bool anti_alias);
inline constexpr size_t kMaxFillCacheBytes = size_t(16) << 20;
inline constexpr size_t kMaxFillCacheEntryBytes = size_t(2) << 20;
// On by default; off empties it. Tests compare with and without.
void set_fill_cache(bool enabled);
// Bytes the calling thread's kept fills take.
size_t fill_cache_bytes();

// A device-space path whose contours lie in groups far apart (shapes spread
// over a frame) split into those groups, each with the area it needs: the
// area a caller computes from a group's bounds (`area_of`); groups whose areas
// meet are merged, so the areas returned never overlap. No contour of a group
// reaches outside its area, so the whole path's coverage is nil outside the
// areas. Empty when the path is one group (or has too many contours to be
// worth it).
struct PathPiece {
  Path path;
  IRect area;
};
std::vector<PathPiece> split_far_apart(const Path& device_path, const std::function<IRect(const Rect&)>& area_of);
// The same with each group's area its bounds, a pixel to spare around, within
// `area`; none for an inverse fill.
std::vector<PathPiece> split_far_apart_within(const Path& device_path, const IRect& area);
// On by default; tests turn it off on their thread to compare with whole paths.
void set_path_splitting(bool enabled);

// The bounds of each contour's points (curves lie within their control
// points), in order; none when any point is not finite or there are more
// than `max_contours` contours.
std::optional<std::vector<Rect>> contour_bounds(const Path& path, size_t max_contours);

// Rectangles that hold every pixel of `boxes` lying within `within`, as
// bands of rows that never overlap, each from the leftmost to the
// rightmost box in its rows: the bands that shade the fewest pixels when
// each band costs `band_cost` pixels more (a draw's setup). Rows that no
// box crosses are in no band unless bridging them costs less. More than
// `max_bands` bands: `within` alone. Empty when no box meets `within`.
std::vector<IRect> row_bands(std::span<const IRect> boxes, const IRect& within, int64_t band_cost,
                             size_t max_bands);
// On by default; off, row_bands gives `within` alone when a box meets it
// (tests compare drawing with and without bands).
void set_row_bands(bool enabled);

// Adds the stroke of a local-space path drawn through `device_matrix`.
void add_stroke(Mask& mask, const Path& local_path, const Matrix& device_matrix, const StrokeStyle& style,
                bool anti_alias);

// Device bounds a stroke can touch: the path's bounds grown by the pen.
Rect stroke_device_bounds(const Path& local_path, const Matrix& device_matrix, const StrokeStyle& style);

}  // namespace gfx::detail
