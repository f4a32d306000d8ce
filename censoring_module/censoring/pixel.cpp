#include "censoring_module/censoring/pixel.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "censoring_module/censoring/caption.hpp"
#include "censoring_module/censoring/halftone_pixel.hpp"
#include "censoring_module/censoring/painter.hpp"
#include "censoring_module/censoring/shape.hpp"
#include "censoring_module/censoring/word_wall.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/surface.hpp"

namespace quenvara::censoring {
namespace {

// What every cell shader declares: the source image, the cell settings, the
// constants, and the pixel corner at or before a point, kept at least one
// pixel inside the frame: a cell cut by the frame's edge can have its centre
// outside, where a read gives the edge pixel alone (in a corner of the frame,
// the cell's only visible pixel, shown as it is).
constexpr std::string_view kCellDeclarations = R"(
uniform shader image;
uniform float pixel_size;
uniform float color_precision;
uniform float grid_width;
uniform half4 grid_color;
uniform int accurate_sampling;
uniform int grayscale;
uniform float2 frame_size;

const float SQRT3 = 1.7320508075688772;
const float PI = 3.1415926535897932384626433832795;
const float MAX_SAMPLES = 10.0;

float2 corner_inside(float2 c) {
  return min(max(floor(c), float2(1.0)), frame_size - 1.0);
}
)";

// The cell colour: the image at the pixel corner at or before the cell centre,
// or the mean of at most 10 × 10 samples over the cell, then grey and levels.
// A corner, not the centre itself: an odd cell's centre is a pixel's centre,
// and that pixel would show exactly as it is (in small cells, or a small
// detection, a large share of what the cell shows); at a corner the colour is
// the blend of the four pixels around it.
constexpr std::string_view kCellColor = R"(
half4 cell_color(float2 c, float area) {
  half4 color;
  if (accurate_sampling == 1) {
    float step_size = max(1.0, area / MAX_SAMPLES);
    half4 sum = half4(0.0);
    float x = -area / 2.0;
    for (int i = 0; i < 10; ++i) {
      if (x >= area / 2.0) break;
      float y = -area / 2.0;
      for (int j = 0; j < 10; ++j) {
        if (y >= area / 2.0) break;
        sum += image.eval(c + float2(x, y));
        y += step_size;
      }
      x += step_size;
    }
    float n = area / step_size;
    color = sum / (n * n);
  } else {
    color = image.eval(corner_inside(c));
  }
  if (grayscale == 1) {
    color.rgb = half3(dot(color.rgb, half3(0.299, 0.587, 0.114)));
  }
  if (color_precision > 0.0) {
    color.rgb = floor(color.rgb / color_precision + 0.5) * color_precision;
  }
  return color;
}
)";

// Square cells: the grid along each cell's right and bottom edge.
constexpr std::string_view kSquareCells = R"(
half4 grid_over_image(float2 p) {
  return grid_color * grid_color.a + image.eval(p) * (1.0 - grid_color.a);
}

bool on_grid(float2 p, float n) {
  float2 d = p - floor(p / n) * n;
  return grid_width > 0.0 && (n - grid_width < d.x || n - grid_width < d.y);
}
)";

// Flat-topped hexagons in axial coordinates; pixel_size is the side.
constexpr std::string_view kHexagonCells = R"(
half4 grid_over_image(float2 p) {
  return grid_color * grid_color.a + image.eval(p) * (1.0 - grid_color.a);
}

float2 hex_center(float2 cell, float n) {
  return float2(n * 1.5 * cell.x, n * (SQRT3 / 2.0 * cell.x + SQRT3 * cell.y));
}

float2 hex_cell(float2 p, float n) {
  float q = (2.0 / 3.0 * p.x) / n;
  float r = (SQRT3 / 3.0 * p.y - 1.0 / 3.0 * p.x) / n;
  float3 cube = float3(q, -q - r, r);
  float3 rounded = floor(cube + 0.5);
  float3 diff = abs(rounded - cube);
  if (diff.x > diff.y && diff.x > diff.z) {
    rounded.x = -rounded.y - rounded.z;
  } else if (diff.y > diff.z) {
    rounded.y = -rounded.x - rounded.z;
  } else {
    rounded.z = -rounded.x - rounded.y;
  }
  return float2(rounded.x, rounded.z);
}

