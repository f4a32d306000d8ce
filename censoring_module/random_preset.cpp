/*
 * Draws random presets and random picks for the Random censor type. clamped_normal is the base
 * draw: a normal value around a mean, with one sixth of the range as deviation, clamped into the
 * range. The per-type generators fill a preset from these draws and from random colours, shapes
 * and enum values, then turn on cluster, caption and word wall. pick_random_preset chooses a
 * censor type by weight, and in Randomized mode a generated preset too, filing the pick under the
 * index's decimal text; find_random_pick reads it back. Each generator draws in a fixed order, so
 * one seed gives the same preset only while that order stays unchanged.
 */
#include "censoring_module/random_preset.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "censoring_module/math_util.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

constexpr std::int32_t kMixedCensorType = static_cast<std::int32_t>(CensorType::Mixed);

template <class E>
E uniform_enum(RandomSource& rng) {
  // Draws a uniform value among the count given by EnumNames and casts it straight to the enum;
  // like uniform_of, which uses the result as an array index, it needs range_u32 to exclude its
  // upper bound.
  return static_cast<E>(rng.range_u32(0, static_cast<std::uint32_t>(EnumNames<E>::count)));
}

template <class E, std::size_t N>
E uniform_of(RandomSource& rng, const E (&values)[N]) {
  return values[rng.range_u32(0, static_cast<std::uint32_t>(N))];
}

// The fields every generated preset starts with.
struct Common {
  float scale;
  Shape shape;
  float feathering;
};

Common draw_common(RandomSource& rng) {
  Common common{};
  // Scale lands in [1, 1.75] around 1.25. Feathering's mean equals its minimum, so about half of
  // all draws clamp to exactly 0.
  common.scale = clamped_normal(rng, 1.0f, 1.75f, 1.25f);
  common.shape = random_shape(rng);
  common.feathering = clamped_normal(rng, 0.0f, 25.0f, 0.0f);
  return common;
}

// The shaped presets follow with rounding and a border; the border has no
// width, but its colour is drawn all the same.
template <class T>
void draw_shaped(T& preset, RandomSource& rng) {
  const Common common = draw_common(rng);
  preset.scale = common.scale;
  preset.shape = common.shape;
  preset.feathering = common.feathering;
  preset.rounding = clamped_normal(rng, 0.0f, 25.0f, 0.0f);
  preset.border_width = 0;
  preset.border_color = random_color(rng);
}

template <class T>
void draw_plain(T& preset, RandomSource& rng) {
  const Common common = draw_common(rng);
  preset.scale = common.scale;
  preset.shape = common.shape;
  preset.feathering = common.feathering;
}

// Every generated preset gets cluster, caption and word wall turned on, each bound to preset index
// 0 of its kind.
template <class T>
void enable_extras(T& preset) {
  preset.cluster = true;
  preset.cluster_preset_index = 0;
  preset.caption = true;
  preset.caption_preset_index = 0;
  preset.word_wall = true;
  preset.word_wall_preset_index = 0;
}

// Only converts; the value that reaches it has already been rounded by clamped_normal_rounded.
std::int32_t rounded_int(float value) { return saturating_cast<std::int32_t>(value); }

}  // namespace

float clamped_normal(RandomSource& rng, float min, float max, float mean) {
  // One sixth of the range as deviation puts three deviations on each side of a centred mean; the
  // result is then clamped. Example: min 10, max 40 and mean 20 give deviation 5; a normal draw of
  // 1.5 gives 27.5, and one of 5 gives 45, clamped to 40.
  const float deviation = (max - min) / 6.0f;
  const float value = mean + static_cast<float>(rng.standard_normal()) * deviation;
  return std::clamp(value, min, max);
}

float clamped_normal_rounded(RandomSource& rng, float min, float max, float mean) {
  // std::round sends halves away from zero, e.g. 2.5 becomes 3.
  return std::round(clamped_normal(rng, min, max, mean));
}

