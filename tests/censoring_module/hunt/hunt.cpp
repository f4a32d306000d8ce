#include "hunt.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/config.hpp"
#include "censoring_module/context.hpp"
#include "censoring_module/debug_text.hpp"
#include "censoring_module/engine.hpp"
#include "censoring_module/params.hpp"
#include "censoring_module/pipeline.hpp"
#include "censoring_module/random_preset.hpp"
#include "gfx/canvas.hpp"
#include "gfx/codec.hpp"
#include "gfx/context.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "gfx/surface.hpp"
#include "util/random.hpp"

namespace quenvara::censoring::hunt {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- draws

// The preset fields of one round. Ordinary numbers are uniform in the range a
// slider sends; extreme rounds replace about half of them by an extreme.
class Draw {
 public:
  Draw(std::uint64_t seed, Kind kind) : rng_(seed), kind_(kind) {}

  Kind kind() const { return kind_; }
  bool extreme() const { return kind_ == Kind::Extreme; }
  RandomSource& rng() { return rng_; }

  std::size_t below(std::size_t n) { return n <= 1 ? 0 : rng_.range_u32(0, static_cast<std::uint32_t>(n)); }
  bool flag() { return (rng_.next_u32() & 1) != 0; }
  bool chance(float p) { return rng_.chance(p); }
  float uniform(float lo, float hi) { return rng_.range_f32(lo, hi); }