// The grid, or the edge smoothed with the cell across it.
half4 hex_edges(float2 p, float n, float2 cell, half4 color) {
  float2 c = hex_center(cell, n);
  float2 a = abs(p - c);
  float d = abs(max(dot(a, float2(SQRT3 / 2.0, 0.5)), a.y) - n * SQRT3 / 2.0);
  if (grid_width > 0.0) {
    float h = grid_width / 2.0;
    if (d < h) color = mix(grid_over_image(p), color, max(0.0, d - (h - 0.5)));
  } else if (d < 0.5) {
    float angle = atan(p.y - c.y, p.x - c.x) + PI;
    float2 offset;
    if (angle < PI / 3.0) {
      offset = float2(-1.0, 0.0);
    } else if (angle < 2.0 * PI / 3.0) {
      offset = float2(0.0, -1.0);
    } else if (angle < PI) {
      offset = float2(1.0, -1.0);
    } else if (angle < 4.0 * PI / 3.0) {
      offset = float2(1.0, 0.0);
    } else if (angle < 5.0 * PI / 3.0) {
      offset = float2(0.0, 1.0);
    } else {
      offset = float2(-1.0, 1.0);
    }
    color = mix(image.eval(corner_inside(hex_center(cell + offset, n))), color, min(1.0, d + 0.5));
  }
  return color;
}
)";

constexpr std::string_view kSquareMain = R"(
half4 main(float2 p) {
  float n = pixel_size;
  if (on_grid(p, n)) return grid_over_image(p);
  return cell_color(floor(p / n) * n + n / 2.0, n);
}
)";

constexpr std::string_view kHexagonMain = R"(
half4 main(float2 p) {
  float n = pixel_size;
  float2 cell = hex_cell(p, n);
  return hex_edges(p, n, cell, cell_color(hex_center(cell, n), floor(2.0 * n + 0.5)));
}
)";

// A cell's colour (up to 100 samples) is worked out once per cell into a
// small picture (texel = cell index − cell_origin) instead of once per pixel;
// the cells' pixels then read their colour from it. The picture holds the
// colours as they would be stored, so square cells come out the same.
constexpr std::string_view kCellPictureDeclarations = R"(
uniform shader cells;
uniform float2 cell_origin;
)";

constexpr std::string_view kSquareCellPictureMain = R"(
half4 main(float2 p) {
  float n = pixel_size;
  float2 cell = floor(p) + cell_origin;
  return cell_color(cell * n + n / 2.0, n);
}
)";

constexpr std::string_view kHexagonCellPictureMain = R"(
half4 main(float2 p) {
  float n = pixel_size;
  float2 cell = floor(p) + cell_origin;
  return cell_color(hex_center(cell, n), floor(2.0 * n + 0.5));
}
)";

constexpr std::string_view kSquareFromPictureMain = R"(
half4 main(float2 p) {
  float n = pixel_size;
  if (on_grid(p, n)) return grid_over_image(p);
  return cells.eval(floor(p / n) - cell_origin + 0.5);
}
)";

constexpr std::string_view kHexagonFromPictureMain = R"(
half4 main(float2 p) {
  float n = pixel_size;
  float2 cell = hex_cell(p, n);
  return hex_edges(p, n, cell, cells.eval(cell - cell_origin + 0.5));
}
)";

constexpr std::string_view kCellUniforms[] = {"pixel_size", "color_precision", "grid_width", "grid_color",
                                              "accurate_sampling", "grayscale", "frame_size"};

// Side of a hexagon whose area is one square cell: sqrt(size² / (3·√3/2)).
constexpr float kHexagonAreaFactor = 2.598076f;

// The source's size and frame scale (W + H) / 2 / 1024.
struct SourceSize {
  float width = 0, height = 0, scale = 0;
};

SourceSize source_size(const gfx::ImagePtr& source) {
  SourceSize size;
  if (!source) return size;
  size.width = static_cast<float>(source->width());
  size.height = static_cast<float>(source->height());
  size.scale = (size.width + size.height) / 2 / 1024;
  return size;
}

