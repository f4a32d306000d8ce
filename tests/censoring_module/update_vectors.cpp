/*
 * Builds one large, fixed Update and writes it out as protobuf text format. make_large_update
 * draws every varied field from one Values generator with a fixed seed, so each call yields equal
 * records as long as the order of draws is unchanged; each preset-based part gets 40 presets, and
 * sticker and font updates are added. to_text_format walks an Update with TextWriter, writing one
 * block per message and one line per scalar or repeated element, and skips any optional part that
 * is absent. extras, shape and outline exist twice, once drawing values and once writing them, and
 * the record overloads write each preset's fields in the same groups the generator fills.
 */
#include "update_vectors.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>

namespace quenvara::censoring::vectors {
namespace {

// Small deterministic generator for varied field values.
class Values {
 public:
  // Advances a linear congruential state by one step; the multiply and add wrap modulo 2^32
  // because state_ is unsigned, and the shift drops the low eight bits, so every result is below
  // 2^24.
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  // Maps next() into the closed range [low, high] by remainder: for (-3, 3) the width is 7, so a
  // draw with remainder 5 gives -3 + 5 = 2. high must not be below low, and a range wider than
  // 2^24 values cannot be covered in full.
  std::int32_t integer(std::int32_t low, std::int32_t high) {
    return low + static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(high - low + 1));
  }
  // Yields multiples of 1/64 from -1562.5 to 1562.5; each is exactly representable as a float, so
  // the nine-digit text written for it parses back to the same float.
  float real() { return static_cast<float>(integer(-100000, 100000)) / 64.0f; }
  bool flag() { return next() % 2 == 1; }
  // Multiplying by 257 adds the draw to itself shifted left eight bits, wrapping modulo 2^32, so
  // all four bytes of the value handed to Color vary.
  Color color() { return Color{next() * 257u}; }
  template <class E>
  E choice() {
    // Produces only the underlying values 0 through EnumNames<E>::count - 1, so each enum drawn
    // here needs that count.
    return static_cast<E>(next() % EnumNames<E>::count);
  }
  // Gives the stem, a space, a number below 1000 and a fixed suffix holding a quote, a backslash
  // and bytes outside printable ASCII, so TextWriter::escape meets all three of its cases. With
  // only 1000 numbers per stem, two draws can return the same string.
  std::string text(const char* stem) { return fmt::format("{} {} \xc3\xa9\"\\", stem, next() % 1000); }

 private:
  // Fixed seed: every Values starts the same sequence, which is why make_large_update returns
  // equal Updates on each call.
  std::uint32_t state_ = 12345;
};

// Fills the six cross-effect fields shared by most presets; the three preset indices can be
// negative.
template <class T>
void extras(Values& v, T& p) {
  p.cluster = v.flag();
  p.cluster_preset_index = v.integer(-3, 3);
  p.caption = v.flag();
  p.caption_preset_index = v.integer(-3, 3);
  p.word_wall = v.flag();
  p.word_wall_preset_index = v.integer(-3, 3);
}

// Draws scale, shape and feathering in this order; the writer's shape() lists the same fields.
template <class T>
void shape(Values& v, T& p) {
  p.scale = v.real();
  p.shape = v.choice<Shape>();
  p.feathering = v.real();
}

// Adds rounding and the border fields after shape(), for the presets that have a border.
template <class T>
void outline(Values& v, T& p) {
  shape(v, p);
  p.rounding = v.real();
  p.border_width = v.real();
  p.border_color = v.color();
}

// Builds count presets by calling make once each, then draws selected_preset_index from -1 to
// count, one step past each end of the valid indices 0 to count - 1.
template <class T, class Make>
CensorConfig<T> presets(Values& v, int count, Make make) {
  CensorConfig<T> config;
  // A braced list evaluates left to right, so make() draws before the preset name does.
  for (int i = 0; i < count; ++i) config.presets.push_back({make(), v.text("preset")});
  config.selected_preset_index = v.integer(-1, count);
  return config;
}

// Like presets(), but for parts with an enabled switch, which is always set, and no selected
// index.
template <class T, class Make>
CensorExtraConfig<T> extra_presets(Values& v, int count, Make make) {
  CensorExtraConfig<T> config;
  config.enabled = true;
  for (int i = 0; i < count; ++i) config.presets.push_back({make(), v.text("extra")});
  return config;
}

}  // namespace