  float number(float lo, float hi) {
    static constexpr float kExtremes[] = {kNaN,    kInf,  -kInf, 0.0f, -0.0f, -1.0f, -1e9f, 1e-30f,
                                          1e-45f, 1e9f, std::numeric_limits<float>::max()};
    if (extreme() && flag()) return kExtremes[below(std::size(kExtremes))];
    return uniform(lo, hi);
  }
  // A length whose slider rests at 0 half the time.
  float length(float hi) {
    if (!extreme() && flag()) return 0;
    return number(0, hi);
  }
  std::int32_t count(std::int32_t lo, std::int32_t hi) {
    static constexpr std::int32_t kExtremes[] = {0,         -1,        std::numeric_limits<std::int32_t>::min(),
                                                 1'000'000, 65'536,    std::numeric_limits<std::int32_t>::max()};
    if (extreme() && flag()) return kExtremes[below(std::size(kExtremes))];
    return lo + static_cast<std::int32_t>(below(static_cast<std::size_t>(hi - lo) + 1));
  }
  // A preset index: the lists hold one preset, so 1 and the extremes take the
  // first through the fallback.
  std::int32_t index() { return count(0, 1); }
  // Only values that keep a colour opaque: `opaque` ordinarily, any of
  // `extremes` in extreme rounds.
  float one_of(float opaque, std::initializer_list<float> extremes) {
    if (!extreme() || flag()) return opaque;
    return extremes.begin()[below(extremes.size())];
  }
  Color opaque_color() { return Color{0xFF000000u | (rng_.next_u32() & 0xFFFFFFu)}; }
  Shape shape() { return static_cast<Shape>(below(EnumNames<Shape>::count)); }
  template <class E>
  E pick() {
    return static_cast<E>(below(EnumNames<E>::count));
  }

  // Scale, shape and feathering of every preset; rounding and border of the
  // shaped ones; the cluster switch.
  template <class T>
  void common(T& preset) {
    preset.scale = number(1.0f, 2.5f);
    preset.shape = shape();
    preset.feathering = length(40);
    if constexpr (requires { preset.rounding; }) {
      preset.rounding = length(60);
      preset.border_width = length(20);
      preset.border_color = opaque_color();
    }
    preset.cluster = flag();
    preset.cluster_preset_index = index();
  }

  // Captions and word walls in an opaque colour of their own: their Auto
  // mode fills the letters with the source on purpose.
  CaptionPresetConfig caption() {
    CaptionPresetConfig c;
    c.mode = ColorMode::Custom;
    c.color = opaque_color();
    c.font = flag() ? "Noto Sans" : "";
    c.font_weight = pick<FontWeight>();
    c.font_slant = pick<FontSlant>();
    c.shadow_size = length(10);
    c.shadow_color = opaque_color();
    c.line_height = number(0.8f, 2.0f);
    c.padding = length(20);
    static const char* const kTexts[] = {"", "one", "two words here", "a  b   c d e f g h",
                                         "WWWWWWWWWWWWWWWWWWWWWWWWWW"};
    for (int i = 0; i < 3; ++i) {
      c.entries["e" + std::to_string(i)] =
          CaptionEntry{kTexts[below(std::size(kTexts))], {static_cast<std::int32_t>(below(4)), 1, 3},
                       number(0.1f, 5.0f), {}};
    }
    if (flag()) c.tags["t"] = CaptionTag{"t", opaque_color()};
    return c;
  }

  WordWallPresetConfig word_wall() {
    WordWallPresetConfig w;
    static const char* const kWords[] = {"", "WALL", "text", "x", "wide words", "CENSORED"};
    for (std::size_t i = below(4); i > 0; --i) w.word_pool.push_back(kWords[below(std::size(kWords))]);
    w.draw_mode = pick<WordWallDrawMode>();
    w.size = number(1, 20);
    w.horizontal_spacing = number(0, 5);
    w.vertical_spacing = number(0.5f, 3);
    w.offset = number(0, 5);
    w.angle = number(-90, 90);
    w.color_mode = ColorMode::Custom;
    w.color = opaque_color();
    w.font = flag() ? "Noto Sans" : "";
    w.font_weight = pick<FontWeight>();
    w.font_slant = pick<FontSlant>();
    return w;
  }

  ClusterPresetConfig cluster() {
    ClusterPresetConfig c;
    c.max_distance = number(0, 3);
    c.only_matching_content = flag();
    c.rotation = flag();
    return c;
  }

 private:
  DefaultRandom rng_;
  Kind kind_;
};

// Ordinary rounds take about half their presets from the random-preset
// generator, the way a "random" censor makes them.
template <class T>
bool generated(Draw& draw, T& preset, T (*generate)(RandomSource&)) {
  if (draw.extreme() || !draw.flag()) return false;
  preset = generate(draw.rng());
  return true;
}

// ---------------------------------------------------------------- effects

template <class T>
std::string select(ModuleConfig& config, CensorConfig<T>& list, T preset, const char* censor_name, Draw& draw) {
  std::string text = debug_text(preset);
  list.presets = {Preset<T>{std::move(preset), {}}};
  list.selected_preset_index = draw.index();
  config.censor_type = censor_name;
  return text;
}

std::string install_bar(ModuleConfig& config, Draw& draw) {
  BarPresetConfig bar;
  if (!generated(draw, bar, generate_bar_preset)) {
    draw.common(bar);
    bar.ty = draw.pick<BarType>();
    bar.color = draw.opaque_color();
  }
  // Erase's opacity is its colour: only values that erase fully are opaque.
  bar.opacity = draw.one_of(1.0f, {1e9f, kInf, kNaN});
  return select(config, config.bar_configuration, std::move(bar), "black", draw);
}

std::string install_pixel(ModuleConfig& config, Draw& draw) {
  PixelPresetConfig pixel;
  if (!generated(draw, pixel, generate_pixel_preset)) {
    draw.common(pixel);
    pixel.ty = draw.pick<PixelType>();
    pixel.strength = draw.number(1, 100);
    pixel.grid_width = draw.length(5);
    pixel.grid_color = draw.opaque_color();
    pixel.density = draw.number(0.5f, 3);
    pixel.color = draw.opaque_color();
    pixel.bg_color = draw.opaque_color();
    pixel.channel_colors = draw.count(2, 256);
    pixel.grayscale = draw.flag();
    pixel.scale_with_detection = draw.flag();
    pixel.accurate_sampling = draw.flag();
    pixel.color_mode = draw.pick<PixelColorMode>();
  }
  return select(config, config.pixel_configuration, std::move(pixel), "pixel", draw);
}

std::string install_blur(ModuleConfig& config, Draw& draw) {
  BlurPresetConfig blur;
  if (!generated(draw, blur, generate_blur_preset)) {
    draw.common(blur);
    blur.ty = draw.pick<BlurType>();
    blur.strength = draw.number(1, 100);
    blur.grayscale = draw.flag();
  }
  return select(config, config.blur_configuration, std::move(blur), "blur", draw);
}

std::string install_noise(ModuleConfig& config, Draw& draw) {
  NoisePresetConfig noise;  // the generator makes no noise presets
  draw.common(noise);
  noise.amount = draw.number(0, 1);
  noise.monochromatic = draw.flag();
  return select(config, config.noise_configuration, std::move(noise), "noise", draw);
}

std::string install_sobel(ModuleConfig& config, Draw& draw) {
  SobelPresetConfig sobel;
  if (!generated(draw, sobel, generate_sobel_preset)) {
    draw.common(sobel);
    sobel.inverted_color = draw.flag();
  }
  return select(config, config.sobel_configuration, std::move(sobel), "sobel", draw);
}

std::string install_triangle(ModuleConfig& config, Draw& draw) {
  TrianglePresetConfig triangle;
  if (!generated(draw, triangle, generate_triangle_preset)) {
    draw.common(triangle);
    triangle.vertex_count = draw.number(100, 5000);
    triangle.threshold = draw.number(0, 100);
    triangle.accuracy = draw.number(0, 1);
    triangle.blurring = draw.number(0, 10);
    triangle.line_join = draw.pick<LineJoin>();
    triangle.fill_color_mode = draw.pick<ColorMode>();
    triangle.fill_color = draw.opaque_color();
    triangle.stroke_color_mode = draw.pick<ColorMode>();
    triangle.stroke_color = draw.opaque_color();
    triangle.stroke_width = draw.length(10);
  }
  return select(config, config.triangle_configuration, std::move(triangle), "triangle", draw);
}

std::string install_box(ModuleConfig& config, Draw& draw) {
  BoxPresetConfig box;
  if (!generated(draw, box, generate_box_preset)) {
    draw.common(box);
    box.display = draw.pick<BoxDisplay>();
    box.font = draw.flag() ? "Noto Sans" : "";
    box.font_weight = draw.pick<FontWeight>();
    box.font_slant = draw.pick<FontSlant>();
    box.font_size = draw.number(0.5f, 5);
    box.font_color = draw.opaque_color();
    box.fill_color = draw.opaque_color();
    box.border_color = draw.opaque_color();
  }
  return select(config, config.box_configuration, std::move(box), "box", draw);
}

std::string install_glitch(ModuleConfig& config, Draw& draw) {
  GlitchPresetConfig glitch;
  if (!generated(draw, glitch, generate_glitch_preset)) {
    draw.common(glitch);
    glitch.ty = draw.pick<GlitchType>();
    glitch.chromatic_aberration_shift_intensity = draw.number(0, 3);
    glitch.chromatic_aberration_color_intensity = draw.number(0, 3);
    glitch.chromatic_aberration_vertical_shift = draw.flag();
    glitch.chromatic_aberration_horizontal_shift = draw.flag();
    glitch.multiple_panels_amount = draw.count(0, 20);
    glitch.multiple_panels_min_size = draw.number(0, 2);
    glitch.multiple_panels_max_size = draw.number(0, 3);
    glitch.multiple_panels_scatter = draw.number(0, 1);
    glitch.multiple_panels_split_chance = draw.number(0, 1);
    for (std::size_t i = draw.below(4); i > 0; --i) {
      glitch.multiple_panels_gradient.push_back({draw.opaque_color(), draw.number(0, 1)});
    }
    glitch.multiple_panels_border = draw.flag();
  }
  return select(config, config.glitch_configuration, std::move(glitch), "glitch", draw);
}

// The collections the hunt's stickers come in; the generator's presets name
// the first and the last.
constexpr const char* kStickerSources[] = {"emoji smilies", "stripes", "fruits"};

std::string install_sticker(ModuleConfig& config, Draw& draw) {
  StickerPresetConfig sticker;
  if (!generated(draw, sticker, generate_sticker_preset)) {
    draw.common(sticker);
    sticker.draw_mode = draw.pick<StickerDrawMode>();
    sticker.sample_single_source = draw.flag();
    sticker.enabled_sources.clear();
    for (const char* source : kStickerSources) {
      if (draw.flag()) sticker.enabled_sources.push_back(source);
    }
    if (sticker.enabled_sources.empty()) sticker.enabled_sources.push_back(kStickerSources[draw.below(3)]);
  }
  return select(config, config.sticker_configuration, std::move(sticker), "sticker", draw);
}

std::string install_splatter(ModuleConfig& config, Draw& draw) {
  SplatterPresetConfig splatter;
  if (!generated(draw, splatter, generate_splatter_preset)) {
    draw.common(splatter);
    splatter.color_mode = draw.pick<ColorMode>();
    // The opacity and the pool are the splats' colours: only opaque ones (an
    // opacity that keeps the picture's alpha, a pool with a colour to give).
    splatter.opacity = draw.one_of(1.0f, {1e9f, kInf});
    splatter.color_pool.push_back({draw.opaque_color(), draw.one_of(draw.uniform(0.1f, 5), {1e9f, kInf})});
    for (std::size_t i = draw.below(4); i > 0; --i) {
      splatter.color_pool.push_back({draw.opaque_color(), draw.number(0, 5)});
    }
    splatter.centering = draw.count(0, 12);
    splatter.size = draw.number(0.25f, 3);
    splatter.amount = draw.count(1, 10);
    splatter.sub_size = draw.number(0.25f, 3);
    splatter.sub_amount = draw.count(0, 10);
    splatter.recursions = draw.count(0, 4);
  }
  return select(config, config.splatter_configuration, std::move(splatter), "splatter", draw);
}

struct EffectRow {
  std::string_view name;
  std::string (*install)(ModuleConfig&, Draw&);
};

constexpr EffectRow kEffects[] = {
    {"bar", install_bar},     {"pixel", install_pixel},       {"blur", install_blur},
    {"noise", install_noise}, {"sobel", install_sobel},       {"box", install_box},
    {"sticker", install_sticker}, {"splatter", install_splatter}, {"glitch", install_glitch},
    {"triangle", install_triangle},
};

constexpr std::array<std::string_view, std::size(kEffects)> kEffectNames = [] {
  std::array<std::string_view, std::size(kEffects)> names{};
  for (std::size_t i = 0; i < std::size(kEffects); ++i) names[i] = kEffects[i].name;
  return names;
}();

const EffectRow* find_effect(std::string_view name) {
  for (const EffectRow& row : kEffects) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::size_t effect_number(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEffects); ++i) {
    if (kEffects[i].name == name) return i;
  }
  return std::size(kEffects);
}

// ---------------------------------------------------------------- configuration

// Label rows: 0 a face (not censored), 1 and 3 two exposed parts of two body
// parts, 2 a covered one (not censored).
std::vector<Label> hunt_labels() {
  return {
      Label{"FACE", "Face", "Faces", 0, 0, false, false},
      Label{"BREASTEXPOSED", "Breast", "Breasts", 1, 1, true, false},
      Label{"BREASTCOVERED", "Covered breast", "Covered breasts", 2, 1, false, true},
      Label{"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 3, 2, true, false},
  };
}

bool censored_class(std::uint32_t cls) { return cls == 1 || cls == 3; }

ModuleConfig base_config(Draw& draw, Direction direction, std::string& description) {
  ModuleConfig config;
  config.content_configuration.labels = {"BREASTEXPOSED", "BUTTOCKSEXPOSED"};
  config.clustering_configuration.enabled = draw.flag();
  // Lists left empty while their switch is on are a front end's mistake:
  // extreme rounds only.
  if (!draw.extreme() || draw.chance(0.8f)) {
    config.clustering_configuration.presets = {Preset<ClusterPresetConfig>{draw.cluster(), {}}};
  }
  config.reverse_mode_configuration = {direction == Direction::Reverse, ReverseMode::Always};
  const auto& clustering = config.clustering_configuration;
  if (clustering.enabled) {
    description += clustering.presets.empty() ? "clustering on without presets; "
                                              : "clustering " + debug_text(clustering.presets[0].config) + "; ";
  }
  return config;
}

// Captions and word walls, from a draw of their own so the effect's preset
// stays the same with and without them.
void add_text_layers(ModuleConfig& config, Draw& draw, std::string& description) {
  config.caption_configuration.enabled = draw.flag();
  if (!draw.extreme() || draw.chance(0.8f)) {
    config.caption_configuration.presets = {Preset<CaptionPresetConfig>{draw.caption(), {}}};
  }
  config.word_wall_configuration.enabled = draw.flag();
  if (!draw.extreme() || draw.chance(0.8f)) {
    config.word_wall_configuration.presets = {Preset<WordWallPresetConfig>{draw.word_wall(), {}}};
  }
  const bool captions = config.caption_configuration.enabled;
  const bool walls = config.word_wall_configuration.enabled;
  const auto layer = [&](auto& list) {
    for (auto& preset : list.presets) {
      preset.config.caption = draw.flag();
      preset.config.caption_preset_index = draw.index();
      preset.config.word_wall = draw.flag();
      preset.config.word_wall_preset_index = draw.index();
    }
  };
  layer(config.bar_configuration);
  layer(config.pixel_configuration);
  layer(config.blur_configuration);
  layer(config.noise_configuration);
  layer(config.sobel_configuration);
  layer(config.triangle_configuration);
  layer(config.box_configuration);
  layer(config.sticker_configuration);
  layer(config.splatter_configuration);
  layer(config.glitch_configuration);
  if (captions) description += "; captions " + debug_text(config.caption_configuration);
  if (walls) description += "; word walls " + debug_text(config.word_wall_configuration);
}

// Stickers of three kinds: opaque stripes, a wide opaque bar, and a disc on a
// transparent ground like most emoji.
std::vector<std::uint8_t> sticker_png(int w, int h, bool disc, std::uint8_t tint) {
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * w + x) * 4];
      const float dx = (x + 0.5f) / w - 0.5f, dy = (y + 0.5f) / h - 0.5f;
      const bool inside = !disc || dx * dx + dy * dy <= 0.25f;
      const std::uint8_t a = inside ? 255 : 0;
      p[0] = inside ? static_cast<std::uint8_t>((x * 3 + y) % 3 == 0 ? 255 : tint) : 0;
      p[1] = inside ? 40 : 0;
      p[2] = inside ? static_cast<std::uint8_t>((x + y * 5) % 5 == 0 ? 200 : 10) : 0;
      p[3] = a;
    }
  }
  auto png = gfx::encode_png(gfx::ImageInfo::make_rgba_premul(w, h), pixels.data(), std::size_t(w) * 4);
  return png.ok() ? std::move(*png) : std::vector<std::uint8_t>{};
}

