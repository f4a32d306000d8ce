// Halftone screens on the CPU: the screen's size and pitch within bounds, the
// region cut to the frame, single dots against the dot formula, the lattice
// walk, and whole screens over plain regions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "censoring_module/censoring/halftone_pixel.hpp"
#include "util/numeric.hpp"

namespace quenvara::censoring {
namespace {

constexpr float kInf = INFINITY;

// Scale is pinned at 1, so only strength, density and colour mode vary between the tests; every
// other field keeps its default.
PixelPresetConfig halftone_preset(float strength, float density, PixelColorMode mode = PixelColorMode::Cmyk) {
  PixelPresetConfig p;
  p.scale = 1;
  p.ty = PixelType::Halftone;
  p.strength = strength;
  p.density = density;
  p.color_mode = mode;
  return p;
}

// One opaque colour over w × h RGBA pixels; the byte count is taken in size_t, so w * h * 4 is
// never an int product.
std::vector<std::uint8_t> plain(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); i += 4) {
    p[i] = r;
    p[i + 1] = g;
    p[i + 2] = b;
    p[i + 3] = 255;
  }
  return p;
}

TEST(HalftoneScreenTest, SizeRadiusAndPitchStayDefinedAndBounded) {
  const gfx::Rect detection{700, 300, 1100, 700};
  struct Case {
    const char* name;
    float strength, density, s;
    float size, pitch;  // 0: only checked against the bounds
  };
  // Size 30 is strength 20 times s 1.5, and its r is sqrt(900 / π) ≈ 16.93; the expected pitches,
  // 17 at density 1 and 11 at density 1.5, match r / density rounded. NaN, negative and infinite
  // strengths expect a frame-wide size of 1920.
  const std::vector<Case> cases = {
      {"ordinary", 20, 1.5f, 1.5f, 30, 11},
      {"density 1 gives the radius", 20, 1, 1.5f, 30, 17},
      {"tiny scale", 20, 1, 1e-6f, 1, 1},
      {"NaN strength is frame-wide", NAN, 1, 1, 1920, 0},
      {"negative strength is frame-wide", -5, 1, 1, 1920, 0},
      {"negative infinite strength is frame-wide", -kInf, 1, 1, 1920, 0},
      {"zero strength gives 1", 0, 1, 1, 1, 1},
      {"NaN density counts as 1", 20, NAN, 1.5f, 30, 17},
      {"zero density counts as 1", 20, 0, 1.5f, 30, 17},
      {"negative density counts as 1", 20, -2, 1.5f, 30, 17},
      {"infinite strength is frame-wide", kInf, 1, 1, 1920, 0},
      {"huge strength is frame-wide", 1e30f, 2, 1, 1920, 0},
      {"infinite density", 20, kInf, 1.5f, 30, 0},
      {"huge density and strength", 1e9f, 1e9f, 1, 1920, 0},
      {"tiny density", 20, 1e-30f, 1.5f, 30, 0},
  };
  for (const Case& c : cases) {
    for (bool accurate : {false, true}) {
      PixelPresetConfig p = halftone_preset(c.strength, c.density);
      p.accurate_sampling = accurate;
      const HalftoneScreen screen = halftone_screen(p, c.s, detection, 1920, 1080);
      // Exact float equality: r must come from size by this very expression, so a reordered but
      // close formula fails.
      EXPECT_EQ(screen.r, std::sqrt(screen.size * screen.size / std::numbers::pi_v<float>)) << c.name;
      EXPECT_EQ(screen.size, c.size) << c.name;
      if (c.pitch > 0) {
        EXPECT_EQ(screen.pitch, c.pitch) << c.name;
      }
      // The bound holds for every case, including those whose pitch the table leaves unchecked.
      EXPECT_GE(screen.pitch, 1) << c.name;
      // Over the detection and over the whole frame (reverse), the dot work stays within the budget.
      for (const gfx::Rect& rect : {detection, gfx::Rect{0, 0, 1920, 1080}}) {
        const HalftoneScreen s = halftone_screen(p, c.s, rect, 1920, 1080);
        const HalftoneRegion region = halftone_region(rect, s.r, 1920, 1080);
        // The whole-frame screen may coarsen the pitch but never refine it below the detection's.
        EXPECT_GE(s.pitch, screen.pitch) << c.name;
        EXPECT_LE(halftone_screen_work(s.pitch, s.r, rect, region.w, region.h, accurate),
                  halftone_work_budget(1920, 1080))
            << c.name;
      }
    }
  }
  // Size 1: a dot of radius sqrt(1 / π).
  EXPECT_NEAR(halftone_screen(halftone_preset(20, 1), 1e-6f, detection, 1920, 1080).r, 0.5642f, 1e-4f);
}

