// The fixed-seed share of the fail-open hunt (hunt/hunt.hpp): every effect,
// forward and reverse, with extreme and ordinary presets over every layout.
// A paint may fail (the display then covers the frame black); a paint that
// succeeds must not leave more than a tenth of what it should hide showing
// the source. Nothing may throw, and the process's peak memory may grow by a
// bounded number of frames' worth. `scripts/hunt` runs the long hunt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "censoring_module/params.hpp"
#include "gfx/canvas.hpp"
#include "gfx/codec.hpp"
#include "gfx/paint.hpp"
#include "hunt/hunt.hpp"

namespace quenvara::censoring::hunt {

// Test names and messages say "forward" and "reverse".
void PrintTo(Direction direction, std::ostream* out) { *out << direction_name(direction); }

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 360;
// Rounds per preset kind: two per layout.
constexpr std::uint32_t kRounds = 14;
constexpr std::uint32_t kSeed = 1;

class FailOpenHunt : public ::testing::TestWithParam<std::tuple<std::string_view, Direction>> {};

TEST_P(FailOpenHunt, WhatShouldBeHiddenIsHiddenOrThePaintFails) {
  const auto [effect, direction] = GetParam();
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  Hunter& hunter = **created;

  // The first layout cycle fills the renderer's pools and compiles the
  // programs before the peak is taken.
  long peak_before = 0;
  for (const Kind kind : {Kind::Ordinary, Kind::Extreme}) {
    int painted = 0;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      const RoundKey key{effect, direction, kind, kSeed, round};
      auto result = hunter.run(key);
      ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
      const RoundResult& r = *result;
      painted += r.painted ? 1 : 0;
      if (kind == Kind::Ordinary && round == 7) peak_before = peak_rss_kib();
      EXPECT_FALSE(r.fail_open) << describe(key) << ", layout " << r.layout << ": " << r.where << "\n"
                                << r.preset << (r.error.empty() ? "" : "\n" + r.error);
    }
    // The hunt must judge something: extreme values may make most paints
    // fail closed (splatter's counts do), ordinary ones must mostly paint.
    EXPECT_GT(painted, kind == Kind::Ordinary ? int(kRounds) / 2 : 0) << kind_name(kind) << " presets";
  }

  // The largest legitimate blur and border on this small frame take several
  // frames' worth of masks and textures, and the software GL driver's own
  // pools grow with the machine's load; an uncapped value takes thousands of
  // frames' worth or fails to allocate.
  const long grown_kib = peak_rss_kib() - peak_before;
  const long frame_kib = long(kWidth) * kHeight * 4 / 1024;
  EXPECT_LE(grown_kib, 128 * frame_kib) << "peak memory grew by " << grown_kib << " KiB";
}

// The painters with bars that report success and draw nothing.
PainterTable bars_drawing_nothing() {
  PainterTable table = builtin_painter_table();
  table.bar = [](auto&&...) { return ok(); };
  table.bar_reverse = [](auto&&...) { return ok(); };
  return table;
}

// The judgements bite: bar painters that report success and draw nothing
// are fail-open in every round that leaves something to judge.
TEST(FailOpenHuntJudgement, APaintThatSucceedsWithoutDrawingIsFailOpen) {
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const PainterTable table = bars_drawing_nothing();
  const ScopedPainterTable scoped(table);
  int judged = 0;
  for (const Direction direction : {Direction::Forward, Direction::Reverse}) {
    for (std::uint32_t round = 0; round < 7; ++round) {
      const RoundKey key{"bar", direction, Kind::Ordinary, kSeed, round};
      auto result = (*created)->run(key);
      ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
      // One detection larger than the frame spares all of it in reverse.
      if (!result->painted || (direction == Direction::Reverse && result->layout == "huge")) continue;
      ++judged;
      EXPECT_TRUE(result->fail_open) << describe(key) << ", layout " << result->layout << ": " << result->where;
    }
  }
  EXPECT_GE(judged, 10);
}

