// Blur (Gaussian and diffusion), noise and Sobel painted on a GPU surface:
// the blur against a CPU Gaussian, diffusion and noise by their properties
// (their random draws use the GPU's own sine), Sobel against its kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "censoring_module/censoring/blur.hpp"
#include "censoring_module/censoring/noise.hpp"
#include "censoring_module/censoring/sobel.hpp"
#include "censoring_module/params.hpp"
#include "effect_surface.hpp"
#include "gfx/blur.hpp"
#include "gfx/coverage_blur.hpp"
#include "gfx/mask_filter.hpp"

namespace quenvara::censoring {
namespace {

using testing::EffectSurfaceTest;
using testing::Picture;
using testing::Px;
using testing::Pxf;

BlurPresetConfig blur_preset(BlurType ty, float strength) {
  BlurPresetConfig p;
  p.scale = 1;
  p.ty = ty;
  p.strength = strength;
  return p;
}

NoisePresetConfig noise_preset(float amount) {
  NoisePresetConfig p;
  p.scale = 1;
  p.amount = amount;
  return p;
}

SobelPresetConfig sobel_preset(bool inverted) {
  SobelPresetConfig p;
  p.scale = 1;
  p.inverted_color = inverted;
  return p;
}

// Vertical stripes: a hard edge every 16 pixels.
Picture stripes(int w, int h) {
  return Picture::made(w, h, [](int x, int) { return (x / 16) % 2 ? Px{240, 200, 40, 255} : Px{20, 40, 200, 255}; });
}

class EffectsTest : public EffectSurfaceTest {
 protected:
  template <class T>
  Result<void> forward(const T& preset, std::vector<SimpleEntry> entries) {
    PresetParams p = params(preset, std::move(entries));
    return paint_censor_with_params(p, state_, context_, gpu_->direct_context(), canvas(), source_, 1, paint_);
  }
  template <class T>
  Result<void> reverse(const T& preset, std::vector<SimpleEntry> entries = {}) {
    PresetParams p = params(preset, std::move(entries));
    return paint_reverse_censor_with_params(p, state_, context_, gpu_->direct_context(), canvas(), source_, 0,
                                            paint_);
  }
};

// The normalised Gaussian sampled at whole pixels out to ceil(3σ), edges clamped.
Picture cpu_gaussian(const Picture& src, float sigma) {
  const int radius = int(std::ceil(3 * sigma));
  std::vector<float> k(radius + 1);
  float total = 0;
  for (int i = 0; i <= radius; ++i) {
    k[i] = std::exp(-float(i * i) / (2 * sigma * sigma));
    total += i == 0 ? k[i] : 2 * k[i];
  }
  for (float& v : k) v /= total;
  const auto pass = [&](const Picture& in, bool vertical) {
    Picture out(in.w, in.h);
    for (int y = 0; y < in.h; ++y) {
      for (int x = 0; x < in.w; ++x) {
        float acc[4] = {};
        for (int i = -radius; i <= radius; ++i) {
          const int sx = vertical ? x : std::clamp(x + i, 0, in.w - 1);
          const int sy = vertical ? std::clamp(y + i, 0, in.h - 1) : y;
          const Px p = in.at(sx, sy);
          for (int c = 0; c < 4; ++c) acc[c] += k[std::abs(i)] * p[c];
        }
        out.set(x, y, {int(std::lround(acc[0])), int(std::lround(acc[1])), int(std::lround(acc[2])),
                       int(std::lround(acc[3]))});
      }
    }
    return out;
  };
  return pass(pass(src, false), true);
}

// Degenerate strengths blur as much as any: a weak blur over a full-HD frame
// leaves a face as plain as ever.
TEST(BlurSigmaTest, NeverBelowOneAndNeverBeyondASixthOfTheFrame) {
  struct Case {
    const char* name;
    float strength, s;
    float sigma;
  };
  const float inf = INFINITY;
  const std::vector<Case> cases = {
      {"scaled", 20, 1.5f, 30},          {"below one", 0.5f, 1, 1},     {"zero", 0, 1, 1},
      {"negative", -20, 1, 320},         {"NaN", NAN, 1, 320},          {"infinite", inf, 1, 320},
      {"negative infinite", -inf, 1, 320}, {"huge", 1e30f, 1, 320},     {"overflowing product", 3e38f, 10, 320},
  };
  for (const Case& c : cases) EXPECT_EQ(blur_sigma(c.strength, c.s, 1920, 1080), c.sigma) << c.name;
  EXPECT_EQ(blur_sigma(1e9f, 1, 4, 3), 1.0f);  // a tiny frame still blurs with sigma 1
}

TEST_F(EffectsTest, GaussianReverseMatchesACpuGaussian) {
  resize(128, 96);
  set_source(stripes(width(), height()));
  const float strength = 2 / frame_scale();  // sigma 2: the renderer's direct kernel
  ASSERT_TRUE(reverse(blur_preset(BlurType::Gaussian, strength)).ok());
  const Picture out = read_back();
  const Picture want = cpu_gaussian(picture_, 2);
  for (int y = 0; y < height(); ++y)
    for (int x = 0; x < width(); ++x)
      ASSERT_LE(testing::max_diff(out.at(x, y), want.at(x, y)), 2) << x << "," << y;
}

// The reverse blur may leave alone the insides of the spared shapes, which
// get the source back whole: painted over two different colours, every
// pixel comes out the same (none keeps or mixes in what lay under),
// whatever the shape, feathering and border.
TEST_F(EffectsTest, GaussianReverseLeavesNothingOfWhatLayUnder) {
  resize(320, 240);
  set_source(stripes(width(), height()));
  const struct {
    Shape shape;
    float rounding, feathering, border;
  } cases[] = {{Shape::Rectangle, 0, 0, 0},  {Shape::Rectangle, 12, 4, 0}, {Shape::Rectangle, 30, 6, 3},
               {Shape::Circle, 0, 4, 0},     {Shape::Ellipse, 0, 3, 2},     {Shape::Ellipse, 0, 0, 0},
               {Shape::Heart, 0, 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.shape) << " " << c.rounding << " " << c.feathering << " " << c.border);
    BlurPresetConfig preset = blur_preset(BlurType::Gaussian, 8 / frame_scale());
    preset.shape = c.shape;
    // In frame pixels.
    preset.rounding = c.rounding / frame_scale();
    preset.feathering = c.feathering / frame_scale();
    preset.border_width = c.border / frame_scale();
    SimpleEntry a, b;
    a.rect = Rect{30, 30, 170, 200};
    b.rect = Rect{190, 40, 300, 225};
    const auto painted_over = [&](gfx::Color under) {
      canvas().clear(under);
      EXPECT_TRUE(reverse(preset, {a, b}).ok());
      return read_back();
    };
    const Picture over_magenta = painted_over(0xFFFF00FF), over_green = painted_over(0xFF00FF00);
    int differing = 0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) differing += testing::max_diff(over_magenta.at(x, y), over_green.at(x, y)) != 0;
    EXPECT_EQ(differing, 0);
  }
}

