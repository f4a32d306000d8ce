// The word wall worked out on the CPU against the renderer's own draw of it:
// the same bytes over pixels that vary under every letter, and the draws it
// leaves to the renderer untouched.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "censoring_module/censoring/bar.hpp"
#include "censoring_module/censoring/shaped_params.hpp"
#include "censoring_module/censoring/word_wall.hpp"
#include "gfx/canvas.hpp"
#include "gfx/image.hpp"
#include "gfx/surface.hpp"
#include "plain_effect_fixture.hpp"

namespace quenvara::censoring {
namespace {

// Larger than the smallest wall worked out on the CPU.
constexpr int kW = 400;
constexpr int kH = 300;
static_assert(std::int64_t(kW) * kH >= kMinWordWallOnCpuPixels);

WordWallPresetConfig wall_preset(float angle, ColorMode mode, std::uint32_t colour = 0xFF3080C0) {
  WordWallPresetConfig p;
  p.word_pool = {"WALL", "TEXT"};
  p.draw_mode = WordWallDrawMode::AllWords;
  p.size = 9;
  p.horizontal_spacing = 1;
  p.vertical_spacing = 1.3f;
  p.offset = 2;
  p.angle = angle;
  p.color_mode = mode;
  p.color = Color{colour};
  return p;
}

class WordWallOnCpuTest : public testing::PlainEffectTest {
 protected:
  void SetUp() override {
    PlainEffectTest::SetUp();
    if (HasFatalFailure()) return;
    make_surface(kW, kH);
    if (HasFatalFailure()) return;
    set_source_pattern();
    // What lies under the wall: another pattern, partly see-through, so a
    // blend that mixes up source and destination, or drops the
    // destination's share, shows.
    under_.resize(std::size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* q = &under_[(std::size_t(y) * kW + x) * 4];
        const int a = 128 + (x * 3 + y * 5) % 128;
        q[0] = std::uint8_t((x * 11 + y) % (a + 1));
        q[1] = std::uint8_t((y * 7) % (a + 1));
        q[2] = std::uint8_t(a - (x % 60));
        q[3] = std::uint8_t(a);
      }
    }
  }

  void put_under() {
    ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), under_.data(), kW * 4, 0, 0));
  }

  WordWallPaintingParams params(const WordWallPresetConfig& preset, const gfx::Rect& rect) {
    context_ = CensoringContext{};
    context_.word_wall_states["0"].angle = preset.angle;
    auto made = create_word_wall_painting_params(preset, "0", context_, source_, rect, 0);
    EXPECT_TRUE(made.ok() && made->has_value());
    return made.ok() && made->has_value() ? **made : WordWallPaintingParams{};
  }

  std::vector<std::uint8_t> under_;
};

// Pixels that differ, with the first one's place.
struct Difference {
  std::size_t count = 0;
  std::string first;
};

Difference differences(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  Difference d;
  for (std::size_t i = 0; i < want.size(); i += 4) {
    bool differs = false;
    for (int k = 0; k < 4; ++k) differs |= got[i + k] != want[i + k];
    if (!differs) continue;
    if (d.count++ == 0) {
      const std::size_t p = i / 4;
      d.first = std::to_string(p % kW) + "," + std::to_string(p / kW) + ": got";
      for (int k = 0; k < 4; ++k) d.first += " " + std::to_string(got[i + k]);
      d.first += ", want";
      for (int k = 0; k < 4; ++k) d.first += " " + std::to_string(want[i + k]);
    }
  }
  return d;
}