TEST(HalftoneRegionTest, RegionReadsFromTheFrameAndNeverBeyondIt) {
  struct Case {
    const char* name;
    gfx::Rect rect;
    float r;
    HalftoneRegion want;
  };
  // Empty or inverted rectangles, and rectangles beyond the frame, expect the empty region {0, 0,
  // 0, 0}. NaN right and bottom run to the frame: 640 − 95 = 545 wide and 480 − 45 = 435 high.
  const std::vector<Case> cases = {
      {"inside", {100, 50, 200, 150}, 5, {95, 45, 110, 110}},
      {"at the left and top edge", {0, 0, 100, 80}, 5, {0, 0, 110, 90}},
      {"at the right and bottom edge", {500, 300, 640, 480}, 5, {495, 295, 145, 185}},
      {"huge radius", {100, 50, 200, 150}, 1e20f, {0, 0, 640, 480}},
      {"infinite radius", {100, 50, 200, 150}, kInf, {0, 0, 640, 480}},
      {"NaN right and bottom reach the frame's edge", {100, 50, NAN, NAN}, 5, {95, 45, 545, 435}},
      {"beyond the frame", {700, 50, 800, 150}, 5, {0, 0, 0, 0}},
      {"inverted", {300, 200, 100, 100}, 5, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const HalftoneRegion got = halftone_region(c.rect, c.r, 640, 480);
    EXPECT_EQ(got.ox, c.want.ox) << c.name;
    EXPECT_EQ(got.oy, c.want.oy) << c.name;
    EXPECT_EQ(got.w, c.want.w) << c.name;
    EXPECT_EQ(got.h, c.want.h) << c.name;
    // Whatever the inputs, the region must not read past the right or bottom edge of the 640 × 480
    // frame.
    EXPECT_LE(got.ox + got.w, 640) << c.name;
    EXPECT_LE(got.oy + got.h, 480) << c.name;
  }
}

TEST(HalftoneDotTest, ABlackDotFollowsTheCoverageFormula) {
  const int w = 12, h = 12;
  const std::vector<std::uint8_t> black = plain(w, h, 0, 0, 0);
  std::vector<std::uint8_t> out(black.size(), 255);
  HalftoneDotTarget t;
  t.pixels = black.data();
  t.out = out.data();
  // The region sits at (10, 20) in the frame, so the dot is placed at 16.5, 26.5 to land on local
  // pixel (6, 6).
  t.region = {10, 20, w, h};
  // r ≈ 2.257, so a full-black dot has d = r / 2 ≈ 1.128.
  t.r = std::sqrt(16 / std::numbers::pi_v<float>);  // size 4
  const std::uint8_t ink[3] = {0, 0, 0};
  cmyk_dot(t, ink, 3, 10 + 6.5f, 20 + 6.5f);
  // Full black amount: d = r / 2 about (6, 6).
  const float d = t.r * 0.5f;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const float di = float(i) - 6, dj = float(j) - 6;
      const float q = std::sqrt(di * di + dj * dj);
      int want = 255;
      // Pixels farther than 1 + d ≈ 2.128 from the centre stay 255. At q = 1, cov = 1 − (1 − 1.128
      // + 0.5) = 0.628, giving 255 × 0.372 ≈ 94.9, truncated to 94.
      if (q <= 1 + d) {
        const float cov = 1 - std::fmax(q - d + 0.5f, 0.0f);
        // int() truncates, matching the byte conversion the test expects; clamping first keeps a
        // negative cov from exceeding 255.
        want = std::min(255, int(std::clamp(255 * (1 - cov), 0.0f, 255.0f)));
      }
      const std::uint8_t* o = &out[(std::size_t(j) * w + i) * 4];
      EXPECT_EQ(o[0], want) << i << "," << j;
      EXPECT_EQ(o[0], o[1]);
      EXPECT_EQ(o[1], o[2]);
      EXPECT_EQ(o[3], 255);
    }
  }
  // At q = 0, q − d + 0.5 is negative, so cov is 1 and the centre is fully black.
  EXPECT_EQ(out[(6 * w + 6) * 4], 0);

  // A white pixel has no black: the dot draws nothing.
  const std::vector<std::uint8_t> white = plain(w, h, 255, 255, 255);
  std::vector<std::uint8_t> paper(white.size(), 255);
  t.pixels = white.data();
  t.out = paper.data();
  // White has no black amount, so the dot's radius is zero and the output must stay all 255.
  cmyk_dot(t, ink, 3, 16.5f, 26.5f);
  EXPECT_EQ(paper, std::vector<std::uint8_t>(white.size(), 255));
}

