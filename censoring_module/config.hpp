#pragma once
// The censoring configuration as the engine holds it: the stored ModuleConfig,
// the PartialConfig that updates carry, the preset records of every effect and
// extra, colours with their text form, the censor names and the preset lookup.
//
// Records are plain values: copied whole, compared by value. Every field starts
// at the value the update decoders start from: numbers 0, enumerations at their
// first value, texts and lists empty, colours opaque black.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "censoring_module/debug_text.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// ---------------------------------------------------------------- colour

// The renderer's 32-bit colour, unpremultiplied: alpha in bits 24-31, red
// 16-23, green 8-15, blue 0-7.
struct Color {
  std::uint32_t inner = 0xFF000000;  // opaque black

  static constexpr Color argb(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{(std::uint32_t{a} << 24) | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) |
                 std::uint32_t{b}};
  }
  constexpr std::uint8_t alpha() const { return static_cast<std::uint8_t>(inner >> 24); }
  constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(inner >> 16); }
  constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(inner >> 8); }
  constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(inner); }

  friend bool operator==(const Color&, const Color&) = default;
};

// "#RRGGBB", "#RRGGBBAA", "rgb(r, g, b)" or "rgba(r, g, b, a)", exactly (no
// trimming of the whole text, no case folding); nothing for anything else.
std::optional<Color> parse_color(std::string_view text);
// parse_color, failing with "String is not a valid color".
Result<Color> color_from_string(std::string text);
Result<Color> color_from_str(std::string_view text);

// ---------------------------------------------------------------- enumerations

enum class Shape : std::uint8_t { Rectangle, Circle, Ellipse, Heart, Line };
enum class BarType : std::uint8_t { Paint, Erase };
enum class BlurType : std::uint8_t { Gaussian, Diffusion };
enum class PixelType : std::uint8_t { Mosaic, Hexagon, Glitch, Halftone };
enum class PixelColorMode : std::uint8_t { Cmyk, Simple };
enum class GlitchType : std::uint8_t { ChromaticAberration, MultiplePanels };
enum class BoxDisplay : std::uint8_t { NameAndScore, Name, Score, Nothing };
enum class FontWeight : std::uint8_t { Light, Normal, Bold };
enum class FontSlant : std::uint8_t { Upright, Italic };
enum class StickerDrawMode : std::uint8_t { PerBodyPart, PerDetection };
enum class LineJoin : std::uint8_t { Miter, Round, Bevel };
// Auto: colours taken from the source image; Custom: the preset's own colour.
enum class ColorMode : std::uint8_t { Auto, Custom };
enum class WordWallDrawMode : std::uint8_t { SingleWord, RandomWords, AllWords };
enum class RandomMode : std::uint8_t { TypeOnly, Randomized };
enum class ReverseMode : std::uint8_t { Always, AnyDetection, EnabledDetection };

// Value names, in number order; their count is the number of valid values.
template <class E>
struct EnumNames;

#define QV_CENSORING_ENUM_NAMES(E, ...)                                                \
  template <>                                                                          \
  struct EnumNames<E> {                                                                \
    static constexpr std::string_view names[] = {__VA_ARGS__};                          \
    static constexpr std::size_t count = sizeof(names) / sizeof(names[0]);             \
  };

