// Square and hexagon cells painted on a GPU surface, checked against a CPU
// rendition of the cell formulas; scale_with_detection, borders, and the
// painter table's Mosaic, Glitch and Hexagon entries.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "censoring_module/censoring/halftone_pixel.hpp"
#include "censoring_module/censoring/pixel.hpp"
#include "censoring_module/params.hpp"
#include "effect_surface.hpp"

namespace quenvara::censoring {
namespace {

using testing::EffectSurfaceTest;
using testing::Picture;
using testing::Px;
using testing::Pxf;

// Both constants are single-precision float literals so the reference math runs in float
// throughout.
constexpr float kSqrt3 = 1.7320508075688772f;
constexpr float kPi = 3.1415926535897932f;

// Builds a bare preset with scale 1; 256 channel colours maps to color_precision -1, which
// cell_color treats as no quantising because it only quantises when the precision is above 0.
PixelPresetConfig pixel_preset(PixelType ty, float strength) {
  PixelPresetConfig p;
  p.scale = 1;
  p.ty = ty;
  p.strength = strength;
  p.channel_colors = 256;
  return p;
}

// The cell formulas on the CPU, over the test's source picture.
struct CellReference {
  // Held by reference, so the Picture must outlive every CellReference built over it.
  const Picture& src;
  PixelCellUniforms u;

  Pxf image(float x, float y) const { return src.sample(x, y); }

  // The pixel corner at or before (x, y), at least one pixel inside the frame.
  Pxf corner_inside(float x, float y) const {
    // Floors to the pixel corner and clamps it into [1, frame_size - 1] on each axis; e.g. x =
    // -3.2 gives 1, and x = 199.7 in a 200-wide frame gives 199.
    return image(std::min(std::max(std::floor(x), 1.0f), u.frame_size[0] - 1),
                 std::min(std::max(std::floor(y), 1.0f), u.frame_size[1] - 1));
  }

  // Colour of one cell centred at (cx, cy) spanning `area` pixels: either an averaged grid of
  // samples or a single corner sample, then optional grayscale, then optional quantising of RGB
  // (alpha is never grayscaled or quantised).
  Pxf cell_color(float cx, float cy, float area) const {
    Pxf color{};
    if (u.accurate_sampling == 1) {
      // At most 10 samples per axis, spaced at least a pixel apart; e.g. area 30 gives step 3,
      // offsets -15, -12 … 12, ten samples, and the sum is divided by (30/3)² = 100; area 4 gives
      // step 1, offsets -2 … 1, divided by 16.
      const float step = std::max(1.0f, area / 10.0f);
      float x = -area / 2;
      for (int i = 0; i < 10 && x < area / 2; ++i, x += step) {
        float y = -area / 2;
        for (int j = 0; j < 10 && y < area / 2; ++j, y += step) {
          const Pxf s = image(cx + x, cy + y);
          for (int k = 0; k < 4; ++k) color[k] += s[k];
        }
      }
      const float n = area / step;
      for (float& c : color) c /= n * n;
    } else {
      color = corner_inside(cx, cy);
    }
    if (u.grayscale == 1) {
      // Rec. 601 luma weights; the same value goes to all three colour channels.
      const float l = 0.299f * color[0] + 0.587f * color[1] + 0.114f * color[2];
      color[0] = color[1] = color[2] = l;
    }
    if (u.color_precision > 0) {
      // Rounds each channel to the nearest multiple of the precision; with precision 0.25, a
      // channel of 0.6 becomes floor(2.4 + 0.5) × 0.25 = 0.5.
      for (int k = 0; k < 3; ++k) color[k] = std::floor(color[k] / u.color_precision + 0.5f) * u.color_precision;
    }
    return color;
  }

  // Lays the grid colour over the source using the grid's own alpha as the weight, on all four
  // channels, so the result's alpha is a² + src_alpha·(1 − a) rather than 1.
  Pxf grid_over_image(float x, float y) const {
    const Pxf s = image(x, y);
    Pxf out{};
    for (int k = 0; k < 4; ++k) out[k] = u.grid_color[k] * u.grid_color[3] + s[k] * (1 - u.grid_color[3]);
    return out;
  }

  // Square cells tile from the origin in steps of pixel_size; the grid takes the last grid_width
  // pixels of each cell on the right and bottom, tested at the pixel centre.
  Pxf square(int px, int py) const {
    const float x = px + 0.5f, y = py + 0.5f, n = u.pixel_size;
    // Example: n = 10, grid 2: pixel 18 has x = 18.5, ox = 10, x − ox = 8.5 > 8, so it is grid;
    // pixel 17 gives 7.5 and takes the cell colour.
    const float ox = std::floor(x / n) * n, oy = std::floor(y / n) * n;
    if (u.grid_width > 0 && (n - u.grid_width < x - ox || n - u.grid_width < y - oy)) return grid_over_image(x, y);
    // The cell is sampled at its own centre over its full width, grid included.
    return cell_color(ox + n / 2, oy + n / 2, n);
  }

  // Axial (q, r) to pixel centre for hexagons with a vertex pointing along x; e.g. q = 1, r = 0, n
  // = 10 gives (15, 8.66).
  static void hex_center(float q, float r, float n, float& cx, float& cy) {
    cx = n * 1.5f * q;
    cy = n * (kSqrt3 / 2 * q + kSqrt3 * r);
  }