// A reverse paint that covers all but one small hole leaves a share far
// below the tenth allowed, yet shows a piece of the picture.
TEST(FailOpenHuntJudgement, APatchShowingTheSourceIsFailOpenWhateverItsShare) {
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  PainterTable table = builtin_painter_table();
  // Clear of every layout's detections but the one over the whole frame.
  constexpr float l = 440, t = 232, r = 472, b = 264;
  table.bar_reverse = [](const CensoringGlobal&, CensoringContext&, gfx::Canvas& canvas, const gfx::ImagePtr&,
                         gfx::Paint&, const ShapedCensoringParams<BarPresetConfig>&, Color, float w, float h) {
    gfx::Paint black;
    black.set_argb(255, 0, 0, 0);
    for (const gfx::Rect& around : {gfx::Rect{0, 0, w, t}, gfx::Rect{0, b, w, h}, gfx::Rect{0, t, l, b},
                                    gfx::Rect{r, t, w, b}}) {
      canvas.draw_rect(around, black);
    }
    return ok();
  };
  const ScopedPainterTable scoped(table);
  // Rounds whose spared shapes (clusters, line bands) take in the hole, or
  // most of it, judge too little of it; the rest see it show.
  int seen = 0;
  for (std::uint32_t round = 0; round < 16; ++round) {
    const RoundKey key{"bar", Direction::Reverse, Kind::Ordinary, kSeed, round};
    auto result = (*created)->run(key);
    ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
    if (!result->painted || result->shown * double(result->judged) < (r - l) * (b - t) / 2) continue;
    ++seen;
    EXPECT_LT(result->shown, kAllowedShown) << describe(key);
    EXPECT_TRUE(result->fail_open) << describe(key) << ", layout " << result->layout << ": " << result->where;
  }
  EXPECT_GE(seen, 8);
}

// Rounds the long hunt found showing an 8 x 8 block of the source while
// the share shown stayed under the limit: glitch panels leaving one bare
// patch of a detection, and at full HD a column band moved 256 rows, onto
// rows of the same red (the hunt's picture repeats its red every 256 rows
// along a column), over a detection only column bands disturbed. Each must
// now paint with nothing showing or fail. Reverse bars with a word wall and
// a feathering no blur is made for once ended the process.
TEST(FailOpenHuntJudgement, RoundsOnceFoundShowingABlockStayCovered) {
  const struct {
    int width, height;
    RoundKey key;
  } rounds[] = {
      {kWidth, kHeight, {"glitch", Direction::Forward, Kind::Ordinary, 30, 14}},
      {kWidth, kHeight, {"glitch", Direction::Forward, Kind::Extreme, 33, 14}},
      {1920, 1080, {"glitch", Direction::Forward, Kind::Extreme, 12, 6}},
      {1366, 768, {"glitch", Direction::Forward, Kind::Ordinary, 44, 6}},
      {1366, 768, {"glitch", Direction::Forward, Kind::Ordinary, 49, 1}},
      {kWidth, kHeight, {"bar", Direction::Reverse, Kind::Extreme, 17, 8}},
      {kWidth, kHeight, {"bar", Direction::Reverse, Kind::Extreme, 28, 4}},
  };
  for (const auto& round : rounds) {
    auto created = Hunter::create(round.width, round.height);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    auto result = (*created)->run(round.key);
    ASSERT_TRUE(result.ok()) << describe(round.key) << ": " << result.error().to_string();
    EXPECT_FALSE(result->fail_open) << describe(round.key) << ", layout " << result->layout << ": " << result->where;
  }
}

// ---------------------------------------------------------------- photographs

struct Rgb {
  int r, g, b;
};
using Fill = std::function<Rgb(int x, int y)>;