QV_CENSORING_ENUM_NAMES(Shape, "Rectangle", "Circle", "Ellipse", "Heart", "Line")
QV_CENSORING_ENUM_NAMES(BarType, "Paint", "Erase")
QV_CENSORING_ENUM_NAMES(BlurType, "Gaussian", "Diffusion")
QV_CENSORING_ENUM_NAMES(PixelType, "Mosaic", "Hexagon", "Glitch", "Halftone")
QV_CENSORING_ENUM_NAMES(PixelColorMode, "Cmyk", "Simple")
QV_CENSORING_ENUM_NAMES(GlitchType, "ChromaticAberration", "MultiplePanels")
QV_CENSORING_ENUM_NAMES(BoxDisplay, "NameAndScore", "Name", "Score", "Nothing")
QV_CENSORING_ENUM_NAMES(FontWeight, "Light", "Normal", "Bold")
QV_CENSORING_ENUM_NAMES(FontSlant, "Upright", "Italic")
QV_CENSORING_ENUM_NAMES(StickerDrawMode, "PerBodyPart", "PerDetection")
QV_CENSORING_ENUM_NAMES(LineJoin, "Miter", "Round", "Bevel")
QV_CENSORING_ENUM_NAMES(ColorMode, "Auto", "Custom")
QV_CENSORING_ENUM_NAMES(WordWallDrawMode, "SingleWord", "RandomWords", "AllWords")
QV_CENSORING_ENUM_NAMES(RandomMode, "TypeOnly", "Randomized")
QV_CENSORING_ENUM_NAMES(ReverseMode, "Always", "AnyDetection", "EnabledDetection")

// The enumeration value of a wire number, or nothing when it names no value
// (the number is taken as unsigned, so negative numbers name nothing).
template <class E>
constexpr std::optional<E> enum_from_number(std::uint32_t number) {
  if (number >= EnumNames<E>::count) return std::nullopt;
  return static_cast<E>(number);
}

template <class E>
  requires requires { EnumNames<E>::count; }
void debug_fmt(std::string& out, E value) {
  const auto number = static_cast<std::size_t>(value);
  if (number < EnumNames<E>::count) {
    out += EnumNames<E>::names[number];
  } else {
    out += std::to_string(number);  // no decoder stores such a value
  }
}

// ---------------------------------------------------------------- censor types

// The censor named by the configuration's censor_type text. Mixed entries and
// random weights carry the number, which may name no censor; such numbers are
// kept as they are and fail where a preset is looked up.
enum class CensorType : std::int32_t {
  Normal = 0,
  Pixel = 1,
  Blur = 2,
  Black = 3,
  Triangle = 4,
  Box = 5,
  Glitch = 6,
  Sticker = 7,
  Sobel = 8,
  Splatter = 9,
  Mixed = 10,
  Random = 11,
  Noise = 12,
};

inline constexpr std::size_t kCensorTypeCount = 13;

// The configuration name ("normal", "pixel", ..., "noise"); empty for a
// number that names no censor.
std::string_view censor_name(CensorType type);

// Byte-for-byte match against the thirteen names; otherwise the error
// "`<text>` is not a valid censor name".
Result<CensorType> parse_censor_type(std::string_view text);

void debug_fmt(std::string& out, CensorType type);

// ---------------------------------------------------------------- containers

template <class T>
struct Preset {
  T config{};
  std::string name;  // carried along; presets are identified by index
  friend bool operator==(const Preset&, const Preset&) = default;
};

template <class T>
struct CensorConfig {
  std::vector<Preset<T>> presets;
  // Widened with its sign where used, so a negative index behaves like one
  // beyond the list and selects the first preset.
  std::int32_t selected_preset_index = 0;
  friend bool operator==(const CensorConfig&, const CensorConfig&) = default;
};

template <class T>
struct CensorExtraConfig {
  bool enabled = false;
  std::vector<Preset<T>> presets;
  friend bool operator==(const CensorExtraConfig&, const CensorExtraConfig&) = default;
};

template <class T>
void debug_fmt(std::string& out, const Preset<T>& preset) {
  DebugStruct(out, "Preset").field("config", preset.config).field("name", preset.name).finish();
}

template <class T>
void debug_fmt(std::string& out, const CensorConfig<T>& config) {
  DebugStruct(out, "CensorConfig")
      .field("presets", config.presets)
      .field("selected_preset_index", config.selected_preset_index)
      .finish();
}

template <class T>
void debug_fmt(std::string& out, const CensorExtraConfig<T>& config) {
  DebugStruct(out, "CensorExtraConfig")
      .field("enabled", config.enabled)
      .field("presets", config.presets)
      .finish();
}

struct ContentConfig {
  std::vector<std::string> labels;  // keys of the enabled labels
  friend bool operator==(const ContentConfig&, const ContentConfig&) = default;
};

