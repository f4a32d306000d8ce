#pragma once
// The triangle censor: a low-polygon rendition of the area around the
// detections. Edges are found in a blurred copy, vertices placed on a
// jittered grid and on those edges, triangulated (Delaunay) and painted in
// the colour under each centroid or in the preset's colours.
// Runs on the display-process thread inside a paint call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/global.hpp"
#include "gfx/bitmap.hpp"
#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// Pushed presets may ask for any vertex count; the budget N of one paint is
// capped here, at the largest count the random presets make (the fills are
// one draw, but outlines in centroid colours are drawn triangle by triangle,
// so the drawing grows with the count). Edge points stop
// once grid, corners and edge points together reach N; only the grid of an
// area whose sides divide badly into cells can come out a little denser.
inline constexpr std::int32_t kMaxTriangleVertices = 3000;
// Nor more than one vertex per this many pixels of the area: denser
// triangles would copy the picture they are meant to hide.
inline constexpr std::int32_t kMinPixelsPerTriangleVertex = 400;
// And no two vertices closer than this many pixels. Edge pixels side by side
// would otherwise all become vertices, their triangles shrink to half
// pixels, each filled with the colour of the pixel it covers, and the area
// shows its picture unchanged. At this spacing a triangle covers about 28
// pixels or more on average (a tight packing), and one of them, under the
// centroid, keeps its colour.
inline constexpr std::int32_t kMinTriangleVertexSpacing = 8;

// Outline widths are capped here (before the frame scale), at the end of the
// front end's own range and of the random presets': each triangle's outline
// is drawn on its own, over its triangle's box grown by the width, so at
// 50 one paint with thousands of triangles took 10 s at full HD and 50 s at 4K.
inline constexpr float kMaxTriangleStrokeWidth = 5;

// The edge mask of the pixels `area` of `source` (its sides repeated past
// them), blurred with the Gaussian of `sigma` (0 to none): 255 where the
// Sobel gradient of the luminance stays below `threshold` (0 to 1 of the
// luminance range), 0 on edges. Packed: texel (X, y) holds pixels 4X ..
// 4X + 3 of row y in its four channels, rows triangle_edge_mask_width(w)
// texels (4 bytes each) wide. Sigmas up to 2 are worked out on the CPU from
// one read of the area (pixels past the image repeat its edge pixels), larger
// ones in GPU passes over the renderer's blur. A failed read leaves it all
// edges. When `area_pixels` is given and the area lies within the image,
// it receives the pixels read on the CPU path (RGBA premultiplied, w × 4
// bytes a row), so they need not be read again; it is left as it was
// otherwise. `row_edges`, when given, receives each row's count of edge
// pixels where the CPU worked the mask out (left as it was otherwise), and
// `run_edges` the counts in each row's runs of kEdgeMaskRun pixels
// (triangle_edge_mask_runs(w) a row; the last run of a row may be shorter).
// Fails with
// "Failed to create surface for sobel effect", "Failed to create blur image
// filter" or "Failed to create shader from image".
Result<std::vector<std::uint8_t>> triangle_edge_mask(gfx::Canvas& canvas, gfx::DirectContext& direct_context,
                                                     const gfx::ImagePtr& source, const gfx::IRect& area,
                                                     float sigma, float threshold,
                                                     gfx::PixelBuffer* area_pixels = nullptr,
                                                     std::vector<std::size_t>* row_edges = nullptr,
                                                     std::vector<std::uint8_t>* run_edges = nullptr);
inline std::int32_t triangle_edge_mask_width(std::int32_t w) { return w <= 0 ? 0 : (w - 1) / 4 + 1; }
inline constexpr std::int32_t kEdgeMaskRun = 64;

// The edge mask's bands shrink towards the area's bottom where its rows are
// read strip by strip (on by default; the same bytes as bands of one size).
// Tests turn it off to compare. For the whole process: the bands run on
// helper threads.
void set_triangle_mask_bands_tapered(bool enabled);

struct GridPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const GridPoint&, const GridPoint&) = default;
};

// The edge pixels of a w-wide mask (a pixel's first byte 0), in pixel order.
// Pixels are bytes_per_pixel apart, rows row_bytes (at least w ×
// bytes_per_pixel; 0: exactly that) apart: the packed mask is 1 and 4 ×
// triangle_edge_mask_width(w).
std::vector<GridPoint> edge_points_from_mask(std::span<const std::uint8_t> mask, std::int32_t w,
                                             std::size_t bytes_per_pixel = 4, std::size_t row_bytes = 0);