// A reverse Gaussian that halves is blurred on the CPU where the canvas
// allows it, else by the GPU's passes: both paint the same bytes, with and
// without spared shapes (whose insides the blur leaves to the shapes), at
// sigmas that halve once, twice and three times, on a moved or clipped
// canvas (the passes draw those), and grayscale (the passes as well).
TEST_F(EffectsTest, GaussianReverseOnTheCpuPaintsWhatThePassesPaint) {
  resize(333, 251);
  set_source(Picture::made(width(), height(), [](int x, int y) {
    return (x / 16 + y / 24) % 2 ? Px{240, 200, 40, 255} : Px{uint8_t(x % 256), uint8_t(y % 256), 200, 255};
  }));
  enum class Canvas { Plain, Moved, Clipped };
  const struct {
    const char* name;
    float sigma, feathering;
    bool spared, grayscale;
    Canvas canvas;
  } cases[] = {
      {"halved once", 5, 0, false, false, Canvas::Plain},
      {"halved twice, spared shapes", 8, 4, true, false, Canvas::Plain},
      {"halved twice, unfeathered shapes", 8, 0, true, false, Canvas::Plain},
      {"halved three times, spared shapes", 20, 2, true, false, Canvas::Plain},
      {"moved canvas", 8, 4, true, false, Canvas::Moved},
      {"clipped canvas", 8, 4, true, false, Canvas::Clipped},
      {"grayscale", 8, 4, true, true, Canvas::Plain},
  };
  struct Restore {
    ~Restore() { gfx::detail::set_frame_blurs_on_cpu(true); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlurPresetConfig preset = blur_preset(BlurType::Gaussian, c.sigma / frame_scale());
    preset.grayscale = c.grayscale;
    preset.shape = Shape::Ellipse;
    preset.feathering = c.feathering / frame_scale();
    std::vector<SimpleEntry> entries;
    if (c.spared) {
      SimpleEntry a, b;
      a.rect = Rect{30, 30, 170, 200};
      b.rect = Rect{190, 40, 320, 245};
      entries = {a, b};
    }
    const auto painted = [&](bool on_cpu) {
      gfx::detail::set_frame_blurs_on_cpu(on_cpu);
      canvas().clear(0xFFFF00FF);
      canvas().save();
      if (c.canvas == Canvas::Moved) canvas().translate(3, -2);
      if (c.canvas == Canvas::Clipped) {
        gfx::Path hole;
        hole.add_oval(gfx::Rect{100, 60, 200, 160});
        canvas().clip_path(hole, gfx::ClipOp::Difference, true);
      }
      EXPECT_TRUE(reverse(preset, entries).ok());
      canvas().restore();
      return read_back();
    };
    const Picture passes = painted(false), here = painted(true);
    int differing = 0, worst = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        const int d = testing::max_diff(passes.at(x, y), here.at(x, y));
        worst = std::max(worst, d);
        differing += d != 0;
      }
    }
    EXPECT_EQ(differing, 0) << "by up to " << worst;
    // Blurred, not left as it was: the hard edges of the squares are gone.
    EXPECT_LT(testing::max_diff(here.at(5, 100), here.at(6, 100)), 40);
  }
}