struct ReverseModeConfig {
  bool enabled = false;
  ReverseMode mode = ReverseMode::Always;
  friend bool operator==(const ReverseModeConfig&, const ReverseModeConfig&) = default;
};

// ---------------------------------------------------------------- effect presets
// Every effect preset begins with scale, shape and feathering; the six shaped
// ones follow with rounding, border_width and border_color; all end with the
// cluster, caption and word-wall switches and preset indexes.

struct BarPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  float rounding = 0;
  float border_width = 0;
  Color border_color;
  BarType ty = BarType::Paint;
  Color color;
  float opacity = 0;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const BarPresetConfig&, const BarPresetConfig&) = default;
};

struct PixelPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  float rounding = 0;
  float border_width = 0;
  Color border_color;
  PixelType ty = PixelType::Mosaic;
  float strength = 0;
  float grid_width = 0;
  Color grid_color;
  float density = 0;
  Color color;
  Color bg_color;
  std::int32_t channel_colors = 0;
  bool grayscale = false;
  bool scale_with_detection = false;
  bool accurate_sampling = false;
  PixelColorMode color_mode = PixelColorMode::Cmyk;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const PixelPresetConfig&, const PixelPresetConfig&) = default;
};

struct BlurPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  float rounding = 0;
  float border_width = 0;
  Color border_color;
  BlurType ty = BlurType::Gaussian;
  float strength = 0;
  bool grayscale = false;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const BlurPresetConfig&, const BlurPresetConfig&) = default;
};

struct NoisePresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  float rounding = 0;
  float border_width = 0;
  Color border_color;
  float amount = 0;
  bool monochromatic = false;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const NoisePresetConfig&, const NoisePresetConfig&) = default;
};

struct SobelPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  float rounding = 0;
  float border_width = 0;
  Color border_color;
  bool inverted_color = false;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const SobelPresetConfig&, const SobelPresetConfig&) = default;
};

struct TrianglePresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  float rounding = 0;
  float border_width = 0;
  Color border_color;
  float vertex_count = 0;
  float threshold = 0;
  float accuracy = 0;
  float blurring = 0;
  LineJoin line_join = LineJoin::Miter;
  ColorMode fill_color_mode = ColorMode::Auto;
  Color fill_color;
  bool transparent_color = false;
  bool gradients = false;
  ColorMode stroke_color_mode = ColorMode::Auto;
  Color stroke_color;
  float stroke_width = 0;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const TrianglePresetConfig&, const TrianglePresetConfig&) = default;
};

struct BoxPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  BoxDisplay display = BoxDisplay::NameAndScore;
  std::string font;  // family name
  FontWeight font_weight = FontWeight::Light;
  FontSlant font_slant = FontSlant::Upright;
  float font_size = 0;
  Color font_color;
  Color fill_color;
  Color border_color;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const BoxPresetConfig&, const BoxPresetConfig&) = default;
};

struct GlitchGradientStep {
  Color color;
  float offset = 0;
  friend bool operator==(const GlitchGradientStep&, const GlitchGradientStep&) = default;
};

struct GlitchPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  GlitchType ty = GlitchType::ChromaticAberration;
  float chromatic_aberration_shift_intensity = 0;
  float chromatic_aberration_color_intensity = 0;
  bool chromatic_aberration_vertical_shift = false;
  bool chromatic_aberration_horizontal_shift = false;
  std::int32_t multiple_panels_amount = 0;
  float multiple_panels_min_size = 0;
  float multiple_panels_max_size = 0;
  float multiple_panels_scatter = 0;
  float multiple_panels_split_chance = 0;
  std::vector<GlitchGradientStep> multiple_panels_gradient;
  bool multiple_panels_border = false;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const GlitchPresetConfig&, const GlitchPresetConfig&) = default;
};

struct StickerPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  StickerDrawMode draw_mode = StickerDrawMode::PerBodyPart;
  bool sample_single_source = false;
  std::vector<std::string> enabled_sources;  // collection or group names
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const StickerPresetConfig&, const StickerPresetConfig&) = default;
};