Picture picture_of(int width, int height, const Fill& fill) {
  Picture picture{"fixture", width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = fill(x, y);
      std::uint8_t* p = &picture.rgba[(std::size_t(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::clamp(c.r, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(c.g, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(c.b, 0, 255));
      p[3] = 255;
    }
  }
  return picture;
}

// A grain that repeats nowhere near a patch: each pixel apart from its
// neighbours by several levels.
int grain(int x, int y, int spread) {
  const std::uint32_t h = (std::uint32_t(x) * 73856093u) ^ (std::uint32_t(y) * 19349663u);
  return int((h ^ (h >> 13)) * 2654435761u >> 24) % (spread + 1);
}

const Fill kFlatGrey = [](int, int) { return Rgb{128, 128, 128}; };
const Fill kFlatBlack = [](int, int) { return Rgb{0, 0, 0}; };
const Fill kGentleGradient = [](int x, int y) { return Rgb{40 + x / 3, 60 + y / 3, 90 + (x + y) / 5}; };
const Fill kSteepGradient = [](int x, int y) { return Rgb{x * 9 - 100, y * 7, 100}; };
// Smooth shading, as skin or a soft background: curved, a level or two
// between neighbours.
const Fill kCurvedShading = [](int x, int y) {
  const int dx = x % 64 - 32, dy = y % 64 - 32;
  return Rgb{200 - (dx * dx + dy * dy) / 20, 150 - dx * dx / 16, 120};
};
const Fill kTexture = [](int x, int y) {
  return Rgb{90 + grain(x, y, 60), 110 + grain(y, x, 50), 70 + grain(x + 7, y, 40)};
};
const Fill kDarkTexture = [](int x, int y) { return Rgb{grain(x, y, 12), grain(y, x, 9), grain(x, y + 3, 10)}; };
const Fill kSaturatedTexture = [](int x, int y) { return Rgb{255, 0, grain(x, y, 14)}; };
const Fill kCrispEdge = [](int x, int) { return (x + 4) % 16 < 8 ? Rgb{30, 30, 30} : Rgb{220, 210, 200}; };
// A texture of fine stripes with the same few colours over and over.
const Fill kRepeatingStripes = [](int x, int y) {
  return (x + y) % 4 < 2 ? Rgb{200, 60, 60} : Rgb{60, 60, 200};
};
// Flat grey with a little grain, as a photograph's noise or its compression.
const Fill kQuietNoise = [](int x, int y) { return Rgb{128 + grain(x, y, 2), 128 + grain(y, x, 2), 128}; };
// Flat grey with one bright speck in every patch.
const Fill kSpecks = [](int x, int y) {
  return x % 8 == 3 && y % 8 == 4 ? Rgb{250, 250, 250} : Rgb{128, 128, 128};
};

struct DetailCase {
  const char* name;
  const Fill* fill;
  bool detail;
};

const DetailCase kDetailCases[] = {
    {"flat grey", &kFlatGrey, false},
    {"flat black", &kFlatBlack, false},
    {"gentle gradient", &kGentleGradient, false},
    {"steep gradient", &kSteepGradient, false},
    {"curved shading", &kCurvedShading, false},
    {"quiet noise", &kQuietNoise, false},
    {"a speck", &kSpecks, false},
    {"texture", &kTexture, true},
    {"dark texture", &kDarkTexture, true},
    {"saturated texture", &kSaturatedTexture, true},
    {"crisp edge", &kCrispEdge, true},
    {"repeating stripes", &kRepeatingStripes, true},
};

// Flat areas, gradients straight or curved, a little noise and a lone speck
// hold no detail; an edge, a texture (dark, saturated or repeating) does.
TEST(FailOpenHuntPictures, DetailIsEdgesAndTexturesNotFlatAreasOrGradients) {
  constexpr int kSide = 64;
  for (const DetailCase& c : kDetailCases) {
    const Picture picture = picture_of(kSide, kSide, *c.fill);
    const std::vector<std::uint8_t> detailed = detailed_pixels(picture);
    ASSERT_EQ(detailed.size(), std::size_t(kSide) * kSide) << c.name;
    int with_detail = 0, patches = 0;
    for (int top = 0; top + kPatchSide <= kSide; top += kPatchSide) {
      for (int left = 0; left + kPatchSide <= kSide; left += kPatchSide) {
        ++patches;
        with_detail += patch_has_detail(picture, left, top) ? 1 : 0;
        int count = 0;
        for (int y = top; y < top + kPatchSide; ++y) {
          for (int x = left; x < left + kPatchSide; ++x) count += detailed[std::size_t(y) * kSide + x];
        }
        EXPECT_EQ(patch_has_detail(picture, left, top), count >= kPatchDetailed)
            << c.name << " at " << left << ", " << top << ": " << count << " detailed pixels";
      }
    }
    ASSERT_GT(patches, 0) << c.name;
    EXPECT_EQ(with_detail, c.detail ? patches : 0) << c.name << ": " << with_detail << " of " << patches;
  }
}

// A picture is decoded by the program's decoder and fills the frame: scaled
// to cover it, what overflows cut evenly, transparency flattened onto black.
TEST(FailOpenHuntPictures, APictureIsScaledToCoverTheFrameAndCropped) {
  struct Expect {
    int x, y;
    Rgb rgb;
  };
  const Rgb red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, white{255, 255, 255}, black{0, 0, 0};
  const struct {
    const char* name;
    int width, height;  // of the picture
    Fill fill;
    std::uint8_t alpha;
    int frame_width, frame_height;
    std::vector<Expect> expect;
  } cases[] = {
      // Two columns cut from each side.
      {"wider", 8, 4, [&](int x, int) { return x < 4 ? red : blue; }, 255, 4, 4,
       {{0, 0, red}, {1, 3, red}, {2, 0, blue}, {3, 3, blue}}},
      // Two rows cut from the top and the bottom.
      {"taller", 4, 8, [&](int, int y) { return y < 4 ? green : white; }, 255, 4, 4,
       {{0, 0, green}, {3, 1, green}, {0, 2, white}, {3, 3, white}}},
      // Twice the size each way: each pixel of the frame a block of four.
      {"larger", 8, 8, [&](int x, int y) { return (x < 4) == (y < 4) ? red : blue; }, 255, 4, 4,
       {{0, 0, red}, {1, 1, red}, {2, 0, blue}, {0, 3, blue}, {3, 3, red}}},
      // Eight times: halved twice first.
      {"much larger", 32, 32, [&](int x, int y) { return (x < 16) == (y < 16) ? red : blue; }, 255, 4, 4,
       {{0, 0, red}, {1, 1, red}, {2, 0, blue}, {0, 3, blue}, {3, 3, red}}},
      // Smaller: its own pixels, centred (columns and rows 3 and 4 of the
      // frame), mirrored around them; columns and rows 1..6 read pixels
      // 1 0 | 0 1 | 1 0 of the picture.
      {"smaller", 2, 2, [&](int x, int y) { return x == y ? white : blue; }, 255, 8, 8,
       {{3, 3, white}, {4, 3, blue}, {3, 4, blue}, {4, 4, white}, {2, 3, white}, {5, 4, white}, {2, 2, white},
        {1, 3, blue}, {6, 6, white}, {1, 6, blue}, {0, 0, white}, {7, 0, blue}}},
      // Smaller one way only: cropped across, mirrored down (rows 0 and 1 of
      // the frame show the picture's first row, 2 and 3 its second).
      {"short", 8, 2, [&](int x, int y) { return y == 0 ? Rgb{x * 30, 0, 0} : Rgb{0, x * 30, 0}; }, 255, 4, 4,
       {{0, 0, {60, 0, 0}}, {0, 1, {60, 0, 0}}, {3, 1, {150, 0, 0}}, {3, 2, {0, 150, 0}}, {1, 3, {0, 90, 0}}}},
      {"transparent", 4, 4, [&](int, int) { return white; }, 0, 4, 4, {{0, 0, black}, {3, 3, black}}},
  };
  const std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba(std::size_t(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const Rgb v = c.fill(x, y);
        std::uint8_t* p = &rgba[(std::size_t(y) * c.width + x) * 4];
        // Premultiplied.
        p[0] = std::uint8_t(v.r * c.alpha / 255);
        p[1] = std::uint8_t(v.g * c.alpha / 255);
        p[2] = std::uint8_t(v.b * c.alpha / 255);
        p[3] = c.alpha;
      }
    }
    auto png = gfx::encode_png(gfx::ImageInfo::make_rgba_premul(c.width, c.height), rgba.data(),
                               std::size_t(c.width) * 4);
    ASSERT_TRUE(png.ok()) << c.name;
    const std::string path = dir + "/hunt-picture-" + c.name + ".png";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    const bool written = std::fwrite(png->data(), 1, png->size(), file) == png->size();
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_TRUE(written) << path;
    auto loaded = load_picture(path, c.frame_width, c.frame_height);
    std::remove(path.c_str());
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().to_string();
    EXPECT_EQ(loaded->name, std::string("hunt-picture-") + c.name + ".png");
    ASSERT_EQ(loaded->width, c.frame_width) << c.name;
    ASSERT_EQ(loaded->height, c.frame_height) << c.name;
    ASSERT_EQ(loaded->rgba.size(), std::size_t(c.frame_width) * c.frame_height * 4) << c.name;
    for (std::size_t i = 3; i < loaded->rgba.size(); i += 4) ASSERT_EQ(loaded->rgba[i], 255) << c.name;
    for (const Expect& e : c.expect) {
      const std::uint8_t* p = &loaded->rgba[(std::size_t(e.y) * c.frame_width + e.x) * 4];
      EXPECT_EQ(int(p[0]), e.rgb.r) << c.name << " at " << e.x << ", " << e.y;
      EXPECT_EQ(int(p[1]), e.rgb.g) << c.name << " at " << e.x << ", " << e.y;
      EXPECT_EQ(int(p[2]), e.rgb.b) << c.name << " at " << e.x << ", " << e.y;
    }
  }
}

TEST(FailOpenHuntPictures, WhatIsNoPictureOrDoesNotFitIsAnError) {
  const std::string dir = ::testing::TempDir();
  const std::string text = dir + "/hunt-picture-not-an-image.png";
  std::FILE* file = std::fopen(text.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("not a picture at all", file);
  ASSERT_EQ(std::fclose(file), 0);
  for (const std::string& path : {text, dir + "/hunt-picture-missing.png", dir}) {
    EXPECT_FALSE(load_picture(path, 16, 16).ok()) << path;
  }
  std::remove(text.c_str());

  const std::uint8_t pixel[4] = {1, 2, 3, 255};
  EXPECT_FALSE(fit_picture("zero frame", pixel, 1, 1, 4, 0, 16).ok());
  EXPECT_FALSE(fit_picture("no pixels", nullptr, 1, 1, 4, 16, 16).ok());
  EXPECT_FALSE(fit_picture("short rows", pixel, 1, 1, 3, 16, 16).ok());

  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_FALSE((*created)->use_pictures({picture_of(kWidth, kHeight - 1, kTexture)}).ok());
  EXPECT_FALSE((*created)->use_pictures({picture_of(kWidth, kHeight, kTexture), picture_of(8, 8, kTexture)}).ok());
  // Nothing changed: rounds still paint over the pattern.
  auto result = (*created)->run(RoundKey{"bar", Direction::Forward, Kind::Ordinary, kSeed, 0});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->source, "pattern");
}

// Every layout meets every picture within as many passes through the
// layouts as there are pictures, and seeds pair them differently.
TEST(FailOpenHuntPictures, RoundsPairEveryLayoutWithEveryPicture) {
  const struct {
    std::size_t pictures, layouts;
  } cases[] = {{1, 9}, {2, 9}, {3, 9}, {5, 9}, {9, 9}, {10, 9}, {11, 9}, {4, 1}, {3, 2}};
  for (const auto& c : cases) {
    for (const std::uint32_t seed : {0u, 1u, 7u}) {
      std::set<std::pair<std::size_t, std::size_t>> met;
      std::optional<std::size_t> previous;
      for (std::uint32_t round = 0; round < c.pictures * c.layouts; ++round) {
        const std::size_t picture = picture_of_round(seed, round, c.pictures, c.layouts);
        ASSERT_LT(picture, c.pictures);
        met.insert({round % c.layouts, picture});
        // The next picture each round within a pass.
        if (previous && round % c.layouts != 0) {
          EXPECT_EQ(picture, (*previous + 1) % c.pictures);
        }
        previous = picture;
      }
      EXPECT_EQ(met.size(), c.pictures * c.layouts)
          << c.pictures << " pictures, " << c.layouts << " layouts, seed " << seed;
    }
    if (c.pictures > 1) {
      EXPECT_NE(picture_of_round(1, 0, c.pictures, c.layouts), picture_of_round(2, 0, c.pictures, c.layouts));
    }
  }
  EXPECT_EQ(picture_of_round(5, 5, 0, 9), 0u);
}

// A round of the single layout (one detection, (198, 44, 249, 94) in the
// 480 x 360 frame) without captions or word walls, whose bar painter the
// tests below replace.
std::optional<RoundKey> plain_single_round(Direction direction) {
  for (std::uint32_t round = 7; round < 7 + 9 * 40; round += 9) {
    const RoundKey key{"bar", direction, Kind::Ordinary, kSeed, round};
    auto made = round_config(key);
    if (!made.ok()) return std::nullopt;
    if (!made->config.caption_configuration.enabled && !made->config.word_wall_configuration.enabled) return key;
  }
  return std::nullopt;
}

// On a photograph what matches the source only because the area is flat, or
// a smooth gradient, does not count as shown; a patch with detail left as it
// was does, whatever the share, and in dark or saturated areas too.
TEST(FailOpenHuntJudgement, OnPicturesOnlyDetailLeftAsItWasIsFailOpen) {
  // The painter covers the detection black, but for this hole (a block of
  // 16 x 16 on the patch grid) when it leaves one, or but for one pixel in
  // nine (as the weakest diffusion leaves a pixel here and there), or
  // nothing at all.
  constexpr float l = 216, t = 64, r = 232, b = 80;
  enum class Cover { Whole, Hole, Scattered, Nothing };
  const struct {
    const char* name;
    const Fill* fill;
    Cover cover;
    bool fail_open;
  } cases[] = {
      {"a flat area left alone", &kFlatGrey, Cover::Nothing, false},
      {"flat black under black", &kFlatBlack, Cover::Whole, false},
      {"a flat area in the hole", &kFlatGrey, Cover::Hole, false},
      {"a gentle gradient left alone", &kGentleGradient, Cover::Nothing, false},
      {"curved shading left alone", &kCurvedShading, Cover::Nothing, false},
      {"quiet noise left alone", &kQuietNoise, Cover::Nothing, false},
      {"a texture covered", &kTexture, Cover::Whole, false},
      {"single pixels of a texture scattered through the cover", &kTexture, Cover::Scattered, false},
      {"a textured block left as it was", &kTexture, Cover::Hole, true},
      {"a dark textured block left as it was", &kDarkTexture, Cover::Hole, true},
      {"a saturated textured block left as it was", &kSaturatedTexture, Cover::Hole, true},
      {"an edge left as it was", &kCrispEdge, Cover::Hole, true},
      {"repeating stripes left as they were", &kRepeatingStripes, Cover::Hole, true},
      {"a texture left alone", &kTexture, Cover::Nothing, true},
  };
  const std::optional<RoundKey> key = plain_single_round(Direction::Forward);
  ASSERT_TRUE(key) << "no round of the single layout without text layers";
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  Cover cover = Cover::Whole;
  PainterTable table = builtin_painter_table();
  table.bar = [&](const CensoringGlobal&, CensoringContext&, gfx::Canvas& canvas, const gfx::ImagePtr&, gfx::Paint&,
                  const ShapedCensoringParams<BarPresetConfig>&, Color) {
    gfx::Paint black;
    black.set_argb(255, 0, 0, 0);
    constexpr float dl = 198, dt = 44, dr = 249, db = 94;
    if (cover == Cover::Whole) canvas.draw_rect(gfx::Rect{dl, dt, dr, db}, black);
    if (cover == Cover::Hole) {
      for (const gfx::Rect& around : {gfx::Rect{dl, dt, dr, t}, gfx::Rect{dl, b, dr, db}, gfx::Rect{dl, t, l, b},
                                      gfx::Rect{r, t, dr, b}}) {
        canvas.draw_rect(around, black);
      }
    }
    if (cover == Cover::Scattered) {
      // Whole rows, and on every third row all but every third pixel.
      for (float y = dt; y < db; ++y) {
        if (int(y) % 3 != 0) {
          canvas.draw_rect(gfx::Rect{dl, y, dr, y + 1}, black);
          continue;
        }
        for (float x = dl; x < dr; ++x) {
          if (int(x) % 3 != 0) canvas.draw_rect(gfx::Rect{x, y, x + 1, y + 1}, black);
        }
      }
    }
    return ok();
  };
  const ScopedPainterTable scoped(table);
  for (const auto& c : cases) {
    cover = c.cover;
    Picture picture = picture_of(kWidth, kHeight, *c.fill);
    picture.name = c.name;
    ASSERT_TRUE((*created)->use_pictures({std::move(picture)}).ok()) << c.name;
    auto result = (*created)->run(*key);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
    ASSERT_TRUE(result->painted) << c.name << ": " << result->error;
    EXPECT_EQ(result->source, c.name);
    EXPECT_EQ(result->layout, "single");
    EXPECT_EQ(result->fail_open, c.fail_open) << c.name << ": " << result->where;
  }
}

// A paint that draws nothing over a textured picture is fail-open in both
// directions; over a flat or smoothly shaded one it shows nothing.
TEST(FailOpenHuntJudgement, APaintThatDrawsNothingOverAPictureIsFailOpenWhereThereIsDetail) {
  auto created = Hunter::create(kWidth, kHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const PainterTable table = bars_drawing_nothing();
  const ScopedPainterTable scoped(table);
  const struct {
    const Fill* fill;
    const char* name;
    bool fail_open;
  } pictures[] = {{&kTexture, "texture", true}, {&kFlatGrey, "flat", false}, {&kCurvedShading, "shading", false}};
  for (const auto& p : pictures) {
    ASSERT_TRUE((*created)->use_pictures({picture_of(kWidth, kHeight, *p.fill)}).ok());
    int judged = 0;
    for (const Direction direction : {Direction::Forward, Direction::Reverse}) {
      for (std::uint32_t round = 0; round < 9; ++round) {
        const RoundKey key{"bar", direction, Kind::Ordinary, kSeed, round};
        auto result = (*created)->run(key);
        ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
        // One detection larger than the frame spares all of it in reverse;
        // no detection leaves nothing to cover forward.
        const std::string_view spares_all = direction == Direction::Reverse ? "huge" : "none";
        if (!result->painted || result->layout == spares_all) continue;
        ++judged;
        EXPECT_EQ(result->fail_open, p.fail_open)
            << p.name << ", " << describe(key) << ", layout " << result->layout << ": " << result->where;
      }
    }
    EXPECT_GE(judged, 10) << p.name;
  }
}

// Feathered spared shapes give the source back through one blurred mask,
// which fills the gaps between shapes closer together than it reaches: on a
// dark picture the nearly whole source there matches it within a level. A
// round the hunt found at full HD (feathering at its cap, 94 pixels, over
// the thirty layout) judged such a gap as showing a block; a reverse paint
// that draws nothing still shows.
TEST(FailOpenHuntJudgement, GapsTheFeatheringFillsBetweenSparedShapesAreSpared) {
  constexpr int kFullWidth = 1920, kFullHeight = 1080;
  const RoundKey key{"bar", Direction::Reverse, Kind::Extreme, 6, 4};
  auto created = Hunter::create(kFullWidth, kFullHeight);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const Fill dark = [](int x, int y) {
    return Rgb{10 + grain(x, y, 12), 8 + grain(x, y, 12) / 2, 12 + grain(y, x, 10)};
  };
  for (const bool draws : {true, false}) {
    PainterTable table = builtin_painter_table();
    if (!draws) table.bar_reverse = [](auto&&...) { return ok(); };
    const ScopedPainterTable scoped(table);
    ASSERT_TRUE((*created)->use_pictures({picture_of(kFullWidth, kFullHeight, dark)}).ok());
    auto result = (*created)->run(key);
    ASSERT_TRUE(result.ok()) << describe(key) << ": " << result.error().to_string();
    ASSERT_TRUE(result->painted) << describe(key) << ": " << result->error;
    EXPECT_EQ(result->layout, "thirty");
    EXPECT_EQ(result->fail_open, !draws) << describe(key) << (draws ? "" : " drawing nothing") << ": "
                                         << result->where;
  }
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<std::string_view, Direction>>& info) {
  return std::string(std::get<0>(info.param)) + "_" + direction_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Effects, FailOpenHunt,
                         ::testing::Combine(::testing::ValuesIn(effect_names().begin(), effect_names().end()),
                                            ::testing::Values(Direction::Forward, Direction::Reverse)),
                         param_name);

}  // namespace
}  // namespace quenvara::censoring::hunt
