// Text drawn through the coverage pipeline.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "gfx/coverage_blur.hpp"
#include "gfx/gpu.hpp"
#include "gfx/letters_sprite.hpp"
#include "gfx/mask_filter.hpp"
#include "gfx/raster.hpp"
#include "gfx/text.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts the background back over the whole canvas, as it is.
void copy_background(Canvas& canvas, const ImagePtr& background) {
  Paint copy;
  copy.set_blend_mode(BlendMode::Src);
  canvas.draw_image(background, 0, 0, {}, &copy);
}

// The captions' shadow: a dark, anti-aliased blur of the given style.
Paint shadow_paint(float sigma, BlurStyle style = BlurStyle::Outer) {
  Paint shadow(color_set_argb(230, 10, 20, 30));
  shadow.set_anti_alias(true);
  shadow.set_mask_filter(mask_filters::blur(sigma, style));
  return shadow;
}

class TextDrawTest : public GlTest {};

TEST_F(TextDrawTest, StringIsFilledInsideItsBoundsOnly) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 40);
  Rect bounds;
  font.measure_text("Ng", &bounds);
  auto s = surface(120, 70);
  ASSERT_TRUE(s);
  Paint paint(COLOR_WHITE);
  paint.set_anti_alias(true);
  s->canvas().draw_string("Ng", 8, 50, font, paint);
  const auto px = read_all(*s);
  int inked = 0;
  for (int y = 0; y < 70; ++y) {
    for (int x = 0; x < 120; ++x) {
      if (px[size_t(y * 120 + x) * 4 + 3] == 0) continue;
      ++inked;
      ASSERT_GE(x + 1, bounds.left + 8) << x << "," << y;
      ASSERT_LE(x, bounds.right + 8) << x << "," << y;
      ASSERT_GE(y + 1, bounds.top + 50) << x << "," << y;
      ASSERT_LE(y, bounds.bottom + 50) << x << "," << y;
    }
  }
  EXPECT_GT(inked, 300);
}

// Shadowed text that stays where it is: every later draw, from the shadow
// kept by the first, paints the pixels of the first exactly. Two lines apart
// are two kept shadows of the same size.
TEST_F(TextDrawTest, AShadowDrawnAgainFromWhatWasKeptPaintsTheSamePixels) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 30);
  auto s = surface(260, 150);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  struct Case {
    const char* what;
    BlurStyle style;
    float sigma;  // above 4: blurred on halved copies
    bool clipped;
  };
  const Case cases[] = {
      {"outer, halved once", BlurStyle::Outer, 5.5f, false},
      {"outer, halved twice, clipped", BlurStyle::Outer, 11.0f, true},
      {"normal, halved once", BlurStyle::Normal, 6.0f, false},
      {"outer, unhalved", BlurStyle::Outer, 2.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core.kept_blurs.clear();
    core.kept_blur_bytes = 0;
    const auto draw = [&] {
      Canvas& canvas = s->canvas();
      canvas.clear(color_set_argb(255, 90, 160, 220));
      canvas.save();
      if (c.clipped) canvas.clip_rect(Rect::from_ltrb(30, 0, 200, 150));
      Paint letters(COLOR_WHITE);
      letters.set_anti_alias(true);
      const Paint shadow = shadow_paint(c.sigma, c.style);
      // Two lines, each with its own kept shadow.
      for (const float y : {45.0f, 125.0f}) {
        canvas.draw_string("Hidden", 20.3f, y, font, letters);
        canvas.draw_string("Hidden", 20.3f, y, font, shadow);
      }
      canvas.restore();
      return read_all(*s);
    };
    const auto first = draw();
    int shaded = 0;
    for (size_t i = 0; i < first.size(); i += 4) shaded += first[i] + 8 < 90 ? 1 : 0;
    EXPECT_GT(shaded, 200) << "the shadow darkens the background";
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(draw(), first) << "drawn again, " << again + 1;
      EXPECT_EQ(core.kept_blurs.size(), 2u) << "one kept shadow per line";
    }
    EXPECT_LE(core.kept_blur_bytes, detail::kMaxKeptBlurBytes);
  }
}