struct SplatterColorPoolEntry {
  Color color;
  float weight = 0;
  friend bool operator==(const SplatterColorPoolEntry&, const SplatterColorPoolEntry&) = default;
};

struct SplatterPresetConfig {
  float scale = 0;
  Shape shape = Shape::Rectangle;
  float feathering = 0;
  ColorMode color_mode = ColorMode::Auto;
  float opacity = 0;
  std::vector<SplatterColorPoolEntry> color_pool;
  std::int32_t centering = 0;
  float size = 0;
  std::int32_t amount = 0;
  float sub_size = 0;
  std::int32_t sub_amount = 0;
  std::int32_t recursions = 0;
  bool cluster = false;
  std::int32_t cluster_preset_index = 0;
  bool caption = false;
  std::int32_t caption_preset_index = 0;
  bool word_wall = false;
  std::int32_t word_wall_preset_index = 0;
  friend bool operator==(const SplatterPresetConfig&, const SplatterPresetConfig&) = default;
};

// One preset of one effect: the painters' dispatch key and the form in which
// generated random presets are held. Alternatives in variant order:
// Bar 0, Pixel 1, Blur 2, Noise 3, Triangle 4, Box 5, Glitch 6, Sticker 7,
// Sobel 8, Splatter 9.
struct CensorPresetConfig {
  using Variant = std::variant<BarPresetConfig, PixelPresetConfig, BlurPresetConfig,
                               NoisePresetConfig, TrianglePresetConfig, BoxPresetConfig,
                               GlitchPresetConfig, StickerPresetConfig, SobelPresetConfig,
                               SplatterPresetConfig>;
  Variant value;

  std::string_view variant_name() const;
  friend bool operator==(const CensorPresetConfig&, const CensorPresetConfig&) = default;
};

// The variant names of CensorPresetConfig and PresetRef, by alternative index.
inline constexpr std::array<std::string_view, 11> kPresetVariantNames = {
    "Bar", "Pixel", "Blur", "Noise", "Triangle", "Box",
    "Glitch", "Sticker", "Sobel", "Splatter", "Mixed"};

// ---------------------------------------------------------------- extras

struct ClusterPresetConfig {
  float max_distance = 0;
  bool only_matching_content = false;
  bool rotation = false;
  friend bool operator==(const ClusterPresetConfig&, const ClusterPresetConfig&) = default;
};

struct CaptionEntry {
  std::string value;                     // the caption text
  std::vector<std::int32_t> on_content;  // label ids
  float chance = 0;
  std::vector<std::string> tags;         // tag names
  friend bool operator==(const CaptionEntry&, const CaptionEntry&) = default;
};

struct CaptionTag {
  std::string name;
  Color color;
  friend bool operator==(const CaptionTag&, const CaptionTag&) = default;
};

// Iteration order of the maps is unspecified; nothing relies on it.
struct CaptionPresetConfig {
  ColorMode mode = ColorMode::Auto;  // Auto: text filled from the source image
  std::unordered_map<std::string, CaptionTag> tags;
  std::unordered_map<std::string, CaptionEntry> entries;
  Color color;
  std::string font;  // family name
  FontWeight font_weight = FontWeight::Light;
  FontSlant font_slant = FontSlant::Upright;
  float shadow_size = 0;
  Color shadow_color;
  float line_height = 0;
  float padding = 0;
  friend bool operator==(const CaptionPresetConfig&, const CaptionPresetConfig&) = default;
};

struct WordWallPresetConfig {
  std::vector<std::string> word_pool;
  WordWallDrawMode draw_mode = WordWallDrawMode::SingleWord;
  float size = 0;
  float horizontal_spacing = 0;
  float vertical_spacing = 0;
  float offset = 0;
  float angle = 0;
  ColorMode color_mode = ColorMode::Auto;  // Auto: words filled from the source image
  Color color;
  std::string font;  // family name
  FontWeight font_weight = FontWeight::Light;
  FontSlant font_slant = FontSlant::Upright;
  friend bool operator==(const WordWallPresetConfig&, const WordWallPresetConfig&) = default;
};