const RuntimeEffectSlot& cell_slot(PixelCellEffect effect) {
  return effect == PixelCellEffect::Hexagon ? pixel_hexagon_shader_effect() : pixel_square_shader_effect();
}

std::string cell_text(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

constexpr std::string_view kCellPictureUniforms[] = {"pixel_size", "color_precision", "grid_width",
                                                     "grid_color", "accurate_sampling", "grayscale",
                                                     "frame_size", "cell_origin"};

// The picture of the cells' mean colours.
const RuntimeEffectSlot& cell_picture_slot(PixelCellEffect effect) {
  static const std::string square = cell_text(
      {kCellDeclarations, "uniform float2 cell_origin;\n", kCellColor, kSquareCells, kSquareCellPictureMain});
  static const std::string hexagon = cell_text(
      {kCellDeclarations, "uniform float2 cell_origin;\n", kCellColor, kHexagonCells, kHexagonCellPictureMain});
  static const RuntimeEffectSlot square_slot(gfx::RuntimeEffect::Kind::Shader, square, kCellPictureUniforms);
  static const RuntimeEffectSlot hexagon_slot(gfx::RuntimeEffect::Kind::Shader, hexagon, kCellPictureUniforms);
  return effect == PixelCellEffect::Hexagon ? hexagon_slot : square_slot;
}

// The cells drawn from that picture.
const RuntimeEffectSlot& from_cell_picture_slot(PixelCellEffect effect) {
  static const std::string square =
      cell_text({kCellDeclarations, kCellPictureDeclarations, kSquareCells, kSquareFromPictureMain});
  static const std::string hexagon =
      cell_text({kCellDeclarations, kCellPictureDeclarations, kHexagonCells, kHexagonFromPictureMain});
  static const RuntimeEffectSlot square_slot(gfx::RuntimeEffect::Kind::Shader, square, kCellPictureUniforms);
  static const RuntimeEffectSlot hexagon_slot(gfx::RuntimeEffect::Kind::Shader, hexagon, kCellPictureUniforms);
  return effect == PixelCellEffect::Hexagon ? hexagon_slot : square_slot;
}

void set_cell_uniforms(gfx::RuntimeEffectBuilder& builder, const PixelCellUniforms& u, const gfx::ShaderPtr& image) {
  builder.set_uniform("pixel_size", u.pixel_size);
  builder.set_uniform("color_precision", u.color_precision);
  builder.set_uniform("grid_width", u.grid_width);
  builder.set_uniform("grid_color", {u.grid_color[0], u.grid_color[1], u.grid_color[2], u.grid_color[3]});
  builder.set_uniform("accurate_sampling", u.accurate_sampling);
  builder.set_uniform("grayscale", u.grayscale);
  builder.set_uniform("frame_size", {u.frame_size[0], u.frame_size[1]});
  builder.set_child("image", image);
}

// Cell indices [first, last] per axis covering `area` (device pixels).
struct CellRange {
  float first_x = 0, first_y = 0, last_x = 0, last_y = 0;
};

CellRange cells_over(const gfx::Rect& area, PixelCellEffect effect, float n) {
  constexpr float kSqrt3 = 1.7320508075688772f;
  if (effect == PixelCellEffect::Square) {
    return {std::floor(area.left / n) - 1, std::floor(area.top / n) - 1, std::floor(area.right / n) + 1,
            std::floor(area.bottom / n) + 1};
  }
  // Axial q grows with x; r with y and against x.
  return {std::floor(2.0f / 3.0f * area.left / n) - 2,
          std::floor((kSqrt3 / 3.0f * area.top - area.right / 3.0f) / n) - 2,
          std::ceil(2.0f / 3.0f * area.right / n) + 2,
          std::ceil((kSqrt3 / 3.0f * area.bottom - area.left / 3.0f) / n) + 2};
}

// The shader that reads each cell's mean colour from a picture made once per
// cell, or null when that picture cannot be had (the caller then averages per pixel).
gfx::ShaderPtr cells_from_picture(gfx::Canvas& canvas, const PixelCellUniforms& u, PixelCellEffect effect,
                                  const gfx::ShaderPtr& image, const gfx::Path* path, const gfx::Paint& paint,
                                  float width, float height) {
  gfx::Rect area{0, 0, width, height};
  if (path) {
    // The path with the reach of its feathering, cut to the frame.
    const float sigma = paint.mask_filter() ? paint.mask_filter()->sigma() : 0.0f;
    const float margin = 3 * sigma + 2;
    const gfx::Rect b = path->bounds();
    area = gfx::Rect{std::fmax(b.left - margin, 0.0f), std::fmax(b.top - margin, 0.0f),
                     std::fmin(b.right + margin, width), std::fmin(b.bottom + margin, height)};
    if (!(area.right > area.left && area.bottom > area.top)) return nullptr;
  }
  const CellRange cells = cells_over(area, effect, u.pixel_size);
  const float columns = cells.last_x - cells.first_x + 1, rows = cells.last_y - cells.first_y + 1;
  // Cells are at least 2 pixels: the picture is smaller than the frame.
  if (!(columns >= 1 && rows >= 1 && columns * rows <= std::fmax(width * height, 64.0f))) return nullptr;
  auto surface = gfx::create_render_surface(canvas, static_cast<std::int32_t>(columns),
                                            static_cast<std::int32_t>(rows), gfx::ColorType::RGBA_8888);
  if (!surface.ok()) return nullptr;

  gfx::RuntimeEffectBuilder averages(cell_picture_slot(effect).get());
  set_cell_uniforms(averages, u, image);
  averages.set_uniform("cell_origin", {cells.first_x, cells.first_y});
  gfx::Paint fill;
  fill.set_blend_mode(gfx::BlendMode::Src);
  fill.set_shader(averages.make_shader());
  if (!fill.shader()) return nullptr;
  (*surface)->canvas().draw_paint(fill);
  const gfx::ImagePtr picture = (*surface)->make_image_snapshot();
  if (!picture) return nullptr;

  gfx::RuntimeEffectBuilder lookup(from_cell_picture_slot(effect).get());
  set_cell_uniforms(lookup, u, image);
  lookup.set_uniform("cell_origin", {cells.first_x, cells.first_y});
  lookup.set_child("cells", picture->make_shader(gfx::TileMode::Clamp, gfx::TileMode::Clamp,
                                                 gfx::SamplingOptions(gfx::FilterMode::Nearest)));
  return lookup.make_shader();
}

}  // namespace