TEST(HalftoneWalkTest, PointsFormATurnedLatticeOfThePitchInsideTheRegion) {
  const HalftoneRegion region{40, 30, 200, 150};
  const gfx::Rect rect{50, 40, 230, 170};
  // Points must stay inside [40, 240) × [30, 180), the region, even though the rectangle lies
  // inside it.
  for (float angle : {2.0f, 15.0f, 45.0f, 75.0f}) {
    std::vector<std::pair<float, float>> points;
    walk_screen_grid(region, rect, angle, 8, [&](float x, float y) { points.emplace_back(x, y); });
    for (auto [x, y] : points) {
      ASSERT_GE(x, 40);
      ASSERT_LT(x, 240);
      ASSERT_GE(y, 30);
      ASSERT_LT(y, 180);
    }
    // About one point per pitch² of the rectangle, at most of the region.
    EXPECT_GE(double(points.size()), 180.0 * 130 / 64 * 0.9) << angle;
    EXPECT_LE(double(points.size()), 200.0 * 150 / 64 * 1.1) << angle;
    // Consecutive points along a row are one pitch apart, along (cos, −sin).
    const float t = angle * std::numbers::pi_v<float> / 180;
    int steps = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      const float dx = points[i].first - points[i - 1].first, dy = points[i].second - points[i - 1].second;
      if (std::abs(dx - 8 * std::cos(t)) < 1e-3f && std::abs(dy + 8 * std::sin(t)) < 1e-3f) ++steps;
    }
    // More than half of the consecutive pairs must be row steps; only row ends break the pattern.
    EXPECT_GT(steps, int(points.size()) / 2) << angle;
  }
}

// The straightforward halftone: every sampling box summed pixel by pixel,
// every dot pixel's distance taken with its square root, one thread. The
// censor's summed boxes, run fills and row bands must give the same bytes.
struct ReferenceHalftone {
  // Held by reference: the source vector must outlive the reference object.
  const std::vector<std::uint8_t>& src;
  HalftoneRegion region;
  float r;
  bool accurate;

  static std::uint8_t sat(float v) { return saturating_cast<std::uint8_t>(v); }

  template <class Value>
  float amount(float a, float b, Value value) const {
    const auto at = [&](int i, int j) { return &src[(std::size_t(j) * std::size_t(region.w) + std::size_t(i)) * 4]; };
    if (!accurate) {
      return value(at(std::clamp(saturating_cast<int>(a), 0, region.w - 1),
                      std::clamp(saturating_cast<int>(b), 0, region.h - 1)));
    }
    const int i0 = std::max(saturating_cast<int>(std::floor(a - r / 2)), 0);
    const int i1 = std::min(saturating_cast<int>(std::ceil(a + r / 2)), region.w);
    const int j0 = std::max(saturating_cast<int>(std::floor(b - r / 2)), 0);
    const int j1 = std::min(saturating_cast<int>(std::ceil(b + r / 2)), region.h);
    float sum = 0;
    int count = 0;
    for (int j = j0; j < j1; ++j) {
      for (int i = i0; i < i1; ++i, ++count) sum += value(at(i, j));
    }
    return sum / float(count);
  }

