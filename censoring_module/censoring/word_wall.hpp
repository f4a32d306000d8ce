#pragma once
// Word walls: rows of repeated words, turned by an angle, cut out of the
// censor shapes and filled with a colour or the uncovered source image.

#include <optional>
#include <string>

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

struct WordWallPaintingParams {
  gfx::Path path;  // the rows as outlines, in canvas coordinates
  gfx::Paint paint;
};

// Nothing when the preset has no words; otherwise the layout of the
// context's state under `key` (created empty on first use).
Result<std::optional<WordWallLayout>> get_word_wall_layout(CensoringContext& context,
                                                           const WordWallPresetConfig& preset,
                                                           const std::string& key, float width, float height);

// The rows of text covering `rect` at the layout's angle, and the paint they
// are filled with (feathered when feathering > 0).
Result<std::optional<WordWallPaintingParams>> create_word_wall_painting_params(
    const WordWallPresetConfig& preset, const std::string& key, CensoringContext& context,
    const gfx::ImagePtr& source, const gfx::Rect& rect, float feathering);

// The censor path painted with the word wall's paint where it meets the text.
void paint_word_wall(const WordWallPaintingParams& params, const gfx::Path& censor_path, gfx::Canvas& canvas);

}  // namespace quenvara::censoring