// Letters and their outer shadow drawn in one pass where they can be leave
// what the letters and then the shadow drawn one after the other leave, to
// within the rounding the two draws make between them, over every kind
// of piece: unhalved and halved blurs, lines blurred together, turned, in a
// layer, crossing the edge, and under a clip shape (drawn in two passes).
TEST_F(TextDrawTest, LettersWithTheirShadowInOnePassMatchTheTwoDraws) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 30);
  constexpr int W = 230, H = 170;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  const ImagePtr background = raster(W, H, random_premul(W, H, 17));
  ASSERT_TRUE(background);
  struct Case {
    const char* what;
    float sigma;
    Color letters;
    float x;
    bool two_lines, turned, layer, clip_shape;
  };
  const Color white = COLOR_WHITE, pink = color_set_argb(160, 250, 40, 90);
  const Case cases[] = {
      {"unhalved, opaque letters", 2.5f, white, 20.3f, false, false, false, false},
      {"halved once, see-through letters", 6.0f, pink, 20.3f, false, false, false, false},
      {"halved twice, two lines blurred together", 11.0f, white, 20.3f, true, false, false, false},
      {"two lines close, see-through", 3.0f, pink, 20.3f, true, false, false, false},
      {"turned", 5.0f, pink, 40.0f, false, true, false, false},
      {"in a layer", 4.5f, white, 20.3f, true, false, true, false},
      {"crossing the left edge", 6.0f, pink, -25.6f, false, false, false, false},
      {"under a clip shape", 5.0f, pink, 20.3f, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Path letters = font.text_path("Hidden", c.x, 60);
    if (c.two_lines) letters.add_path(font.text_path("Hidden", c.x + 10, 140));
    Paint letter_paint(c.letters);
    letter_paint.set_anti_alias(true);
    const Paint shadow = shadow_paint(c.sigma);
    const auto draw = [&](bool together) {
      Canvas& canvas = s->canvas();
      copy_background(canvas, background);
      canvas.save();
      if (c.turned) canvas.rotate(20, W / 2.0f, H / 2.0f);
      if (c.clip_shape) {
        Path round;
        round.add_circle(110, 90, 80);
        canvas.clip_path(round, ClipOp::Intersect, true);
      }
      if (c.layer) {
        const Rect bounds = Rect::from_ltrb(5, 10, 210, 165);
        canvas.save_layer(&bounds);
      }
      if (together) {
        canvas.draw_letters_with_shadow(letters, letter_paint, shadow);
      } else {
        canvas.draw_path(letters, letter_paint);
        canvas.draw_path(letters, shadow);
      }
      if (c.layer) canvas.restore();
      canvas.restore();
      return read_all(*s);
    };
    const auto apart = draw(false);
    const auto together = draw(true);
    ASSERT_EQ(apart.size(), together.size());
    int worst = 0, changed = 0, off_by_two = 0;
    copy_background(s->canvas(), background);
    const std::vector<uint8_t> plain = read_all(*s);
    for (size_t i = 0; i < apart.size(); ++i) {
      worst = std::max(worst, std::abs(int(apart[i]) - int(together[i])));
      changed += apart[i] != plain[i] ? 1 : 0;
      off_by_two += std::abs(int(apart[i]) - int(together[i])) > 1 ? 1 : 0;
    }
    // Two draws round twice (and their coverages may differ by a level at
    // an edge); one draw rounds once.
    EXPECT_LE(worst, 2);
    EXPECT_LT(off_by_two * 100, changed) << "off by two only here and there on an edge";
    EXPECT_GT(changed, 1000) << "letters and shadow were drawn";
  }
}