  // Finds the hexagon holding the pixel centre by converting to fractional axial coordinates,
  // rounding in cube coordinates, and then blending near the edges either with the grid or with
  // the neighbouring cell.
  Pxf hexagon(int px, int py) const {
    const float x = px + 0.5f, y = py + 0.5f, n = u.pixel_size;
    const float q = (2.0f / 3.0f * x) / n;
    const float r = (kSqrt3 / 3.0f * y - 1.0f / 3.0f * x) / n;
    // Cube coordinates sum to zero; rounding each one alone can break that sum.
    float cube[3] = {q, -q - r, r};
    float rc[3], d[3];
    for (int k = 0; k < 3; ++k) {
      rc[k] = std::floor(cube[k] + 0.5f);
      d[k] = std::abs(rc[k] - cube[k]);
    }
    // The coordinate that moved most under rounding is rebuilt from the other two, restoring q + s
    // + r = 0.
    if (d[0] > d[1] && d[0] > d[2]) {
      rc[0] = -rc[1] - rc[2];
    } else if (d[1] > d[2]) {
      rc[1] = -rc[0] - rc[2];
    } else {
      rc[2] = -rc[0] - rc[1];
    }
    float cx, cy;
    hex_center(rc[0], rc[2], n, cx, cy);
    // The sampled area is 2n rounded, the hexagon's width across its corners.
    Pxf color = cell_color(cx, cy, std::floor(2 * n + 0.5f));
    const float ax = std::abs(x - cx), ay = std::abs(y - cy);
    // Hex distance from the centre minus the apothem n·√3/2, made absolute, so dist is close to 0
    // near an edge on either side of it and grows toward the centre.
    const float dist = std::abs(std::max(ax * kSqrt3 / 2 + ay * 0.5f, ay) - n * kSqrt3 / 2);
    const auto mix = [](Pxf a, Pxf b, float t) {
      Pxf o{};
      for (int k = 0; k < 4; ++k) o[k] = a[k] + (b[k] - a[k]) * t;
      return o;
    };
    if (u.grid_width > 0) {
      const float h = u.grid_width / 2;
      // Within half the grid width of an edge, blend from grid-over-image toward the cell colour
      // with t = dist − (h − 0.5), floored at 0; because dist < h here, t stays below 0.5, so the
      // band is at least half grid.
      if (dist < h) color = mix(grid_over_image(x, y), color, std::max(0.0f, dist - (h - 0.5f)));
    } else if (dist < 0.5f) {
      // The angle is shifted into [0, 2π] and split into six 60° sectors, each naming the axial
      // offset of the neighbour across that edge.
      const float angle = std::atan2(y - cy, x - cx) + kPi;
      float oq, orr;
      if (angle < kPi / 3) { oq = -1; orr = 0; }
      else if (angle < 2 * kPi / 3) { oq = 0; orr = -1; }
      else if (angle < kPi) { oq = 1; orr = -1; }
      else if (angle < 4 * kPi / 3) { oq = 1; orr = 0; }
      else if (angle < 5 * kPi / 3) { oq = 0; orr = 1; }
      else { oq = -1; orr = 1; }
      float nx, ny;
      hex_center(rc[0] + oq, rc[2] + orr, n, nx, ny);
      // The neighbour gives a single corner sample even with accurate sampling on; at dist 0 it
      // takes half the pixel, and at dist 0.4 it takes a tenth.
      color = mix(corner_inside(nx, ny), color, std::min(1.0f, dist + 0.5f));
    }
    return color;
  }
};

// Shared painting helpers; each paints into the fixture's canvas from source_, and the result is
// read back with read_back().
class PixelTest : public EffectSurfaceTest {
 protected:
  // Reverse painting with no entries covers the whole frame, as
  // NoEntriesDrawNothingForwardAndEverythingReverse checks; the entries are the places left
  // unpainted.
  Result<void> reverse(const PixelPresetConfig& preset, PixelCellEffect effect, std::vector<SimpleEntry> entries = {}) {
    const auto p = params(preset, std::move(entries));
    return paint_pixel_shader_reverse(state_, context_, canvas(), source_, paint_, p, effect);
  }
  // Forward painting covers only the entries' shapes; with no entries it changes nothing.
  Result<void> forward(const PixelPresetConfig& preset, PixelCellEffect effect, std::vector<SimpleEntry> entries) {
    const auto p = params(preset, std::move(entries));
    return paint_pixel_shader(state_, context_, canvas(), source_, paint_, p, effect);
  }
  // Goes through the preset dispatcher, so the preset's PixelType chooses the painter.
  Result<void> dispatch(const PixelPresetConfig& preset, std::vector<SimpleEntry> entries) {
    PresetParams p = params(preset, std::move(entries));
    return paint_censor_with_params(p, state_, context_, gpu_->direct_context(), canvas(), source_, 1, paint_);
  }
  // The expected uniforms for the current frame, with frame_scale() passed for both scale
  // arguments, as the painters are expected to use it.
  PixelCellUniforms uniforms(const PixelPresetConfig& preset, PixelCellEffect effect) const {
    return pixel_cell_uniforms(preset, effect, frame_scale(), frame_scale(), float(width()), float(height()));
  }
};

// Lengths of the runs of equal pixels along row y from x0 to x1.
std::map<int, int> run_lengths(const Picture& p, int y, int x0, int x1) {
  // Keys are run lengths, values are how many runs had that length.
  std::map<int, int> runs;
  int start = x0;
  for (int x = x0 + 1; x <= x1; ++x) {
    // Testing x == x1 first means column x1 itself is never read, so x1 may equal the picture
    // width.
    if (x == x1 || p.at(x, y) != p.at(start, y)) {
      // The first run (which may begin mid-cell at x0) and the last (cut off at x1) are dropped;
      // e.g. AABBBCC over 0..7 yields only {3: 1}.
      if (start != x0 && x != x1) ++runs[x - start];  // whole runs only
      start = x;
    }
  }
  return runs;
}

// Returns 0 for an empty map; on a tie the shorter length wins, because the map iterates in
// ascending order and only a strictly larger count replaces the pick.
int most_common(const std::map<int, int>& runs) {
  int best = 0, count = 0;
  for (auto [len, n] : runs) {
    if (n > count) {
      best = len;
      count = n;
    }
  }
  return best;
}

// Table-driven checks of pixel_cell_uniforms on a 200 × 120 frame with the Square effect: strength
// × scale is rounded, the grid is added on top, and sizes that are no number or out of range
// collapse to one frame-wide cell of 200.
TEST(PixelCellUniformsTest, CellSizeGridAndColoursFollowThePresetWithinBounds) {
  struct Case {
    const char* name;
    float strength, grid_width, a, b;
    float size;  // expected square pixel_size
    float grid;
  };
  const float inf = INFINITY, nan = NAN;
  const std::vector<Case> cases = {
      {"strength scaled and rounded", 10, 0, 1.25f, 1.25f, 13, 0},
      {"grid adds to the cell", 10, 2, 1, 1, 12, 2},
      {"tiny grid is one pixel", 10, 0.01f, 1, 1, 11, 1},
      {"zero strength gives 2", 0, 0, 1, 1, 2, 0},
      {"negative strength is one frame-wide cell", -50, 0, 1, 1, 200, 0},
      {"tiny scale gives 2", 40, 0, 1e-6f, 1e-6f, 2, 0},
      {"NaN strength is one frame-wide cell", nan, 0, 1, 1, 200, 0},
      {"NaN strength with a grid is one frame-wide cell", nan, 3, 1, 1, 200, 3},
      {"NaN grid is none", 10, nan, 1, 1, 10, 0},
      {"infinite strength is one frame-wide cell", inf, 0, 1, 1, 200, 0},
      {"huge strength is one frame-wide cell", 1e30f, 0, 1, 1, 200, 0},
      {"negative infinite strength is one frame-wide cell", -inf, 0, 1, 1, 200, 0},
      {"infinite grid is capped at half the frame", 10, inf, 1, 1, 200, 100},
      {"a cell is at least twice its grid", 0, 6, 1, 1, 12, 6},
      {"grid on a zero scale is one pixel", 10, 1, 0, 1, 11, 1},
  };
  // E.g. the first row: strength 10 × 1.25 = 12.5, rounded to 13; the second: 10 + grid 2 = 12.
  for (const Case& c : cases) {
    PixelPresetConfig p = pixel_preset(PixelType::Mosaic, c.strength);
    p.grid_width = c.grid_width;
    const PixelCellUniforms u = pixel_cell_uniforms(p, PixelCellEffect::Square, c.a, c.b, 200, 120);
    EXPECT_EQ(u.pixel_size, c.size) << c.name;
    EXPECT_EQ(u.grid_width, c.grid) << c.name;
    // The two-pixel floor holds for every row, including NaN and infinite inputs.
    EXPECT_GE(u.pixel_size, 2) << c.name;
  }

  PixelPresetConfig p = pixel_preset(PixelType::Mosaic, 30);
  p.grid_color = Color{0xFFFFFFFF};
  p.accurate_sampling = true;
  p.grayscale = true;
  PixelCellUniforms u = pixel_cell_uniforms(p, PixelCellEffect::Square, 1, 1, 200, 120);
  // A fully white grid becomes 255/256 per channel, not 1.0; WhiteGridIs255Over256 checks the
  // bytes this gives.
  for (float c : u.grid_color) EXPECT_EQ(c, 255.0f / 256.0f);
  EXPECT_EQ(u.accurate_sampling, 1);
  EXPECT_EQ(u.grayscale, 1);
  // 256 levels gives -1, meaning no quantising.
  EXPECT_EQ(u.color_precision, -1);

  // A hexagon has the square cell's area.
  const PixelCellUniforms hex = pixel_cell_uniforms(p, PixelCellEffect::Hexagon, 1, 1, 200, 120);
  // A regular hexagon with side n has area 3√3/2 · n², so strength 30 gives n ≈ 18.61 to match a
  // 30 × 30 square.
  EXPECT_NEAR(hex.pixel_size * hex.pixel_size * 3 * kSqrt3 / 2, 30.0f * 30.0f, 0.01f);

  // The precision is one step between levels, 1/(levels − 1); 256 levels switches it off.
  for (auto [levels, precision] : std::vector<std::pair<int, float>>{{2, 1.0f}, {5, 0.25f}, {256, -1.0f}}) {
    p.channel_colors = levels;
    EXPECT_EQ(pixel_cell_uniforms(p, PixelCellEffect::Square, 1, 1, 200, 120).color_precision, precision) << levels;
  }
  // One level would divide by zero: it quantises every channel to 0 instead.
  p.channel_colors = 1;
  const float one_level = pixel_cell_uniforms(p, PixelCellEffect::Square, 1, 1, 200, 120).color_precision;
  EXPECT_TRUE(std::isfinite(one_level));
  // Whatever finite precision one level gives, rounding a full channel of 1.0 must land on 0.
  EXPECT_EQ(std::floor(1.0f / one_level + 0.5f) * one_level, 0.0f);
}

// Paints the square cells in reverse over a gradient and compares every pixel against
// CellReference::square, allowing 3 per channel once the reference has gone through
// testing::stored.
TEST_F(PixelTest, SquareCellsMatchTheFormulaOverTheWholeFrame) {
  struct Case {
    const char* name;
    float strength;
    float grid_width = 0;
    Color grid_color{0xFF000000};
    bool accurate = false;
    bool grayscale = false;
    int channel_colors = 256;
  };
  const std::vector<Case> cases = {
      {"plain", 100},
      {"grid", 100, 20, Color{0xC8FF2000}},
      {"see-through grid", 60, 13, Color{0x40FFFFFF}},
      {"accurate sampling", 100, 0, {}, true},
      {"accurate sampling, big cells", 400, 0, {}, true},
      {"grayscale", 100, 0, {}, false, true},
      {"two levels", 100, 0, {}, false, false, 2},
      {"all of them", 90, 15, Color{0xFF10C020}, true, true, 4},
  };
  for (const Case& c : cases) {
    PixelPresetConfig p = pixel_preset(PixelType::Mosaic, c.strength);
    p.grid_width = c.grid_width;
    p.grid_color = c.grid_color;
    p.accurate_sampling = c.accurate;
    p.grayscale = c.grayscale;
    p.channel_colors = c.channel_colors;
    // Each case starts from the same gradient source.
    set_source(Picture::gradient(width(), height()));
    ASSERT_TRUE(reverse(p, PixelCellEffect::Square).ok()) << c.name;
    const Picture out = read_back();
    // The reference reads picture_, the kept copy of the source, not the painted canvas.
    const CellReference ref{picture_, uniforms(p, PixelCellEffect::Square)};
    int worst = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        const Px want = testing::stored(ref.square(x, y));
        const int d = testing::max_diff(out.at(x, y), want);
        if (d > worst) worst = d;
        ASSERT_LE(d, 3) << c.name << " at " << x << "," << y << ": " << testing::str(out.at(x, y)) << " vs "
                        << testing::str(want);
      }
    }
    // Two levels gives precision 1.0, so every colour channel must be fully off or fully on.
    if (c.channel_colors == 2) {
      for (int y = 0; y < height(); ++y)
        for (int x = 0; x < width(); ++x)
          for (int k = 0; k < 3; ++k) EXPECT_TRUE(out.at(x, y)[k] == 0 || out.at(x, y)[k] == 255);
    }
  }
}