// A feathered forward blur works its picture only where the shapes' draw
// reads it, by the GPU's passes or on the band threads: detections far apart, in every shape (a circle reaching past a
// narrow box, a heart, a turned box), at the frame's edges and beyond them,
// overlapping, close enough to read most of the picture, with feathering
// from slight to wide: the same frame as the
// blur worked everywhere, and the shapes blurred (not black, not as they were).
TEST_F(EffectsTest, FeatheredGaussianWorkedWhereReadPaintsTheWholeBlursPixels) {
  resize(480, 300);
  set_source(Picture::made(width(), height(), [](int x, int y) {
    return (x / 16 + y / 24) % 2 ? Px{240, 200, 40, 255} : Px{uint8_t(x % 256), uint8_t(y % 256), 200, 255};
  }));
  const auto entry = [](float l, float t, float r, float b) { return testing::entry_at(l, t, r, b); };
  const struct {
    const char* name;
    Shape shape;
    float sigma, feathering, rounding;
    bool grayscale;
    std::vector<SimpleEntry> entries;
  } cases[] = {
      {"rounded boxes apart", Shape::Rectangle, 8, 4, 10, false,
       {entry(20, 30, 90, 120), entry(300, 160, 380, 260)}},
      {"circles past narrow boxes", Shape::Circle, 8, 3, 0, false,
       {entry(60, 100, 80, 200), entry(380, 20, 470, 40)}},
      {"hearts, halved three times", Shape::Heart, 20, 6, 0, false,
       {entry(10, 10, 110, 110), entry(350, 180, 470, 290)}},
      {"ellipses over the edges", Shape::Ellipse, 6, 2, 0, false,
       {entry(-30, -20, 60, 70), entry(430, 250, 520, 340), entry(200, 120, 260, 160)}},
      {"overlapping, wide feathering", Shape::Rectangle, 8, 12, 4, false,
       {entry(100, 80, 180, 160), entry(150, 120, 230, 200), entry(400, 30, 450, 80)}},
      {"grayscale", Shape::Ellipse, 8, 4, 0, true, {entry(20, 30, 120, 140), entry(330, 150, 440, 280)}},
      // Reads over most of the picture: all of it blurred on the band threads.
      {"three close together, halved three times", Shape::Rectangle, 20, 6, 8, false,
       {entry(40, 30, 230, 170), entry(210, 40, 440, 180), entry(50, 150, 430, 280)}},
  };
  struct Restore {
    ~Restore() {
      gfx::detail::set_blurs_where_read(true);
      gfx::detail::set_read_blurs_on_cpu(true);
    }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlurPresetConfig preset = blur_preset(BlurType::Gaussian, c.sigma / frame_scale());
    preset.shape = c.shape;
    preset.grayscale = c.grayscale;
    preset.feathering = c.feathering / frame_scale();
    preset.rounding = c.rounding / frame_scale();
    // The read areas' texels by the GPU's passes or on the band threads.
    const auto painted = [&](bool where_read, bool on_cpu) {
      gfx::detail::set_blurs_where_read(where_read);
      gfx::detail::set_read_blurs_on_cpu(on_cpu);
      canvas().clear(0xFFFF00FF);
      EXPECT_TRUE(forward(preset, c.entries).ok());
      return read_back();
    };
    const Picture whole = painted(false, false), passes = painted(true, false), here = painted(true, true);
    for (const Picture* other : {&passes, &here}) {
      int differing = 0, worst = 0;
      for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
          const int d = testing::max_diff(whole.at(x, y), other->at(x, y));
          worst = std::max(worst, d);
          differing += d != 0;
        }
      }
      EXPECT_EQ(differing, 0) << (other == &here ? "band threads" : "passes") << ": by up to " << worst;
    }
    // Inside the first shape: blurred, neither black nor the source as it was.
    const SimpleEntry& first = c.entries.front();
    const int cx = int(std::clamp((first.rect.left + first.rect.right) / 2, 0.0f, float(width() - 1)));
    const int cy = int(std::clamp((first.rect.top + first.rect.bottom) / 2, 0.0f, float(height() - 1)));
    EXPECT_NE(here.at(cx, cy), (Px{0, 0, 0, 255}));
    int changed = 0;
    for (int x = cx - 8; x <= cx + 8; ++x) changed += here.at(x, cy) != picture_.at(x, cy);
    EXPECT_GT(changed, 8);
  }
}