const RuntimeEffectSlot& pixel_square_shader_effect() {
  static const std::string text = cell_text({kCellDeclarations, kCellColor, kSquareCells, kSquareMain});
  static const RuntimeEffectSlot slot(gfx::RuntimeEffect::Kind::Shader, text, kCellUniforms);
  return slot;
}

const RuntimeEffectSlot& pixel_hexagon_shader_effect() {
  static const std::string text = cell_text({kCellDeclarations, kCellColor, kHexagonCells, kHexagonMain});
  static const RuntimeEffectSlot slot(gfx::RuntimeEffect::Kind::Shader, text, kCellUniforms);
  return slot;
}

PixelCellUniforms pixel_cell_uniforms(const PixelPresetConfig& preset, PixelCellEffect effect, float a, float b,
                                      float width, float height) {
  // No cell is larger than the frame, so huge or infinite strengths and grids
  // give one cell rather than cells of infinite or NaN size.
  const float max_cell = std::fmax(std::fmax(width, height), 2.0f);
  float grid = 0;
  if (preset.grid_width > 0) {
    // fmax: a NaN product (0 × inf) gives the 1-pixel line.
    grid = std::fmax(std::round(preset.grid_width * a), 1.0f);
    grid = std::fmin(grid, std::floor(max_cell / 2));
  }
  float size = std::fmax(std::round(b * preset.strength + grid), 2.0f);
  // A strength that is no size at all (NaN, negative) would leave cells of
  // two pixels, through which a face shows plainly: it pixelates as much as
  // any strength may.
  if (!(preset.strength >= 0) || std::isnan(size)) size = max_cell;
  // A cell keeps at least as much of its own colour as it gives its grid, so a
  // zero or negative strength cannot turn every pixel into see-through grid.
  size = std::fmax(size, 2 * grid);
  size = std::fmin(size, max_cell);

  PixelCellUniforms u;
  u.pixel_size = effect == PixelCellEffect::Hexagon ? std::sqrt(size * size / kHexagonAreaFactor) : size;
  if (preset.channel_colors == 256) {
    u.color_precision = -1;
  } else if (preset.channel_colors == 1) {
    // One level per channel: every channel quantises to 0 (1 / 0 would give NaN colours).
    u.color_precision = std::numeric_limits<float>::max();
  } else {
    // Widened first: the pushed count may be INT32_MIN.
    u.color_precision = 1.0f / static_cast<float>(std::int64_t{preset.channel_colors} - 1);
  }
  u.grid_width = grid;
  const Color g = preset.grid_color;
  u.grid_color = {g.red() / 256.0f, g.green() / 256.0f, g.blue() / 256.0f, g.alpha() / 256.0f};
  u.accurate_sampling = preset.accurate_sampling ? 1 : 0;
  u.grayscale = preset.grayscale ? 1 : 0;
  u.frame_size = {width, height};
  return u;
}