// The painter's route must give what one draw of the cell shader alone gives with the same
// uniforms: byte for byte for squares, and within 1 for hexagons.
TEST_F(PixelTest, CellPictureRoutePaintsLikeTheSinglePassEffects) {
  for (PixelCellEffect effect : {PixelCellEffect::Square, PixelCellEffect::Hexagon}) {
    for (bool accurate : {false, true}) {
      PixelPresetConfig p = pixel_preset(PixelType::Mosaic, 150);
      p.accurate_sampling = accurate;
      p.grayscale = accurate;
      // Accurate runs also turn on grayscale and drop the grid; one-sample runs use a 12-wide
      // see-through grid.
      p.grid_width = accurate ? 0 : 12;
      p.grid_color = Color{0xA0FFFF00};
      set_source(Picture::gradient(width(), height()));
      ASSERT_TRUE(reverse(p, effect).ok());
      const Picture routed = read_back();

      // The effect alone, one shader draw averaging per pixel.
      const PixelCellUniforms u = uniforms(p, effect);
      gfx::RuntimeEffectBuilder builder(effect == PixelCellEffect::Hexagon ? pixel_hexagon_shader_effect().get()
                                                                           : pixel_square_shader_effect().get());
      builder.set_uniform("pixel_size", u.pixel_size);
      builder.set_uniform("color_precision", u.color_precision);
      builder.set_uniform("grid_width", u.grid_width);
      builder.set_uniform("grid_color", {u.grid_color[0], u.grid_color[1], u.grid_color[2], u.grid_color[3]});
      builder.set_uniform("accurate_sampling", u.accurate_sampling);
      builder.set_uniform("grayscale", u.grayscale);
      builder.set_uniform("frame_size", {u.frame_size[0], u.frame_size[1]});
      // image_child wraps the same source_ that the routed paint used.
      builder.set_child("image", image_child(source_));
      gfx::Paint single;
      // Src blend replaces the canvas with the shader's output, so the earlier routed result does
      // not show through.
      single.set_blend_mode(gfx::BlendMode::Src);
      single.set_shader(builder.make_shader());
      canvas().draw_paint(single);
      const Picture direct = read_back();
      // Square cells alike; hexagon edges mix an 8-bit cell colour.
      const int tolerance = effect == PixelCellEffect::Square ? 0 : 1;
      for (int y = 0; y < height(); ++y)
        for (int x = 0; x < width(); ++x)
          ASSERT_LE(testing::max_diff(routed.at(x, y), direct.at(x, y)), tolerance)
              << int(effect) << " " << accurate << " at " << x << "," << y;
    }
  }
}