std::vector<StickerCollection> sticker_collections() {
  const auto sticker = [](std::string name, int w, int h, bool disc, std::uint8_t tint, float scale,
                          std::vector<std::string> groups) {
    Sticker s;
    s.name = std::move(name);
    s.img = sticker_png(w, h, disc, tint);
    s.width = w;
    s.height = h;
    s.scale = scale;
    s.chance = 1;
    s.groups = std::move(groups);
    s.classes = {1, 3};
    return s;
  };
  StickerCollection smilies;
  smilies.name = "emoji smilies";
  smilies.stickers.push_back(sticker("disc", 24, 24, true, 90, 1, {"round"}));
  smilies.stickers.push_back(sticker("big disc", 20, 20, true, 30, 1.5f, {"round"}));
  StickerCollection stripes;
  stripes.name = "stripes";
  stripes.stickers.push_back(sticker("square", 16, 16, false, 0, 1, {"fruits"}));
  stripes.stickers.push_back(sticker("wide", 32, 8, false, 120, 1, {}));
  stripes.stickers.push_back(sticker("tall", 6, 30, false, 200, 1.2f, {"fruits"}));
  return {std::move(smilies), std::move(stripes)};
}

// ---------------------------------------------------------------- geometry

struct Pt {
  double x, y;
};

// The heart outline of the shapes, flattened: a heart filling a 24 by 24 box.
const std::vector<Pt>& heart_polygon() {
  static const std::vector<Pt> polygon = [] {
    std::vector<Pt> p{{12, 24}, {10.3, 22.3}};
    const auto cubic = [&](Pt c1, Pt c2, Pt end) {
      const Pt start = p.back();
      for (int i = 1; i <= 24; ++i) {
        const double t = i / 24.0, u = 1 - t;
        p.push_back({u * u * u * start.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * end.x,
                     u * u * u * start.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * end.y});
      }
    };
    cubic({4.1, 16.2}, {0, 12.1}, {0, 7.2});
    cubic({0, 3.2}, {2.9, 0}, {6.6, 0});
    cubic({8.7, 0}, {10.7, 1.1}, {12, 2.7});
    cubic({13.3, 1.1}, {15.3, 0}, {17.4, 0});
    cubic({21.1, 0}, {24, 3.2}, {24, 7.2});
    cubic({24, 12.1}, {19.9, 16.2}, {13.7, 22.3});
    return p;  // closed back to (12, 24)
  }();
  return polygon;
}