// A shadow drawn with its letters in one pass shades only the rows within
// the blur's reach of the glyphs: every pixel comes out exactly as drawing
// each piece whole leaves it, for lines of different widths, halved blurs,
// turned text and text crossing the edges.
TEST_F(TextDrawTest, LettersWithTheirShadowInRowBandsPaintWhatWholePiecesPaint) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 26);
  constexpr int W = 300, H = 230;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  const ImagePtr background = raster(W, H, random_premul(W, H, 23));
  ASSERT_TRUE(background);
  struct Case {
    const char* what;
    float sigma;
    float x, y;
    float turn;
  };
  const Case cases[] = {
      {"unhalved", 2.0f, 60.3f, 50, 0},
      {"halved once", 5.9f, 60.3f, 50, 0},
      {"halved twice", 11.0f, 60.3f, 50, 0},
      {"turned", 4.5f, 60.3f, 50, 25},
      {"crossing the top left corner", 6.0f, -30.5f, 12, 0},
      {"crossing the bottom right corner", 3.0f, 200.25f, 160, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lines of different widths, far enough apart for rows between them
    // to lie beyond a small blur's reach, and a caption further away.
    Path letters = font.text_path("Nothing", c.x, c.y);
    letters.add_path(font.text_path("to", c.x + 30, c.y + 30));
    letters.add_path(font.text_path("see here", c.x - 5, c.y + 95));
    letters.add_path(font.text_path("Hidden", c.x + 120, c.y + 150));
    Paint letter_paint(color_set_argb(200, 250, 240, 90));
    letter_paint.set_anti_alias(true);
    const Paint shadow = shadow_paint(c.sigma);
    const auto draw = [&](bool bands) {
      detail::set_row_bands(bands);
      Canvas& canvas = s->canvas();
      copy_background(canvas, background);
      canvas.save();
      if (c.turn != 0) canvas.rotate(c.turn, W / 2.0f, H / 2.0f);
      canvas.draw_letters_with_shadow(letters, letter_paint, shadow);
      canvas.restore();
      detail::set_row_bands(true);
      return read_all(*s);
    };
    const auto whole = draw(false);
    const auto banded = draw(true);
    copy_background(s->canvas(), background);
    const std::vector<uint8_t> plain = read_all(*s);
    ASSERT_EQ(whole.size(), banded.size());
    int changed = 0, differ = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
      changed += whole[i] != plain[i] ? 1 : 0;
      differ += whole[i] != banded[i] ? 1 : 0;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(changed, 3000) << "letters and shadow were drawn";
  }
}

// Letters composed over their shadow on the CPU come out as the one-pass
// draw's shader leaves them, byte for byte: unhalved and halved blurs
// (whose small picture the shader reads bilinearly), opaque and see-through
// letters, text crossing an edge.
TEST_F(TextDrawTest, LettersComposedOverTheirShadowHerePaintWhatTheShaderPaints) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 26);
  constexpr int W = 300, H = 200;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  const ImagePtr background = raster(W, H, random_premul(W, H, 41));
  ASSERT_TRUE(background);
  struct Case {
    const char* what;
    float sigma;
    Color letters;
    float x;
  };
  const Color white = COLOR_WHITE, pink = color_set_argb(160, 250, 40, 90);
  const Case cases[] = {
      {"unhalved", 2.0f, white, 40.3f},          {"halved once", 5.9f, pink, 40.3f},
      {"halved once, opaque", 7.3f, white, 40.7f}, {"halved twice", 11.0f, pink, 40.3f},
      {"halved three times", 23.0f, white, 40.3f}, {"crossing the left edge", 6.0f, pink, -25.6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Path letters = font.text_path("Hidden", c.x, 60);
    letters.add_path(font.text_path("Covered", c.x + 60, 150));
    Paint letter_paint(c.letters);
    letter_paint.set_anti_alias(true);
    const Paint shadow = shadow_paint(c.sigma);
    const auto draw = [&](bool here) {
      core.kept_blurs.clear();
      core.kept_blur_bytes = 0;
      core.kept_letters = {};
      detail::set_letters_composed_on_cpu(here);
      Canvas& canvas = s->canvas();
      copy_background(canvas, background);
      canvas.draw_letters_with_shadow(letters, letter_paint, shadow);
      detail::set_letters_composed_on_cpu(true);
      ctx().flush_and_submit(false);
      return read_all(*s);
    };
    const auto shader = draw(false);
    const auto here = draw(true);
    copy_background(s->canvas(), background);
    const std::vector<uint8_t> plain = read_all(*s);
    ASSERT_EQ(shader.size(), here.size());
    int changed = 0, differ = 0, worst = 0;
    for (size_t i = 0; i < shader.size(); ++i) {
      changed += shader[i] != plain[i] ? 1 : 0;
      differ += shader[i] != here[i] ? 1 : 0;
      worst = std::max(worst, std::abs(int(shader[i]) - int(here[i])));
    }
    EXPECT_EQ(differ, 0) << "worst " << worst;
    EXPECT_GT(changed, 3000) << "letters and shadow were drawn";
  }
}

}  // namespace