Result<void> draw_pixel_cell_shader(gfx::Canvas& canvas, gfx::Paint& paint, const PixelPresetConfig& preset,
                                    PixelCellEffect effect, const gfx::ShaderPtr& image, float a, float b,
                                    const gfx::Path* path, float width, float height) {
  const PixelCellUniforms u = pixel_cell_uniforms(preset, effect, a, b, width, height);
  gfx::ShaderPtr shader = cells_from_picture(canvas, u, effect, image, path, paint, width, height);
  if (!shader) {
    gfx::RuntimeEffectBuilder builder(cell_slot(effect).get());
    set_cell_uniforms(builder, u, image);
    shader = builder.make_shader();
  }
  if (!shader) return Error("Failed to create shader");
  paint.set_shader(std::move(shader));
  if (path) {
    canvas.draw_path(*path, paint);
  } else {
    canvas.draw_paint(paint);
  }
  return ok();
}

Result<void> paint_pixel_shader(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                const gfx::ImagePtr& source, gfx::Paint& paint,
                                const ShapedCensoringParams<PixelPresetConfig>& params, PixelCellEffect effect) {
  cell_slot(effect).get();
  gfx::ShaderPtr image = image_child(source);
  if (!image) return Error("Failed to create image shader");
  if (params.preset_config->scale_with_detection) {
    return paint_pixel_cells_per_entry(state, context, canvas, source, paint, params, effect, image);
  }
  return paint_pixel_cells(state, context, canvas, source, paint, params, effect, image);
}

Result<void> paint_pixel_shader_reverse(const CensoringGlobal& state, CensoringContext& context,
                                        gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                        const ShapedCensoringParams<PixelPresetConfig>& params,
                                        PixelCellEffect effect) {
  gfx::ShaderPtr image = image_child(source);
  if (!image) return Error("Failed to create image shader");
  return paint_pixel_cells_reverse(state, context, canvas, source, paint, params, effect, image);
}

Result<void> paint_pixel_cells(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                               const gfx::ImagePtr& source, gfx::Paint& paint,
                               const ShapedCensoringParams<PixelPresetConfig>& params, PixelCellEffect effect,
                               const gfx::ShaderPtr& image) {
  const auto [width, height, s] = source_size(source);
  return paint_forward_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
                               p.set_blend_mode(gfx::BlendMode::Src);
                               return draw_pixel_cell_shader(canvas, p, *params.preset_config, effect, image, s,
                                                             s, &path, width, height);
                             });
}