Color random_color(RandomSource& rng) {
  // Each channel is the low byte of its own 32-bit draw, so a colour always uses three draws and
  // is always opaque.
  const auto r = static_cast<std::uint8_t>(rng.next_u32());
  const auto g = static_cast<std::uint8_t>(rng.next_u32());
  const auto b = static_cast<std::uint8_t>(rng.next_u32());
  return Color::argb(255, r, g, b);
}

Shape random_shape(RandomSource& rng) {
  static constexpr Shape kShapes[5] = {Shape::Rectangle, Shape::Circle, Shape::Ellipse,
                                       Shape::Rectangle, Shape::Line};
  // The low byte mod 5 picks one of five slots, and Rectangle fills two of them. Of 256 byte
  // values, 52 give remainder 0 and 51 give each other remainder, so Rectangle comes up 103 times
  // in 256 and each other shape 51.
  return kShapes[(rng.next_u32() & 0xFF) % 5];
}

FontWeight random_font_weight(RandomSource& rng) {
  // Low byte mod 3 gives value 0 for 86 of the 256 bytes and 1 or 2 for 85 each.
  return static_cast<FontWeight>((rng.next_u32() & 0xFF) % 3);
}

FontSlant random_font_slant(RandomSource& rng) {
  return (rng.next_u32() & 1) != 0 ? FontSlant::Italic : FontSlant::Upright;
}

PixelPresetConfig generate_pixel_preset(RandomSource& rng) {
  PixelPresetConfig preset;
  draw_shaped(preset, rng);
  // Every PixelType can come up, each with the same chance.
  preset.ty = uniform_enum<PixelType>(rng);
  preset.strength = clamped_normal(rng, 10.0f, 40.0f, 20.0f);
  // Grid width is 0, yet the grid colour below still uses a draw.
  preset.grid_width = 0;
  preset.grid_color = random_color(rng);
  preset.density = clamped_normal(rng, 1.0f, 2.5f, 1.5f);
  preset.color = random_color(rng);
  preset.bg_color = random_color(rng);
  preset.channel_colors = 256;
  preset.grayscale = rng.chance(0.2f);
  preset.scale_with_detection = true;
  preset.accurate_sampling = true;
  preset.color_mode = uniform_of(rng, {PixelColorMode::Cmyk, PixelColorMode::Simple});
  enable_extras(preset);
  return preset;
}

BlurPresetConfig generate_blur_preset(RandomSource& rng) {
  BlurPresetConfig preset;
  draw_shaped(preset, rng);
  preset.ty = uniform_of(rng, {BlurType::Gaussian, BlurType::Diffusion});
  preset.strength = clamped_normal(rng, 10.0f, 40.0f, 20.0f);
  preset.grayscale = rng.chance(0.2f);
  enable_extras(preset);
  return preset;
}

BarPresetConfig generate_bar_preset(RandomSource& rng) {
  BarPresetConfig preset;
  draw_shaped(preset, rng);
  preset.ty = uniform_of(rng, {BarType::Paint, BarType::Erase});
  preset.color = random_color(rng);
  preset.opacity = clamped_normal(rng, 0.9f, 1.0f, 1.0f);
  enable_extras(preset);
  return preset;
}

TrianglePresetConfig generate_triangle_preset(RandomSource& rng) {
  TrianglePresetConfig preset;
  draw_shaped(preset, rng);
  preset.vertex_count = clamped_normal(rng, 500.0f, 3000.0f, 1000.0f);
  preset.threshold = clamped_normal(rng, 0.0f, 100.0f, 50.0f);
  preset.accuracy = clamped_normal(rng, 0.0f, 1.0f, 0.7f);
  preset.blurring = clamped_normal(rng, 1.0f, 5.0f, 1.0f);
  preset.line_join = uniform_of(rng, {LineJoin::Miter, LineJoin::Round, LineJoin::Bevel});
  preset.fill_color_mode = uniform_of(rng, {ColorMode::Auto, ColorMode::Custom});
  preset.fill_color = random_color(rng);
  preset.transparent_color = false;
  preset.gradients = false;
  preset.stroke_color_mode = uniform_of(rng, {ColorMode::Auto, ColorMode::Custom});
  preset.stroke_color = random_color(rng);
  // Stroke width is rounded to a whole number from 0 to 5, and it is 0 for more than half of the
  // draws.
  preset.stroke_width = clamped_normal_rounded(rng, 0.0f, 5.0f, 0.0f);
  enable_extras(preset);
  return preset;
}