bool in_polygon(const std::vector<Pt>& poly, double x, double y) {
  bool inside = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Pt& a = poly[i];
    const Pt& b = poly[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

struct Box {
  double l, t, r, b;
  double w() const { return r - l; }
  double h() const { return b - t; }
  double cx() const { return (l + r) / 2; }
  double cy() const { return (t + b) / 2; }
  bool finite() const { return std::isfinite(l) && std::isfinite(t) && std::isfinite(r) && std::isfinite(b); }
};

bool in_box(const Box& b, double x, double y) { return x >= b.l && x <= b.r && y >= b.t && y <= b.b; }

// A rounded rectangle whose radii are reduced to fit, as rounded rectangles are.
bool in_rrect(const Box& b, double radius, double x, double y) {
  if (!in_box(b, x, y)) return false;
  const double r = std::max(0.0, std::min({radius, b.w() / 2, b.h() / 2}));
  if (!(r > 0)) return true;
  const double qx = std::clamp(x, b.l + r, b.r - r);
  const double qy = std::clamp(y, b.t + r, b.b - r);
  return (x - qx) * (x - qx) + (y - qy) * (y - qy) <= r * r;
}

bool in_oval(const Box& b, double x, double y) {
  const double rx = b.w() / 2, ry = b.h() / 2;
  if (!(rx > 0) || !(ry > 0)) return false;
  const double u = (x - b.cx()) / rx, v = (y - b.cy()) / ry;
  return u * u + v * v <= 1;
}

bool in_heart(const Box& b, double x, double y) {
  if (!(b.w() > 0) || !(b.h() > 0) || !in_box(b, x, y)) return false;
  return in_polygon(heart_polygon(), (x - b.l) * 24 / b.w(), (y - b.t) * 24 / b.h());
}

// Inside one shape drawn over an axis-aligned rectangle (Line draws nothing there).
bool in_shape_over(Shape shape, const Box& b, double rounding, double x, double y) {
  switch (shape) {
    case Shape::Rectangle:
      return in_rrect(b, rounding, x, y);
    case Shape::Circle: {
      const double radius = std::fmax(b.w(), b.h()) / 2;
      const double dx = x - b.cx(), dy = y - b.cy();
      return radius > 0 && dx * dx + dy * dy <= radius * radius;
    }
    case Shape::Ellipse:
      return in_oval(b, x, y);
    case Shape::Heart:
      return in_heart(b, x, y);
    case Shape::Line:
      return false;
  }
  return false;
}

// One spared shape: over a rectangle, or over a turned one (theta radians).
struct SparedShape {
  Shape shape = Shape::Rectangle;
  double rounding = 0;
  bool angled = false;
  Box box{};  // the rectangle; for a turned one, centred on (0, 0)
  double cx = 0, cy = 0, theta = 0;

  bool contains(double x, double y) const {
    if (!angled) return in_shape_over(shape, box, rounding, x, y);
    const double dx = x - cx, dy = y - cy;
    const double c = std::cos(theta), s = std::sin(theta);
    const double lx = dx * c + dy * s, ly = -dx * s + dy * c;
    switch (shape) {
      case Shape::Rectangle:
        return in_rrect(box, rounding, lx, ly);
      case Shape::Line:
        return in_box(box, lx, ly);
      case Shape::Circle:
      case Shape::Ellipse:
        return in_oval(box, lx, ly);
      case Shape::Heart:
        return in_heart(box, lx, ly);
    }
    return false;
  }

  // Axis-aligned bounds on the canvas.
  Box bounds() const {
    if (!angled) return box;
    const double c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
    const double hw = (c * box.w() + s * box.h()) / 2, hh = (s * box.w() + c * box.h()) / 2;
    return Box{cx - hw, cy - hh, cx + hw, cy + hh};
  }
};

// A pixel mask over the frame.
class Bitmap {
 public:
  Bitmap(int w, int h) : w_(w), h_(h), bits_(std::size_t(w) * h, 0) {}
  bool get(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_ && bits_[std::size_t(y) * w_ + x]; }
  void set(int x, int y) { bits_[std::size_t(y) * w_ + x] = 1; }
  // The share of each pixel a Gaussian blur of `sigma` pixels leaves set,
  // as three box blurs each way.
  std::vector<float> blurred(double sigma) const {
    std::vector<float> out(bits_.begin(), bits_.end());
    const int r = std::max(0, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    if (r == 0) return out;
    std::vector<float> line;
    const auto pass = [&](int count, int length, auto&& at) {
      for (int i = 0; i < count; ++i) {
        for (int round = 0; round < 3; ++round) {
          line.assign(std::size_t(length), 0);
          double sum = 0;
          for (int k = 0; k < std::min(r, length); ++k) sum += at(i, k);
          for (int k = 0; k < length; ++k) {
            if (k + r < length) sum += at(i, k + r);
            if (k - r - 1 >= 0) sum -= at(i, k - r - 1);
            line[std::size_t(k)] = float(sum / (2 * r + 1));
          }
          for (int k = 0; k < length; ++k) at(i, k) = line[std::size_t(k)];
        }
      }
    };
    pass(h_, w_, [&](int y, int x) -> float& { return out[std::size_t(y) * w_ + x]; });
    pass(w_, h_, [&](int x, int y) -> float& { return out[std::size_t(y) * w_ + x]; });
    return out;
  }

  // Every pixel with a set pixel among its eight neighbours becomes set.
  Bitmap dilated() const {
    Bitmap out(w_, h_);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        bool any = false;
        for (int dy = -1; dy <= 1 && !any; ++dy) {
          for (int dx = -1; dx <= 1 && !any; ++dx) any = get(x + dx, y + dy);
        }
        if (any) out.set(x, y);
      }
    }
    return out;
  }

 private:
  int w_, h_;
  std::vector<std::uint8_t> bits_;
};

// Pixel (x, y) is judged, for a forward detection, when its centre and its
// eight neighbours' centres all lie inside: a one-pixel rim is left out.
template <class Inside>
bool inside_with_rim(const Inside& inside, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (!inside(x + dx + 0.5, y + dy + 0.5)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the frame

// Opaque pixels that change from each pixel to the next in every channel, so a
// flat colour matches only a few of them by chance; not linear in x or y, so
// blurs and averages change them too.
std::vector<std::uint8_t> source_pattern(int w, int h) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* q = &p[(std::size_t(y) * w + x) * 4];
      q[0] = static_cast<std::uint8_t>(x * 7 + y * 3 + x * x * 5);
      q[1] = static_cast<std::uint8_t>(x * 5 + y * 11 + y * y * 3);
      q[2] = static_cast<std::uint8_t>(x * 13 + y * 2 + 91 + x * y * 7);
      q[3] = 255;
    }
  }
  return p;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

}  // namespace

// ---------------------------------------------------------------- public helpers

const char* kind_name(Kind kind) { return kind == Kind::Extreme ? "extreme" : "ordinary"; }
const char* direction_name(Direction direction) { return direction == Direction::Forward ? "forward" : "reverse"; }

std::optional<Kind> parse_kind(std::string_view text) {
  if (text == "extreme") return Kind::Extreme;
  if (text == "ordinary") return Kind::Ordinary;
  return std::nullopt;
}

std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "forward") return Direction::Forward;
  if (text == "reverse") return Direction::Reverse;
  return std::nullopt;
}

std::span<const std::string_view> effect_names() { return kEffectNames; }

std::string describe(const RoundKey& key) {
  return fmt::format("{} {} {} seed {} round {}", key.effect, direction_name(key.direction), kind_name(key.kind),
                     key.seed, key.round);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Picture pattern_picture(int width, int height) {
  return Picture{"pattern", width, height, source_pattern(width, height)};
}

Result<Picture> fit_picture(std::string name, const std::uint8_t* rgba, int picture_width, int picture_height,
                            std::size_t row_bytes, int width, int height) {
  if (!rgba || picture_width <= 0 || picture_height <= 0 || width <= 0 || height <= 0 ||
      row_bytes < std::size_t(picture_width) * 4) {
    return Error(fmt::format("Picture `{}` of {} by {} pixels cannot fill a frame of {} by {}", name, picture_width,
                             picture_height, width, height));
  }
  // Flattened onto black: premultiplied colour is the colour over black.
  int w = picture_width, h = picture_height;
  std::vector<double> plane(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = rgba + std::size_t(y) * row_bytes;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) plane[(std::size_t(y) * w + x) * 3 + c] = row[x * 4 + c];
    }
  }
  // Covering the frame: the larger of the two ratios. Halving first keeps a
  // bilinear step from skipping pixels of a much larger picture.
  double scale = std::max(double(width) / w, double(height) / h);
  while (scale < 0.5 && w >= 2 && h >= 2) {
    const int hw = w / 2, hh = h / 2;
    std::vector<double> half(std::size_t(hw) * hh * 3);
    for (int y = 0; y < hh; ++y) {
      for (int x = 0; x < hw; ++x) {
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](int px, int py) { return plane[(std::size_t(py) * w + px) * 3 + c]; };
          half[(std::size_t(y) * hw + x) * 3 + c] =
              (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) / 4;
        }
      }
    }
    plane = std::move(half);
    w = hw;
    h = hh;
    scale = std::max(double(width) / w, double(height) / h);
  }
  // A picture smaller than the frame keeps its own pixels, mirrored around
  // it to fill the frame: scaled up, a photograph turns smooth at the scale
  // of a pixel, where the weakest blur gives it back as it was.
  double left = 0, top = 0;
  if (scale >= 1) {
    scale = 1;
    left = std::floor((w - width) / 2.0);
    top = std::floor((h - height) / 2.0);
  } else {
    left = (w * scale - width) / 2;
    top = (h * scale - height) / 2;
  }
  // Mirrors a column or row index into the picture.
  const auto mirror = [](long i, long n) {
    const long m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return int(m < n ? m : 2 * n - 1 - m);
  };
  // The scaled picture is centred on the frame; what overflows is cut.
  Picture out{std::move(name), width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const double sy = (y + 0.5 + top) / scale - 0.5;
    const long fy0 = long(std::floor(sy));
    const int y0 = mirror(fy0, h), y1 = mirror(fy0 + 1, h);
    const double fy = sy - double(fy0);
    for (int x = 0; x < width; ++x) {
      const double sx = (x + 0.5 + left) / scale - 0.5;
      const long fx0 = long(std::floor(sx));
      const int x0 = mirror(fx0, w), x1 = mirror(fx0 + 1, w);
      const double fx = sx - double(fx0);
      std::uint8_t* q = &out.rgba[(std::size_t(y) * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](int px, int py) { return plane[(std::size_t(py) * w + px) * 3 + c]; };
        const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
      q[3] = 255;
    }
  }
  return out;
}