  template <class Write>
  void dot(float a, float b, float d, Write write) const {
    // The negated test also rejects NaN, not only negative sizes.
    if (!(d >= 0)) return;
    // Pixel i's centre is at i + 0.5, so measuring from u = a − 0.5 compares centres.
    const float u = a - 0.5f, v = b - 0.5f;
    // Dots under half a pixel fade with their size: d = 0.2 gives e = 0.4, so a tiny dot cannot
    // paint a whole pixel.
    const float e = d < 0.5f ? 2 * d : 1.0f;
    // The scan reaches d + 1 past the centre, the same cutoff as the q > 1 + d test below.
    const int i0 = std::max(saturating_cast<int>(std::floor(u - d - 1)), 0);
    const int i1 = std::min(saturating_cast<int>(std::ceil(u + d + 1)), region.w);
    const int j0 = std::max(saturating_cast<int>(std::floor(v - d - 1)), 0);
    const int j1 = std::min(saturating_cast<int>(std::ceil(v + d + 1)), region.h);
    for (int j = j0; j < j1; ++j) {
      for (int i = i0; i < i1; ++i) {
        const float di = float(i) - u, dj = float(j) - v;
        const float q = std::sqrt(di * di + dj * dj);
        if (q > 1 + d) continue;
        // cov is 1 up to q = d − 0.5 and falls linearly to 0 at q = d + 0.5.
        write(std::size_t(j) * std::size_t(region.w) + std::size_t(i), (1 - std::fmax(q - d + 0.5f, 0.0f)) * e);
      }
    }
  }

  std::vector<std::uint8_t> run(const gfx::Rect& rect, float pitch, const HalftoneColors& colors, bool cmyk) const {
    const std::size_t count = std::size_t(region.w) * std::size_t(region.h);
    if (cmyk) {
      std::vector<std::uint8_t> out(count * 4, 255);
      struct Screen {
        std::uint8_t ink[3];
        int channel;
        float angle;
      };
      // Each ink's colour, the channel whose amount drives it (3 for black), and its screen angle
      // in degrees.
      const Screen screens[] = {
          {{255, 255, 0}, 2, 2}, {{255, 0, 255}, 1, 75}, {{0, 255, 255}, 0, 15}, {{0, 0, 0}, 3, 45}};
      for (const Screen& sc : screens) {
        walk_screen_grid(region, rect, sc.angle, pitch, [&](float x, float y) {
          const float a = x - float(region.ox), b = y - float(region.oy);
          const float m = amount(a, b, [&](const std::uint8_t* p) {
            const int high = std::max({p[0], p[1], p[2]});
            // Black takes 255 minus the brightest channel. Each colour takes the brightest channel
            // minus its own: pure red (255, 0, 0) gives yellow and magenta 255, cyan and black 0.
            return float(sc.channel == 3 ? 255 - high : high - p[sc.channel]);
          });
          // A full amount of 255 gives a dot of half the radius r.
          dot(a, b, r * (m / 255) * 0.5f, [&](std::size_t index, float cov) {
            std::uint8_t* o = &out[index * 4];
            // min keeps a later ink from lightening what an earlier ink darkened.
            for (int k = 0; k < 3; ++k) o[k] = std::min(o[k], sat(float(o[k]) * (1 - cov) + cov * float(sc.ink[k])));
          });
        });
      }
      return out;
    }
    // Coverage is the maximum over dots, so overlapping dots do not add up.
    std::vector<float> coverage(count, 0.0f);
    walk_screen_grid(region, rect, 45, pitch, [&](float x, float y) {
      const float a = x - float(region.ox), b = y - float(region.oy);
      const float m = amount(a, b, [](const std::uint8_t* p) { return float(p[0] + p[1] + p[2]); });
      // Darkness is 255 minus the mean channel: grey 100 gives (255 − 100) / 255 ≈ 0.608, so d ≈
      // 0.304 r.
      dot(a, b, r * ((255 - m / 3) / 255) * 0.5f,
          [&](std::size_t index, float cov) { coverage[index] = std::fmax(coverage[index], cov); });
    });
    // Between dots the source shows through, tinted only by the background blend weighted by ba;
    // ba = 0 leaves it untouched.
    std::vector<std::uint8_t> out = src;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* p = &out[i * 4];
      for (int k = 0; k < 3; ++k) p[k] = sat(float(p[k]) * (1 - colors.ba) + float(colors.bg[k]) * colors.ba);
      const float k = coverage[i] * colors.ca;
      // With dot red and ca = 255 / 256, full coverage turns grey 100 into about (254, 0, 0).
      for (int c = 0; c < 3; ++c) p[c] = sat(float(p[c]) * (1 - k) + float(colors.color[c]) * k);
    }
    return out;
  }
};