namespace {

// Letters with their shadow are composed with it where their mask is made,
// piece by piece, and drawn again from those pieces where they were drawn
// before: every frame paints the first frame's pixels exactly, for opaque
// and see-through letters, halved and unhalved blurs, turned text, text
// crossing an edge and text in a layer. A colour that changes is composed
// anew; text that moves is composed where it goes, and text back where it
// was is drawn from what was kept there.
TEST_F(TextDrawTest, LettersWithTheirShadowDrawnAgainFromTheirComposedPiecesPaintTheSamePixels) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 28);
  constexpr int W = 320, H = 200;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  const ImagePtr background = raster(W, H, random_premul(W, H, 31));
  ASSERT_TRUE(background);
  struct Case {
    const char* what;
    float sigma;
    Color letters;
    float x, turn;
    bool layer;
  };
  const Color white = COLOR_WHITE, pink = color_set_argb(160, 250, 40, 90);
  const Case cases[] = {
      {"unhalved, opaque letters", 2.5f, white, 30.3f, 0, false},
      {"halved once, see-through letters", 5.9f, pink, 30.3f, 0, false},
      {"halved twice", 11.0f, white, 30.3f, 0, false},
      {"turned", 5.0f, pink, 50.0f, 15, false},
      {"crossing the left edge", 6.0f, pink, -20.6f, 0, false},
      {"in a layer that cuts the captions", 4.5f, pink, 30.3f, 0, true},
  };
  const auto draw = [&](const Case& c, Color letters_colour, float dx) {
    Canvas& canvas = s->canvas();
    copy_background(canvas, background);
    canvas.save();
    if (c.turn != 0) canvas.rotate(c.turn, W / 2.0f, H / 2.0f);
    const Rect bounds = Rect::from_ltrb(40, 20, 290, 170);
    if (c.layer) canvas.save_layer(&bounds);
    // Two captions, far enough apart for all but the widest blur to make
    // them two pieces.
    Path letters = font.text_path("Hidden", c.x + dx, 60);
    letters.add_path(font.text_path("Covered", c.x + 120 + dx, 160));
    Paint letter_paint(letters_colour);
    letter_paint.set_anti_alias(true);
    const Paint shadow = shadow_paint(c.sigma);
    canvas.draw_letters_with_shadow(letters, letter_paint, shadow);
    if (c.layer) canvas.restore();
    canvas.restore();
    ctx().flush_and_submit(false);  // one frame
    return read_all(*s);
  };
  const auto forget = [&] {
    core.kept_blurs.clear();
    core.kept_blur_bytes = 0;
    core.kept_letters = {};
  };
  // Every kept draw of the shadow is a composed piece.
  const auto all_composed = [&](const detail::KeptBlur& kept) {
    return !kept.draws.empty() && std::all_of(kept.draws.begin(), kept.draws.end(), [](const auto& d) {
      return d.composed && d.composed->alive() && !d.blur && !d.coverage;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    const auto first = draw(c, c.letters, 0);
    ASSERT_EQ(core.kept_blurs.size(), 1u);
    EXPECT_TRUE(all_composed(core.kept_blurs.front())) << "composed from the first frame";
    EXPECT_GE(core.kept_blurs.front().draws.size(), 1u);
    for (int frame = 2; frame <= 4; ++frame) {
      EXPECT_EQ(draw(c, c.letters, 0), first) << "frame " << frame;
      EXPECT_EQ(core.kept_blurs.size(), 1u) << "frame " << frame << ": drawn from the pieces kept";
    }
    EXPECT_TRUE(core.kept_letters.kept.empty()) << "nothing composed on the GPU";
    EXPECT_LE(core.kept_blur_bytes, detail::kMaxKeptBlurBytes);

    // Another letter colour: the kept pieces do not serve it.
    const Color other = color_set_argb(255, 20, 200, 60);
    forget();
    const auto fresh = draw(c, other, 0);
    EXPECT_NE(fresh, first);
    forget();
    draw(c, c.letters, 0);
    ASSERT_EQ(core.kept_blurs.size(), 1u);
    for (int frame = 1; frame <= 2; ++frame) {
      EXPECT_EQ(draw(c, other, 0), fresh) << "frame " << frame << " in the other colour";
    }
    EXPECT_EQ(core.kept_blurs.size(), 2u) << "composed in both colours";
    EXPECT_EQ(draw(c, c.letters, 0), first) << "the first colour again";

    // Text that moves by part of a pixel every frame is composed where it
    // goes; back where it was first, it paints the first frame's pixels.
    forget();
    std::vector<uint8_t> previous;
    for (int frame = 0; frame < 4; ++frame) {
      const auto moved = draw(c, c.letters, 0.37f * float(frame));
      if (frame > 0) {
        EXPECT_NE(moved, previous) << "moved in frame " << frame;
      }
      previous = moved;
    }
    EXPECT_EQ(core.kept_blurs.size(), 4u) << "one kept shadow for each place";
    for (const detail::KeptBlur& kept : core.kept_blurs) EXPECT_TRUE(all_composed(kept));
    EXPECT_EQ(draw(c, c.letters, 0), first) << "back where it was first";
    EXPECT_EQ(core.kept_blurs.size(), 4u) << "drawn from what was kept there";
    forget();
    EXPECT_EQ(draw(c, c.letters, 0), first) << "composed anew";
  }
}

TEST_F(TextDrawTest, KeptLettersWithTheirShadowPaintWhatTheirOutlineMovedByWholePixelsPaints) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 28);
  constexpr int W = 320, H = 200;
  auto s = surface(W, H);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  const std::vector<uint8_t> background_pixels = random_premul(W, H, 47);
  const ImagePtr background = raster(W, H, background_pixels);
  ASSERT_TRUE(background);
  // The outline relative to the draw's place: two lines at a quarter pixel,
  // rows apart.
  const auto outline = [&] {
    Path letters = font.text_path("Hidden", 0.25f, 0.5f);
    letters.add_path(font.text_path("text", 20.25f, 64.5f));
    return letters;
  };
  const std::vector<uint8_t> key = {'H', 't'};
  struct Case {
    const char* what;
    float sigma;
    Color letters;
    std::vector<IPoint> places;  // one a frame
    Matrix matrix;
    // A clip of whole pixels (device) that cuts the letters; empty: none.
    IRect clip;
    // Drawn into a layer over this device rectangle; empty: onto the surface.
    IRect layer;
    // Off the frame's edge the usual draw blurs a mask cut within the blur's
    // reach beyond the edge (clamped there, and a halved blur's grid starts
    // at the cut): a level or two apart from the whole piece kept.
    int tolerance;
  };
  const Color white = COLOR_WHITE, pink = color_set_argb(160, 250, 40, 90);
  const Case cases[] = {
      {"still", 2.5f, white, {{40, 60}, {40, 60}, {40, 60}, {40, 60}}, {}, {}, {}, 0},
      {"moved by whole pixels", 5.9f, pink, {{40, 60}, {47, 63}, {120, 51}, {3, 140}}, {}, {}, {}, 0},
      {"halved twice, on a moved canvas", 11.0f, pink, {{40, 60}, {60, 80}, {90, 70}}, Matrix::translate(13, -7),
       {}, {}, 0},
      {"crossing the edges", 4.0f, white, {{-30, 60}, {250, -12}, {-41, 170}, {270, 180}}, {}, {}, {}, 1},
      {"halved, crossing the edges", 5.9f, pink, {{40, 60}, {120, 21}, {-20, 100}, {280, 190}}, {}, {}, {}, 2},
      {"cut by a clip", 4.0f, pink, {{40, 60}, {40, 60}, {52, 47}}, {}, IRect{70, 30, 150, 110}, {}, 0},
      {"in a layer", 4.0f, pink, {{40, 60}, {40, 60}, {45, 70}}, {}, {}, IRect{30, 40, 260, 190}, 0},
  };
  Paint letter_paint;
  letter_paint.set_anti_alias(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core.letters_sprites = {};
    letter_paint.set_color(c.letters);
    const Paint shadow = shadow_paint(c.sigma);
    int outlines = 0;
    for (size_t frame = 0; frame < c.places.size(); ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const IPoint at = c.places[frame];
      Canvas& canvas = s->canvas();
      // The clip and layer the draws go through, and their end.
      const auto begin = [&] {
        copy_background(canvas, background);
        canvas.save();
        if (!c.clip.is_empty()) canvas.clip_rect(Rect::from_irect(c.clip));
        if (!c.layer.is_empty()) {
          const Rect bounds = Rect::from_irect(c.layer);
          canvas.save_layer(&bounds);
        }
        canvas.concat(c.matrix);
      };
      begin();
      const bool drawn = draw_kept_letters_with_shadow(
          canvas, key, nullptr, at,
          [&] {
            ++outlines;
            return std::optional<Path>(outline());
          },
          letter_paint, shadow);
      canvas.restore_to_count(1);
      ctx().flush_and_submit(false);
      ASSERT_TRUE(drawn);
      const auto kept = read_all(*s);

      begin();
      canvas.translate(float(at.x), float(at.y));
      canvas.draw_letters_with_shadow(outline(), letter_paint, shadow);
      canvas.restore_to_count(1);
      ctx().flush_and_submit(false);
      const auto direct = read_all(*s);
      ASSERT_EQ(kept.size(), direct.size());
      int worst = 0;
      size_t differ = 0;
      for (size_t i = 0; i < kept.size(); ++i) {
        const int d = std::abs(int(kept[i]) - int(direct[i]));
        worst = std::max(worst, d);
        differ += d != 0;
      }
      EXPECT_LE(worst, c.tolerance) << differ << " bytes differ";
      EXPECT_NE(direct, background_pixels) << "the letters show";
    }
    // Laid out the first time and when kept the second, then drawn from what
    // was kept wherever it goes.
    EXPECT_EQ(outlines, 2);
    ASSERT_EQ(core.letters_sprites.kept.size(), 1u);
    EXPECT_EQ(core.letters_sprites.bytes, core.letters_sprites.kept.front().bytes);
    // Kept in memory too: the frames after were composed there.
    EXPECT_EQ(core.letters_sprites.kept.front().pixels.size(),
              size_t(core.letters_sprites.kept.front().bounds.width() *
                     core.letters_sprites.kept.front().bounds.height() * 4));
    // The empty rows between the lines left out where the shadow does not
    // reach across them.
    if (c.sigma < 5) {
      EXPECT_GE(core.letters_sprites.kept.front().bands.size(), 2u);
    }
  }
}