// Every varied field comes from v in source order, so adding, removing or reordering a draw shifts
// all later values; the roundtrip test still matches because both the encoded vector, via the text
// generator, and its expected value come from this function.
Update make_large_update() {
  Values v;
  PartialConfig c;
  c.content_configuration = ContentConfig{{"FEMALEBREASTEXPOSED", "BUTTOCKSEXPOSED", ""}};
  c.censor_type = "random";
  // Forty presets per part; the roundtrip test checks this count on the caption part.
  const int n = 40;
  // The lambdas capture v by reference, so their draws interleave with the surrounding ones in
  // call order.
  c.bar_configuration = presets<BarPresetConfig>(v, n, [&] {
    BarPresetConfig p;
    outline(v, p);
    p.ty = v.choice<BarType>();
    p.color = v.color();
    p.opacity = v.real();
    extras(v, p);
    return p;
  });
  c.pixel_configuration = presets<PixelPresetConfig>(v, n, [&] {
    PixelPresetConfig p;
    outline(v, p);
    p.ty = v.choice<PixelType>();
    p.strength = v.real();
    p.grid_width = v.real();
    p.grid_color = v.color();
    p.density = v.real();
    p.color = v.color();
    p.bg_color = v.color();
    p.channel_colors = v.integer(-5, 300);
    p.grayscale = v.flag();
    p.scale_with_detection = v.flag();
    p.accurate_sampling = v.flag();
    p.color_mode = v.choice<PixelColorMode>();
    extras(v, p);
    return p;
  });
  c.blur_configuration = presets<BlurPresetConfig>(v, n, [&] {
    BlurPresetConfig p;
    outline(v, p);
    p.ty = v.choice<BlurType>();
    p.strength = v.real();
    p.grayscale = v.flag();
    extras(v, p);
    return p;
  });
  c.noise_configuration = presets<NoisePresetConfig>(v, n, [&] {
    NoisePresetConfig p;
    outline(v, p);
    p.amount = v.real();
    p.monochromatic = v.flag();
    extras(v, p);
    return p;
  });
  c.triangle_configuration = presets<TrianglePresetConfig>(v, n, [&] {
    TrianglePresetConfig p;
    outline(v, p);
    p.vertex_count = v.real();
    p.threshold = v.real();
    p.accuracy = v.real();
    p.blurring = v.real();
    p.line_join = v.choice<LineJoin>();
    p.fill_color_mode = v.choice<ColorMode>();
    p.fill_color = v.color();
    p.transparent_color = v.flag();
    p.gradients = v.flag();
    p.stroke_color_mode = v.choice<ColorMode>();
    p.stroke_color = v.color();
    p.stroke_width = v.real();
    extras(v, p);
    return p;
  });
  c.box_configuration = presets<BoxPresetConfig>(v, n, [&] {
    BoxPresetConfig p;
    shape(v, p);
    p.display = v.choice<BoxDisplay>();
    p.font = v.text("font");
    p.font_weight = v.choice<FontWeight>();
    p.font_slant = v.choice<FontSlant>();
    p.font_size = v.real();
    p.font_color = v.color();
    p.fill_color = v.color();
    p.border_color = v.color();
    extras(v, p);
    return p;
  });
  c.glitch_configuration = presets<GlitchPresetConfig>(v, n, [&] {
    GlitchPresetConfig p;
    shape(v, p);
    p.ty = v.choice<GlitchType>();
    p.chromatic_aberration_shift_intensity = v.real();
    p.chromatic_aberration_color_intensity = v.real();
    p.chromatic_aberration_vertical_shift = v.flag();
    p.chromatic_aberration_horizontal_shift = v.flag();
    p.multiple_panels_amount = v.integer(-10, 10);
    p.multiple_panels_min_size = v.real();
    p.multiple_panels_max_size = v.real();
    p.multiple_panels_scatter = v.real();
    p.multiple_panels_split_chance = v.real();
    // The loop count is drawn once, at the start, giving zero to four gradient steps.
    for (int i = v.integer(0, 4); i > 0; --i) p.multiple_panels_gradient.push_back({v.color(), v.real()});
    p.multiple_panels_border = v.flag();
    extras(v, p);
    return p;
  });
  c.sticker_configuration = presets<StickerPresetConfig>(v, n, [&] {
    StickerPresetConfig p;
    shape(v, p);
    p.draw_mode = v.choice<StickerDrawMode>();
    p.sample_single_source = v.flag();
    for (int i = v.integer(0, 4); i > 0; --i) p.enabled_sources.push_back(v.text("source"));
    extras(v, p);
    return p;
  });
  c.sobel_configuration = presets<SobelPresetConfig>(v, n, [&] {
    SobelPresetConfig p;
    outline(v, p);
    p.inverted_color = v.flag();
    extras(v, p);
    return p;
  });
  c.splatter_configuration = presets<SplatterPresetConfig>(v, n, [&] {
    SplatterPresetConfig p;
    shape(v, p);
    p.color_mode = v.choice<ColorMode>();
    p.opacity = v.real();
    for (int i = v.integer(0, 4); i > 0; --i) p.color_pool.push_back({v.color(), v.real()});
    p.centering = v.integer(-20, 20);
    p.size = v.real();
    p.amount = v.integer(-20, 20);
    p.sub_size = v.real();
    p.sub_amount = v.integer(-20, 20);
    p.recursions = v.integer(-20, 20);
    extras(v, p);
    return p;
  });
  c.random_configuration = presets<RandomPresetConfig>(v, n, [&] {
    RandomPresetConfig p;
    p.mode = v.choice<RandomMode>();
    // C++17 sequences the right side of an assignment first, so the weight is drawn before its
    // key; a repeated key overwrites the earlier weight, leaving at most five entries.
    for (int i = v.integer(0, 5); i > 0; --i) p.censor_weights[v.integer(-1, 14)] = v.real();
    return p;
  });
  c.mixed_configuration = presets<MixedPresetConfig>(v, n, [&] {
    MixedPresetConfig p;
    for (int layer = v.integer(0, 4); layer > 0; --layer) {
      MixedEntryLayer l;
      for (int i = v.integer(0, 6); i > 0; --i) {
        // The MixedEntry is drawn before its label key, and a repeated label replaces the earlier
        // entry, so a layer can hold fewer entries than the drawn count.
        l.content_entries[v.integer(0, 25)] =
            MixedEntry{v.integer(-2, 14), static_cast<std::uint32_t>(v.integer(0, 5))};
      }
      // Only some layers get a reverse entry, and the writer emits it only when present.
      if (v.flag()) l.reverse_entry = MixedEntry{v.integer(0, 12), static_cast<std::uint32_t>(v.integer(0, 3))};
      p.entry_layers.push_back(std::move(l));
    }
    return p;
  });
  c.clustering_configuration = extra_presets<ClusterPresetConfig>(v, n, [&] {
    // Aggregate initialisation from a braced list keeps the three draws in field order.
    return ClusterPresetConfig{v.real(), v.flag(), v.flag()};
  });
  c.caption_configuration = extra_presets<CaptionPresetConfig>(v, n, [&] {
    CaptionPresetConfig p;
    p.mode = v.choice<ColorMode>();
    // When text() repeats a tag key, the later tag replaces the earlier one.
    for (int i = v.integer(0, 3); i > 0; --i) p.tags[v.text("tag")] = CaptionTag{v.text("name"), v.color()};
    for (int i = v.integer(0, 5); i > 0; --i) {
      CaptionEntry e;
      e.value = v.text("caption text");
      for (int k = v.integer(0, 4); k > 0; --k) e.on_content.push_back(v.integer(-1, 25));
      e.chance = v.real();
      for (int k = v.integer(0, 3); k > 0; --k) e.tags.push_back(v.text("tag"));
      p.entries[v.text("entry")] = std::move(e);
    }
    p.color = v.color();
    p.font = v.text("font");
    p.font_weight = v.choice<FontWeight>();
    p.font_slant = v.choice<FontSlant>();
    p.shadow_size = v.real();
    p.shadow_color = v.color();
    p.line_height = v.real();
    p.padding = v.real();
    return p;
  });
  c.word_wall_configuration = extra_presets<WordWallPresetConfig>(v, n, [&] {
    WordWallPresetConfig p;
    for (int i = v.integer(0, 6); i > 0; --i) p.word_pool.push_back(v.text("word"));
    p.draw_mode = v.choice<WordWallDrawMode>();
    p.size = v.real();
    p.horizontal_spacing = v.real();
    p.vertical_spacing = v.real();
    p.offset = v.real();
    p.angle = v.real();
    p.color_mode = v.choice<ColorMode>();
    p.color = v.color();
    p.font = v.text("font");
    p.font_weight = v.choice<FontWeight>();
    p.font_slant = v.choice<FontSlant>();
    return p;
  });
  // Reverse mode is fixed rather than drawn, so it takes nothing from the sequence.
  c.reverse_mode_configuration = ReverseModeConfig{true, ReverseMode::EnabledDetection};

  StickerCollectionsUpdate stickers;
  // Three collections of twenty stickers each; image bytes are random rather than a picture, and
  // width and height can be negative.
  for (int k = 0; k < 3; ++k) {
    StickerCollection collection;
    collection.name = v.text("collection");
    for (int i = 0; i < 20; ++i) {
      Sticker s;
      s.name = v.text("sticker");
      // The cast keeps the low byte of each draw.
      for (int b = v.integer(0, 300); b > 0; --b) s.img.push_back(static_cast<std::uint8_t>(v.next()));
      s.width = v.integer(-5, 500);
      s.height = v.integer(-5, 500);
      s.scale = v.real();
      s.chance = v.real();
      for (int g = v.integer(0, 3); g > 0; --g) s.groups.push_back(v.text("group"));
      for (int g = v.integer(0, 5); g > 0; --g) s.classes.push_back(v.integer(-3, 30));
      collection.stickers.push_back(std::move(s));
    }
    // The added entry's name is drawn after the stickers and differs from collection.name; each
    // round also adds one removal with a name of its own.
    stickers.added.push_back({v.text("added"), std::move(collection)});
    stickers.removed.push_back({v.text("removed")});
  }

  FontsUpdate fonts;
  for (int k = 0; k < 4; ++k) {
    AddedFont font;
    // The braced list draws weight (100 to 900), width (1 to 9) and slant (-1 to 5) in that order,
    // after the family name.
    font.details = {v.text("family"), {v.integer(100, 900), v.integer(1, 9), v.integer(-1, 5)}};
    // Each added font gets at least one data byte.
    for (int b = v.integer(1, 500); b > 0; --b) font.data.push_back(static_cast<std::uint8_t>(v.next()));
    fonts.added.push_back(std::move(font));
    fonts.removed.push_back({{v.text("family"), {v.integer(100, 900), v.integer(1, 9), v.integer(0, 2)}}});
  }

  Update update;
  update.config_update = ConfigUpdate{std::move(c)};
  update.sticker_collections_update = std::move(stickers);
  update.fonts_update = std::move(fonts);
  return update;
}