// Opaque colour gradients with a fixed speckle: every amount varies.
std::vector<std::uint8_t> speckled(int w, int h) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  std::uint32_t state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A fixed-seed linear congruential step gives blue the same speckle on every run, so a
      // failure repeats.
      state = state * 1664525u + 1013904223u;
      std::uint8_t* o = &p[(std::size_t(y) * w + x) * 4];
      // max(w − 1, 1) avoids dividing by zero in the one-column and one-row cases.
      o[0] = std::uint8_t(x * 255 / std::max(w - 1, 1));
      o[1] = std::uint8_t(y * 255 / std::max(h - 1, 1));
      o[2] = std::uint8_t(state >> 24);
      o[3] = 255;
    }
  }
  return p;
}

TEST(HalftonePixelsTest, EqualsTheStraightforwardScreenByteForByte) {
  struct Case {
    const char* name;
    HalftoneRegion region;
    gfx::Rect rect;
    float r, pitch;
  };
  const std::vector<Case> cases = {
      {"small dots, dense screen", {0, 0, 120, 90}, {0, 0, 120, 90}, 0.7f, 1},
      {"ordinary, many row bands", {40, 30, 320, 420}, {50, 40, 350, 440}, 8.5f, 6},
      {"large dots reaching over bands", {0, 0, 260, 300}, {10, 10, 250, 290}, 41, 23},
      {"sampling boxes over sixteen wide, odd width", {0, 0, 333, 420}, {8, 6, 325, 410}, 20, 13},
      {"sampling boxes over thirty-two wide, tall bands", {0, 0, 150, 800}, {5, 5, 145, 795}, 40, 24},
      {"rect past the region's edges", {100, 200, 150, 260}, {60, 150, 300, 500}, 12, 9},
      {"a one-row region", {0, 0, 200, 1}, {0, 0, 200, 1}, 5, 3},
      {"a one-column region", {0, 0, 1, 240}, {0, 0, 1, 240}, 5, 3},
      // Long rows of small steps at large coordinates: the steps' rounding adds up.
      {"far from the origin, pitch 1", {7000, 6000, 260, 330}, {7003.3f, 6001.7f, 7255, 6327}, 1.3f, 1},
  };
  HalftoneColors colors;
  colors.color[0] = 20, colors.color[1] = 200, colors.color[2] = 90, colors.ca = 180 / 256.0f;
  colors.bg[0] = 250, colors.bg[1] = 10, colors.bg[2] = 120, colors.ba = 70 / 256.0f;
  // The CMYK dots four pixels at a time, then eight where the processor has AVX2.
  struct WideDotsBack {
    ~WideDotsBack() { set_halftone_wide_dots(true); }
  } back;
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> src = speckled(c.region.w, c.region.h);
    for (bool accurate : {false, true}) {
      for (bool cmyk : {false, true}) {
        const ReferenceHalftone ref{src, c.region, c.r, accurate};
        const auto expected = ref.run(c.rect, c.pitch, colors, cmyk);
        // The reference itself must have drawn dots for the comparison to mean anything.
        EXPECT_NE(expected, cmyk ? std::vector<std::uint8_t>(src.size(), 255) : src) << c.name;
        for (bool wide : {false, true}) {
          set_halftone_wide_dots(wide);
          const auto got = halftone_pixels(src, c.r, c.pitch, c.region, c.rect, colors, accurate, cmyk);
          ASSERT_EQ(got.size(), expected.size()) << c.name;
          // first starts past the end, so it only moves when a byte differs.
          std::size_t differing = 0, first = got.size();
          for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != expected[i]) {
              ++differing;
              first = std::min(first, i);
            }
          }
          EXPECT_EQ(differing, 0u) << c.name << (accurate ? ", accurate" : ", one sample")
                                   << (cmyk ? ", cmyk" : ", simple") << (wide ? ", wide dots" : ", four at a time")
                                   << "; first at pixel " << first / 4;
        }
      }
    }
  }
}

