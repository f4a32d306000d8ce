#pragma once
// Word walls: rows of repeated words, turned by an angle, cut out of the
// censor shapes and filled with a colour or the uncovered source image.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/path.hpp"
#include "gfx/text.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// One pass of the chosen words and how passes and rows repeat.
struct WordWallLayout {
  std::string text;
  gfx::Font font;
  float angle = 0;  // degrees
  Color color;
  float horizontal_advance = 0;  // width of one text pass
  float vertical_advance = 0;    // distance between rows
  float line_shift = 0;          // extra horizontal offset per row
};

// Bounds on what a pushed preset can ask of one paint. A wall never needs
// more than a few hundred spaces between words or letters taller than the
// frame; words past the first kMaxWordWallWords of the pool are not drawn
// from, and a text pass stops growing at kMaxWordWallTextBytes.
inline constexpr std::uint32_t kMaxWordWallSpaces = 256;
inline constexpr std::size_t kMaxWordWallWords = 1024;
inline constexpr std::size_t kMaxWordWallTextBytes = 16384;

// The layout for a word-wall state (its words and angle chosen on first use,
// from `rng`) over a picture whose mean side is `average_side`. The font size
// is capped at twice the mean side, so at least the frame's larger side.
Result<WordWallLayout> create_word_wall_layout(WordWallState& state, const WordWallPresetConfig& preset,
                                               float average_side, RandomSource& rng);
// The same with the calling thread's random generator.
Result<WordWallLayout> create_word_wall_layout(WordWallState& state, const WordWallPresetConfig& preset,
                                               float average_side);

// A wall never holds more letters than this, so a pushed preset (tiny
// letters, rows a pixel apart) cannot make one paint take unbounded time. Only
// letters that can reach the region the wall covers count; when they are more,
// rows are left out evenly over the wall, which thins it rather than leaving
// a bare band.
inline constexpr std::size_t kMaxWordWallGlyphs = 20000;

// The rows' coverage resampled into the device pixels `area` of one
// placement (the map from wall space onto a canvas that is not transformed),
// in 8-bit steps, as the renderer's draw of the rows keeps it there.
struct WordWallPlacedCoverage {
  gfx::Matrix wall_to_device;
  gfx::IRect area;
  std::vector<std::uint8_t> coverage;  // area's width × height, row by row
};

// The rows of one wall rasterised once, in wall space: row i's baseline at
// y = (i + 0.5) * vertical advance, x from 0 to the widest the wall can be in
// this frame, holding the letters that can reach the region the wall was made
// for (its size rounded up to a step, so a region that jitters keeps them).
// Kept in the context's WordWallState and reused by every frame whose key
// matches, so the glyph outlines are not rasterised per frame.
struct WordWallRows {
  std::string text;
  gfx::TypefacePtr typeface;
  float font_size = 0;
  float horizontal_advance = 0;
  float vertical_advance = 0;
  float line_shift = 0;
  std::int32_t lines = 0;
  int width = 0;
  int height = 0;
  float angle = 0;   // degrees
  gfx::Rect reach;   // the region the letters were kept for, in its own space
  gfx::ImagePtr coverage;  // alpha only, width by height
  // The rows holding letters, each as the top and bottom of its letters'
  // ink (y down, in its own space), from the top: the coverage is nil
  // between them.
  std::vector<std::pair<float, float>> inked_rows;
  // The coverage where the rows are placed, worked out the second time in a
  // row they are drawn there and kept while they stay (the placement seen
  // last is remembered for that); the display-process thread's alone.
  mutable std::shared_ptr<const WordWallPlacedCoverage> placed;
  mutable std::optional<std::pair<gfx::Matrix, gfx::IRect>> last_placement;
};

struct WordWallPaintingParams {
  std::shared_ptr<const WordWallRows> rows;
  gfx::Matrix wall_to_canvas;  // turns the rows by the angle over the rectangle
  gfx::Rect box;               // the part of the rows that covers the rectangle, in wall space
  gfx::Paint paint;            // the colour or the source image, without feathering
  gfx::ImagePtr source;        // the image the letters show; null when they take a colour
  float feathering = 0;
};

// Nothing when the preset has no words; otherwise the layout of the
// context's state under `key` (created empty on first use).
Result<std::optional<WordWallLayout>> get_word_wall_layout(CensoringContext& context,
                                                           const WordWallPresetConfig& preset,
                                                           const std::string& key, float width, float height);

// The rows of text covering `rect` at the layout's angle, and the paint they
// are filled with (feathered when feathering > 0). Nothing when there is no
// word or the rows do not advance.
Result<std::optional<WordWallPaintingParams>> create_word_wall_painting_params(
    const WordWallPresetConfig& preset, const std::string& key, CensoringContext& context,
    const gfx::ImagePtr& source, const gfx::Rect& rect, float feathering);

// The censor path painted with the word wall's paint where it meets the text.
void paint_word_wall(const WordWallPaintingParams& params, const gfx::Path& censor_path, gfx::Canvas& canvas);

// What the painter knows lies under a wall: the opaque `colour` over the
// device pixels `filled`, except within the device pixels `elsewhere`, where
// the draws before the wall may have left anything.
struct WordWallUnder {
  gfx::Color colour = 0;
  gfx::IRect filled;
  std::vector<gfx::IRect> elsewhere;
};

// At most this many rectangles of a WordWallUnder are looked at; with more,
// what lies under the wall is read as when nothing is known.
inline constexpr std::size_t kMaxWordWallUnderRects = 256;

// The text drawn with the word wall's paint over the rectangle the params
// were made for (turned with the rows), without any other clip. `under`,
// when given, tells what the canvas holds there (see WordWallUnder).
void draw_word_wall(const WordWallPaintingParams& params, gfx::Canvas& canvas, const WordWallUnder* under = nullptr);

// draw_word_wall worked out on the CPU, where the canvas is not transformed,
// no clip shape applies, the letters take the source image or an opaque
// colour, the wall covers at least kMinWordWallOnCpuPixels and its
// placement is the one of the draw before (its coverage then kept): the
// pixels under the wall and the source read back, blended as an 8-bit
// target blends them, and written back in bands of rows. Nothing when the
// draw is not one of those (nothing was written; the renderer draws it);
// otherwise the device pixels still to be drawn, empty unless a write
// failed. With `under` (the wall's pixels all within its `filled`), only
// the pixels `elsewhere` are read from the canvas; the rest are blended over
// its colour. The source is read while the draws before the wall still run.
inline constexpr std::int64_t kMinWordWallOnCpuPixels = 256 * 256;
std::optional<gfx::IRect> draw_word_wall_on_cpu(const WordWallPaintingParams& params, gfx::Canvas& canvas,
                                                const WordWallUnder* under = nullptr);

// draw_word_wall by the renderer alone.
void draw_word_wall_on_gpu(const WordWallPaintingParams& params, gfx::Canvas& canvas);

}  // namespace quenvara::censoring