// ---------------------------------------------------------------- text format

namespace {

// Accumulates output in out: message() wraps a block around a body callback, and each scalar
// overload writes one name: value line.
class TextWriter {
 public:
  std::string out;

  // Strings are quoted and escaped byte by byte.
  void scalar(std::string_view name, const std::string& value) {
    out += fmt::format("{}: \"{}\"\n", name, escape(value));
  }
  // Bytes go through the same escaping as strings by being copied into a std::string first.
  void scalar(std::string_view name, const Bytes& value) {
    out += fmt::format("{}: \"{}\"\n", name, escape(std::string(value.begin(), value.end())));
  }
  // Nine significant digits are enough for any float to parse back exactly.
  void scalar(std::string_view name, float value) { out += fmt::format("{}: {:.9g}\n", name, value); }
  // fmt prints bool as true or false, which text format accepts.
  void scalar(std::string_view name, bool value) { out += fmt::format("{}: {}\n", name, value); }
  void scalar(std::string_view name, std::int32_t value) { out += fmt::format("{}: {}\n", name, value); }
  void scalar(std::string_view name, std::uint32_t value) { out += fmt::format("{}: {}\n", name, value); }
  // Writes a quoted hash followed by eight upper-case hex digits in red, green, blue, alpha order.
  void scalar(std::string_view name, Color value) {
    out += fmt::format("{}: \"#{:02X}{:02X}{:02X}{:02X}\"\n", name, value.red(), value.green(),
                       value.blue(), value.alpha());
  }
  // Enums are written as their underlying integer, which text format accepts in place of a value
  // name.
  template <class E>
    requires std::is_enum_v<E>
  void scalar(std::string_view name, E value) {
    out += fmt::format("{}: {}\n", name, static_cast<int>(value));
  }
  // A repeated field is one line per element, so an empty vector writes nothing at all.
  template <class T>
  void scalar(std::string_view name, const std::vector<T>& values) {
    for (const T& value : values) scalar(name, value);
  }