// ---------------------------------------------------------------- random and mixed

struct RandomPresetConfig {
  RandomMode mode = RandomMode::TypeOnly;
  std::unordered_map<std::int32_t, float> censor_weights;  // censor type number -> weight
  friend bool operator==(const RandomPresetConfig&, const RandomPresetConfig&) = default;
};

struct MixedEntry {
  std::int32_t censor_type = 0;  // a CensorType number, carried unchecked
  std::uint32_t censor_preset_index = 0;
  friend bool operator==(const MixedEntry&, const MixedEntry&) = default;
};

struct MixedEntryLayer {
  std::unordered_map<std::int32_t, MixedEntry> content_entries;  // label id -> entry
  std::optional<MixedEntry> reverse_entry;
  friend bool operator==(const MixedEntryLayer&, const MixedEntryLayer&) = default;
};

struct MixedPresetConfig {
  std::vector<MixedEntryLayer> entry_layers;
  friend bool operator==(const MixedPresetConfig&, const MixedPresetConfig&) = default;
};

// Start values of the three records whose decoders do not start from zeros.
MixedEntryLayer default_mixed_entry_layer();
RandomPresetConfig default_random_preset_config();
CaptionPresetConfig default_caption_preset_config();

// ---------------------------------------------------------------- whole configuration

struct ModuleConfig {
  ContentConfig content_configuration;
  std::string censor_type;  // a censor name, parsed when a frame is painted
  CensorConfig<BarPresetConfig> bar_configuration;
  CensorConfig<PixelPresetConfig> pixel_configuration;
  CensorConfig<BlurPresetConfig> blur_configuration;
  CensorConfig<NoisePresetConfig> noise_configuration;
  CensorConfig<TrianglePresetConfig> triangle_configuration;
  CensorConfig<BoxPresetConfig> box_configuration;
  CensorConfig<GlitchPresetConfig> glitch_configuration;
  CensorConfig<StickerPresetConfig> sticker_configuration;
  CensorConfig<SobelPresetConfig> sobel_configuration;
  CensorConfig<SplatterPresetConfig> splatter_configuration;
  CensorConfig<RandomPresetConfig> random_configuration;
  CensorConfig<MixedPresetConfig> mixed_configuration;
  CensorExtraConfig<ClusterPresetConfig> clustering_configuration;
  CensorExtraConfig<CaptionPresetConfig> caption_configuration;
  CensorExtraConfig<WordWallPresetConfig> word_wall_configuration;
  ReverseModeConfig reverse_mode_configuration;
  friend bool operator==(const ModuleConfig&, const ModuleConfig&) = default;
};

// The same eighteen parts, each optional: an absent part leaves the stored one.
struct PartialConfig {
  std::optional<ContentConfig> content_configuration;
  std::optional<std::string> censor_type;
  std::optional<CensorConfig<BarPresetConfig>> bar_configuration;
  std::optional<CensorConfig<PixelPresetConfig>> pixel_configuration;
  std::optional<CensorConfig<BlurPresetConfig>> blur_configuration;
  std::optional<CensorConfig<NoisePresetConfig>> noise_configuration;
  std::optional<CensorConfig<TrianglePresetConfig>> triangle_configuration;
  std::optional<CensorConfig<BoxPresetConfig>> box_configuration;
  std::optional<CensorConfig<GlitchPresetConfig>> glitch_configuration;
  std::optional<CensorConfig<StickerPresetConfig>> sticker_configuration;
  std::optional<CensorConfig<SobelPresetConfig>> sobel_configuration;
  std::optional<CensorConfig<SplatterPresetConfig>> splatter_configuration;
  std::optional<CensorConfig<RandomPresetConfig>> random_configuration;
  std::optional<CensorConfig<MixedPresetConfig>> mixed_configuration;
  std::optional<CensorExtraConfig<ClusterPresetConfig>> clustering_configuration;
  std::optional<CensorExtraConfig<CaptionPresetConfig>> caption_configuration;
  std::optional<CensorExtraConfig<WordWallPresetConfig>> word_wall_configuration;
  std::optional<ReverseModeConfig> reverse_mode_configuration;
  friend bool operator==(const PartialConfig&, const PartialConfig&) = default;
};