Result<Picture> load_picture(const std::string& path, int width, int height) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Error("Cannot read the picture " + path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Error("Cannot read the picture " + path);
  auto decoded = gfx::decode_image(bytes);
  if (!decoded.ok()) return Error(fmt::format("Cannot decode the picture {}: {}", path, decoded.error().to_string()));
  const gfx::Bitmap& bitmap = *decoded;
  if (bitmap.info.color_type != gfx::ColorType::RGBA_8888) {
    return Error("The picture " + path + " decoded to pixels of another kind than RGBA");
  }
  const std::size_t slash = path.find_last_of('/');
  return fit_picture(slash == std::string::npos ? path : path.substr(slash + 1), bitmap.pixels.data(),
                     bitmap.info.width, bitmap.info.height, bitmap.row_bytes, width, height);
}

namespace {

bool detailed_at(const Picture& picture, int x, int y) {
  const int w = picture.width, h = picture.height;
  const auto at = [&](int px, int py, int c) { return int(picture.rgba[(std::size_t(py) * w + px) * 4 + c]); };
  for (int c = 0; c < 3; ++c) {
    int sum = 0, n = 0;
    for (const auto& [nx, ny] :
         {std::pair{x - 1, y}, std::pair{x + 1, y}, std::pair{x, y - 1}, std::pair{x, y + 1}}) {
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
      sum += at(nx, ny, c);
      ++n;
    }
    if (n > 0 && std::abs(at(x, y, c) * n - sum) >= kDetailStep * n) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> detailed_pixels(const Picture& picture) {
  std::vector<std::uint8_t> out(std::size_t(picture.width) * picture.height, 0);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) out[std::size_t(y) * picture.width + x] = detailed_at(picture, x, y);
  }
  return out;
}

bool patch_has_detail(const Picture& picture, int left, int top) {
  int detailed = 0;
  for (int y = top; y < top + kPatchSide; ++y) {
    for (int x = left; x < left + kPatchSide; ++x) detailed += detailed_at(picture, x, y) ? 1 : 0;
  }
  return detailed >= kPatchDetailed;
}

std::size_t picture_of_round(std::uint32_t seed, std::uint32_t round, std::size_t pictures, std::size_t layouts) {
  if (pictures == 0) return 0;
  const std::size_t passes = layouts == 0 ? 0 : round / layouts, layout = layouts == 0 ? 0 : round % layouts;
  return (seed % pictures + layout % pictures + passes % pictures) % pictures;
}

std::vector<Layout> layouts(int width, int height) {
  const double sx = width / 480.0, sy = height / 360.0;
  const auto box = [&](double l, double t, double r, double b, std::uint32_t cls) {
    return LayoutBox{static_cast<float>(std::round(l * sx)), static_cast<float>(std::round(t * sy)),
                     static_cast<float>(std::round(r * sx)), static_cast<float>(std::round(b * sy)), cls};
  };
  // Slivers keep their one and three pixels at every frame size.
  const auto sliver = [&](double l, double t, double w, double h, std::uint32_t cls) {
    const float left = static_cast<float>(std::round(l * sx)), top = static_cast<float>(std::round(t * sy));
    const float right = w > 0 ? left + static_cast<float>(w) : static_cast<float>(std::round((l - w) * sx));
    const float bottom = h > 0 ? top + static_cast<float>(h) : static_cast<float>(std::round((t - h) * sy));
    return LayoutBox{left, top, right, bottom, cls};
  };
  std::vector<Layout> out;
  // Three detections close together, so clusters form at moderate distances.
  out.push_back({"three", {box(220, 160, 240, 180, 1), box(244, 166, 262, 186, 3), box(228, 188, 248, 206, 1)}});
  // Spread out, four of them in the corners, and a face that is not censored.
  out.push_back({"spread",
                 {box(0, 0, 48, 36, 1), box(432, 0, 480, 36, 3), box(0, 324, 48, 360, 3), box(432, 324, 480, 360, 1),
                  box(200, 140, 280, 220, 1), box(300, 60, 340, 100, 0)}});
  // One and three pixels wide and high (a negative size is a length in the
  // 480 by 360 frame).
  out.push_back({"slivers",
                 {sliver(100, 40, 1, -260, 1), sliver(140, 320, -260, 1, 3), sliver(200, 40, 3, -210, 1),
                  sliver(220, 280, -240, 3, 3)}});
  // Touching and crossing the frame's edges.
  out.push_back({"edges",
                 {box(-30, 100, 40, 170, 1), box(440, -20, 520, 40, 3), box(200, 330, 280, 400, 1),
                  box(0, 220, 40, 260, 3), box(430, 150, 480, 200, 1), box(150, 0, 210, 30, 3)}});
  // Thirty small ones of both body parts.
  Layout thirty{"thirty", {}};
  for (int i = 0; i < 30; ++i) {
    const double x = 30 + (i % 6) * 72 + (i * 37) % 25, y = 30 + (i / 6) * 62 + (i * 53) % 21;
    const double w = 8 + (i * 7) % 13, h = 8 + (i * 11) % 13;
    thirty.boxes.push_back(box(x, y, x + w, y + h, i % 3 == 0 ? 3 : 1));
  }
  out.push_back(std::move(thirty));
  out.push_back({"huge", {box(-100, -80, 580, 440, 1)}});
  out.push_back({"overlapping", {box(150, 110, 260, 230, 1), box(200, 150, 330, 270, 1)}});
  // One alone, as a portrait's face: reverse censors cover nearly the whole frame.
  out.push_back({"single", {box(198, 44, 249, 94, 1)}});
  // Nothing found: reverse censors cover the whole frame.
  out.push_back({"none", {}});
  return out;
}

// ---------------------------------------------------------------- the hunter

// A source with what the judgements weigh of it.
struct Source {
  std::string name;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> detailed;  // per pixel
  std::vector<std::uint8_t> patches;   // per whole block of the grid, row by row: 1 with detail
  // Detailed pixels a share needs to be judged (at least one): on the
  // pattern, where every pixel counts, any share does.
  long fewest = 1;
  // A pixel of a share shows the source where it does (the pattern), or
  // where it and its eight neighbours do (a photograph).
  bool neighbourhood = false;