  // Opens the named block, lets body write nested fields into this same writer, then closes it;
  // blocks nest as deep as the lambdas do.
  template <class F>
  void message(std::string_view name, F body) {
    out += fmt::format("{} {{\n", name);
    body();
    out += "}\n";
  }

 private:
  // Prefixes quote and backslash with a backslash, keeps other printable ASCII, and writes each
  // remaining byte as a three-digit octal escape, e.g. byte 10 becomes \012; the fixed width keeps
  // a following digit from being read as part of the escape.
  static std::string escape(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
      if (c == '"' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7F) {
        text += static_cast<char>(c);
      } else {
        text += fmt::format("\\{:03o}", c);
      }
    }
    return text;
  }
};

// Stringises the member name as the text-format field name, so it fits only members named like
// their proto fields, and it needs locals named w and p.
#define S(field) w.scalar(#field, p.field)

template <class T>
void extras(TextWriter& w, const T& p) {
  // The comma operator runs the writes left to right, so fields appear in the listed order.
  S(cluster), S(cluster_preset_index), S(caption), S(caption_preset_index), S(word_wall),
      S(word_wall_preset_index);
}

template <class T>
void shape(TextWriter& w, const T& p) {
  S(scale), S(shape), S(feathering);
}

template <class T>
void outline(TextWriter& w, const T& p) {
  shape(w, p);
  S(rounding), S(border_width), S(border_color);
}