// Checks the exact bytes of a white grid drawn over opaque black.
TEST_F(PixelTest, WhiteGridIs255Over256) {
  set_source(Picture::filled(width(), height(), {0, 0, 0, 255}));
  PixelPresetConfig p = pixel_preset(PixelType::Mosaic, 100);
  // The frame scale here makes 30 come out as 2 pixels.
  p.grid_width = 30;  // 2 pixels at this frame's scale
  p.grid_color = Color{0xFFFFFFFF};
  ASSERT_TRUE(reverse(p, PixelCellEffect::Square).ok());
  const Picture out = read_back();
  const int n = int(uniforms(p, PixelCellEffect::Square).pixel_size);
  // (255/256)² of white over black, not 255.
  EXPECT_EQ(out.at(n - 1, 1), (Px{253, 253, 253, 254}));  // alpha: a² + (1 − a)
  // (1, 1) lies in the first cell's body, which samples the black source.
  EXPECT_EQ(out.at(1, 1), (Px{0, 0, 0, 255}));
}

TEST_F(PixelTest, HexagonCellsMatchTheFormula) {
  struct Case {
    const char* name;
    float strength;
    float grid_width = 0;
    bool accurate = false;
  };
  // Three cases: blended edges without a grid, a 25-wide grid, and accurate sampling with larger
  // cells.
  for (const Case& c : std::vector<Case>{{"smoothed edges", 140}, {"grid", 140, 25}, {"accurate", 200, 0, true}}) {
    PixelPresetConfig p = pixel_preset(PixelType::Hexagon, c.strength);
    p.grid_width = c.grid_width;
    p.grid_color = Color{0xFF2040E0};
    p.accurate_sampling = c.accurate;
    set_source(Picture::gradient(width(), height()));
    ASSERT_TRUE(reverse(p, PixelCellEffect::Hexagon).ok()) << c.name;
    const Picture out = read_back();
    const CellReference ref{picture_, uniforms(p, PixelCellEffect::Hexagon)};
    // Pixels whose centre lies on a cell boundary may round either way.
    int off = 0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x)
        if (testing::max_diff(out.at(x, y), testing::stored(ref.hexagon(x, y))) > 3) ++off;
    // At most 1% of the frame may differ by more than 3.
    EXPECT_LE(off, width() * height() / 100) << c.name;
  }
}

TEST_F(PixelTest, HexagonCellsTakeTheSquareCellsArea) {
  // On a 240 × 160 frame, 24-pixel cells make 10 columns and 7 rows.
  resize(240, 160);
  // Every pixel distinct, so each cell is one colour of its own.
  set_source(Picture::made(width(), height(), [](int x, int y) { return Px{x, y, (x + y) % 256, 255}; }));
  // This strength times the frame scale at this size gives cells of 24 pixels, as the comment
  // states.
  const float strength = 24 * 1024 / 200.0f;  // cells of 24 × 24 pixels
  const auto cells = [&](PixelType ty, PixelCellEffect effect) {
    EXPECT_TRUE(reverse(pixel_preset(ty, strength), effect).ok());
    const Picture out = read_back();
    std::map<std::array<int, 4>, int> pixels_of;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) ++pixels_of[out.at(x, y)];
    // Cell bodies; the hexagons' blended edge pixels are colours of their own.
    double count = 0;
    // A colour covering 40 or more pixels counts as a cell body; thin edge blends and single
    // pixels fall below that.
    for (const auto& [colour, n] : pixels_of) count += n >= 40;
    return count;
  };
  const double squares = cells(PixelType::Mosaic, PixelCellEffect::Square);
  const double hexagons = cells(PixelType::Hexagon, PixelCellEffect::Hexagon);
  // The bottom row is 160 − 144 = 16 pixels high, so each of its cells still covers 384 pixels.
  EXPECT_EQ(squares, 70);  // 10 × 7 cells, the bottom row cut to 16 pixels
  // Equal areas should give about as many hexagons as squares, within 20%.
  EXPECT_NEAR(hexagons / squares, 1.0, 0.2);
}