  static Source of(Picture picture, bool pattern) {
    Source s;
    const int across = picture.width / kPatchSide, down = picture.height / kPatchSide;
    if (pattern) {
      s.detailed.assign(std::size_t(picture.width) * picture.height, 1);
      s.patches.assign(std::size_t(across) * down, 1);
    } else {
      s.detailed = detailed_pixels(picture);
      s.patches.resize(std::size_t(across) * down);
      for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
          int detailed = 0;
          for (int y = by * kPatchSide; y < (by + 1) * kPatchSide; ++y) {
            for (int x = bx * kPatchSide; x < (bx + 1) * kPatchSide; ++x) {
              detailed += s.detailed[std::size_t(y) * picture.width + x];
            }
          }
          s.patches[std::size_t(by) * across + bx] = detailed >= kPatchDetailed;
        }
      }
    }
    s.fewest = pattern ? 1 : kFewestDetailed;
    s.neighbourhood = !pattern;
    s.name = std::move(picture.name);
    s.rgba = std::move(picture.rgba);
    return s;
  }
};

struct Hunter::State {
  int width = 0, height = 0;
  std::optional<gfx::GpuContext> gpu;
  gfx::SurfacePtr surface;
  // The pattern alone, or the pictures; `source` is the last round's.
  std::vector<Source> sources;
  const Source* source = nullptr;
  std::vector<std::uint8_t> pixels;
  // Per pixel of the last round: 0 not judged, 1 judged and hidden, 2 judged
  // and showing the source, 3 in a judged area but not detailed in the
  // source (not counted in a share).
  std::vector<std::uint8_t> judged;
  std::vector<Layout> layouts;

  // Counts pixel (x, y), in a judged area, into a share.
  void judge_pixel(int x, int y, long& counted, long& shown) {
    const std::size_t i = std::size_t(y) * width + x;
    if (!source->detailed[i]) {
      judged[i] = 3;
      return;
    }
    ++counted;
    bool source_shows = shows_source(x, y);
    for (int dy = -1; dy <= 1 && source_shows && source->neighbourhood; ++dy) {
      for (int dx = -1; dx <= 1 && source_shows; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (nx >= 0 && ny >= 0 && nx < width && ny < height) source_shows = shows_source(nx, ny);
      }
    }
    shown += source_shows ? 1 : 0;
    judged[i] = source_shows ? 2 : 1;
  }

  bool shows_source(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 4;
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(pixels[i + c]) - int(source->rgba[i + c])) > 1) return false;
    }
    return true;
  }

  void judge_forward(const Layout& layout, const std::optional<PresetParams>& params, RoundResult& result);
  void judge_reverse(const std::optional<PresetParams>& params, RoundResult& result);

  // The first block of the grid with detail in the source whose pixels are
  // all judged and nearly all show the source, as "x, y"; nothing when there
  // is none.
  std::optional<std::string> shown_patch() const {
    const int across = width / kPatchSide;
    for (int by = 0; by + kPatchSide <= height; by += kPatchSide) {
      for (int bx = 0; bx + kPatchSide <= width; bx += kPatchSide) {
        if (!source->patches[std::size_t(by / kPatchSide) * across + bx / kPatchSide]) continue;
        int shown = 0;
        bool whole = true;
        for (int y = by; y < by + kPatchSide && whole; ++y) {
          for (int x = bx; x < bx + kPatchSide; ++x) {
            const std::uint8_t j = judged[std::size_t(y) * width + x];
            if (j == 0) {
              whole = false;
              break;
            }
            shown += j == 2 || (j == 3 && shows_source(x, y));
          }
        }
        if (whole && shown >= kPatchSide * kPatchSide - kPatchSlack) return fmt::format("{}, {}", bx, by);
      }
    }
    return std::nullopt;
  }
};

Hunter::Hunter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hunter::~Hunter() {
  if (state_) {
    state_->surface.reset();
    state_->gpu.reset();
  }
}

int Hunter::width() const { return state_->width; }

Result<void> Hunter::use_pictures(std::vector<Picture> pictures) {
  State& s = *state_;
  for (const Picture& p : pictures) {
    if (p.width != s.width || p.height != s.height || p.rgba.size() != std::size_t(s.width) * s.height * 4) {
      return Error(fmt::format("Picture `{}` is {} by {} pixels, not the frame's {} by {}", p.name, p.width, p.height,
                               s.width, s.height));
    }
  }
  std::vector<Source> sources;
  if (pictures.empty()) sources.push_back(Source::of(pattern_picture(s.width, s.height), true));
  for (Picture& p : pictures) sources.push_back(Source::of(std::move(p), false));
  s.sources = std::move(sources);
  s.source = &s.sources.front();
  return ok();
}

Result<void> Hunter::dump(const std::string& prefix) const {
  const State& s = *state_;
  const auto info = gfx::ImageInfo::make_rgba_premul(s.width, s.height);
  const auto write = [&](const std::string& path, const std::vector<std::uint8_t>& rgba) -> Result<void> {
    QV_TRY_ASSIGN(std::vector<std::uint8_t> png, gfx::encode_png(info, rgba.data(), std::size_t(s.width) * 4));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return Error("Cannot write " + path);
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    if (std::fclose(file) != 0 || !written) return Error("Cannot write " + path);
    return ok();
  };
  QV_TRY(write(prefix + "-painted.png", s.pixels));
  QV_TRY(write(prefix + "-source.png", s.source->rgba));
  // Red: judged and showing the source; the painted frame, darkened, where
  // it was judged and hidden; grey-blue where judged but flat in the source;
  // dark blue where nothing was judged.
  std::vector<std::uint8_t> map(s.pixels.size());
  for (std::size_t i = 0; i < s.judged.size() && i * 4 < map.size(); ++i) {
    std::uint8_t* q = &map[i * 4];
    const std::uint8_t* p = &s.pixels[i * 4];
    switch (s.judged[i]) {
      case 2: q[0] = 255, q[1] = 0, q[2] = 0; break;
      case 1: q[0] = p[0] / 2, q[1] = p[1] / 2, q[2] = p[2] / 2; break;
      case 3: q[0] = 90, q[1] = 90, q[2] = 120; break;
      default: q[0] = 0, q[1] = 0, q[2] = 60; break;
    }
    q[3] = 255;
  }
  return write(prefix + "-judged.png", map);
}
int Hunter::height() const { return state_->height; }

Result<std::unique_ptr<Hunter>> Hunter::create(int width, int height) {
  auto state = std::make_unique<State>();
  state->width = width;
  state->height = height;
  QV_TRY_ASSIGN(gfx::GpuContext gpu, gfx::create_gpu_context());
  state->gpu.emplace(std::move(gpu));
  QV_TRY_ASSIGN(state->surface,
                gfx::create_render_surface(state->gpu->direct_context(), width, height, gfx::ColorType::RGBA_8888));
  state->sources.push_back(Source::of(pattern_picture(width, height), true));
  state->source = &state->sources.front();
  state->layouts = layouts(width, height);
  return std::unique_ptr<Hunter>(new Hunter(std::move(state)));
}