BoxPresetConfig generate_box_preset(RandomSource& rng) {
  BoxPresetConfig preset;
  draw_plain(preset, rng);
  preset.display = uniform_enum<BoxDisplay>(rng);
  // A family that is usually not loaded: the box falls back to the default typeface.
  preset.font = "Noto Sans Symbols";
  preset.font_weight = random_font_weight(rng);
  preset.font_slant = random_font_slant(rng);
  preset.font_size = 2.0f;
  preset.font_color = random_color(rng);
  preset.fill_color = random_color(rng);
  preset.border_color = random_color(rng);
  enable_extras(preset);
  return preset;
}

GlitchPresetConfig generate_glitch_preset(RandomSource& rng) {
  GlitchPresetConfig preset;
  draw_plain(preset, rng);
  // Only chromatic aberration is generated; the multiple-panels fields are set to zero or empty.
  preset.ty = GlitchType::ChromaticAberration;
  preset.chromatic_aberration_shift_intensity = clamped_normal(rng, 0.5f, 2.0f, 1.0f);
  preset.chromatic_aberration_color_intensity = clamped_normal(rng, 0.5f, 2.0f, 1.0f);
  preset.chromatic_aberration_vertical_shift = rng.chance(0.8f);
  preset.chromatic_aberration_horizontal_shift = rng.chance(0.8f);
  preset.multiple_panels_amount = 0;
  preset.multiple_panels_min_size = 0;
  preset.multiple_panels_max_size = 0;
  preset.multiple_panels_scatter = 0;
  preset.multiple_panels_split_chance = 0;
  preset.multiple_panels_gradient.clear();
  preset.multiple_panels_border = false;
  enable_extras(preset);
  return preset;
}

StickerPresetConfig generate_sticker_preset(RandomSource& rng) {
  StickerPresetConfig preset;
  draw_plain(preset, rng);
  preset.draw_mode = uniform_of(rng, {StickerDrawMode::PerBodyPart, StickerDrawMode::PerDetection});
  preset.sample_single_source = rng.chance(0.2f);
  preset.enabled_sources = {"emoji smilies", "emoji hearts", "emoji hands",
                            "emoji other",   "emoji signs",  "fruits"};
  enable_extras(preset);
  return preset;
}

SobelPresetConfig generate_sobel_preset(RandomSource& rng) {
  SobelPresetConfig preset;
  draw_shaped(preset, rng);
  preset.inverted_color = rng.chance(0.5f);
  enable_extras(preset);
  return preset;
}

SplatterPresetConfig generate_splatter_preset(RandomSource& rng) {
  SplatterPresetConfig preset;
  draw_plain(preset, rng);
  preset.color_mode = uniform_of(rng, {ColorMode::Auto, ColorMode::Custom});
  preset.opacity = clamped_normal(rng, 0.75f, 1.0f, 1.0f);
  // Pool size is a whole number from 1 to 5 (a draw at the mean of 2.5 rounds to 3). Each entry
  // draws a colour and then a weight, so the pool's length changes how many draws follow.
  const auto pool_size = rounded_int(clamped_normal_rounded(rng, 1.0f, 5.0f, 2.5f));
  preset.color_pool.reserve(static_cast<std::size_t>(pool_size));
  for (std::int32_t i = 0; i < pool_size; ++i) {
    SplatterColorPoolEntry entry;
    entry.color = random_color(rng);
    entry.weight = clamped_normal(rng, 1.0f, 5.0f, 2.5f);
    preset.color_pool.push_back(entry);
  }
  preset.centering = rounded_int(clamped_normal_rounded(rng, 1.0f, 12.0f, 3.0f));
  preset.size = clamped_normal(rng, 0.5f, 2.0f, 1.0f);
  preset.amount = rounded_int(clamped_normal_rounded(rng, 2.0f, 10.0f, 2.5f));
  preset.sub_size = clamped_normal(rng, 0.5f, 2.0f, 1.0f);
  preset.sub_amount = rounded_int(clamped_normal_rounded(rng, 2.0f, 10.0f, 2.5f));
  // Recursions come out as a whole number from 0 to 4 around 2.
  preset.recursions = rounded_int(clamped_normal_rounded(rng, 0.0f, 4.0f, 2.0f));
  enable_extras(preset);
  return preset;
}