// Each record overload writes the fields the matching generator lambda fills, grouped the same
// way.
void record(TextWriter& w, const BarPresetConfig& p) {
  outline(w, p);
  S(ty), S(color), S(opacity);
  extras(w, p);
}
void record(TextWriter& w, const PixelPresetConfig& p) {
  outline(w, p);
  S(ty), S(strength), S(grid_width), S(grid_color), S(density), S(color), S(bg_color),
      S(channel_colors), S(grayscale), S(scale_with_detection), S(accurate_sampling), S(color_mode);
  extras(w, p);
}
void record(TextWriter& w, const BlurPresetConfig& p) {
  outline(w, p);
  S(ty), S(strength), S(grayscale);
  extras(w, p);
}
void record(TextWriter& w, const NoisePresetConfig& p) {
  outline(w, p);
  S(amount), S(monochromatic);
  extras(w, p);
}
void record(TextWriter& w, const TrianglePresetConfig& p) {
  outline(w, p);
  S(vertex_count), S(threshold), S(accuracy), S(blurring), S(line_join), S(fill_color_mode),
      S(fill_color), S(transparent_color), S(gradients), S(stroke_color_mode), S(stroke_color),
      S(stroke_width);
  extras(w, p);
}
void record(TextWriter& w, const BoxPresetConfig& p) {
  shape(w, p);
  S(display), S(font), S(font_weight), S(font_slant), S(font_size), S(font_color), S(fill_color),
      S(border_color);
  extras(w, p);
}
void record(TextWriter& w, const GlitchPresetConfig& p) {
  shape(w, p);
  S(ty), S(chromatic_aberration_shift_intensity), S(chromatic_aberration_color_intensity),
      S(chromatic_aberration_vertical_shift), S(chromatic_aberration_horizontal_shift),
      S(multiple_panels_amount), S(multiple_panels_min_size), S(multiple_panels_max_size),
      S(multiple_panels_scatter), S(multiple_panels_split_chance);
  // Each gradient step becomes its own nested block, keeping the list order of the repeated field.
  for (const GlitchGradientStep& step : p.multiple_panels_gradient) {
    w.message("multiple_panels_gradient", [&] {
      w.scalar("color", step.color);
      w.scalar("offset", step.offset);
    });
  }
  S(multiple_panels_border);
  extras(w, p);
}
void record(TextWriter& w, const StickerPresetConfig& p) {
  shape(w, p);
  S(draw_mode), S(sample_single_source), S(enabled_sources);
  extras(w, p);
}
void record(TextWriter& w, const SobelPresetConfig& p) {
  outline(w, p);
  S(inverted_color);
  extras(w, p);
}
void record(TextWriter& w, const SplatterPresetConfig& p) {
  shape(w, p);
  S(color_mode), S(opacity);
  for (const SplatterColorPoolEntry& entry : p.color_pool) {
    w.message("color_pool", [&] {
      w.scalar("color", entry.color);
      w.scalar("weight", entry.weight);
    });
  }
  S(centering), S(size), S(amount), S(sub_size), S(sub_amount), S(recursions);
  extras(w, p);
}
void record(TextWriter& w, const RandomPresetConfig& p) {
  S(mode);
  // A map is written as repeated blocks holding key and value, the text-format form of map
  // entries.
  for (const auto& [type, weight] : p.censor_weights) {
    w.message("censor_weights", [&] {
      w.scalar("key", type);
      w.scalar("value", weight);
    });
  }
}
void record(TextWriter& w, const MixedEntry& p) { S(censor_type), S(censor_preset_index); }
void record(TextWriter& w, const MixedPresetConfig& p) {
  for (const MixedEntryLayer& layer : p.entry_layers) {
    w.message("entry_layers", [&] {
      for (const auto& [label, entry] : layer.content_entries) {
        w.message("content_entries", [&] {
          w.scalar("key", label);
          // The map value is a message, so it gets its own nested block.
          w.message("value", [&] { record(w, entry); });
        });
      }
      // The optional reverse entry is written only when set.
      if (layer.reverse_entry) w.message("reverse_entry", [&] { record(w, *layer.reverse_entry); });
    });
  }
}
void record(TextWriter& w, const ClusterPresetConfig& p) { S(max_distance), S(only_matching_content), S(rotation); }
void record(TextWriter& w, const CaptionPresetConfig& p) {
  S(mode);
  for (const auto& [key, tag] : p.tags) {
    w.message("tags", [&] {
      w.scalar("key", key);
      w.message("value", [&] {
        w.scalar("name", tag.name);
        w.scalar("color", tag.color);
      });
    });
  }
  for (const auto& [key, entry] : p.entries) {
    w.message("entries", [&] {
      w.scalar("key", key);
      w.message("value", [&] {
        w.scalar("value", entry.value);
        w.scalar("on_content", entry.on_content);
        w.scalar("chance", entry.chance);
        w.scalar("tags", entry.tags);
      });
    });
  }
  S(color), S(font), S(font_weight), S(font_slant), S(shadow_size), S(shadow_color), S(line_height),
      S(padding);
}
void record(TextWriter& w, const WordWallPresetConfig& p) {
  S(word_pool), S(draw_mode), S(size), S(horizontal_spacing), S(vertical_spacing), S(offset), S(angle),
      S(color_mode), S(color), S(font), S(font_weight), S(font_slant);
}

