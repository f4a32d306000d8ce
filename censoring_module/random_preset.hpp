#pragma once
// The censor type "random": a censor type chosen by weight, once per random
// preset index and context, optionally with a preset of generated parameters.
// Picks live in the context's pick maps (context.hpp) and are never replaced,
// so a random censor keeps its look from frame to frame.
//
// Every draw comes from the RandomSource passed in (the display-process
// thread's generator in the program, a scripted one in tests); the order of
// draws is fixed per generator.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace quenvara::censoring {

// Stores a pick under the index in decimal unless one is stored there. An
// index beyond the random preset list uses the first preset (the pick is still
// filed under the index given). With exclude_mixed, the weight of "mixed" (10)
// is left out. Fails with "No Random preset could be aquired" when there is no
// random preset or no weight left to choose from; nothing is stored then.
Result<void> pick_random_preset(std::uint64_t index, const ModuleConfig& config, RandomPickMap& map,
                                bool exclude_mixed, RandomSource& rng = thread_rng());

struct RandomPickTypeOnly {
  std::int32_t censor_type = 0;  // paints with that type's own selected preset
};

struct RandomPickGenerated {
  PresetRef preset;          // refers to the record held in the pick map
  std::string preset_ident;  // "randomized_<index>"
  std::int32_t censor_type = 0;
};

// Nothing stored (monostate), a type-only pick, or a generated preset.
using FoundRandomPick = std::variant<std::monostate, RandomPickTypeOnly, RandomPickGenerated>;

FoundRandomPick find_random_pick(std::uint32_t index, const RandomPickMap& map);

// A preset of censor type 1 to 9 with random parameters; nothing for other numbers.
std::optional<CensorPresetConfig> generate_random_preset(std::int32_t censor_type, RandomSource& rng);

// The nine generators, in the draw order their records list.
PixelPresetConfig generate_pixel_preset(RandomSource& rng);
BlurPresetConfig generate_blur_preset(RandomSource& rng);
BarPresetConfig generate_bar_preset(RandomSource& rng);
TrianglePresetConfig generate_triangle_preset(RandomSource& rng);
BoxPresetConfig generate_box_preset(RandomSource& rng);
GlitchPresetConfig generate_glitch_preset(RandomSource& rng);
StickerPresetConfig generate_sticker_preset(RandomSource& rng);
SobelPresetConfig generate_sobel_preset(RandomSource& rng);
SplatterPresetConfig generate_splatter_preset(RandomSource& rng);

// mean + N * (max - min) / 6, clamped to [min, max]; N a standard normal draw.
float clamped_normal(RandomSource& rng, float min, float max, float mean);
// The same, rounded half away from zero after clamping.
float clamped_normal_rounded(RandomSource& rng, float min, float max, float mean);

// Red, green and blue from the lowest bytes of three draws; alpha 255.
Color random_color(RandomSource& rng);
// Lowest byte of one draw modulo 5: Rectangle, Circle, Ellipse, Rectangle,
// Line. Hearts are never drawn; rectangles come twice as often.
Shape random_shape(RandomSource& rng);
// Lowest byte of one draw modulo 3.
FontWeight random_font_weight(RandomSource& rng);
// Lowest bit of one draw.
FontSlant random_font_slant(RandomSource& rng);

}  // namespace quenvara::censoring