namespace {

// What the judgements read of the parameters the engine builds for a frame.
struct Geometry {
  bool shaped = false;
  Shape shape = Shape::Rectangle;
  double rounding = 0, feathering = 0, border_w = 0;
  struct Entry {
    MaskRect mask;
    std::vector<Box> members;
  };
  std::vector<Entry> entries;
};

Geometry geometry_of(const PresetParams& params) {
  Geometry g;
  std::visit(
      [&](const auto& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        const auto members = [](const auto& entry) {
          std::vector<Box> out;
          for (const SimpleEntry& m : entry.orig_entries()) {
            out.push_back({m.rect.left, m.rect.top, m.rect.right, m.rect.bottom});
          }
          return out;
        };
        if constexpr (requires { p.rounding; }) {
          g.shaped = true;
          g.shape = p.preset_config->shape;
          g.rounding = p.rounding;
          g.feathering = p.feathering;
          g.border_w = p.border_w;
          for (const auto& e : p.entries) g.entries.push_back({e.mask_rect, members(e)});
        } else {
          for (const auto& e : p.entries) g.entries.push_back({MaskRect(e.rect), members(e)});
        }
        (void)sizeof(P);
      },
      params);
  return g;
}

std::string percent(double share) { return fmt::format("{:.1f}%", share * 100); }

}  // namespace

void Hunter::State::judge_forward(const Layout& layout, const std::optional<PresetParams>& params,
                                  RoundResult& result) {
  // The shape each detection is drawn as on its own, at scale 1: round shapes
  // (and rounded rectangles) leave the box's corners out by design. Plain
  // presets ignore their shape.
  Shape shape = Shape::Rectangle;
  double rounding = 0;
  if (params) {
    const Geometry g = geometry_of(*params);
    if (g.shaped && g.shape != Shape::Line) {
      shape = g.shape;
      rounding = g.rounding;
    }
  }
  for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
    const LayoutBox& d = layout.boxes[i];
    if (!censored_class(d.cls)) continue;
    const Box box{d.left, d.top, d.right, d.bottom};
    Box over = box;
    if (shape == Shape::Circle || shape == Shape::Heart) {
      const double side = (box.w() + box.h()) / 2;
      over = Box{box.cx() - side / 2, box.cy() - side / 2, box.cx() + side / 2, box.cy() + side / 2};
    }
    const auto inside = [&](double x, double y) {
      return in_box(box, x, y) && (shape == Shape::Rectangle && rounding <= 0
                                       ? true
                                       : in_shape_over(shape, over, rounding, x, y));
    };
    long judged = 0, shown = 0;
    const int x0 = std::max(0, int(std::floor(box.l))), x1 = std::min(width, int(std::ceil(box.r)));
    const int y0 = std::max(0, int(std::floor(box.t))), y1 = std::min(height, int(std::ceil(box.b)));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (inside_with_rim(inside, x, y)) judge_pixel(x, y, judged, shown);
      }
    }
    if (judged < source->fewest) continue;
    const double share = double(shown) / judged;
    if (share >= result.shown) {
      result.shown = share;
      result.judged = judged;
      result.where = fmt::format("detection {} ({}, {}, {}, {}) shows {} of its {} judged detailed pixels", i,
                                 d.left, d.top, d.right, d.bottom, percent(share), judged);
    }
  }
}

void Hunter::State::judge_reverse(const std::optional<PresetParams>& params, RoundResult& result) {
  Bitmap spared(width, height);
  // The shapes as drawn, for their feathering.
  Bitmap drawn(width, height);
  if (params) {
    const Geometry g = geometry_of(*params);
    const bool feathered = g.shaped && g.feathering > 0 && std::isfinite(g.feathering);
    // The shapes as drawn, feather margin included (its soft edge reveals
    // the source by design); with a border, the shapes within it: the border
    // covers its band and the feather margin.
    const double margin =
        g.shaped && g.border_w > 0 ? g.border_w + (g.feathering > 0 ? 1.2 * g.feathering : 0) : 0;
    // The box effect spares its boxes, half an outline wider than the rects.
    double grow = 0;
    if (!g.shaped && std::holds_alternative<CensoringParams<BoxPresetConfig>>(*params)) {
      const double s = (width + height) / 2.0 / 1024;
      grow = std::max(2 * std::ceil(std::round(2 * s) / 2), 2.0) / 2;
    }
    for (const Geometry::Entry& e : g.entries) {
      SparedShape shape;
      shape.shape = g.shaped ? g.shape : Shape::Rectangle;
      shape.rounding = g.shaped ? std::max(0.0, g.rounding - margin) : 0;
      if (const Rect* r = e.mask.rect()) {
        shape.box = Box{r->left + margin - grow, r->top + margin - grow, r->right - margin + grow,
                        r->bottom - margin + grow};
      } else {
        const AngledRect& a = *e.mask.angled();
        shape.angled = true;
        shape.cx = a.cx;
        shape.cy = a.cy;
        shape.theta = a.theta;
        shape.box = Box{-a.w / 2.0 + margin, -a.h / 2.0 + margin, a.w / 2.0 - margin, a.h / 2.0 - margin};
      }
      if (!shape.box.finite() || !std::isfinite(shape.theta) || !(shape.box.w() > 0) || !(shape.box.h() > 0)) {
        continue;  // spares nothing: all the more is judged
      }
      // A spared shape larger than its detections allow would excuse what it
      // leaves showing: it counts as showing. The bounds reach well past the
      // largest scale of the members' box (a cluster's, or a line's).
      Box members{kInf, kInf, -kInf, -kInf};
      for (const Box& m : e.members) {
        members = {std::min(members.l, m.l), std::min(members.t, m.t), std::max(members.r, m.r),
                   std::max(members.b, m.b)};
      }
      const double bound_scale = 2 * kMaxPresetScale;
      // Plus the border band and feather margin the shape may keep.
      const double slack = 2 + grow + (g.shaped ? g.border_w + 1.2 * g.feathering : 0);
      if (!e.members.empty() && g.shaped && g.shape == Shape::Line) {
        if (shape.box.h() > bound_scale * std::hypot(members.w(), members.h()) + 2 * slack) {
          result.shown = 1;
          result.where = fmt::format("a Line band {} px thick spares more than its detections allow", shape.box.h());
          return;
        }
      } else if (!e.members.empty()) {
        // Circles and hearts square their box first: the bound is the square
        // of the members' larger side, scaled well past the largest scale.
        const Box b = shape.bounds();
        const double reach = std::max(members.w(), members.h()) * bound_scale / 2 + slack;
        if (b.l < members.cx() - reach || b.t < members.cy() - reach || b.r > members.cx() + reach ||
            b.b > members.cy() + reach) {
          result.shown = 1;
          result.where = fmt::format("a spared shape ({}, {}, {}, {}) reaches past its detections ({}, {}, {}, {})",
                                     b.l, b.t, b.r, b.b, members.l, members.t, members.r, members.b);
          return;
        }
      }
      const Box b = shape.bounds();
      const int x0 = std::max(0, int(std::floor(b.l))), x1 = std::min(width, int(std::ceil(b.r)) + 1);
      const int y0 = std::max(0, int(std::floor(b.t))), y1 = std::min(height, int(std::ceil(b.b)) + 1);
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          if (shape.contains(x + 0.5, y + 0.5)) spared.set(x, y);
        }
      }
      if (feathered) {
        // The shape without the border's shrink: its blurred edge is drawn
        // from there.
        SparedShape whole = shape;
        whole.rounding = g.rounding;
        if (const Rect* r = e.mask.rect()) {
          whole.box = Box{r->left, r->top, r->right, r->bottom};
        } else {
          whole.box = Box{-e.mask.angled()->w / 2.0, -e.mask.angled()->h / 2.0, e.mask.angled()->w / 2.0,
                          e.mask.angled()->h / 2.0};
        }
        if (!whole.box.finite()) continue;
        const Box wb = whole.bounds();
        const int wx0 = std::max(0, int(std::floor(wb.l))), wx1 = std::min(width, int(std::ceil(wb.r)) + 1);
        const int wy0 = std::max(0, int(std::floor(wb.t))), wy1 = std::min(height, int(std::ceil(wb.b)) + 1);
        for (int y = wy0; y < wy1; ++y) {
          for (int x = wx0; x < wx1; ++x) {
            if (whole.contains(x + 0.5, y + 0.5)) drawn.set(x, y);
          }
        }
      }
    }
    // The shapes give the source back through one blurred mask: where they
    // lie closer together than the feathering reaches, the blur fills the
    // gaps between them, by design. Outside the shapes, where the mask gives
    // back more than half of the source, the frame is spared too.
    if (feathered) {
      const std::vector<float> given = drawn.blurred(g.feathering);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          if (!drawn.get(x, y) && given[std::size_t(y) * width + x] >= 0.5f) spared.set(x, y);
        }
      }
    }
  }
  const Bitmap rim = spared.dilated();
  long judged = 0, shown = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!rim.get(x, y)) judge_pixel(x, y, judged, shown);
    }
  }
  if (judged < source->fewest) return;
  result.shown = double(shown) / judged;
  result.judged = judged;
  result.where = fmt::format("{} of the {} detailed pixels outside the spared shapes show the source",
                             percent(result.shown), judged);
}