// Cells are never below two pixels; a strength that is no size (negative,
// NaN) gives one cell over the frame rather than the smallest.
TEST_F(PixelTest, CellsAreNeverBelowTwoPixels) {
  // Zero and near-zero strengths must give 2-pixel cells, read from whole runs along row 20.
  for (float strength : {0.0f, 0.001f}) {
    set_source(Picture::gradient(width(), height()));
    ASSERT_TRUE(reverse(pixel_preset(PixelType::Mosaic, strength), PixelCellEffect::Square).ok());
    EXPECT_EQ(most_common(run_lengths(read_back(), 20, 0, width())), 2) << strength;
  }
  // Every 7th row is sampled, and all of the sampled pixels must share one colour.
  for (float strength : {-10.0f, -INFINITY, NAN}) {
    set_source(Picture::gradient(width(), height()));
    ASSERT_TRUE(reverse(pixel_preset(PixelType::Mosaic, strength), PixelCellEffect::Square).ok());
    const Picture out = read_back();
    std::set<Px> colours;
    for (int y = 0; y < height(); y += 7)
      for (int x = 0; x < width(); ++x) colours.insert(out.at(x, y));
    EXPECT_EQ(colours.size(), 1u) << strength;
  }
}

// Every pixel differs from its neighbours in each channel, so a cell's colour
// matches the source only where it was taken from that very pixel.
Picture unlike_neighbours(int w, int h) {
  // The squared terms make the differences between neighbours vary along both axes, not stay
  // constant.
  return Picture::made(w, h, [](int x, int y) {
    return Px{(x * 7 + y * 3 + x * x * 5) % 256, (x * 5 + y * 11 + y * y * 3) % 256, (x * 13 + y * 2 + x * y * 7) % 256,
              255};
  });
}

// Runs target cell sizes 0..8 pixels and grid widths 0..3 pixels by dividing by the frame scale;
// no more than 10% of pixels may come out within 1 of the source pixel at the same place.
TEST_F(PixelTest, TinyCellsShowAtMostATenthOfTheSourceAsItIs) {
  set_source(unlike_neighbours(width(), height()));
  const float a = frame_scale(), b = frame_scale();
  std::set<std::pair<float, float>> seen;
  for (int cell = 0; cell <= 8; ++cell) {
    for (int grid = 0; grid <= 3; ++grid) {
      PixelPresetConfig p = pixel_preset(PixelType::Mosaic, cell / b);
      p.grid_width = grid / a;
      p.grid_color = Color{0xFF0000FF};
      const PixelCellUniforms u = uniforms(p, PixelCellEffect::Square);
      // Records the sizes actually produced, so the final check can confirm that the small cases
      // were reached.
      seen.insert({u.pixel_size, u.grid_width});
      ASSERT_TRUE(reverse(p, PixelCellEffect::Square).ok());
      const Picture out = read_back();
      long same = 0;
      for (int y = 0; y < height(); ++y)
        for (int x = 0; x < width(); ++x) same += testing::max_diff(out.at(x, y), picture_.at(x, y)) <= 1;
      EXPECT_LE(double(same) / (width() * height()), 0.10)
          << "cell " << u.pixel_size << " grid " << u.grid_width << " from " << cell << "/" << grid;
    }
  }
  // The sizes asked for reach the small odd cells this is about.
  EXPECT_TRUE(seen.count({4, 0}) && seen.count({4, 1}) && seen.count({6, 2}));
}

TEST_F(PixelTest, CellsCutByTheFrameEdgeShowNoPixelAsItIs) {
  // A cell cut by the right or bottom edge may keep one row, one column or
  // (in the corner) one pixel inside the frame; its centre is then outside,
  // and its colour must still not be one of its own pixels as they are.
  struct Frame {
    int w, h;
  };
  // Odd frame sizes leave partial cells at the right and bottom edges; 96 × 64 is included as
  // well.
  for (Frame f : {Frame{97, 61}, Frame{33, 21}, Frame{96, 64}, Frame{101, 67}}) {
    resize(f.w, f.h);
    set_source(unlike_neighbours(f.w, f.h));
    for (PixelCellEffect effect : {PixelCellEffect::Square, PixelCellEffect::Hexagon}) {
      for (int cell = 2; cell <= 9; ++cell) {
        const PixelPresetConfig p = pixel_preset(PixelType::Mosaic, cell / frame_scale());
        ASSERT_TRUE(reverse(p, effect).ok());
        const Picture out = read_back();
        const auto shown = [&](int x, int y) { return testing::max_diff(out.at(x, y), picture_.at(x, y)) <= 1; };
        const std::string where = std::to_string(f.w) + "x" + std::to_string(f.h) + " " +
                                  (effect == PixelCellEffect::Square ? "square " : "hexagon ") + std::to_string(cell);
        // All four corners are checked for every frame, effect and cell size.
        for (auto [x, y] : {std::pair{0, 0}, {f.w - 1, 0}, {0, f.h - 1}, {f.w - 1, f.h - 1}})
          EXPECT_FALSE(shown(x, y)) << where << " corner " << x << "," << y;
        // Along the edges, no more than the tenth allowed anywhere.
        int same = 0, edge = 0;
        // Each loop step checks two pixels, so edge counts both of them.
        for (int x = 0; x < f.w; ++x, edge += 2) same += shown(x, 0) + shown(x, f.h - 1);
        for (int y = 0; y < f.h; ++y, edge += 2) same += shown(0, y) + shown(f.w - 1, y);
        EXPECT_LE(double(same) / edge, 0.10) << where;
      }
    }
  }
}