TEST_F(WordWallOnCpuTest, GivesTheRenderersBytes) {
  const struct {
    const char* name;
    WordWallPresetConfig preset;
    gfx::Rect rect;
    bool in_layer;
  } table[] = {
      {"turned 30, source in the letters", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, false},
      {"turned 30, opaque colour", wall_preset(30, ColorMode::Custom), {0, 0, kW, kH}, false},
      {"turned 200 over part of the frame", wall_preset(200, ColorMode::Auto), {30, 20, 370, 280}, false},
      {"turned 75 over a region reaching past the frame", wall_preset(75, ColorMode::Auto), {-40, 10, 420, 330},
       false},
      {"unturned, moved by whole pixels", wall_preset(0, ColorMode::Auto), {3, 2, kW, kH}, false},
      {"turned 30 in a layer", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const WordWallPaintingParams wall = params(row.preset, row.rect);
    ASSERT_TRUE(wall.rows);
    const auto begin = [&] {
      if (row.in_layer) canvas().save_layer(nullptr);
    };
    const auto end = [&] {
      if (row.in_layer) canvas().restore();
    };

    // The renderer's draw, the second time at this place (its resampled
    // coverage then kept).
    for (int i = 0; i < 2; ++i) {
      put_under();
      begin();
      draw_word_wall_on_gpu(wall, canvas());
      end();
    }
    read_back();
    const std::vector<std::uint8_t> want = pixels_;

    put_under();
    begin();
    EXPECT_FALSE(draw_word_wall_on_cpu(wall, canvas())) << "a placement seen once is left to the renderer";
    end();
    read_back();
    EXPECT_EQ(differences(pixels_, under_).count, 0u) << "nothing written when left to the renderer";

    put_under();
    begin();
    const std::optional<gfx::IRect> left = draw_word_wall_on_cpu(wall, canvas());
    end();
    ASSERT_TRUE(left.has_value()) << "the placement seen before is worked out on the CPU";
    EXPECT_TRUE(left->is_empty());
    read_back();
    const Difference d = differences(pixels_, want);
    EXPECT_EQ(d.count, 0u) << d.first;

    // The case shows blending: letters' edges over what lies under them,
    // neither the letters' colour nor the pixel under them.
    std::size_t edges = 0;
    for (std::size_t i = 0; i < want.size(); i += 4) {
      const bool as_under = std::equal(&want[i], &want[i] + 4, &under_[i]);
      const bool as_source = std::equal(&want[i], &want[i] + 4, &source_pixels_[i]);
      edges += !as_under && !as_source;
    }
    EXPECT_GT(edges, 1000u);

    // Kept: the next frame at the same place again gives the same bytes.
    put_under();
    begin();
    draw_word_wall(wall, canvas());
    end();
    read_back();
    EXPECT_EQ(differences(pixels_, want).count, 0u);
  }
}

// Told what lies under the wall (a colour but for some rectangles), the CPU
// reads only those rectangles and gives the bytes it gives reading it all;
// word it cannot use is passed over, and word it can is taken as told.
TEST_F(WordWallOnCpuTest, TakesWhatThePainterKnowsLiesUnderTheWall) {
  constexpr std::uint32_t kFill = 0xFF204060;
  const std::vector<gfx::IRect> patches = {{40, 30, 140, 120}, {100, 90, 220, 200}, {300, -20, 460, 60}};
  const struct {
    const char* name;
    WordWallPresetConfig preset;
    gfx::Rect rect;
    std::uint32_t colour;
    gfx::IRect filled;
    std::vector<gfx::IRect> elsewhere;
    bool patches_under;  // the canvas holds the pattern in `patches` (else the fill everywhere)
    bool taken_as_told;  // the wall blends over the fill wherever `elsewhere` leaves
  } table[] = {
      {"patches, source in the letters", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, kFill, {0, 0, kW, kH},
       patches, true, false},
      {"patches, opaque letter colour", wall_preset(30, ColorMode::Custom), {0, 0, kW, kH}, kFill, {0, 0, kW, kH},
       patches, true, false},
      {"patches told twice and overlapping", wall_preset(200, ColorMode::Auto), {30, 20, 370, 280}, kFill,
       {-5, -5, kW + 5, kH + 5}, {patches[2], patches[0], patches[1], patches[1], {60, 60, 120, 250}, {-50, 100, 10, 400}}, true,
       false},
      {"patches on odd columns, letters blended in place between them", wall_preset(30, ColorMode::Auto),
       {0, 0, kW, kH}, kFill, {0, 0, kW, kH}, {{41, 31, 142, 121}, {203, 7, 206, 290}, {209, 50, 215, 61}}, true,
       true},
      {"the fill everywhere, nothing else", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, kFill, {0, 0, kW, kH},
       {}, false, false},
      {"a see-through fill is not used", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, 0x80204060,
       {0, 0, kW, kH}, {}, true, false},
      {"a fill short of the wall is not used", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, kFill,
       {0, 0, kW - 1, kH}, {}, true, false},
      {"word it can use is taken as told", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, kFill, {0, 0, kW, kH},
       {patches[0]}, true, true},
  };
  std::vector<std::uint8_t> filled(under_.size());
  for (std::size_t i = 0; i < filled.size(); i += 4) {
    filled[i] = 0x20, filled[i + 1] = 0x40, filled[i + 2] = 0x60, filled[i + 3] = 0xFF;
  }
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // What the canvas holds: the fill, with the pattern in the patches.
    std::vector<std::uint8_t> canvas_pixels = filled;
    if (row.patches_under) {
      for (const gfx::IRect& r : patches) {
        for (int y = std::max(r.top, 0); y < std::min(r.bottom, kH); ++y) {
          for (int x = std::max(r.left, 0); x < std::min(r.right, kW); ++x) {
            const std::size_t at = (std::size_t(y) * kW + std::size_t(x)) * 4;
            std::copy(&under_[at], &under_[at] + 4, &canvas_pixels[at]);
          }
        }
      }
    }
    const auto put = [&](const std::vector<std::uint8_t>& pixels) {
      ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), pixels.data(), kW * 4, 0, 0));
    };
    const WordWallPaintingParams wall = params(row.preset, row.rect);
    ASSERT_TRUE(wall.rows);
    WordWallUnder under;
    under.colour = row.colour;
    under.filled = row.filled;
    under.elsewhere = row.elsewhere;

    // Worked out reading everything under the wall (the first draw at this
    // place is the renderer's; the CPU's from the second).
    put(canvas_pixels);
    draw_word_wall(wall, canvas());
    // Taken as told, the wall blends over the fill outside the rectangles told.
    std::vector<std::uint8_t> expected_under = canvas_pixels;
    if (row.taken_as_told) {
      expected_under = filled;
      for (const gfx::IRect& r : row.elsewhere) {
        for (int y = std::max(r.top, 0); y < std::min(r.bottom, kH); ++y) {
          for (int x = std::max(r.left, 0); x < std::min(r.right, kW); ++x) {
            const std::size_t at = (std::size_t(y) * kW + std::size_t(x)) * 4;
            std::copy(&canvas_pixels[at], &canvas_pixels[at] + 4, &expected_under[at]);
          }
        }
      }
    }
    put(expected_under);
    const std::optional<gfx::IRect> read_all = draw_word_wall_on_cpu(wall, canvas());
    ASSERT_TRUE(read_all.has_value() && read_all->is_empty());
    read_back();
    const std::vector<std::uint8_t> want = pixels_;

    put(canvas_pixels);
    const std::optional<gfx::IRect> told = draw_word_wall_on_cpu(wall, canvas(), &under);
    ASSERT_TRUE(told.has_value());
    EXPECT_TRUE(told->is_empty());
    read_back();
    const Difference d = differences(pixels_, want);
    EXPECT_EQ(d.count, 0u) << d.first;
    // Letters blend over the pattern, so a patch blended over the fill shows.
    if (row.patches_under && !row.taken_as_told) {
      EXPECT_GT(differences(pixels_, filled).count, 1000u);
    }
    if (row.taken_as_told) {
      EXPECT_GT(differences(pixels_, canvas_pixels).count, 1000u);
    }
  }
}