namespace {

std::uint64_t round_hash(const RoundKey& key) {
  const std::uint64_t h =
      mix(mix(mix(mix(0x5EEDu, key.seed), effect_number(key.effect)), std::uint64_t(key.direction)),
          std::uint64_t(key.kind));
  return mix(h, key.round);
}

}  // namespace

Result<RoundConfig> round_config(const RoundKey& key) {
  const EffectRow* effect = find_effect(key.effect);
  if (!effect) return Error(fmt::format("No effect named `{}`", key.effect));
  const std::uint64_t h = round_hash(key);
  RoundConfig round;
  Draw draw(h, key.kind);
  round.config = base_config(draw, key.direction, round.description);
  round.description += effect->install(round.config, draw);
  Draw text_draw(mix(h, 7), key.kind);
  add_text_layers(round.config, text_draw, round.description);
  return round;
}

Result<RoundResult> Hunter::run(const RoundKey& key) {
  auto made = round_config(key);
  if (!made.ok()) return made.error();
  ModuleConfig config = std::move(made.value().config);
  State& s = *state_;
  const std::uint64_t h = round_hash(key);

  RoundResult result;
  const Layout& layout = s.layouts[key.round % s.layouts.size()];
  result.layout = layout.name;
  s.source = &s.sources[picture_of_round(key.seed, key.round, s.sources.size(), s.layouts.size())];
  result.source = s.source->name;
  result.preset = std::move(made.value().description);

  Detections detections;
  for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
    const LayoutBox& b = layout.boxes[i];
    detections.boxes.push_back({b.left, b.top, b.right, b.bottom});
    detections.classes.push_back(b.cls);
    detections.scores.push_back(0.5f + 0.05f * float(i % 10));
    detections.object_ids.push_back(static_cast<std::uint32_t>(i + 1));
  }
  const auto count = static_cast<std::uint32_t>(layout.boxes.size());

  // The painters draw from the thread's generator: it restarts every round.
  if (auto* thread = dynamic_cast<DefaultRandom*>(&thread_rng())) *thread = DefaultRandom(mix(h, 11));
  DefaultRandom engine_rng(mix(h, 13));
  CensoringEngine engine(engine_rng);
  Result<void> installed = engine.init(hunt_labels(), std::move(config), sticker_collections());
  if (!installed.ok()) {
    result.error = "init: " + installed.error().to_string();
    return result;
  }
  const auto info = gfx::ImageInfo::make_rgba_premul(s.width, s.height);
  if (!s.surface->write_pixels(info, s.source->rgba.data(), std::size_t(s.width) * 4, 0, 0)) {
    return Error("Could not write the source " + s.source->name);
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<void>> painted;
  std::string thrown;
  try {
    painted.emplace(engine.paint(s.gpu->direct_context(), *s.surface, 1, detections, count, std::nullopt,
                                 PaintOverrides{}, std::nullopt, true));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  s.pixels.assign(s.source->rgba.size(), 0);
  const bool read = s.surface->read_pixels(info, s.pixels.data(), std::size_t(s.width) * 4, 0, 0);
  result.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!read) return Error("Could not read the painted frame back");
  if (!painted) {
    // The display loop would lose the frame and its censors with it.
    result.error = "threw: " + thrown;
    result.shown = 1;
    result.where = "the paint threw " + thrown;
    result.fail_open = true;
    return result;
  }
  if (!painted->ok()) {
    result.error = painted->error().to_string();
    // The display covers a frame whose paint failed black, as it does: the
    // whole frame in reverse, else each detection's box in whole pixels.
    // Whatever state the failed paint left the canvas in, the cover shows.
    std::vector<gfx::Rect> cover;
    if (key.direction == Direction::Reverse) {
      cover.push_back(gfx::Rect{0, 0, float(s.width), float(s.height)});
    } else {
      for (const LayoutBox& b : layout.boxes) {
        cover.push_back(gfx::Rect{std::floor(b.left), std::floor(b.top), std::ceil(b.right), std::ceil(b.bottom)});
      }
    }
    gfx::Canvas& canvas = s.surface->canvas();
    const gfx::Paint black(gfx::COLOR_BLACK);
    for (const gfx::Rect& r : cover) canvas.draw_rect(r, black);
    s.surface->flush();
    if (!s.surface->read_pixels(info, s.pixels.data(), std::size_t(s.width) * 4, 0, 0)) {
      return Error("Could not read the covered frame back");
    }
    long inside = 0, bare = 0;
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const bool covered = std::any_of(cover.begin(), cover.end(), [&](const gfx::Rect& r) {
          return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        });
        if (!covered) continue;
        ++inside;
        const std::size_t i = (std::size_t(y) * s.width + x) * 4;
        bare += s.pixels[i] != 0 || s.pixels[i + 1] != 0 || s.pixels[i + 2] != 0;
      }
    }
    if (bare > 0) {
      result.fail_open = true;
      result.shown = double(bare) / double(inside);
      result.where = fmt::format("after the failed paint the black cover leaves {} of its {} pixels unblack", bare,
                                 inside);
    }
    return result;
  }
  result.painted = true;
  s.judged.assign(std::size_t(s.width) * s.height, 0);

  // The parameters the engine paints this frame with, for the shapes.
  std::optional<PresetParams> params;
  const CensoringGlobal* state = engine.state();
  RandomPickMap picks;
  DefaultRandom pick_rng(0);
  auto resolved = filter_detections_by_content(state->labels, state->config, picks, detections, count,
                                               PaintOverrides{}, pick_rng);
  if (resolved.ok() && *resolved) {
    auto entries = build_simple_entries((*resolved)->detections, state->labels);
    if (entries.ok()) {
      CensoringContext context = new_censoring_context();
      auto made = create_censoring_params(*state, context, (*resolved)->preset_ident, (*resolved)->preset,
                                          std::move(*entries), float(s.width), float(s.height),
                                          frame_scale_of(s.width, s.height), false,
                                          key.direction == Direction::Forward);
      if (made.ok()) params.emplace(std::move(*made));
    }
  }
  if (key.direction == Direction::Forward) {
    s.judge_forward(layout, params, result);
  } else {
    s.judge_reverse(params, result);
  }
  result.fail_open = result.shown > kAllowedShown;
  if (!result.fail_open) {
    if (const std::optional<std::string> patch = s.shown_patch()) {
      result.fail_open = true;
      result.where = fmt::format("the block of {} x {} at ({}) shows the source ({})", kPatchSide, kPatchSide,
                                 *patch, result.where);
    }
  }
  return result;
}

}  // namespace quenvara::censoring::hunt