// Each preset becomes a presets block holding a config block and then the name.
template <class T>
void presets(TextWriter& w, const std::vector<Preset<T>>& list) {
  for (const Preset<T>& preset : list) {
    w.message("presets", [&] {
      w.message("config", [&] { record(w, preset.config); });
      w.scalar("name", preset.name);
    });
  }
}

// An absent part writes nothing; otherwise the presets come first and selected_preset_index after
// them.
template <class T>
void part(TextWriter& w, std::string_view name, const std::optional<CensorConfig<T>>& config) {
  if (!config) return;
  w.message(name, [&] {
    presets(w, config->presets);
    w.scalar("selected_preset_index", config->selected_preset_index);
  });
}

// Extra-config parts write enabled before the presets and have no selected index.
template <class T>
void part(TextWriter& w, std::string_view name, const std::optional<CensorExtraConfig<T>>& config) {
  if (!config) return;
  w.message(name, [&] {
    w.scalar("enabled", config->enabled);
    presets(w, config->presets);
  });
}

// Writes the family name, then the weight, width and slant inside a nested style block.
void details(TextWriter& w, const ParsableTypefaceDetails& d) {
  w.message("details", [&] {
    w.scalar("family_name", d.family_name);
    w.message("style", [&] {
      w.scalar("weight", d.style.weight);
      w.scalar("width", d.style.width);
      w.scalar("slant", d.style.slant);
    });
  });
}