// Even a grid width far below a pixel must draw visible lines, while zero must draw none.
TEST_F(PixelTest, GridWidthAboveZeroGivesLinesOfAtLeastOnePixel) {
  set_source(Picture::filled(width(), height(), {0, 0, 0, 255}));
  for (float grid_width : {0.0f, 0.001f, 1.0f}) {
    PixelPresetConfig p = pixel_preset(PixelType::Mosaic, 100);
    p.grid_width = grid_width;
    p.grid_color = Color{0xFFFFFFFF};
    ASSERT_TRUE(reverse(p, PixelCellEffect::Square).ok());
    const Picture out = read_back();
    int grid_pixels = 0;
    // Row 3 crosses the vertical grid lines; over black, a channel above 128 marks a grid pixel.
    for (int x = 0; x < width(); ++x) grid_pixels += out.at(x, 3)[0] > 128;
    if (grid_width > 0) {
      // At least a tenth of the row must be grid.
      EXPECT_GE(grid_pixels, width() / 10) << grid_width;
    } else {
      EXPECT_EQ(grid_pixels, 0);
    }
  }
}

// Through the dispatcher, a mosaic entry changes only its rectangle, which must match the square
// formula, while pixels outside it stay as the source; Glitch must give identical bytes; Hexagon
// must differ and match the hexagon formula.
TEST_F(PixelTest, ForwardCellsCoverTheShapeOnlyAndGlitchPaintsLikeMosaic) {
  PixelPresetConfig mosaic = pixel_preset(PixelType::Mosaic, 100);
  mosaic.grid_width = 15;
  mosaic.grid_color = Color{0xFF00FF00};
  ASSERT_TRUE(dispatch(mosaic, {testing::entry_at(16, 8, 80, 56)}).ok());
  const Picture mosaic_out = read_back();
  const CellReference ref{picture_, uniforms(mosaic, PixelCellEffect::Square)};
  for (int y = 0; y < height(); ++y) {
    for (int x = 0; x < width(); ++x) {
      // Matches the rectangle of entry_at(16, 8, 80, 56), with the lower bounds included and the
      // upper bounds excluded.
      const bool inside = x >= 16 && x < 80 && y >= 8 && y < 56;
      const Px want = inside ? testing::stored(ref.square(x, y)) : picture_.at(x, y);
      ASSERT_LE(testing::max_diff(mosaic_out.at(x, y), want), 3) << x << "," << y;
    }
  }

  // The painter is reset to the same source before each one runs.
  set_source(picture_);
  PixelPresetConfig glitch = mosaic;
  glitch.ty = PixelType::Glitch;
  ASSERT_TRUE(dispatch(glitch, {testing::entry_at(16, 8, 80, 56)}).ok());
  EXPECT_EQ(read_back().rgba, mosaic_out.rgba);

  set_source(picture_);
  PixelPresetConfig hexagon = mosaic;
  hexagon.ty = PixelType::Hexagon;
  hexagon.accurate_sampling = true;
  ASSERT_TRUE(dispatch(hexagon, {testing::entry_at(16, 8, 80, 56)}).ok());
  const Picture hexagon_out = read_back();
  EXPECT_NE(hexagon_out.rgba, mosaic_out.rgba);
  const CellReference hex_ref{picture_, uniforms(hexagon, PixelCellEffect::Hexagon)};
  int off = 0;
  for (int y = 8; y < 56; ++y)
    for (int x = 16; x < 80; ++x) off += testing::max_diff(hexagon_out.at(x, y), testing::stored(hex_ref.hexagon(x, y))) > 3;
  // At most 1% of the 64 × 48 rectangle may be off by more than 3.
  EXPECT_LE(off, 64 * 48 / 100);
}

TEST_F(PixelTest, ScaleWithDetectionSizesCellsByTheDetectionNotTheFrame) {
  // b = m / ((W + H) / 8) × s = m / 256: a 40-pixel detection with strength
  // 64 gets cells of 10 pixels, an 80-pixel one cells of 20, in any frame.
  PixelPresetConfig p = pixel_preset(PixelType::Mosaic, 64);
  p.scale_with_detection = true;
  for (auto [w, h] : std::vector<std::pair<int, int>>{{160, 120}, {240, 200}}) {
    resize(w, h);
    ASSERT_TRUE(forward(p, PixelCellEffect::Square, {testing::entry_at(0, 0, 40, 40)}).ok());
    // Row 15 lies inside the 40-pixel box; whole runs from 0 to 40 must be 10 long at both frame
    // sizes.
    EXPECT_EQ(most_common(run_lengths(read_back(), 15, 0, 40)), 10) << w;
    set_source(picture_);
    ASSERT_TRUE(forward(p, PixelCellEffect::Square, {testing::entry_at(0, 0, 80, 80)}).ok());
    EXPECT_EQ(most_common(run_lengths(read_back(), 25, 0, 80)), 20) << w;
    set_source(picture_);

    // The reverse painter keeps the frame's cells.
    ASSERT_TRUE(reverse(p, PixelCellEffect::Square, {testing::entry_at(0, 0, 10, 10)}).ok());
    // In reverse, cells follow the frame scale instead of the detection: strength 64 times the
    // scale, rounded, and never below 2.
    const int frame_cell = int(std::lround(frame_scale() * 64));
    // Row h − 5 is far from the small entry, so it crosses only cells of the frame.
    EXPECT_EQ(most_common(run_lengths(read_back(), h - 5, 0, w)), std::max(frame_cell, 2)) << w;
  }
}