// Letters of a colour over a known fill, frame after frame of one wall (the
// same rows) with the letters' colour, the fill or the placement changing
// between them: each frame gives the bytes of reading every pixel under the
// wall, so nothing worked out for one frame's colours or place is used for
// another's.
TEST_F(WordWallOnCpuTest, OneWallOverFillsAndPlacesThatChangeGivesTheBytesOfReadingAll) {
  const std::vector<gfx::IRect> patches = {{40, 30, 140, 120}, {250, 160, 330, 290}};
  const struct {
    const char* name;
    std::uint32_t letters;
    std::uint32_t fill;
    gfx::Rect rect;
  } frames[] = {
      {"first", 0xFF3080C0, 0xFF204060, {0, 0, kW, kH}},
      {"the same again", 0xFF3080C0, 0xFF204060, {0, 0, kW, kH}},
      {"another fill", 0xFF3080C0, 0xFF60A020, {0, 0, kW, kH}},
      {"other letters", 0xFFF0E010, 0xFF60A020, {0, 0, kW, kH}},
      {"both back as first", 0xFF3080C0, 0xFF204060, {0, 0, kW, kH}},
      {"moved by whole pixels", 0xFF3080C0, 0xFF204060, {16, 16, kW + 16, kH + 16}},
      {"moved back", 0xFF3080C0, 0xFF204060, {0, 0, kW, kH}},
  };
  context_ = CensoringContext{};
  context_.word_wall_states["0"].angle = 30.0f;
  std::shared_ptr<const WordWallRows> rows;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.name);
    auto made = create_word_wall_painting_params(wall_preset(30, ColorMode::Custom, frame.letters), "0", context_,
                                                 source_, frame.rect, 0);
    ASSERT_TRUE(made.ok() && made->has_value());
    const WordWallPaintingParams& wall = **made;
    if (!rows) rows = wall.rows;
    ASSERT_EQ(wall.rows, rows) << "one wall throughout";
    // The canvas: the fill, with the pattern in the patches.
    std::vector<std::uint8_t> canvas_pixels(under_.size());
    for (std::size_t i = 0; i < canvas_pixels.size(); i += 4) {
      canvas_pixels[i] = std::uint8_t(gfx::color_get_r(frame.fill));
      canvas_pixels[i + 1] = std::uint8_t(gfx::color_get_g(frame.fill));
      canvas_pixels[i + 2] = std::uint8_t(gfx::color_get_b(frame.fill));
      canvas_pixels[i + 3] = 255;
    }
    for (const gfx::IRect& r : patches) {
      for (int y = r.top; y < r.bottom; ++y) {
        const std::size_t at = (std::size_t(y) * kW + std::size_t(r.left)) * 4;
        std::copy(&under_[at], &under_[at] + std::size_t(r.width()) * 4, &canvas_pixels[at]);
      }
    }
    const auto put = [&] {
      ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), canvas_pixels.data(), kW * 4, 0,
                                         0));
    };
    // Twice at a place new to the wall: the renderer's, then worked out.
    for (int i = 0; i < 2; ++i) {
      put();
      draw_word_wall(wall, canvas());
    }
    put();
    const std::optional<gfx::IRect> read_all = draw_word_wall_on_cpu(wall, canvas());
    ASSERT_TRUE(read_all.has_value() && read_all->is_empty());
    read_back();
    const std::vector<std::uint8_t> want = pixels_;

    WordWallUnder under;
    under.colour = frame.fill;
    under.filled = {0, 0, kW, kH};
    under.elsewhere = patches;
    put();
    const std::optional<gfx::IRect> told = draw_word_wall_on_cpu(wall, canvas(), &under);
    ASSERT_TRUE(told.has_value());
    EXPECT_TRUE(told->is_empty());
    read_back();
    const Difference d = differences(pixels_, want);
    EXPECT_EQ(d.count, 0u) << d.first;
    // The letters show on the fill and over the patches.
    EXPECT_GT(differences(pixels_, canvas_pixels).count, 1000u);
  }
}