Result<void> paint_pixel_cells_per_entry(const CensoringGlobal& state, CensoringContext& context,
                                         gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                         const ShapedCensoringParams<PixelPresetConfig>& params,
                                         PixelCellEffect effect, const gfx::ShaderPtr& image) {
  if (params.entries.empty()) return ok();
  const PixelPresetConfig& preset = *params.preset_config;
  const auto [width, height, s] = source_size(source);

  // The text layers are prepared once, before anything is drawn.
  std::optional<WordWallPaintingParams> word_wall;
  if (state.config.word_wall_configuration.enabled && preset.word_wall) {
    std::string key;
    const WordWallPresetConfig* ww =
        preset_at_or_first(state.config.word_wall_configuration.presets, preset.word_wall_preset_index, key);
    if (!ww) return Error("No word wall preset found");
    const gfx::Rect bounds = entries_fill_bounds(params.entries, width, height);
    QV_TRY_ASSIGN_CTX(word_wall,
                      create_word_wall_painting_params(*ww, key, context, source, bounds, params.feathering),
                      "While creating Word Wall painting params");
  }
  std::optional<CaptionPaintingParams> caption;
  if (state.config.caption_configuration.enabled && preset.caption && preset.shape != Shape::Line) {
    std::string key;
    const CaptionPresetConfig* cp =
        preset_at_or_first(state.config.caption_configuration.presets, preset.caption_preset_index, key);
    if (!cp) return Error("No caption preset found");
    QV_TRY_ASSIGN_CTX(caption, create_caption_painting_params(state.config_derives, key, *cp, source, s),
                      "While creating caption painting params");
  }

  const float frame_side = (width + height) * 0.5f * 0.25f;
  for (const ShapedCensoringParamsEntry& entry : params.entries) {
    gfx::Path path;
    shape_path(path, entry.mask_rect, preset.shape, params.rounding);
    reset_effect_paint(paint, params.feathering);
    paint.set_blend_mode(gfx::BlendMode::Src);
    // The largest detection's mean side sets the cell, so cells follow the
    // detection's size rather than the frame's. fmax skips NaN sides.
    float m = -std::numeric_limits<float>::infinity();
    for (const SimpleEntry& e : entry.orig_entries()) m = std::fmax(m, (e.rect.width() + e.rect.height()) / 2);
    const float b = m / frame_side * s;
    QV_TRY(draw_pixel_cell_shader(canvas, paint, preset, effect, image, s, b, &path, width, height));
    if (word_wall) paint_word_wall(*word_wall, path, canvas);
    if (caption) QV_TRY_CTX(paint_caption(*caption, entry, canvas), "While painting caption");
    if (params.border_w > 0) paint_border_unsimplified(canvas, paint, path, params.border_w, preset.border_color);
  }
  return ok();
}

Result<void> paint_pixel_cells_reverse(const CensoringGlobal& state, CensoringContext& context,
                                       gfx::Canvas& canvas, const gfx::ImagePtr& source, gfx::Paint& paint,
                                       const ShapedCensoringParams<PixelPresetConfig>& params,
                                       PixelCellEffect effect, const gfx::ShaderPtr& image) {
  const auto [width, height, s] = source_size(source);
  return paint_reverse_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p) -> Result<void> {
                               p.set_blend_mode(gfx::BlendMode::Src);
                               return draw_pixel_cell_shader(canvas, p, *params.preset_config, effect, image, s,
                                                             s, nullptr, width, height);
                             });
}

Result<void> paint_pixel(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                         const gfx::ImagePtr& source, gfx::Paint& paint,
                         const ShapedCensoringParams<PixelPresetConfig>& params) {
  const auto [width, height, s] = source_size(source);
  return paint_forward_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p, const gfx::Path& path) -> Result<void> {
                               p.set_blend_mode(gfx::BlendMode::Src);
                               const gfx::Rect bounds = entries_fill_bounds(params.entries, width, height);
                               return paint_halftone(*params.preset_config, canvas, source, p, &path, bounds, s);
                             });
}

Result<void> paint_pixel_reverse(const CensoringGlobal& state, CensoringContext& context, gfx::Canvas& canvas,
                                 const gfx::ImagePtr& source, gfx::Paint& paint,
                                 const ShapedCensoringParams<PixelPresetConfig>& params) {
  const auto [width, height, s] = source_size(source);
  return paint_reverse_frame(state, context, canvas, source, paint, shaped_frame(params),
                             [&](gfx::Paint& p) -> Result<void> {
                               p.set_blend_mode(gfx::BlendMode::Src);
                               return paint_halftone(*params.preset_config, canvas, source, p, nullptr,
                                                     gfx::Rect{0, 0, width, height}, s);
                             });
}

}  // namespace quenvara::censoring