// Feathering draws the blur through a surface of the shapes' size; the blur
// there is capped as the frame caps it, so a strong blur stays as strong.
TEST_F(EffectsTest, FeatheredAndUnfeatheredGaussianAgreeInsideTheShape) {
  const struct {
    const char* name;
    int w, h;
    float sigma;
    Rect detection;
    std::function<Picture(int, int)> source;
  } table[] = {
      {"weak blur", 128, 96, 3, {20, 16, 110, 80}, stripes},
      // Sigma 120: within the cap of a 1280 x 720 frame ((1280 + 720) / 16),
      // far beyond the cap of a surface the size of the shape.
      {"blur stronger than a small surface could take", 1280, 720, 120, {560, 300, 700, 420},
       [](int w, int h) {
         return Picture::made(w, h, [](int x, int y) {
           return Px{x < 630 ? 30 : 230, (x / 4 + y) % 256, y < 350 ? 200 : 60, 255};
         });
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    resize(row.w, row.h);
    set_source(row.source(row.w, row.h));
    BlurPresetConfig p = blur_preset(BlurType::Gaussian, row.sigma / frame_scale());
    ASSERT_TRUE(forward(p, {testing::entry_at(row.detection.left, row.detection.top, row.detection.right,
                                              row.detection.bottom)})
                    .ok());
    const Picture hard = read_back();
    set_source(picture_);
    p.feathering = 2 / frame_scale();
    ASSERT_TRUE(forward(p, {testing::entry_at(row.detection.left, row.detection.top, row.detection.right,
                                              row.detection.bottom)})
                    .ok());
    const Picture soft = read_back();
    int blurred = 0, worst = 0;
    // The mask grew by the feather margin; stay well inside the detection.
    // Both blurs clamp at the edges of the region they blur, which the feather
    // margin widens: a strong blur carries that a few levels inwards.
    for (int y = int(row.detection.top) + 8; y < int(row.detection.bottom) - 8; ++y) {
      for (int x = int(row.detection.left) + 8; x < int(row.detection.right) - 8; ++x) {
        worst = std::max(worst, testing::max_diff(hard.at(x, y), soft.at(x, y)));
        blurred += hard.at(x, y) != picture_.at(x, y);
      }
    }
    EXPECT_LE(worst, 3);
    EXPECT_GT(blurred, 1000);
    EXPECT_EQ(hard.at(5, 5), picture_.at(5, 5));
  }
}

TEST_F(EffectsTest, FeatheredGaussianOverZeroWidthBoundsStillCovers) {
  gfx::Path path;
  path.add_rect(gfx::Rect{10, 10, 40, 40});
  paint_.reset();
  paint_.set_anti_alias(true);
  paint_.set_mask_filter(gfx::mask_filters::blur(1));
  auto done = draw_gaussian_blur(canvas(), source_, paint_, &path, false, gfx::Rect{20, 10, 20, 40}, 2, false);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // No pixel to blur: what it cannot show is black, not the source.
  const Picture out = read_back();
  EXPECT_EQ(out.at(25, 25), (Px{0, 0, 0, 255}));
  EXPECT_EQ(out.at(60, 25), picture_.at(60, 25));
}

TEST_F(EffectsTest, GrayscaleKeepsTransparencyForGaussianAndMakesDiffusionOpaque) {
  // Left half transparent, right half opaque orange.
  const Picture half = Picture::made(width(), height(), [&](int x, int) {
    return x < width() / 2 ? Px{0, 0, 0, 0} : Px{230, 120, 20, 255};
  });
  for (BlurType ty : {BlurType::Gaussian, BlurType::Diffusion}) {
    set_source(half);
    BlurPresetConfig p = blur_preset(ty, 2 / frame_scale());
    p.grayscale = true;
    ASSERT_TRUE(reverse(p).ok());
    const Picture out = read_back();
    const Px left = out.at(5, 30), right = out.at(width() - 5, 30);
    EXPECT_EQ(right[0], right[1]);
    EXPECT_EQ(right[1], right[2]);
    if (ty == BlurType::Gaussian) {
      EXPECT_EQ(left[3], 0);
      // (0.21, 0.72, 0.0722) · (230, 120, 20)
      EXPECT_NEAR(right[0], 0.21 * 230 + 0.72 * 120 + 0.0722 * 20, 2);
    } else {
      EXPECT_EQ(left, (Px{0, 0, 0, 255}));
      EXPECT_EQ(right[3], 255);
      EXPECT_NEAR(right[0], 0.299 * 230 + 0.587 * 120 + 0.114 * 20, 2);
    }
  }
}

TEST_F(EffectsTest, DiffusionKeepsUniformAreasAndTakesEachPixelFromItsDisc) {
  set_source(Picture::filled(width(), height(), {90, 160, 30, 255}));
  ASSERT_TRUE(reverse(blur_preset(BlurType::Diffusion, 40)).ok());
  const Picture uniform = read_back();
  for (int y = 0; y < height(); ++y)
    for (int x = 0; x < width(); ++x) ASSERT_EQ(uniform.at(x, y), (Px{90, 160, 30, 255})) << x << "," << y;

  // Position written into red and green: each output names where it came from.
  resize(200, 200);
  set_source(Picture::made(200, 200, [](int x, int y) { return Px{x, y, 128, 255}; }));
  const float sigma = 6;
  ASSERT_TRUE(reverse(blur_preset(BlurType::Diffusion, sigma / frame_scale())).ok());
  const Picture out = read_back();
  int moved = 0;
  for (int y = 20; y < 180; ++y) {
    for (int x = 20; x < 180; ++x) {
      const Px p = out.at(x, y);
      const float dx = float(p[0]) - x, dy = float(p[1]) - y;
      ASSERT_LE(std::hypot(dx, dy), sigma + 1.5f) << x << "," << y;
      moved += p[0] != x || p[1] != y;
    }
  }
  EXPECT_GT(moved, 160 * 160 / 2);
}

TEST_F(EffectsTest, NoiseBlocksAreOneColourAndChangeEveryPaint) {
  resize(128, 96);
  ASSERT_TRUE(forward(noise_preset(0.5f), {testing::entry_at(0, 0, 128, 96)}).ok());
  const Picture first = read_back();
  for (int y = 0; y < height(); y += 2) {
    for (int x = 0; x < width(); x += 2) {
      const Px c = first.at(x, y);
      ASSERT_EQ(first.at(x + 1, y), c) << x << "," << y;
      ASSERT_EQ(first.at(x, y + 1), c) << x << "," << y;
      ASSERT_EQ(first.at(x + 1, y + 1), c) << x << "," << y;
    }
  }
  set_source(picture_);
  ASSERT_TRUE(forward(noise_preset(0.5f), {testing::entry_at(0, 0, 128, 96)}).ok());
  const Picture second = read_back();
  int differ = 0;
  for (int y = 0; y < height(); y += 2)
    for (int x = 0; x < width(); x += 2) differ += first.at(x, y) != second.at(x, y);
  EXPECT_GT(differ, 64 * 48 / 4);
}

TEST_F(EffectsTest, AmountZeroOrBelowStillMixesNoiseIntoAboutHalfTheBlocks) {
  resize(256, 256);
  // Mid-grey with a little variation, no channel at 0.
  set_source(Picture::made(256, 256, [](int x, int y) { return Px{100 + x % 13, 110 + y % 11, 120 + (x + y) % 7, 255}; }));
  // Below 0 counts as 0: far below it no block would get noise, and the
  // censor would show little more than the picture.
  for (float amount : {0.0f, -1.0f, -INFINITY}) {
    ASSERT_TRUE(reverse(noise_preset(amount)).ok());
    const Picture out = read_back();
    // A block untouched by noise keeps the mean of its four (bilinear) samples.
    int mixed = 0, blocks = 0;
    for (int y = 2; y < 254; y += 2) {
      for (int x = 2; x < 254; x += 2) {
        Pxf mean{};
        for (auto [i, j] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
          const Pxf s = picture_.sample(float(x + i), float(y + j));
          for (int k = 0; k < 4; ++k) mean[k] += s[k] / 4;
        }
        ++blocks;
        mixed += testing::max_diff(out.at(x, y), testing::stored(mean)) > 2;
      }
    }
    // P(N(0, 0.2) > ~0.02) ≈ 0.46; well away from none and all.
    EXPECT_GT(mixed, blocks * 30 / 100) << amount;
    EXPECT_LT(mixed, blocks * 60 / 100) << amount;
  }
}

TEST_F(EffectsTest, NoiseBlocksWithZeroBlueOrRedTakeTheMeanMixFactor) {
  set_source(Picture::filled(width(), height(), {255, 0, 0, 255}));
  ASSERT_TRUE(reverse(noise_preset(0)).ok());
  EXPECT_EQ(read_back().rgba, picture_.rgba);  // mix factor 0: the block colour

  set_source(Picture::filled(width(), height(), {0, 180, 90, 255}));
  ASSERT_TRUE(reverse(noise_preset(1)).ok());
  const Picture out = read_back();
  // Mix factor 1: pure noise, each channel 0, 1 or a draw in [0.25, 0.75].
  std::set<int> values;
  for (int y = 0; y < height(); ++y) {
    for (int x = 0; x < width(); ++x) {
      for (int k = 0; k < 3; ++k) {
        const int v = out.at(x, y)[k];
        ASSERT_TRUE(v == 0 || v == 255 || (v >= 63 && v <= 192)) << v;
        values.insert(v);
      }
    }
  }
  EXPECT_GT(values.size(), 3u);
}

TEST_F(EffectsTest, NaNAmountPaintsLikeZero) {
  set_source(Picture::filled(width(), height(), {255, 0, 0, 255}));
  ASSERT_TRUE(reverse(noise_preset(NAN)).ok());
  EXPECT_EQ(read_back().rgba, picture_.rgba);
}

TEST_F(EffectsTest, SobelMatchesItsKernels) {
  resize(64, 48);
  // Edges of several strengths, opaque.
  set_source(Picture::made(64, 48, [](int x, int y) {
    return Px{(x * 37 + y * 11) % 200, (x / 8) % 2 ? 220 : 30, (y / 6) % 2 ? 180 : 60, 255};
  }));
  for (bool inverted : {false, true}) {
    set_source(picture_);
    ASSERT_TRUE(reverse(sobel_preset(inverted)).ok());
    const Picture out = read_back();
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        float gx = 0, gy = 0;
        for (int i = -1; i <= 1; ++i) {
          for (int j = -1; j <= 1; ++j) {
            const Px s = picture_.at(std::clamp(x + i, 0, 63), std::clamp(y + j, 0, 47));
            const float l = (0.299f * s[0] + 0.587f * s[1] + 0.114f * s[2]) / 255;
            gx += l * (i == 0 ? 2 : 1) * j;
            gy += l * i * (j == 0 ? 2 : 1);
          }
        }
        float e = std::sqrt(gx * gx + gy * gy);
        if (inverted) e = 1 - e;
        const Px want = testing::stored({e, e, e, 1});
        ASSERT_LE(testing::max_diff(out.at(x, y), want), 2) << inverted << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(EffectsTest, SobelUniformIsBlackHardEdgeWhiteAndAlphaKept) {
  struct Case {
    const char* name;
    bool inverted;
    Px uniform, edge;
  };
  for (const Case& c : std::vector<Case>{{"plain", false, {0, 0, 0, 255}, {255, 255, 255, 255}},
                                         {"inverted", true, {255, 255, 255, 255}, {0, 0, 0, 255}}}) {
    // Black left, white right, a transparent band at the bottom.
    set_source(Picture::made(width(), height(), [&](int x, int y) {
      if (y >= 50) return Px{0, 0, 0, 0};
      return x < 48 ? Px{0, 0, 0, 255} : Px{255, 255, 255, 255};
    }));
    ASSERT_TRUE(forward(sobel_preset(c.inverted), {testing::entry_at(0, 0, 96, 64)}).ok());
    const Picture out = read_back();
    EXPECT_EQ(out.at(20, 20), c.uniform) << c.name;
    EXPECT_EQ(out.at(47, 20), c.edge) << c.name;
    EXPECT_EQ(out.at(48, 20), c.edge) << c.name;
    EXPECT_EQ(out.at(20, 58)[3], 0) << c.name;
  }
}

TEST_F(EffectsTest, ForwardEffectsStayInsideTheShapes) {
  resize(128, 96);
  // Busy from pixel to pixel, so any of the effects changes most of it.
  const Picture busy = Picture::made(width(), height(), [](int x, int y) {
    return Px{(x * 73 + y * 151) % 256, (x * 31 + y * y * 7) % 256, (x * x + y * 13) % 256, 255};
  });
  const auto check = [&](const char* name, auto preset) {
    set_source(busy);
    ASSERT_TRUE(forward(preset, {testing::entry_at(30, 20, 90, 70)}).ok()) << name;
    const Picture out = read_back();
    int changed_inside = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        const bool inside = x >= 30 && x < 90 && y >= 20 && y < 70;
        if (inside) {
          changed_inside += out.at(x, y) != picture_.at(x, y);
        } else {
          ASSERT_EQ(out.at(x, y), picture_.at(x, y)) << name << " at " << x << "," << y;
        }
      }
    }
    EXPECT_GT(changed_inside, 60 * 50 / 2) << name;
  };
  check("gaussian", blur_preset(BlurType::Gaussian, 20));
  check("diffusion", blur_preset(BlurType::Diffusion, 40));
  check("noise", noise_preset(0.6f));
  check("sobel", sobel_preset(false));
}

}  // namespace
}  // namespace quenvara::censoring