// Draws the CPU cannot work out as the renderer does are left to it, with
// nothing written, even at a placement seen before.
TEST_F(WordWallOnCpuTest, LeavesToTheRendererWhatItCannotWorkOutAlike) {
  gfx::Path circle;
  circle.add_circle(200, 150, 120);
  const struct {
    const char* name;
    WordWallPresetConfig preset;
    gfx::Rect rect;
    bool moved;
    bool clipped;
  } table[] = {
      {"a canvas moved", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, true, false},
      {"a clip shape", wall_preset(30, ColorMode::Auto), {0, 0, kW, kH}, false, true},
      {"a see-through colour", wall_preset(30, ColorMode::Custom, 0x80FF0000), {0, 0, kW, kH}, false, false},
      {"a wall smaller than the least worked out on the CPU", wall_preset(30, ColorMode::Auto), {150, 120, 250, 180},
       false, false},
      {"unturned rows moved by part of a pixel", wall_preset(0, ColorMode::Auto), {0.5f, 0, kW, kH}, false, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const WordWallPaintingParams wall = params(row.preset, row.rect);
    ASSERT_TRUE(wall.rows);
    put_under();
    for (int i = 0; i < 3; ++i) {
      canvas().save();
      if (row.moved) canvas().translate(1, 0);
      if (row.clipped) canvas().clip_path(circle, gfx::ClipOp::Intersect, true);
      EXPECT_FALSE(draw_word_wall_on_cpu(wall, canvas())) << "frame " << i;
      canvas().restore();
    }
    read_back();
    EXPECT_EQ(differences(pixels_, under_).count, 0u);
    EXPECT_FALSE(wall.rows->placed) << "no coverage kept for a draw left to the renderer";
  }
}

// The bar's frames with a wall that stays put, forward over a region on
// whole pixels and reverse over the frame: from the second frame on the
// wall is worked out on the CPU, and every frame leaves each pixel as the
// bar under it, the source in the letters, or a blend of the two; the
// pixels outside a forward region as they were, those of a reverse region
// given back.
TEST_F(WordWallOnCpuTest, BarFramesKeepTheirCoverWhenTheWallIsWorkedOutOnTheCpu) {
  const struct {
    const char* name;
    bool reverse;
    std::vector<gfx::Rect> regions;
    float feathering;
    float border_width;
    Shape shape;
  } table[] = {
      {"forward", false, {{20, 10, 390, 290}}, 0, 0, Shape::Rectangle},
      {"reverse", true, {{150, 100, 250, 200}}, 0, 0, Shape::Rectangle},
      {"reverse, soft-edged ellipse", true, {{120, 80, 280, 220}}, 6, 0, Shape::Ellipse},
      {"reverse, soft-edged with a border", true, {{120, 80, 280, 220}}, 4, 5, Shape::Rectangle},
      {"reverse, regions overlapping and at the frame's edges", true,
       {{0, 0, 60, 50}, {40, 30, 131, 111}, {337, 250, 400, 300}, {-20, 120, 33, 181}, {201, -10, 262, 41},
        {250, 150, 251, 290}},
       0, 0, Shape::Rectangle},
      {"reverse, soft-edged regions side by side on one band of rows", true,
       {{10, 100, 70, 160}, {90, 100, 150, 160}, {171, 103, 229, 157}, {300, 90, 390, 170}}, 3, 2,
       Shape::Rectangle},
      {"reverse, a region larger than the frame", true, {{-10, -10, 410, 310}}, 0, 0, Shape::Rectangle},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    state_.config.word_wall_configuration.enabled = true;
    state_.config.word_wall_configuration.presets = {
        Preset<WordWallPresetConfig>{wall_preset(30, ColorMode::Auto), "w"}};
    context_ = CensoringContext{};
    BarPresetConfig bar;
    bar.scale = 1;
    bar.word_wall = true;
    bar.color = Color{0xFF000000};
    bar.shape = row.shape;
    bar.feathering = row.feathering;
    bar.border_width = row.border_width;
    bar.border_color = Color{0xFF00FF00};
    std::vector<SimpleEntry> entries;
    for (const gfx::Rect& r : row.regions) {
      SimpleEntry e;
      e.rect = Rect{r.left, r.top, r.right, r.bottom};
      e.label.index = 1;
      e.object_id = std::uint32_t(entries.size() + 1);
      entries.push_back(e);
    }
    auto made = create_shaped_censoring_params(bar, "0", entries, state_.config, kW, kH, float(kW + kH) / 2 / 1024);
    ASSERT_TRUE(made.ok());
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(surface_->write_pixels(gfx::ImageInfo::make_rgba_premul(kW, kH), source_pixels_.data(), kW * 4, 0,
                                         0));
      auto done = row.reverse ? paint_bar_reverse(state_, context_, canvas(), source_, paint_, *made, bar.color, kW, kH)
                              : paint_bar(state_, context_, canvas(), source_, paint_, *made, bar.color);
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      read_back();
      frames.push_back(pixels_);
    }
    const auto& state = context_.word_wall_states.at("0");
    ASSERT_TRUE(state.rows);
    EXPECT_TRUE(state.rows->placed) << "the wall that stayed put was worked out on the CPU";
    EXPECT_EQ(differences(frames[2], frames[1]).count, 0u) << "frames after the first alike";
    // The first frame, the renderer's (its coverage not yet in 8-bit
    // steps), within a step or two of those after it.
    std::size_t apart = 0;
    for (std::size_t i = 0; i < frames[0].size(); ++i) apart += std::abs(int(frames[0][i]) - int(frames[1][i])) > 2;
    EXPECT_EQ(apart, 0u) << "the first frame, by the renderer, and the second, on the CPU";
    // Soft edges and borders: the frames' agreement above is what is
    // checked (a wall blended over the bar's colour where those lie would
    // stand far from the renderer's frame).
    if (row.feathering > 0 || row.border_width > 0) continue;
    for (const auto& frame : frames) {
      pixels_ = frame;
      std::size_t letters = 0, covered = 0;
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          bool inside = false;
          for (const gfx::Rect& r : row.regions) {
            inside |= float(x) >= r.left && float(x) < r.right && float(y) >= r.top && float(y) < r.bottom;
          }
          const testing::Px p = px(x, y), s = src(x, y);
          if (row.reverse && inside) {
            // Given back; the wall over it shows the same source.
            ASSERT_TRUE(testing::near(p, s, 1)) << x << "," << y << ": the region is given back";
            continue;
          }
          if (!row.reverse && !inside) {
            ASSERT_EQ(p, s) << x << "," << y << ": outside the region";
            continue;
          }
          // Between the black bar and the source, channel by channel.
          for (int k = 0; k < 3; ++k) ASSERT_LE(p[k], s[k] + 1) << x << "," << y;
          ASSERT_EQ(p[3], 255) << x << "," << y;
          letters += p == s;
          ++covered;
        }
      }
      if (covered == 0) continue;  // all given back
      EXPECT_GT(letters, 1000u) << "the letters show the source";
      // Only the letters do: most of what is covered stays the bar's.
      EXPECT_LT(letters, covered / 2) << "the source shows outside the letters";
    }
  }
}

}  // namespace
}  // namespace quenvara::censoring