TEST(HalftonePixelsTest, CmykKeepsWhitePaperAndDrawsBlackWithTheBlackScreenOnly) {
  const HalftoneRegion region{0, 0, 60, 50};
  const gfx::Rect rect{5, 5, 55, 45};
  const float r = std::sqrt(64 / std::numbers::pi_v<float>);
  // White has no amount for any ink, so every byte must stay 255.
  const auto white = halftone_pixels(plain(60, 50, 255, 255, 255), r, 5, region, rect, {}, false, true);
  EXPECT_EQ(white, std::vector<std::uint8_t>(60 * 50 * 4, 255));

  for (bool accurate : {false, true}) {
    const auto black = halftone_pixels(plain(60, 50, 0, 0, 0), r, 5, region, rect, {}, accurate, true);
    int dark_in_rect = 0;
    for (std::size_t i = 0; i < black.size(); i += 4) {
      // On black only the black ink has an amount, so every pixel stays grey.
      ASSERT_EQ(black[i], black[i + 1]);  // grey only: no ink screen drew
      ASSERT_EQ(black[i + 1], black[i + 2]);
      ASSERT_EQ(black[i + 3], 255);
      const int x = int(i / 4 % 60), y = int(i / 4 / 60);
      dark_in_rect += black[i] < 64 && x >= 5 && x < 55 && y >= 5 && y < 45;
    }
    // More than 800 of the rectangle's 2000 pixels must be dark.
    EXPECT_GT(dark_in_rect, 50 * 40 * 2 / 5) << accurate;  // dots of radius r / 2 at pitch 5
  }

  // Pure red: no black, no cyan ink; yellow and magenta dots leave red at
  // 255 up to the truncation of 255 × (1 − cov) + cov × 255 at each dot.
  const auto red = halftone_pixels(plain(60, 50, 255, 0, 0), r, 5, region, rect, {}, false, true);
  int inked = 0;
  for (std::size_t i = 0; i < red.size(); i += 4) {
    // Red has no cyan or black amount, and the yellow and magenta inks both carry 255 in red, so
    // red only loses truncation.
    ASSERT_GE(red[i], 250);
    inked += red[i + 1] < 128;
  }
  // More than 1000 pixels must be inked on green by the magenta dots.
  EXPECT_GT(inked, 50 * 40 / 2);
}

TEST(HalftonePixelsTest, SimpleScreenWithClearBackgroundKeepsTheSourceBetweenDots) {
  const HalftoneRegion region{0, 0, 60, 50};
  const gfx::Rect rect{0, 0, 60, 50};
  HalftoneColors colors;
  colors.color[0] = 255;
  colors.ca = 255 / 256.0f;
  colors.ba = 0;
  // Size 6: r ≈ 3.385, and grey 100 gives dots of radius ≈ 1.03 at pitch 8, so most pixels stay
  // bare.
  const float r = std::sqrt(36 / std::numbers::pi_v<float>);
  const auto out = halftone_pixels(plain(60, 50, 100, 100, 100), r, 8, region, rect, colors, false, false);
  int kept = 0, dotted = 0;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    if (out[i] == 100 && out[i + 1] == 100 && out[i + 2] == 100) {
      ++kept;
    } else {
      ++dotted;
      EXPECT_GE(out[i], 100);  // toward the red dot colour
      EXPECT_LT(out[i + 1], 100);
      EXPECT_EQ(out[i + 1], out[i + 2]);
    }
    EXPECT_EQ(out[i + 3], 255);
  }
  EXPECT_GT(kept, 60 * 50 / 2);
  EXPECT_GT(dotted, 60 * 50 / 20);

  // An opaque background tints every pixel.
  colors.bg[1] = 200;
  // With ba ≈ 0.996 and a green of 200, every pixel's green moves off 100, dotted or not.
  colors.ba = 255 / 256.0f;
  const auto tinted = halftone_pixels(plain(60, 50, 100, 100, 100), r, 8, region, rect, colors, false, false);
  for (std::size_t i = 0; i < tinted.size(); i += 4) ASSERT_NE(tinted[i + 1], 100);
}

}  // namespace
}  // namespace quenvara::censoring