// Each entry is painted with its own cells and a 3-pixel red border around it; an empty caption
// preset list makes the call fail before any drawing.
TEST_F(PixelTest, PerEntryCellsDrawEachEntryWithItsOwnBorder) {
  resize(160, 120);
  PixelPresetConfig p = pixel_preset(PixelType::Mosaic, 64);
  p.scale_with_detection = true;
  p.border_width = 3 * 1024 / 140.0f;  // 3 pixels at this frame's scale
  p.border_color = Color{0xFFFF0000};
  ASSERT_TRUE(
      forward(p, PixelCellEffect::Square, {testing::entry_at(10, 10, 50, 50), testing::entry_at(80, 20, 150, 100)})
          .ok());
  const Picture out = read_back();
  const Px red{255, 0, 0, 255};
  // Each mask grew by the border; its outer band is red, its inside cells.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{8, 30}, {51, 30}, {30, 8}, {78, 60}, {151, 60}, {110, 101}}) {
    EXPECT_LE(testing::max_diff(out.at(x, y), red), 2) << x << "," << y << " " << testing::str(out.at(x, y));
  }
  // (65, 60) lies between the two entries and keeps the source pixel.
  EXPECT_EQ(out.at(65, 60), picture_.at(65, 60));
  EXPECT_NE(out.at(30, 30), red);
  // An empty caption preset list fails before anything is drawn.
  set_source(picture_);
  // Captions are switched on in both the state and the preset, while the state holds no caption
  // preset.
  state_.config.caption_configuration.enabled = true;
  p.caption = true;
  auto failed = forward(p, PixelCellEffect::Square, {testing::entry_at(10, 10, 50, 50)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "No caption preset found");
  // The canvas is unchanged after the failure.
  EXPECT_EQ(read_back().rgba, picture_.rgba);
}

TEST_F(PixelTest, NoEntriesDrawNothingForwardAndEverythingReverse) {
  ASSERT_TRUE(forward(pixel_preset(PixelType::Mosaic, 100), PixelCellEffect::Square, {}).ok());
  EXPECT_EQ(read_back().rgba, picture_.rgba);
  ASSERT_TRUE(reverse(pixel_preset(PixelType::Hexagon, 100), PixelCellEffect::Hexagon).ok());
  // Reverse painting with no entries covers the whole frame, so even (5, 5) changes.
  EXPECT_NE(read_back().at(5, 5), picture_.at(5, 5));
}


// A halftone preset with the given colour mode and density and fixed dot and background colours;
// the background colour has half alpha.
PixelPresetConfig halftone(PixelColorMode mode, float strength, float density) {
  PixelPresetConfig p = pixel_preset(PixelType::Halftone, strength);
  p.density = density;
  p.color_mode = mode;
  p.color = Color{0xFFD02040};
  p.bg_color = Color{0x80204080};
  return p;
}

// The halftoned rectangle of the test's source, computed on the CPU.
struct HalftoneReference {
  HalftoneRegion region;
  std::vector<std::uint8_t> pixels;
  // Takes frame coordinates; the caller must stay within the region, because there is no bounds
  // check.
  Px at(int x, int y) const {
    const std::uint8_t* q = &pixels[(std::size_t(y - region.oy) * region.w + (x - region.ox)) * 4];
    return {q[0], q[1], q[2], q[3]};
  }
};

// Builds the screen for the preset, scale, rect and frame size, derives the region from the rect
// and the screen radius, copies those frame pixels into RGBA bytes, and runs halftone_pixels on
// them.
HalftoneReference halftone_reference(const Picture& src, const PixelPresetConfig& p, const gfx::Rect& rect, float s) {
  const HalftoneScreen screen = halftone_screen(p, s, rect, float(src.w), float(src.h));
  HalftoneReference ref;
  ref.region = halftone_region(rect, screen.r, float(src.w), float(src.h));
  std::vector<std::uint8_t> in(std::size_t(ref.region.w) * ref.region.h * 4);
  for (int y = 0; y < ref.region.h; ++y)
    for (int x = 0; x < ref.region.w; ++x)
      for (int k = 0; k < 4; ++k)
        in[(std::size_t(y) * ref.region.w + x) * 4 + k] = std::uint8_t(src.at(x + ref.region.ox, y + ref.region.oy)[k]);
  ref.pixels = halftone_pixels(std::move(in), screen.r, screen.pitch, ref.region, rect, halftone_colors(p),
                               p.accurate_sampling, p.color_mode == PixelColorMode::Cmyk);
  return ref;
}

// The reverse halftone must equal the CPU screen of the whole frame everywhere except the
// detection, whose inside keeps the source.
TEST_F(PixelTest, HalftoneReverseDrawsTheCpuScreenAndGivesTheShapesBack) {
  resize(200, 150);
  for (PixelColorMode mode : {PixelColorMode::Cmyk, PixelColorMode::Simple}) {
    set_source(Picture::gradient(width(), height()));
    const PixelPresetConfig p = halftone(mode, 60, 1.5f);
    PresetParams params_ = params(p, {testing::entry_at(120, 40, 170, 100)});
    ASSERT_TRUE(paint_reverse_censor_with_params(params_, state_, context_, gpu_->direct_context(), canvas(),
                                                 source_, 0, paint_)
                    .ok());
    const Picture out = read_back();
    const HalftoneReference ref =
        halftone_reference(picture_, p, gfx::Rect{0, 0, float(width()), float(height())}, frame_scale());
    // The reference covers the whole frame, so ref.at can be read at any pixel.
    ASSERT_EQ(ref.region.w, width());
    ASSERT_EQ(ref.region.h, height());
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        // One pixel inside the detection 120..170 × 40..100 must be untouched; a two-pixel band
        // around its edge is left unchecked on both sides.
        const bool detected = x >= 121 && x < 169 && y >= 41 && y < 99;
        const bool near_detection = x >= 119 && x < 171 && y >= 39 && y < 101;
        if (detected) {
          ASSERT_EQ(out.at(x, y), picture_.at(x, y)) << x << "," << y;
        } else if (!near_detection) {
          ASSERT_EQ(out.at(x, y), ref.at(x, y)) << int(mode) << " at " << x << "," << y;
        }
      }
    }
  }
}