// Composing in memory stands in for drawing the image source-over: every
// alpha over every byte under it, in each channel a source at, below and
// (unlike any premultiplied pixel) past the alpha, gives the bytes the
// draw leaves. Rows are composed in two calls, so that pixels both in and
// out of groups of four are.
TEST_F(TextDrawTest, PixelsComposedInMemoryAreThoseTheirDrawSourceOverLeaves) {
  constexpr int N = 256;
  auto s = surface(N, N);
  ASSERT_TRUE(s);
  std::vector<uint8_t> over(size_t(N) * N * 4), under(size_t(N) * N * 4);
  for (int a = 0; a < N; ++a) {
    for (int d = 0; d < N; ++d) {
      uint8_t* o = &over[(size_t(a) * N + size_t(d)) * 4];
      // Rows of nothing but transparent texels where a is 0.
      o[0] = uint8_t(a);
      o[1] = uint8_t(a / 2);
      o[2] = a == 0 ? 0 : uint8_t((a * 37 + 91) & 255);
      o[3] = uint8_t(a);
      uint8_t* u = &under[(size_t(a) * N + size_t(d)) * 4];
      u[0] = uint8_t(d);
      u[1] = uint8_t(255 - d);
      u[2] = uint8_t((d * 7) & 255);
      u[3] = uint8_t((d * 13 + a) & 255);
    }
  }
  const ImagePtr under_image = raster(N, N, under), over_image = raster(N, N, over);
  ASSERT_TRUE(under_image && over_image);
  Canvas& canvas = s->canvas();
  copy_background(canvas, under_image);
  canvas.draw_image(over_image, 0, 0);
  ctx().flush_and_submit(false);
  const std::vector<uint8_t> drawn = read_all(*s);

  std::vector<uint8_t> composed = under;
  for (int y = 0; y < N; ++y) {
    uint8_t* row = &composed[size_t(y) * N * 4];
    const uint8_t* from = &over[size_t(y) * N * 4];
    compose_premul_over(row, from, 3);
    compose_premul_over(row + 12, from + 12, N - 3);
  }
  ASSERT_EQ(composed.size(), drawn.size());
  size_t differ = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (composed[i] == drawn[i]) continue;
    if (differ++ < 8) {
      const size_t px = i / 4;
      ADD_FAILURE() << "alpha " << px / N << ", under " << px % N << ", channel " << i % 4 << ": composed "
                    << int(composed[i]) << ", drawn " << int(drawn[i]);
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_NE(composed, under) << "the texels show";
}

TEST_F(TextDrawTest, KeptLettersAreKeptByTheirKeyAndColoursWithinTheirBounds) {
  Font font(Typeface::make_from_data(read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf")), 12);
  auto s = surface(200, 100);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  core.letters_sprites = {};
  Canvas& canvas = s->canvas();
  Paint letters(COLOR_WHITE);
  letters.set_anti_alias(true);
  const Paint shadow = shadow_paint(2);
  const auto draw = [&](std::vector<uint8_t> key, const Paint& l, const Paint& sh) {
    return draw_kept_letters_with_shadow(
        canvas, key, nullptr, {20, 40}, [&] { return std::optional<Path>(font.text_path("ab", 0, 0)); }, l, sh);
  };
  // Each key and colour kept apart: another colour or shadow is another piece.
  ASSERT_TRUE(draw({1}, letters, shadow));
  ASSERT_TRUE(draw({1}, letters, shadow));
  ASSERT_EQ(core.letters_sprites.kept.size(), 1u);
  Paint pink = letters;
  pink.set_color(color_set_argb(160, 250, 40, 90));
  ASSERT_TRUE(draw({1}, pink, shadow));
  ASSERT_TRUE(draw({1}, pink, shadow));
  EXPECT_EQ(core.letters_sprites.kept.size(), 2u);
  const Paint wider = shadow_paint(3);
  ASSERT_TRUE(draw({1}, letters, wider));
  ASSERT_TRUE(draw({1}, letters, wider));
  EXPECT_EQ(core.letters_sprites.kept.size(), 3u);

  // Many keys: no more pieces and bytes than allowed, the bytes counted.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t k = 0; k < detail::kMaxLettersSprites + 20; ++k) {
      const std::vector<uint8_t> key = {uint8_t(k), uint8_t(k >> 8), 7};
      ASSERT_TRUE(draw(key, letters, shadow));
    }
  }
  EXPECT_EQ(core.letters_sprites.kept.size(), detail::kMaxLettersSprites);
  size_t bytes = 0;
  for (const detail::LettersSprite& sprite : core.letters_sprites.kept) bytes += sprite.bytes;
  EXPECT_EQ(core.letters_sprites.bytes, bytes);
  EXPECT_LE(bytes, detail::kMaxLettersSpriteBytes);
  EXPECT_LE(core.letters_sprites.seen.size(), detail::kMaxSeenLettersSprites);

  // Draws that cannot be kept draw nothing and say so.
  const auto unchanged = [&](const char* what, const std::function<bool()>& attempt) {
    SCOPED_TRACE(what);
    canvas.clear(COLOR_TRANSPARENT);
    ctx().flush_and_submit(false);
    const auto before = read_all(*s);
    EXPECT_FALSE(attempt());
    ctx().flush_and_submit(false);
    EXPECT_EQ(read_all(*s), before);
  };
  Paint plain_shadow = shadow;
  plain_shadow.set_mask_filter(mask_filters::blur(2, BlurStyle::Normal));
  unchanged("a shadow that is not an outer blur", [&] { return draw({1}, letters, plain_shadow); });
  Paint replacing = letters;
  replacing.set_blend_mode(BlendMode::Src);
  unchanged("letters that replace", [&] { return draw({1}, replacing, shadow); });
  unchanged("no outline", [&] {
    return draw_kept_letters_with_shadow(canvas, std::vector<uint8_t>{9}, nullptr, {20, 40},
                                         [] { return std::optional<Path>(); }, letters, shadow);
  });
  for (const Matrix& m : {Matrix::scale(2, 2), Matrix::translate(0.5f, 0), Matrix::rotate_deg(10)}) {
    canvas.save();
    canvas.concat(m);
    unchanged("a canvas more than moved by whole pixels", [&] { return draw({1}, letters, shadow); });
    canvas.restore();
  }
  canvas.save();
  canvas.clip_path(font.text_path("O", 10, 50), ClipOp::Intersect, true);
  unchanged("a clip shape", [&] { return draw({1}, letters, shadow); });
  canvas.restore();
}

}  // namespace
