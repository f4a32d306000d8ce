#pragma once
// The halftone pixel censor: a region of the frame read back and turned, on
// the CPU, into printed dots (four turned CMYK screens on white paper, or one
// screen of a chosen colour over a tinted region), then drawn back. Runs on
// the painting (display-process) thread.

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "censoring_module/config.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// Dot size, dot radius and screen pitch for a preset at frame scale s.
struct HalftoneScreen {
  float size = 1;   // round(s × strength), at least 1 and at most the frame's longer side
  float r = 0;      // radius of a disc of area size²
  float pitch = 1;  // distance between screen points, at least 1
};

// Upper bound of the simple steps one screen may take over a frame of
// width × height: 32 per pixel of the frame (at least of a full-HD one).
double halftone_work_budget(float width, float height);

// Simple steps one screen may take at this pitch: lattice points walked plus
// the pixels their sampling boxes and dots may touch (an upper bound).
double halftone_screen_work(double pitch, double r, const gfx::Rect& rect, double region_w, double region_h,
                            bool accurate_sampling);

// The screen for rectangle `rect` of a width × height frame. A density that
// is NaN, zero or negative counts as 1; the pitch grows past r / density only
// as far as needed to keep one screen's dot work within
// halftone_work_budget.
HalftoneScreen halftone_screen(const PixelPresetConfig& preset, float s, const gfx::Rect& rect, float width,
                               float height);

// Where the region buffer lies in the frame.
struct HalftoneRegion {
  int ox = 0, oy = 0;
  int w = 0, h = 0;
};

// The region a screen of radius r over `rect` reads, cut to the frame; empty
// (w or h 0) when nothing of it lies inside the frame.
HalftoneRegion halftone_region(const gfx::Rect& rect, float r, float width, float height);

struct HalftoneColors {
  std::uint8_t color[3] = {0, 0, 0};  // dot colour, simple screen
  float ca = 0;                       // its alpha / 256
  std::uint8_t bg[3] = {0, 0, 0};     // tint of the region, simple screen
  float ba = 0;                       // its alpha / 256
};

HalftoneColors halftone_colors(const PixelPresetConfig& preset);

// The halftoned picture of `pixels` (w × h, RGBA premultiplied, rows of 4w
// bytes, at (ox, oy) in the frame).
std::vector<std::uint8_t> halftone_pixels(std::vector<std::uint8_t> pixels, float r, float pitch,
                                          const HalftoneRegion& region, const gfx::Rect& rect,
                                          const HalftoneColors& colors, bool accurate_sampling, bool cmyk);

// Whether the CMYK screens lay their dots eight pixels at a time (where the
// processor has AVX2) rather than four: the same bytes either way. Allowed
// by default; turned off, every thread lays them four at a time (so tests
// can compare the two).
void set_halftone_wide_dots(bool allowed);
bool halftone_wide_dots();

// Calls `dot` with the frame coordinates of each point of a square lattice of
// the pitch, turned by −angle, that covers `rect` and lies inside the region.
void walk_screen_grid(const HalftoneRegion& region, const gfx::Rect& rect, float angle_degrees, float pitch,
                      const std::function<void(float x, float y)>& dot);

// What the dot functions read and write.
struct HalftoneDotTarget {
  const std::uint8_t* pixels = nullptr;  // region buffer
  std::uint8_t* out = nullptr;           // CMYK: the paper
  float* coverage = nullptr;             // simple: w × h
  HalftoneRegion region;
  float r = 0;
  bool accurate_sampling = false;
  // Optional, with accurate sampling: the summed-area table of the amount
  // the dots read over region rows [sums_top, sums_bottom) ((w + 1) ×
  // (sums_bottom − sums_top + 1) sums, entry (i, j) the sum over the pixels
  // of those rows left of i and above row sums_top + j), so a box's mean
  // costs four reads. Boxes reaching outside those rows are summed directly.
  const std::uint32_t* amount_sums = nullptr;
  int sums_top = 0;
  int sums_bottom = std::numeric_limits<int>::max();
  // The rows of the region the dots may write, [row_begin, row_end): a band
  // of the region whose pixels one thread owns (dots read any pixel).
  int row_begin = 0;
  int row_end = std::numeric_limits<int>::max();
};

// Amount channel of a CMYK screen: 0 red, 1 green, 2 blue, 3 the black amount.
void cmyk_dot(const HalftoneDotTarget& target, const std::uint8_t ink[3], int amount_channel, float x, float y);
void simple_dot(const HalftoneDotTarget& target, float x, float y);

// Halftones `rect` of the source at scale s and draws it with the paint:
// through the path when there is one (forward), at its place otherwise.
// Fails with "Failed to read pixels from image", "Failed to create image from
// modified pixels" or "Failed to create out image shader".
Result<void> paint_halftone(const PixelPresetConfig& preset, gfx::Canvas& canvas, const gfx::ImagePtr& source,
                            gfx::Paint& paint, const gfx::Path* path, const gfx::Rect& rect, float s);

}  // namespace quenvara::censoring