// Replaces every stored part for which `partial` holds one, whole (lists are
// not merged element by element); absent parts leave the stored ones. Nothing
// is validated: a selected index beyond its list is stored as it comes.
void merge_partial_config(ModuleConfig& config, PartialConfig partial);
// The same merge, leaving the replaced parts in `partial`, so that their
// memory can be released elsewhere than on the painting thread.
void swap_in_partial_config(ModuleConfig& config, PartialConfig& partial);

// ---------------------------------------------------------------- preset lookup

// A reference to one preset record in the stored configuration or in a random
// pick, tagged like CensorPresetConfig plus Mixed 10. Valid while the record lives.
using PresetRef =
    std::variant<const BarPresetConfig*, const PixelPresetConfig*, const BlurPresetConfig*,
                 const NoisePresetConfig*, const TrianglePresetConfig*, const BoxPresetConfig*,
                 const GlitchPresetConfig*, const StickerPresetConfig*, const SobelPresetConfig*,
                 const SplatterPresetConfig*, const MixedPresetConfig*>;

PresetRef preset_ref(const CensorPresetConfig& preset);

// The preset at `index` of the type's list ("black" takes bar_configuration).
// An index beyond the list becomes 0 (the caller sees the change) and selects
// the first preset. Nothing for "normal", "random", a number that names no
// censor, and an empty list.
std::optional<PresetRef> get_preset_config(const ModuleConfig& config, CensorType type,
                                           std::uint64_t& index);

// The selected_preset_index of the type's list ("random" has one of its own);
// nothing for "normal" and for numbers that name no censor.
std::optional<std::int32_t> selected_preset_index(const ModuleConfig& config, CensorType type);

// ---------------------------------------------------------------- debug texts

void debug_fmt(std::string& out, const Color& color);
void debug_fmt(std::string& out, const ContentConfig& config);
void debug_fmt(std::string& out, const ReverseModeConfig& config);
void debug_fmt(std::string& out, const BarPresetConfig& config);
void debug_fmt(std::string& out, const PixelPresetConfig& config);
void debug_fmt(std::string& out, const BlurPresetConfig& config);
void debug_fmt(std::string& out, const NoisePresetConfig& config);
void debug_fmt(std::string& out, const SobelPresetConfig& config);
void debug_fmt(std::string& out, const TrianglePresetConfig& config);
void debug_fmt(std::string& out, const BoxPresetConfig& config);
void debug_fmt(std::string& out, const GlitchGradientStep& step);
void debug_fmt(std::string& out, const GlitchPresetConfig& config);
void debug_fmt(std::string& out, const StickerPresetConfig& config);
void debug_fmt(std::string& out, const SplatterColorPoolEntry& entry);
void debug_fmt(std::string& out, const SplatterPresetConfig& config);
void debug_fmt(std::string& out, const CensorPresetConfig& preset);
void debug_fmt(std::string& out, const ClusterPresetConfig& config);
void debug_fmt(std::string& out, const CaptionEntry& entry);
void debug_fmt(std::string& out, const CaptionTag& tag);
void debug_fmt(std::string& out, const CaptionPresetConfig& config);
void debug_fmt(std::string& out, const WordWallPresetConfig& config);
void debug_fmt(std::string& out, const RandomPresetConfig& config);
void debug_fmt(std::string& out, const MixedEntry& entry);
void debug_fmt(std::string& out, const MixedEntryLayer& layer);
void debug_fmt(std::string& out, const MixedPresetConfig& config);
void debug_fmt(std::string& out, const ModuleConfig& config);
void debug_fmt(std::string& out, const PartialConfig& config);

}  // namespace quenvara::censoring