// paint_halftone over the whole frame must match the CPU screen; with a circular clip it must
// match inside the circle and leave the source outside, with a 2-pixel band at the rim left
// unchecked.
TEST_F(PixelTest, HalftoneOverTheWholeFrameLandsAsTheCpuScreenOnlyWithinTheClip) {
  // Tall enough for the picture to go out in several bands of rows.
  resize(160, 300);
  const gfx::Rect frame{0, 0, float(width()), float(height())};
  const float cx = 80, cy = 170, radius = 60;
  for (PixelColorMode mode : {PixelColorMode::Cmyk, PixelColorMode::Simple}) {
    for (bool clipped : {false, true}) {
      set_source(Picture::gradient(width(), height()));
      const PixelPresetConfig p = halftone(mode, 40, 1.5f);
      // paint_ is reset to Src blend so the screen replaces the pixels instead of blending over
      // them.
      paint_.reset();
      paint_.set_blend_mode(gfx::BlendMode::Src);
      canvas().save();
      if (clipped) canvas().clip_path(gfx::Path().add_circle(cx, cy, radius));
      ASSERT_TRUE(paint_halftone(p, canvas(), source_, paint_, nullptr, frame, frame_scale()).ok());
      canvas().restore();
      const Picture out = read_back();
      const HalftoneReference ref = halftone_reference(picture_, p, frame, frame_scale());
      int screened = 0;
      for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
          const float dist = std::hypot(float(x) + 0.5f - cx, float(y) + 0.5f - cy);
          // Without a clip every pixel is checked; with one, only pixels more than a pixel inside
          // the circle.
          if (!clipped || dist < radius - 1) {
            ASSERT_EQ(out.at(x, y), ref.at(x, y)) << int(mode) << (clipped ? " clipped" : "") << " at " << x << "," << y;
            screened += ref.at(x, y) != picture_.at(x, y);
          } else if (dist > radius + 1) {
            ASSERT_EQ(out.at(x, y), picture_.at(x, y)) << int(mode) << " outside the clip at " << x << "," << y;
          }
        }
      }
      // The screen changed the picture where it landed.
      EXPECT_GT(screened, 100) << int(mode);
    }
  }
}

// A frame of a million pixels or more is read strip by strip while its
// bands are screened: each band still sees only this frame's rows, all of
// them (a band started before the rows it reads are in would see the last
// frame's, which differ everywhere here), and lands as the CPU screen.
TEST_F(PixelTest, HalftoneOfALargeFrameReadByStripsLandsAsTheCpuScreen) {
  // 1024 × 1100 is 1,126,400 pixels, above the million that the comment above names.
  resize(1024, 1100);
  const gfx::Rect frame{0, 0, float(width()), float(height())};
  // The second picture is painted right after the first, so rows read before they are in would
  // show as the gradient's.
  const Picture pictures[] = {
      Picture::gradient(width(), height()),
      // Differs from the gradient at every pixel: rows read too early show.
      Picture::made(width(), height(),
                    [](int x, int y) { return Px{255 - (x * 7 + y) % 200, (x ^ y) & 255, 255 - (y * 3) % 200, 255}; })};
  // Covers both sampling modes and a coarse and a fine screen, each over both pictures.
  for (const bool accurate : {true, false}) {
    for (const float strength : {40.0f, 8.0f}) {
      for (const Picture& picture : pictures) {
        set_source(picture);
        PixelPresetConfig p = halftone(PixelColorMode::Cmyk, strength, 1.5f);
        p.accurate_sampling = accurate;
        paint_.reset();
        paint_.set_blend_mode(gfx::BlendMode::Src);
        ASSERT_TRUE(paint_halftone(p, canvas(), source_, paint_, nullptr, frame, frame_scale()).ok());
        const Picture out = read_back();
        const HalftoneReference ref = halftone_reference(picture_, p, frame, frame_scale());
        ASSERT_EQ(ref.region.w, width());
        ASSERT_EQ(ref.region.h, height());
        for (int y = 0; y < height(); ++y) {
          for (int x = 0; x < width(); ++x) {
            ASSERT_EQ(out.at(x, y), ref.at(x, y))
                << (accurate ? "accurate" : "one sample") << " strength " << strength << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

// A detection at the frame's origin must give a region starting at (0, 0), and the forward screen
// must land only in its rectangle.
TEST_F(PixelTest, HalftoneForwardCoversTheShapeFromARegionThatStartsAtZero) {
  resize(200, 150);
  // The detection touches the frame's left and top edges.
  const PixelPresetConfig p = halftone(PixelColorMode::Cmyk, 60, 1);
  PresetParams params_ = params(p, {testing::entry_at(0, 0, 60, 50)});
  ASSERT_TRUE(
      paint_censor_with_params(params_, state_, context_, gpu_->direct_context(), canvas(), source_, 1, paint_).ok());
  const Picture out = read_back();
  const HalftoneReference ref = halftone_reference(picture_, p, gfx::Rect{0, 0, 60, 50}, frame_scale());
  EXPECT_EQ(ref.region.ox, 0);
  EXPECT_EQ(ref.region.oy, 0);
  for (int y = 0; y < height(); ++y) {
    for (int x = 0; x < width(); ++x) {
      // Up to a pixel inside the 60 × 50 rectangle must match the screen; beyond two pixels
      // outside, the source must stay; the band between is left unchecked.
      if (x < 59 && y < 49) {
        ASSERT_EQ(out.at(x, y), ref.at(x, y)) << x << "," << y;
      } else if (x > 61 || y > 51) {
        ASSERT_EQ(out.at(x, y), picture_.at(x, y)) << x << "," << y;
      }
    }
  }

  // White paper stays white.
  set_source(Picture::filled(width(), height(), {255, 255, 255, 255}));
  PresetParams white = params(p, {testing::entry_at(50, 40, 150, 120)});
  ASSERT_TRUE(
      paint_censor_with_params(white, state_, context_, gpu_->direct_context(), canvas(), source_, 1, paint_).ok());
  // A white source comes back byte for byte after halftoning.
  EXPECT_EQ(read_back().rgba, picture_.rgba);
}

// A rect wholly outside the frame fails with a read error and leaves the canvas as it was.
TEST_F(PixelTest, HalftoneOfARectangleOutsideTheFrameFails) {
  paint_.reset();
  auto failed = paint_halftone(halftone(PixelColorMode::Cmyk, 60, 1), canvas(), source_, paint_, nullptr,
                               gfx::Rect{500, 500, 600, 600}, frame_scale());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Failed to read pixels from image");
  EXPECT_EQ(read_back().rgba, picture_.rgba);
}

}  // namespace
}  // namespace quenvara::censoring