#undef S

}  // namespace

std::string to_text_format(const Update& update) {
  TextWriter w;
  // The configuration sits in modified_config inside config_update, mirroring ConfigUpdate holding
  // a single PartialConfig.
  if (update.config_update) {
    const PartialConfig& c = update.config_update->modified_config;
    w.message("config_update", [&] {
      w.message("modified_config", [&] {
        if (c.content_configuration) {
          w.message("content_configuration", [&] { w.scalar("labels", c.content_configuration->labels); });
        }
        // censor_type is optional and written only when set.
        if (c.censor_type) w.scalar("censor_type", *c.censor_type);
        part(w, "bar_configuration", c.bar_configuration);
        part(w, "pixel_configuration", c.pixel_configuration);
        part(w, "blur_configuration", c.blur_configuration);
        part(w, "noise_configuration", c.noise_configuration);
        part(w, "triangle_configuration", c.triangle_configuration);
        part(w, "box_configuration", c.box_configuration);
        part(w, "glitch_configuration", c.glitch_configuration);
        part(w, "sticker_configuration", c.sticker_configuration);
        part(w, "sobel_configuration", c.sobel_configuration);
        part(w, "splatter_configuration", c.splatter_configuration);
        part(w, "random_configuration", c.random_configuration);
        part(w, "mixed_configuration", c.mixed_configuration);
        part(w, "clustering_configuration", c.clustering_configuration);
        part(w, "caption_configuration", c.caption_configuration);
        part(w, "word_wall_configuration", c.word_wall_configuration);
        if (c.reverse_mode_configuration) {
          w.message("reverse_mode_configuration", [&] {
            w.scalar("enabled", c.reverse_mode_configuration->enabled);
            w.scalar("mode", c.reverse_mode_configuration->mode);
          });
        }
      });
    });
  }
  // Added collections are written before removed ones; removed entries carry only a name.
  if (update.sticker_collections_update) {
    w.message("sticker_collections_update", [&] {
      for (const AddedStickerCollection& added : update.sticker_collections_update->added) {
        w.message("added", [&] {
          w.scalar("name", added.name);
          w.message("sticker_collection", [&] {
            for (const Sticker& s : added.sticker_collection.stickers) {
              w.message("stickers", [&] {
                w.scalar("name", s.name);
                w.scalar("img", s.img);
                w.scalar("width", s.width);
                w.scalar("height", s.height);
                w.scalar("scale", s.scale);
                w.scalar("chance", s.chance);
                w.scalar("groups", s.groups);
                w.scalar("classes", s.classes);
              });
            }
            // The collection's own name is written after its stickers, separately from the added
            // entry's name above.
            w.scalar("name", added.sticker_collection.name);
          });
        });
      }
      for (const RemovedStickerCollection& removed : update.sticker_collections_update->removed) {
        w.message("removed", [&] { w.scalar("name", removed.name); });
      }
    });
  }
  // Each added font carries details and data, while each removed font carries details only.
  if (update.fonts_update) {
    w.message("fonts_update", [&] {
      for (const AddedFont& font : update.fonts_update->added) {
        w.message("added", [&] {
          details(w, font.details);
          w.scalar("data", font.data);
        });
      }
      for (const RemovedFont& font : update.fonts_update->removed) {
        w.message("removed", [&] { details(w, font.details); });
      }
    });
  }
  // Returns the whole accumulated text; an Update with no parts gives an empty string.
  return w.out;
}

}  // namespace quenvara::censoring::vectors