// The same edge pixels read in place, without a list of them (on a full-HD
// mask where every pixel is an edge that list alone would take 16 MB).
// `row_edges`: each row's count of edge pixels when already known (as
// triangle_edge_mask gives them); counted here when it does not hold one
// count per row. `run_edges`: with those, the counts in each row's runs of
// kEdgeMaskRun pixels (as triangle_edge_mask gives them), so runs without a
// rank to visit are skipped uncounted; counted where needed when it does
// not hold a count for every run.
class EdgeMask {
 public:
  EdgeMask(std::span<const std::uint8_t> mask, std::int32_t w, std::size_t bytes_per_pixel = 4,
           std::size_t row_bytes = 0, std::vector<std::size_t> row_edges = {},
           std::vector<std::uint8_t> run_edges = {});
  std::size_t size() const { return count_; }
  // Calls `add` with the edge pixels of rank 0, step, 2 × step, ... (step > 0).
  void every(std::size_t step, const std::function<void(GridPoint)>& add) const;

 private:
  std::size_t runs_per_row() const;

  std::span<const std::uint8_t> mask_;
  std::int32_t w_;
  std::size_t bpp_;
  std::size_t row_;
  std::vector<std::size_t> row_edges_;   // edge pixels in each row
  std::vector<std::uint8_t> run_edges_;  // and in each run of a row (empty: count them)
  std::size_t count_ = 0;
};

// The vertices of one area w × h: the four corners, a jittered grid of about
// (1 - accuracy) × n cells (at least 5), and edge points spread evenly over
// whatever budget is left, until there are n points. Deterministic; each
// point once, and a point closer than kMinTriangleVertexSpacing to one
// already placed is left out (the corners always stay). n is capped at
// kMaxTriangleVertices and the grid at max(n, 5) cells.
std::vector<GridPoint> triangle_seed_points(std::int32_t n, float accuracy, std::int32_t w, std::int32_t h,
                                            std::span<const GridPoint> edge_points);
std::vector<GridPoint> triangle_seed_points(std::int32_t n, float accuracy, std::int32_t w, std::int32_t h,
                                            const EdgeMask& edges);

// The colour (ARGB) of the RGBA pixel under a triangle's centroid.
gfx::Color triangle_centroid_color(std::span<const std::uint8_t> pixels, std::int32_t w, GridPoint a, GridPoint b,
                                   GridPoint c);

// Draws the triangles (three point indices each) in the area's own pixel
// grid, filled and outlined as the preset's colour modes say. `area` is the
// region of `source` they stand for; `pixels` receives its source pixels when
// a mode needs them, unless `read` holds them already (w × h × 4 bytes; the
// fills take them from there). Fills in centroid
// colours are painted on the CPU and drawn as one image. Fails with "Failed
// to read pixels from image", "Failed to create shader from image" or
// "Failed to allocate triangle pixels".
Result<void> draw_triangles(gfx::Canvas& canvas, const TrianglePresetConfig& preset,
                            std::span<const GridPoint> points, std::span<const std::uint32_t> triangles,
                            const gfx::Rect& area, std::int32_t w, std::int32_t h, float stroke_width,
                            const gfx::ImagePtr& source, std::vector<std::uint8_t>& pixels,
                            std::span<const std::uint8_t> read = {});

// The effect over `area` (none: the whole source image) with n vertices,
// through `clip` when given (soft-edged by `feather_paint` unless
// `no_feathering`). Fails with "Failed to create surface for sobel effect",
// "Failed to create blur image filter", "Failed to create shader from image",
// or "While drawing triangles" over a drawing failure.
Result<void> paint_triangulated_area(const std::optional<gfx::Rect>& area, const gfx::ImagePtr& source,
                                     gfx::DirectContext& direct_context, const TrianglePresetConfig& preset,
                                     std::int32_t n, const gfx::Path* clip, bool no_feathering,
                                     gfx::Canvas& canvas, float stroke_width, gfx::Paint& feather_paint);

Result<void> paint_triangle(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                            const gfx::ImagePtr& source, gfx::Paint& paint,
                            const ShapedCensoringParams<TrianglePresetConfig>& params,
                            gfx::DirectContext& direct_context, float width, float height, float frame_scale);

Result<void> paint_triangle_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                    const gfx::ImagePtr& source, gfx::Paint& paint,
                                    const ShapedCensoringParams<TrianglePresetConfig>& params,
                                    gfx::DirectContext& direct_context);

}  // namespace quenvara::censoring