// Black maps to a bar preset. Types without a generator give nothing, which leaves the pick
// type-only.
std::optional<CensorPresetConfig> generate_random_preset(std::int32_t censor_type, RandomSource& rng) {
  switch (censor_type) {
    case static_cast<std::int32_t>(CensorType::Pixel):
      return CensorPresetConfig{generate_pixel_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Blur):
      return CensorPresetConfig{generate_blur_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Black):
      return CensorPresetConfig{generate_bar_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Triangle):
      return CensorPresetConfig{generate_triangle_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Box):
      return CensorPresetConfig{generate_box_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Glitch):
      return CensorPresetConfig{generate_glitch_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Sticker):
      return CensorPresetConfig{generate_sticker_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Sobel):
      return CensorPresetConfig{generate_sobel_preset(rng)};
    case static_cast<std::int32_t>(CensorType::Splatter):
      return CensorPresetConfig{generate_splatter_preset(rng)};
    default:
      return std::nullopt;  // normal, mixed, random, noise and unknown numbers
  }
}

Result<void> pick_random_preset(std::uint64_t index, const ModuleConfig& config, RandomPickMap& map,
                                bool exclude_mixed, RandomSource& rng) {
  std::string key = std::to_string(index);
  // A pick already filed under the index wins: nothing is redrawn and no randomness is used, so
  // picks stay fixed for the map's lifetime.
  if (map.contains(key)) return ok();

  const auto& presets = config.random_configuration.presets;
  if (presets.empty()) return Error("No Random preset could be aquired");
  const RandomPresetConfig& preset =
      presets[index < presets.size() ? static_cast<std::size_t>(index) : 0].config;

  std::vector<std::int32_t> types;
  std::vector<float> weights;
  types.reserve(preset.censor_weights.size());
  weights.reserve(preset.censor_weights.size());
  for (const auto& [type, weight] : preset.censor_weights) {
    // Dropping Mixed keeps a mixed preset's own picks from resolving into another mixed preset.
    if (exclude_mixed && type == kMixedCensorType) continue;
    types.push_back(type);
    weights.push_back(weight);
  }
  // Nothing to choose from is the same failure as no preset, rather than a
  // pick of whatever index 0 would mean in an empty list.
  if (types.empty()) return Error("No Random preset could be aquired");

  RandomPick pick;
  // weighted_random_index returns a position in weights, which matches types because both are
  // pushed together.
  pick.censor_type = types[weighted_random_index(weights, rng)];
  if (preset.mode == RandomMode::Randomized) {
    // For a type without a generator this stays empty, and the pick then acts as type-only,
    // resolved through the configured presets.
    pick.preset = generate_random_preset(pick.censor_type, rng);
  }
  // Only successful picks are filed; each error above leaves the map unchanged.
  map.emplace(std::move(key), std::move(pick));
  return ok();
}

FoundRandomPick find_random_pick(std::uint32_t index, const RandomPickMap& map) {
  const auto it = map.find(std::to_string(index));
  if (it == map.end()) return std::monostate{};
  const RandomPick& pick = it->second;
  if (!pick.preset) return RandomPickTypeOnly{pick.censor_type};
  // Generated picks are named "randomized_" plus the index, e.g. "randomized_2".
  return RandomPickGenerated{preset_ref(*pick.preset), "randomized_" + std::to_string(index),
                             pick.censor_type};
}

}  // namespace quenvara::censoring
