/*
 * Maps censor types to their names and preset lists, swaps update parts into the stored
 * configuration, and writes debug text for every record. The name tables are indexed by the
 * CensorType number, and names_censor guards each such index. selected_preset_index returns the
 * raw stored index, while get_preset_config takes an index widened to 64 bits and resets one
 * beyond the list to 0 through the reference. swap_in_partial_config exchanges each present part,
 * so the replaced values end up in the partial, and merge_partial_config does the same on its own
 * copy. The debug writers chain DebugStruct fields in each struct's member order, sharing helpers
 * for the leading and trailing fields.
 */
#include "censoring_module/config.hpp"

#include <fmt/format.h>

namespace quenvara::censoring {
namespace {

// Position is the CensorType number, from "normal" at 0 to "noise" at 12. parse_censor_type casts
// a position to the type and censor_name indexes by the number, so this order must follow the
// enumeration.
constexpr std::array<std::string_view, kCensorTypeCount> kCensorNames = {
    "normal", "pixel", "blur",     "black", "triangle", "box",  "glitch",
    "sticker", "sobel", "splatter", "mixed", "random",   "noise"};

// Same order as kCensorNames, with the spelling the debug text uses.
constexpr std::array<std::string_view, kCensorTypeCount> kCensorTypeDebugNames = {
    "Normal",  "Pixel", "Blur",     "Black", "Triangle", "Box",  "Glitch",
    "Sticker", "Sobel", "Splatter", "Mixed", "Random",   "Noise"};

// The test is on the signed number, so -1 and 13 upward both fail; the name tables are indexed
// only after it passes.
bool names_censor(CensorType type) {
  const auto number = static_cast<std::int32_t>(type);
  return number >= 0 && number < static_cast<std::int32_t>(kCensorTypeCount);
}

// The index widened to 64 bits: beyond the list falls back to the first preset.
template <class T>
const T* preset_at(const std::vector<Preset<T>>& presets, std::uint64_t& index) {
  // An empty list gives nothing and leaves index as it was.
  if (presets.empty()) return nullptr;
  // With three presets, index 5 becomes 0 and selects the first preset; a stored -1 widened with
  // its sign is 2^64 - 1 and resets the same way.
  if (index >= presets.size()) index = 0;
  // The pointer refers into the list, so it stays valid only while that list keeps its elements in
  // place.
  return &presets[static_cast<std::size_t>(index)].config;
}

// Builds the PresetRef alternative of type const T*; RandomPresetConfig has no such alternative,
// so random_configuration is never passed here.
template <class T>
std::optional<PresetRef> lookup(const CensorConfig<T>& config, std::uint64_t& index) {
  if (const T* preset = preset_at(config.presets, index)) return PresetRef(preset);
  return std::nullopt;
}

template <class T>
void merge_part(T& stored, std::optional<T>& part) {
  // Swapping rather than copying leaves the previous stored value in the partial: stored "pixel"
  // with partial "blur" ends as stored "blur" and partial "pixel". An empty optional changes
  // neither side.
  if (part) std::swap(stored, *part);
}

}  // namespace

// For example, static_cast<CensorType>(13) gives an empty view.
std::string_view censor_name(CensorType type) {
  if (!names_censor(type)) return {};
  return kCensorNames[static_cast<std::size_t>(type)];
}

// A byte-exact linear search, so "Pixel" and " pixel" fail; the matching position is the
// enumeration number.
Result<CensorType> parse_censor_type(std::string_view text) {
  for (std::size_t i = 0; i < kCensorNames.size(); ++i) {
    if (kCensorNames[i] == text) return static_cast<CensorType>(i);
  }
  return Error(fmt::format("`{}` is not a valid censor name", text));
}

// Numbers outside the enumeration print in decimal, for example "42".
void debug_fmt(std::string& out, CensorType type) {
  if (names_censor(type)) {
    out += kCensorTypeDebugNames[static_cast<std::size_t>(type)];
  } else {
    out += std::to_string(static_cast<std::int32_t>(type));
  }
}

// index() runs from 0 to 9 for this variant, so the "Mixed" name at position 10 is never returned
// here.
std::string_view CensorPresetConfig::variant_name() const { return kPresetVariantNames[value.index()]; }

// An empty layer, with no content entries and no reverse entry.
MixedEntryLayer default_mixed_entry_layer() { return MixedEntryLayer{}; }

// Spelled out, though these equal the field initialisers.
RandomPresetConfig default_random_preset_config() {
  return RandomPresetConfig{.mode = RandomMode::TypeOnly, .censor_weights = {}};
}

// font stays empty and both maps start empty; both colours are opaque black (0xFF000000).
CaptionPresetConfig default_caption_preset_config() {
  CaptionPresetConfig preset;
  preset.mode = ColorMode::Auto;
  preset.color = Color{0xFF000000};
  preset.font_weight = FontWeight::Light;
  preset.font_slant = FontSlant::Upright;
  preset.shadow_size = 0;
  preset.shadow_color = Color{0xFF000000};
  preset.line_height = 0;
  preset.padding = 0;
  return preset;
}

// The partial is taken by value, so the replaced stored parts land in this local copy and are
// destroyed when the function returns.
void merge_partial_config(ModuleConfig& config, PartialConfig partial) { swap_in_partial_config(config, partial); }

// All eighteen parts are handled independently, and a present part replaces the stored one whole:
// a pixel_configuration with one preset replaces a stored list of five.
void swap_in_partial_config(ModuleConfig& config, PartialConfig& partial) {
  merge_part(config.content_configuration, partial.content_configuration);
  merge_part(config.censor_type, partial.censor_type);
  merge_part(config.bar_configuration, partial.bar_configuration);
  merge_part(config.pixel_configuration, partial.pixel_configuration);
  merge_part(config.blur_configuration, partial.blur_configuration);
  merge_part(config.noise_configuration, partial.noise_configuration);
  merge_part(config.triangle_configuration, partial.triangle_configuration);
  merge_part(config.box_configuration, partial.box_configuration);
  merge_part(config.glitch_configuration, partial.glitch_configuration);
  merge_part(config.sticker_configuration, partial.sticker_configuration);
  merge_part(config.sobel_configuration, partial.sobel_configuration);
  merge_part(config.splatter_configuration, partial.splatter_configuration);
  merge_part(config.random_configuration, partial.random_configuration);
  merge_part(config.mixed_configuration, partial.mixed_configuration);
  merge_part(config.clustering_configuration, partial.clustering_configuration);
  merge_part(config.caption_configuration, partial.caption_configuration);
  merge_part(config.word_wall_configuration, partial.word_wall_configuration);
  merge_part(config.reverse_mode_configuration, partial.reverse_mode_configuration);
}

PresetRef preset_ref(const CensorPresetConfig& preset) {
  // The lambda's pointer type selects the PresetRef alternative, and both variants list the ten
  // record types in the same order, so their indexes agree. The pointer refers into `preset`,
  // which must outlive the result and keep the same alternative.
  return std::visit([](const auto& record) { return PresetRef(&record); }, preset.value);
}

std::optional<PresetRef> get_preset_config(const ModuleConfig& config, CensorType type,
                                           std::uint64_t& index) {
  // "black" reads bar_configuration; lookup resets index only when the list is non-empty and index
  // lies beyond it.
  switch (type) {
    case CensorType::Pixel: return lookup(config.pixel_configuration, index);
    case CensorType::Blur: return lookup(config.blur_configuration, index);
    case CensorType::Black: return lookup(config.bar_configuration, index);
    case CensorType::Triangle: return lookup(config.triangle_configuration, index);
    case CensorType::Box: return lookup(config.box_configuration, index);
    case CensorType::Glitch: return lookup(config.glitch_configuration, index);
    case CensorType::Sticker: return lookup(config.sticker_configuration, index);
    case CensorType::Sobel: return lookup(config.sobel_configuration, index);
    case CensorType::Splatter: return lookup(config.splatter_configuration, index);
    case CensorType::Mixed: return lookup(config.mixed_configuration, index);
    case CensorType::Noise: return lookup(config.noise_configuration, index);
    case CensorType::Normal:
    // Normal and Random have no preset list here and leave index untouched.
    case CensorType::Random:
      return std::nullopt;
  }
  return std::nullopt;  // a number that names no censor
}

// Unlike in get_preset_config, Random has an entry here. The value is returned raw, possibly
// negative or beyond its list; only get_preset_config maps such values to 0.
std::optional<std::int32_t> selected_preset_index(const ModuleConfig& config, CensorType type) {
  switch (type) {
    case CensorType::Pixel: return config.pixel_configuration.selected_preset_index;
    case CensorType::Blur: return config.blur_configuration.selected_preset_index;
    case CensorType::Black: return config.bar_configuration.selected_preset_index;
    case CensorType::Triangle: return config.triangle_configuration.selected_preset_index;
    case CensorType::Box: return config.box_configuration.selected_preset_index;
    case CensorType::Glitch: return config.glitch_configuration.selected_preset_index;
    case CensorType::Sticker: return config.sticker_configuration.selected_preset_index;
    case CensorType::Sobel: return config.sobel_configuration.selected_preset_index;
    case CensorType::Splatter: return config.splatter_configuration.selected_preset_index;
    case CensorType::Mixed: return config.mixed_configuration.selected_preset_index;
    case CensorType::Random: return config.random_configuration.selected_preset_index;
    case CensorType::Noise: return config.noise_configuration.selected_preset_index;
    case CensorType::Normal: return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- debug texts

void debug_fmt(std::string& out, const ContentConfig& config) {
  DebugStruct(out, "ContentConfig").field("labels", config.labels).finish();
}

void debug_fmt(std::string& out, const ReverseModeConfig& config) {
  DebugStruct(out, "ReverseModeConfig")
      .field("enabled", config.enabled)
      .field("mode", config.mode)
      .finish();
}

// The fields every effect preset ends with.
template <class T>
DebugStruct& extras_fields(DebugStruct& s, const T& c) {
  // Appended after each type's own fields, in the member order that every effect struct ends with.
  return s.field("cluster", c.cluster)
      .field("cluster_preset_index", c.cluster_preset_index)
      .field("caption", c.caption)
      .field("caption_preset_index", c.caption_preset_index)
      .field("word_wall", c.word_wall)
      .field("word_wall_preset_index", c.word_wall_preset_index);
}

// scale, shape, feathering, and for the shaped presets rounding, border_width, border_color.
template <class T>
DebugStruct& shape_fields(DebugStruct& s, const T& c) {
  // Used alone by Box, Glitch, Sticker and Splatter, whose structs have no rounding or border
  // width after feathering.
  return s.field("scale", c.scale).field("shape", c.shape).field("feathering", c.feathering);
}

template <class T>
DebugStruct& outline_fields(DebugStruct& s, const T& c) {
  // For Bar, Pixel, Blur, Noise, Sobel and Triangle, whose structs follow feathering with
  // rounding, border_width and border_color.
  return shape_fields(s, c)
      .field("rounding", c.rounding)
      .field("border_width", c.border_width)
      .field("border_color", c.border_color);
}

void debug_fmt(std::string& out, const BarPresetConfig& c) {
  // A named DebugStruct lets one chain pass through several helpers, and extras_fields returns it
  // so that finish() comes last.
  DebugStruct s(out, "BarPresetConfig");
  outline_fields(s, c).field("ty", c.ty).field("color", c.color).field("opacity", c.opacity);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const PixelPresetConfig& c) {
  DebugStruct s(out, "PixelPresetConfig");
  outline_fields(s, c)
      .field("ty", c.ty)
      .field("strength", c.strength)
      .field("grid_width", c.grid_width)
      .field("grid_color", c.grid_color)
      .field("density", c.density)
      .field("color", c.color)
      .field("bg_color", c.bg_color)
      .field("channel_colors", c.channel_colors)
      .field("grayscale", c.grayscale)
      .field("scale_with_detection", c.scale_with_detection)
      .field("accurate_sampling", c.accurate_sampling)
      .field("color_mode", c.color_mode);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const BlurPresetConfig& c) {
  DebugStruct s(out, "BlurPresetConfig");
  outline_fields(s, c).field("ty", c.ty).field("strength", c.strength).field("grayscale", c.grayscale);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const NoisePresetConfig& c) {
  DebugStruct s(out, "NoisePresetConfig");
  outline_fields(s, c).field("amount", c.amount).field("monochromatic", c.monochromatic);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const SobelPresetConfig& c) {
  DebugStruct s(out, "SobelPresetConfig");
  outline_fields(s, c).field("inverted_color", c.inverted_color);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const TrianglePresetConfig& c) {
  DebugStruct s(out, "TrianglePresetConfig");
  outline_fields(s, c)
      .field("vertex_count", c.vertex_count)
      .field("threshold", c.threshold)
      .field("accuracy", c.accuracy)
      .field("blurring", c.blurring)
      .field("line_join", c.line_join)
      .field("fill_color_mode", c.fill_color_mode)
      .field("fill_color", c.fill_color)
      .field("transparent_color", c.transparent_color)
      .field("gradients", c.gradients)
      .field("stroke_color_mode", c.stroke_color_mode)
      .field("stroke_color", c.stroke_color)
      .field("stroke_width", c.stroke_width);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const BoxPresetConfig& c) {
  DebugStruct s(out, "BoxPresetConfig");
  // Box's border_color is written after fill_color because that is where the struct holds it.
  shape_fields(s, c)
      .field("display", c.display)
      .field("font", c.font)
      .field("font_weight", c.font_weight)
      .field("font_slant", c.font_slant)
      .field("font_size", c.font_size)
      .field("font_color", c.font_color)
      .field("fill_color", c.fill_color)
      .field("border_color", c.border_color);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const GlitchGradientStep& step) {
  DebugStruct(out, "GlitchGradientStep").field("color", step.color).field("offset", step.offset).finish();
}

void debug_fmt(std::string& out, const GlitchPresetConfig& c) {
  DebugStruct s(out, "GlitchPresetConfig");
  shape_fields(s, c)
      .field("ty", c.ty)
      .field("chromatic_aberration_shift_intensity", c.chromatic_aberration_shift_intensity)
      .field("chromatic_aberration_color_intensity", c.chromatic_aberration_color_intensity)
      .field("chromatic_aberration_vertical_shift", c.chromatic_aberration_vertical_shift)
      .field("chromatic_aberration_horizontal_shift", c.chromatic_aberration_horizontal_shift)
      .field("multiple_panels_amount", c.multiple_panels_amount)
      .field("multiple_panels_min_size", c.multiple_panels_min_size)
      .field("multiple_panels_max_size", c.multiple_panels_max_size)
      .field("multiple_panels_scatter", c.multiple_panels_scatter)
      .field("multiple_panels_split_chance", c.multiple_panels_split_chance)
      .field("multiple_panels_gradient", c.multiple_panels_gradient)
      .field("multiple_panels_border", c.multiple_panels_border);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const StickerPresetConfig& c) {
  DebugStruct s(out, "StickerPresetConfig");
  shape_fields(s, c)
      .field("draw_mode", c.draw_mode)
      .field("sample_single_source", c.sample_single_source)
      .field("enabled_sources", c.enabled_sources);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const SplatterColorPoolEntry& entry) {
  DebugStruct(out, "SplatterColorPoolEntry")
      .field("color", entry.color)
      .field("weight", entry.weight)
      .finish();
}

void debug_fmt(std::string& out, const SplatterPresetConfig& c) {
  DebugStruct s(out, "SplatterPresetConfig");
  shape_fields(s, c)
      .field("color_mode", c.color_mode)
      .field("opacity", c.opacity)
      .field("color_pool", c.color_pool)
      .field("centering", c.centering)
      .field("size", c.size)
      .field("amount", c.amount)
      .field("sub_size", c.sub_size)
      .field("sub_amount", c.sub_amount)
      .field("recursions", c.recursions);
  extras_fields(s, c).finish();
}

void debug_fmt(std::string& out, const CensorPresetConfig& preset) {
  // The variant name of the active alternative comes first, for example "Pixel" for index 1,
  // followed by the record itself.
  std::visit([&](const auto& record) { debug_tuple(out, preset.variant_name(), record); },
             preset.value);
}

void debug_fmt(std::string& out, const ClusterPresetConfig& c) {
  DebugStruct(out, "ClusterPresetConfig")
      .field("max_distance", c.max_distance)
      .field("only_matching_content", c.only_matching_content)
      .field("rotation", c.rotation)
      .finish();
}

void debug_fmt(std::string& out, const CaptionEntry& e) {
  DebugStruct(out, "CaptionEntry")
      .field("value", e.value)
      .field("on_content", e.on_content)
      .field("chance", e.chance)
      .field("tags", e.tags)
      .finish();
}

void debug_fmt(std::string& out, const CaptionTag& tag) {
  DebugStruct(out, "CaptionTag").field("name", tag.name).field("color", tag.color).finish();
}

// tags and entries are unordered maps, so equal configurations can print their members in
// different orders.
void debug_fmt(std::string& out, const CaptionPresetConfig& c) {
  DebugStruct(out, "CaptionPresetConfig")
      .field("mode", c.mode)
      .field("tags", c.tags)
      .field("entries", c.entries)
      .field("color", c.color)
      .field("font", c.font)
      .field("font_weight", c.font_weight)
      .field("font_slant", c.font_slant)
      .field("shadow_size", c.shadow_size)
      .field("shadow_color", c.shadow_color)
      .field("line_height", c.line_height)
      .field("padding", c.padding)
      .finish();
}

void debug_fmt(std::string& out, const WordWallPresetConfig& c) {
  DebugStruct(out, "WordWallPresetConfig")
      .field("word_pool", c.word_pool)
      .field("draw_mode", c.draw_mode)
      .field("size", c.size)
      .field("horizontal_spacing", c.horizontal_spacing)
      .field("vertical_spacing", c.vertical_spacing)
      .field("offset", c.offset)
      .field("angle", c.angle)
      .field("color_mode", c.color_mode)
      .field("color", c.color)
      .field("font", c.font)
      .field("font_weight", c.font_weight)
      .field("font_slant", c.font_slant)
      .finish();
}

// censor_weights keys are raw type numbers and may name no censor.
void debug_fmt(std::string& out, const RandomPresetConfig& c) {
  DebugStruct(out, "RandomPresetConfig")
      .field("mode", c.mode)
      .field("censor_weights", c.censor_weights)
      .finish();
}

void debug_fmt(std::string& out, const MixedEntry& e) {
  // censor_type is stored as std::int32_t, so it prints as a plain number rather than through the
  // CensorType formatter.
  DebugStruct(out, "MixedEntry")
      .field("censor_type", e.censor_type)
      .field("censor_preset_index", e.censor_preset_index)
      .finish();
}

void debug_fmt(std::string& out, const MixedEntryLayer& layer) {
  DebugStruct(out, "MixedEntryLayer")
      .field("content_entries", layer.content_entries)
      .field("reverse_entry", layer.reverse_entry)
      .finish();
}

void debug_fmt(std::string& out, const MixedPresetConfig& c) {
  DebugStruct(out, "MixedPresetConfig").field("entry_layers", c.entry_layers).finish();
}

// ModuleConfig and PartialConfig share every member name, so one template lists all eighteen in
// declaration order. It calls finish() itself, so callers add nothing after it.
template <class Config>
void config_fields(DebugStruct& s, const Config& c) {
  s.field("content_configuration", c.content_configuration)
      .field("censor_type", c.censor_type)
      .field("bar_configuration", c.bar_configuration)
      .field("pixel_configuration", c.pixel_configuration)
      .field("blur_configuration", c.blur_configuration)
      .field("noise_configuration", c.noise_configuration)
      .field("triangle_configuration", c.triangle_configuration)
      .field("box_configuration", c.box_configuration)
      .field("glitch_configuration", c.glitch_configuration)
      .field("sticker_configuration", c.sticker_configuration)
      .field("sobel_configuration", c.sobel_configuration)
      .field("splatter_configuration", c.splatter_configuration)
      .field("random_configuration", c.random_configuration)
      .field("mixed_configuration", c.mixed_configuration)
      .field("clustering_configuration", c.clustering_configuration)
      .field("caption_configuration", c.caption_configuration)
      .field("word_wall_configuration", c.word_wall_configuration)
      .field("reverse_mode_configuration", c.reverse_mode_configuration)
      .finish();
}

void debug_fmt(std::string& out, const ModuleConfig& config) {
  DebugStruct s(out, "ModuleConfig");
  config_fields(s, config);
}

// Only the struct name differs from the ModuleConfig form, and each member here is an optional.
void debug_fmt(std::string& out, const PartialConfig& config) {
  DebugStruct s(out, "PartialConfig");
  config_fields(s, config);
}

}  // namespace quenvara::censoring
