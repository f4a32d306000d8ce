// Images: read-back with trimming, unpremultiplied input, drawing at a point,
// and PNG encoding of GPU pixels.
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "gfx/codec.hpp"
#include "gfx/gpu.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;

// The test picture is 6 texels wide and 5 tall. coordinate_picture, both_kinds and the case tables
// below are all sized from these two values, so changing them moves every expected offset.
constexpr int IW = 6, IH = 5;

// Pixel (x, y) of the test picture: distinct, opaque.
std::vector<uint8_t> coordinate_picture() {
  // Holds 4 bytes per pixel in RGBA order, so 6 × 5 × 4 = 120 bytes.
  std::vector<uint8_t> p(IW * IH * 4);
  for (int y = 0; y < IH; ++y) {
    for (int x = 0; x < IW; ++x) {
      // Pixel (x, y) starts at byte (y * IW + x) * 4. For example, pixel (2, 1) starts at byte (1
      // * 6 + 2) * 4 = 32.
      uint8_t* q = &p[size_t(y * IW + x) * 4];
      // x * 40 is at most 200 and y * 50 is at most 200, so no channel wraps and every pixel
      // differs. Alpha is 255, so the premultiplied and unpremultiplied forms are the same bytes,
      // and no comparison depends on alpha conversion.
      q[0] = uint8_t(x * 40);
      q[1] = uint8_t(y * 50);
      q[2] = 7;
      q[3] = 255;
    }
  }
  return p;
}

class ImageTest : public GlTest {
 protected:
  // The same picture as a raster image and as a GPU snapshot.
  std::vector<ImagePtr> both_kinds() {
    // The raster image is drawn at 0, 0 onto a surface of its own size with an opaque picture, so
    // the snapshot holds the same bytes as the raster.
    ImagePtr r = raster(IW, IH, coordinate_picture());
    // Kept in the fixture, so the surface lives as long as the test and not just this call,
    // alongside the snapshot taken from it.
    surface_ = surface(IW, IH);
    surface_->canvas().draw_image(r, 0, 0);
    return {r, surface_->make_image_snapshot()};
  }
  SurfacePtr surface_;
};

TEST_F(ImageTest, ReadPixelsTrimsToTheImageAndLeavesTheRestOfTheBufferUntouched) {
  const auto picture = coordinate_picture();
  struct Case {
    int x, y, w, h;
    bool any;
    size_t pad = 8;  // row padding that must stay untouched too; 0: tight rows, read without a copy
  };
  // Cases are {x, y, w, h, any}. For example, {-2, -1, 4, 4} overlaps image columns 0–1 and rows
  // 0–2, and leaves the rest of dst untouched. {IW, 0, 2, 2} starts just right of the image, so
  // the read must return false and write nothing.
  const Case cases[] = {
      {0, 0, IW, IH, true}, {-2, -1, 4, 4, true}, {4, 3, 5, 5, true}, {2, 1, 2, 2, true},
      {-1, -1, IW + 2, IH + 2, true}, {IW, 0, 2, 2, false}, {-3, 0, 3, 2, false}, {0, IH, 1, 1, false},
      {0, 0, IW, IH, true, 0}, {0, -2, IW, IH + 3, true, 0}, {0, 2, IW, 2, true, 0}, {-1, 1, IW + 1, 3, true, 0},
      {2, 1, 2, 2, true, 0}, {0, IH, IW, 1, false, 0},
  };
  for (const ImagePtr& image : both_kinds()) {
    ASSERT_TRUE(image);
    for (const Case& c : cases) {
      // With pad 8 and w 4, each row is 4 * 4 + 8 = 24 bytes, and only the first 16 may change.
      const size_t row_bytes = size_t(c.w) * 4 + c.pad;
      // Every byte starts as the 0xAB sentinel. Any byte the read must not touch is expected to
      // still be 0xAB.
      std::vector<uint8_t> dst(row_bytes * c.h, 0xAB);
      const bool read = image->read_pixels(ImageInfo::make_rgba_premul(c.w, c.h), dst.data(), row_bytes, c.x, c.y);
      const std::string where = (image->is_texture_backed() ? "gpu " : "raster ") + std::to_string(c.x) + "," +
                                std::to_string(c.y) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                " pad " + std::to_string(c.pad);
      EXPECT_EQ(read, c.any) << where;
      for (int j = 0; j < c.h; ++j) {
        for (size_t b = 0; b < row_bytes; ++b) {
          // Maps byte b of row j back to a source texel. Padding bytes can map to texels inside
          // the image, which is why the next line also requires b < w * 4.
          const int sx = c.x + int(b / 4), sy = c.y + j;
          const bool inside = b < size_t(c.w) * 4 && sx >= 0 && sx < IW && sy >= 0 && sy < IH;
          const uint8_t expected = inside ? picture[size_t(sy * IW + sx) * 4 + b % 4] : 0xAB;
          ASSERT_EQ(dst[j * row_bytes + b], expected) << where << " row " << j << " byte " << b;
        }
      }
    }
  }
}

TEST_F(ImageTest, ReadPixelsConvertsAlphaForms) {
  // One premultiplied pixel (64, 32, 0) at alpha 128, and one fully transparent pixel.
  const std::vector<uint8_t> premul = {64, 32, 0, 128, 0, 0, 0, 0};
  for (const ImagePtr& image : {raster(2, 1, premul)}) {
    std::vector<uint8_t> unpremul(8);
    ASSERT_TRUE(image->read_pixels(ImageInfo::make(2, 1, ColorType::RGBA_8888, AlphaType::Unpremul), unpremul.data(), 8,
                                   0, 0));
    // Unpremultiplying gives 64 * 255 / 128 ≈ 127.5 → 128 and 32 * 255 / 128 ≈ 63.75 → 64. The
    // transparent pixel stays all zero rather than dividing by zero.
    EXPECT_EQ(unpremul, (std::vector<uint8_t>{128, 64, 0, 128, 0, 0, 0, 0}));
    std::vector<uint8_t> alpha(2);
    // A8 keeps only the alpha bytes, 128 and 0.
    ASSERT_TRUE(image->read_pixels(ImageInfo::make_a8(2, 1), alpha.data(), 2, 0, 0));
    EXPECT_EQ(alpha, (std::vector<uint8_t>{128, 0}));
  }
}

TEST_F(ImageTest, UnpremultipliedRasterImageIsDrawnPremultiplied) {
  // Red 255 and blue 100 at alpha 128 premultiply to 255 * 128 / 255 = 128 and 100 * 128 / 255 ≈
  // 50. The opaque second pixel keeps its values.
  const std::vector<uint8_t> unpremul = {255, 0, 100, 128, 10, 20, 30, 255};
  ImagePtr image = raster(2, 1, unpremul, AlphaType::Unpremul);
  auto s = surface(2, 1);
  ASSERT_TRUE(s);
  s->canvas().draw_image(image, 0, 0);
  EXPECT_EQ(read_all(*s), (std::vector<uint8_t>{128, 0, 50, 128, 10, 20, 30, 255}));
}

// An image made over a buffer takes it over as it is: read back, drawn (an
// unpremultiplied one premultiplied) and refused when the buffer is missing
// or short of the description.
TEST_F(ImageTest, RasterImageOverABufferIsReadAndDrawnFromItsBytes) {
  const auto picture = coordinate_picture();
  // Copies the bytes into a freshly allocated PixelBuffer of the same size. It also checks that
  // allocate returns exactly the size asked for.
  const auto buffer_of = [](const std::vector<uint8_t>& bytes) {
    PixelBuffer buffer = PixelBuffer::allocate(bytes.size());
    EXPECT_EQ(buffer.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    return buffer;
  };
  auto image = Image::make_raster(ImageInfo::make_rgba_premul(IW, IH), buffer_of(picture));
  ASSERT_TRUE(image.ok());
  // Starts as 1s, so a read that writes nothing cannot pass as a match.
  std::vector<uint8_t> read(picture.size(), 1);
  ASSERT_TRUE((*image)->read_pixels(ImageInfo::make_rgba_premul(IW, IH), read.data(), IW * 4, 0, 0));
  EXPECT_EQ(read, picture);
  auto s = surface(IW, IH);
  ASSERT_TRUE(s);
  s->canvas().draw_image(*image, 0, 0);
  EXPECT_EQ(read_all(*s), picture);

  const std::vector<uint8_t> unpremul = {255, 0, 100, 128, 10, 20, 30, 255};
  auto half = Image::make_raster(ImageInfo::make(2, 1, ColorType::RGBA_8888, AlphaType::Unpremul), buffer_of(unpremul));
  ASSERT_TRUE(half.ok());
  auto t = surface(2, 1);
  ASSERT_TRUE(t);
  t->canvas().draw_image(*half, 0, 0);
  EXPECT_EQ(read_all(*t), (std::vector<uint8_t>{128, 0, 50, 128, 10, 20, 30, 255}));

  // 119 bytes for a 6 × 5 RGBA description that needs 120: one byte short, so make_raster must
  // refuse it.
  const std::vector<uint8_t> short_of_one(picture.begin(), picture.end() - 1);
  EXPECT_FALSE(Image::make_raster(ImageInfo::make_rgba_premul(IW, IH), buffer_of(short_of_one)).ok());
  EXPECT_FALSE(Image::make_raster(ImageInfo::make_rgba_premul(IW, IH), PixelBuffer{}).ok());
  // A zero width is refused even though the buffer holds more than enough bytes.
  EXPECT_FALSE(Image::make_raster(ImageInfo::make_rgba_premul(0, IH), buffer_of(picture)).ok());
  EXPECT_EQ(PixelBuffer::allocate(0).data(), nullptr);
}

TEST_F(ImageTest, DrawImageAtAFractionalPointSamplesNearestAtPixelCentres) {
  const auto picture = coordinate_picture();
  auto s = surface(12, 10);
  ASSERT_TRUE(s);
  // With a 2.5, 1.25 offset, pixel centres fall a whole texel apart horizontally but a quarter
  // texel off vertically.
  const float ox = 2.5f, oy = 1.25f;
  s->canvas().draw_image(raster(IW, IH, picture), ox, oy);
  const auto out = read_all(*s);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 12; ++x) {
      // Covered: pixels whose centres fall inside the image's rectangle.
      const bool covered = x + 0.5f >= ox && x + 0.5f < ox + IW && y + 0.5f >= oy && y + 0.5f < oy + IH;
      // x = 2 has its centre at 2.5, which maps to texel 0. x = 7 maps to texel 5. x = 8 has its
      // centre at 8.5 = ox + IW, so it is not covered. For rows, y = 1 gives 1.5 − 1.25 = 0.25,
      // which is row 0, and y = 6 is uncovered. Clamping only keeps the index in range for
      // uncovered pixels.
      const int ix = std::clamp(int(std::floor(x + 0.5f - ox)), 0, IW - 1);
      const int iy = std::clamp(int(std::floor(y + 0.5f - oy)), 0, IH - 1);
      for (int c = 0; c < 4; ++c) {
        // Uncovered pixels are expected to be 0, since the surface is never cleared before the
        // draw.
        const uint8_t expected = covered ? picture[size_t(iy * IW + ix) * 4 + c] : 0;
        ASSERT_EQ(out[size_t(y * 12 + x) * 4 + c], expected) << x << "," << y;
      }
    }
  }
}

// A Src draw of whole pixels at a whole-pixel offset takes the image's texels
// exactly, only inside the clip, the target and an offscreen layer's bounds,
// whether the image is a raster or a GPU one (and whichever way it is done).
TEST_F(ImageTest, SrcDrawAtWholePixelsWritesTheTexelsOnlyInsideTheClipAndLayer) {
  const auto picture = coordinate_picture();
  constexpr int W = 12, H = 10;
  // Stored in RGBA byte order to match read_all. color_set_argb takes alpha first, so the clear
  // reorders it.
  constexpr uint8_t kUnder[4] = {9, 99, 199, 255};
  struct Case {
    int x, y;
    IRect clip;
    bool layer;  // drawn in a layer over kLayer
  };
  const IRect kLayer{2, 1, 11, 9};
  // {-2, -1} puts the image partly off the top-left. The clip {20, 20, 30, 30} lies outside the
  // target, so nothing may change. {5, 4} in a layer under clip {1, 2, 9, 8} can write only x 5–8
  // and y 4–7.
  const Case cases[] = {
      {0, 0, {0, 0, W, H}, false},   {3, 2, {0, 0, W, H}, false}, {-2, -1, {0, 0, W, H}, false},
      {8, 7, {0, 0, W, H}, false},   {1, 1, {2, 3, 5, 5}, false}, {4, 3, {20, 20, 30, 30}, false},
      {0, 0, {0, 0, W, H}, true},    {5, 4, {1, 2, 9, 8}, true},
  };
  for (const ImagePtr& image : both_kinds()) {
    ASSERT_TRUE(image);
    for (const Case& c : cases) {
      auto s = surface(W, H);
      ASSERT_TRUE(s);
      Canvas& canvas = s->canvas();
      canvas.clear(color_set_argb(kUnder[3], kUnder[0], kUnder[1], kUnder[2]));
      // The save comes before the clip so the later restore drops it. The layer's restore must
      // come first, so that the layer is composited back while the clip still holds.
      canvas.save();
      canvas.clip_rect(Rect::from_irect(c.clip));
      const Rect layer_bounds = Rect::from_irect(kLayer);
      if (c.layer) canvas.save_layer(&layer_bounds);
      Paint paint;
      paint.set_blend_mode(BlendMode::Src);
      // Nearest sampling with Src at a whole-pixel offset should copy texels exactly, replacing
      // kUnder with no blending.
      canvas.draw_image(image, float(c.x), float(c.y), SamplingOptions(FilterMode::Nearest), &paint);
      if (c.layer) canvas.restore();
      canvas.restore();
      const auto out = read_all(*s);
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const bool in_image = x >= c.x && x < c.x + IW && y >= c.y && y < c.y + IH;
          const bool in_clip = x >= c.clip.left && x < c.clip.right && y >= c.clip.top && y < c.clip.bottom;
          const bool in_layer = !c.layer || (x >= kLayer.left && x < kLayer.right && y >= kLayer.top && y < kLayer.bottom);
          // A pixel changes only where the image, the clip and (in layer cases) the layer bounds
          // all overlap. Everywhere else kUnder must survive, even though Src inside a layer would
          // otherwise clear it.
          const bool drawn = in_image && in_clip && in_layer;
          for (int k = 0; k < 4; ++k) {
            const uint8_t expected = drawn ? picture[size_t((y - c.y) * IW + (x - c.x)) * 4 + k] : kUnder[k];
            ASSERT_EQ(out[size_t(y * W + x) * 4 + k], expected)
                << "at " << x << "," << y << " drawn at " << c.x << "," << c.y << (c.layer ? " in a layer" : "");
          }
        }
      }
    }
  }
}

TEST_F(ImageTest, PixelsPutFromMemoryAreWhatASrcDrawOfThemWrites) {
  // put_pixels against a Src draw of the same pixels as an image: moved by
  // whole pixels, partly off the target, under rectangular clips, in a
  // layer, from rows with padding; and where it cannot copy (a soft clip, a
  // scale, a move by part of a pixel) it writes nothing and says so.
  const auto picture = coordinate_picture();
  constexpr int W = 12, H = 10;
  const Color kUnder = color_set_argb(255, 9, 99, 199);
  const IRect kLayer{2, 1, 11, 9};
  struct Case {
    float x, y, dx, dy;  // where the pixels go, and the canvas's move
    IRect clip;
    bool layer;
  };
  // In {1, 1, 2, 1, {2, 3, 7, 6}}, the canvas moves by (2, 1), so the pixels land at (3, 2). The
  // clip was set before the move, so it does not shift with it.
  const Case cases[] = {
      {0, 0, 0, 0, {0, 0, W, H}, false},   {3, 2, 0, 0, {0, 0, W, H}, false},  {-2, -1, 0, 0, {0, 0, W, H}, false},
      {8, 7, 0, 0, {0, 0, W, H}, false},   {1, 1, 2, 1, {2, 3, 7, 6}, false},  {4, 3, 0, 0, {20, 20, 30, 30}, false},
      {0, 0, 0, 0, {0, 0, W, H}, true},    {5, 4, -1, 0, {1, 2, 9, 8}, true},
  };
  // A surface that is only cleared gives the reference bytes used to count which cases changed
  // anything.
  std::vector<uint8_t> untouched;
  {
    auto s = surface(W, H);
    s->canvas().clear(kUnder);
    untouched = read_all(*s);
  }
  int landed = 0;
  for (const size_t pad : {size_t(0), size_t(12)}) {
    const size_t row_bytes = IW * 4 + pad;
    // The padding bytes are 0xEE, so a put that read them instead of stepping by row_bytes would
    // show up in the comparison.
    std::vector<uint8_t> rows(row_bytes * IH, 0xEE);
    // Each tight 24-byte row of the picture goes to the start of its padded row. With pad 12 the
    // rows are 36 bytes apart.
    for (int y = 0; y < IH; ++y) std::copy_n(&picture[size_t(y) * IW * 4], IW * 4, &rows[size_t(y) * row_bytes]);
    const ImagePtr image = raster(IW, IH, picture);
    for (const Case& c : cases) {
      // Builds the same clip, move and layer for both the put and the draw, so the two differ only
      // in how the pixels arrive.
      const auto paint_with = [&](bool put) {
        auto s = surface(W, H);
        Canvas& canvas = s->canvas();
        canvas.clear(kUnder);
        canvas.save();
        canvas.clip_rect(Rect::from_irect(c.clip));
        canvas.translate(c.dx, c.dy);
        const Rect layer_bounds = Rect::from_irect(kLayer);
        if (c.layer) canvas.save_layer(&layer_bounds);
        if (put) {
          EXPECT_TRUE(canvas.put_pixels(rows.data(), IW, IH, row_bytes, c.x, c.y)) << c.x << "," << c.y;
        } else {
          Paint paint;
          paint.set_blend_mode(BlendMode::Src);
          canvas.draw_image(image, c.x, c.y, SamplingOptions(FilterMode::Nearest), &paint);
        }
        if (c.layer) canvas.restore();
        canvas.restore();
        return read_all(*s);
      };
      const auto drawn = paint_with(false);
      EXPECT_EQ(paint_with(true), drawn) << "at " << c.x << "," << c.y << " pad " << pad;
      landed += drawn != untouched ? 1 : 0;
    }
  }
  // All 8 cases run for each of the 2 pads, so 14 of the 16 runs must change pixels.
  EXPECT_EQ(landed, 2 * 7);  // all but the draw outside its clip change pixels
  // Each set-up leaves the canvas in a state put_pixels cannot copy under: an anti-aliased
  // circular clip, a scale of 2, or a half-pixel move.
  const std::function<void(Canvas&)> refused[] = {
      [](Canvas& c) {
        Path round;
        round.add_circle(6, 5, 4);
        c.clip_path(round, ClipOp::Intersect, true);
      },
      [](Canvas& c) { c.scale(2, 2); },
      [](Canvas& c) { c.translate(0.5f, 0); },
  };
  for (const auto& set_up : refused) {
    auto s = surface(W, H);
    s->canvas().clear(kUnder);
    const auto before = read_all(*s);
    // The save and restore around each set-up let the read-back compare against the plain cleared
    // surface.
    s->canvas().save();
    set_up(s->canvas());
    EXPECT_FALSE(s->canvas().put_pixels(picture.data(), IW, IH, IW * 4, 1, 1));
    s->canvas().restore();
    EXPECT_EQ(read_all(*s), before);
  }
}

TEST_F(ImageTest, SrcDrawOfWholePixelsReachingPastTheImageStillWritesItsTexels) {
  // A source rectangle reaching past the image's edges cannot be one copy:
  // the texels inside it are still drawn where they land.
  const auto picture = coordinate_picture();
  constexpr int W = 12, H = 10, X = 1, Y = 2;
  // The source is 9 × 6, starting 2 texels left of and 1 above the image, and it goes to a
  // destination of the same size, so the scale is 1.
  const Rect src{-2, -1, IW + 1, IH};
  const Rect dst{X, Y, X + src.width(), Y + src.height()};
  for (const ImagePtr& image : both_kinds()) {
    ASSERT_TRUE(image);
    auto s = surface(W, H);
    ASSERT_TRUE(s);
    s->canvas().clear(color_set_argb(255, 9, 99, 199));
    Paint paint;
    paint.set_blend_mode(BlendMode::Src);
    s->canvas().draw_image_rect(image, src, dst, SamplingOptions(FilterMode::Nearest), &paint);
    const auto out = read_all(*s);
    for (int iy = 0; iy < IH; ++iy) {
      for (int ix = 0; ix < IW; ++ix) {
        // Texel (ix, iy) sits 2 columns and 1 row into the source rectangle. For example, texel
        // (0, 0) lands at (3, 3). Pixels whose source lies off the image are not checked.
        const int x = X + ix + 2, y = Y + iy + 1;
        for (int k = 0; k < 4; ++k) {
          ASSERT_EQ(out[size_t(y * W + x) * 4 + k], picture[size_t(iy * IW + ix) * 4 + k]) << "texel " << ix << "," << iy;
        }
      }
    }
  }
}

TEST_F(ImageTest, PngOfASnapshotHoldsUnpremultipliedRowsFromTheTop) {
  auto s = surface(3, 2);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_TRANSPARENT);
  // The top row is red at alpha 128, which the surface stores premultiplied. The bottom row is
  // opaque blue.
  s->canvas().draw_rect(Rect::from_ltrb(0, 0, 3, 1), Paint(color_set_argb(128, 255, 0, 0)));
  s->canvas().draw_rect(Rect::from_ltrb(0, 1, 3, 2), Paint(COLOR_BLUE));
  ImagePtr snapshot = s->make_image_snapshot();
  ASSERT_TRUE(snapshot);
  auto encoded = encode_png(*snapshot);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();

  // Read back with libpng itself, not our decoder.
  png_image image{};
  // libpng's simplified reading API requires the version to be set before the image struct is
  // used.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, encoded->data(), encoded->size()));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_NE(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  // Asks libpng to hand back 8-bit RGBA, whatever layout the file stores.
  image.format = PNG_FORMAT_RGBA;
  // For a 3 × 2 image in RGBA this is 24 bytes.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 tells libpng to use tightly packed rows.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(pixels[0], 255);  // premultiplied 128 at alpha 128
  EXPECT_EQ(pixels[3], 128);
  // Byte 12 is the first pixel of the second row. Reading opaque blue there shows the rows come
  // out from the top.
  EXPECT_EQ(pixels[3 * 4 + 2], 255);
  EXPECT_EQ(pixels[3 * 4 + 3], 255);
}

}  // namespace

namespace {

// A coverage picture of stripes and soft steps, alpha only.
ImagePtr stripes(int w, int h) {
  std::vector<uint8_t> a(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    // Values step through 0, 85, 170 and 255: every 3 columns and every 5 rows move one level. For
    // example, (3, 0) gives 85 and (7, 12) gives (2 + 2) % 4 = 0.
    for (int x = 0; x < w; ++x) a[size_t(y) * size_t(w) + size_t(x)] = uint8_t((x / 3 + y / 5) % 4 * 85);
  }
  auto img = Image::make_raster_copy(ImageInfo::make_a8(w, h), a.data(), size_t(w));
  EXPECT_TRUE(img.ok());
  // A failed make is recorded as a test failure, and callers then receive null.
  return img.ok() ? *img : nullptr;
}

// Coverage with ink only in some bands of rows, drawn turned through only
// those bands (each reaching two texels past its ink): the same pixels as
// the whole draw, from the kept copy and before it is kept. A band cut
// to its ink alone shows that the pixels beside it matter.
TEST_F(ImageTest, CoverageDrawnWithinItsInkedBandsPaintsWhatTheWholeDrawPaints) {
  auto s = surface(400, 300);
  ASSERT_TRUE(s);
  // The context's shared state. The tests clear its kept copies, their byte count and last_turned
  // directly, so each case starts from a draw never seen before.
  detail::ContextCore& core = *s->render_target().core();
  // The coverage image, 420 × 380, is larger than the 400 × 300 surface.
  constexpr int kW = 420, kH = 380;
  struct Ink {
    int top, bottom;  // texel rows [top, bottom)
  };
  // Rows [top, bottom) that get ink. {140, 141} is a single row.
  const Ink inks[] = {{20, 45}, {70, 96}, {140, 141}, {200, 260}, {330, 380}};
  std::vector<uint8_t> a(size_t(kW) * kH, 0);
  Rng rng{23};
  for (const Ink& ink : inks) {
    for (int y = ink.top; y < ink.bottom; ++y) {
      // OR-ing with 1 makes every texel in a band nonzero, so a band's ink reaches its exact top
      // and bottom. All other rows stay zero.
      for (int x = 0; x < kW; ++x) a[size_t(y) * kW + size_t(x)] = rng.byte() | 1;
    }
  }
  auto made = Image::make_raster_copy(ImageInfo::make_a8(kW, kH), a.data(), size_t(kW));
  ASSERT_TRUE(made.ok());
  const ImagePtr coverage = *made;
  const ImagePtr picture = raster(400, 300, random_premul(400, 300, 5));
  const auto bands_grown_by = [&](float margin) {
    std::vector<Rect> bands;
    // Full-width bands widened by the margin above and below. For example, {20, 45} with margin 2
    // becomes y 18 to 47.
    for (const Ink& ink : inks) bands.push_back(Rect::from_ltrb(0, float(ink.top) - margin, kW, float(ink.bottom) + margin));
    return bands;
  };
  const Rect soft_clip = Rect::from_ltrb(20.5f, 10.25f, 380.75f, 290.5f);
  struct Case {
    const char* what;
    float degrees, dx, dy;
    FilterMode filter;
    const Rect* clip;
    bool with_shader;
  };
  const Case cases[] = {
      {"a colour", 31, 190, -40, FilterMode::Linear, nullptr, false},
      {"the picture itself, replacing", 31, 190, -40, FilterMode::Linear, nullptr, true},
      {"under a soft clip", 31, 190, -40, FilterMode::Linear, &soft_clip, false},
      {"turned back, moved by part of a pixel", -75, 20.3f, 330.6f, FilterMode::Linear, nullptr, false},
      {"nearest", 12, 60.5f, -20.25f, FilterMode::Nearest, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto draw = [&](const std::vector<Rect>* bands) {
      Canvas& canvas = s->canvas();
      Paint copy;
      copy.set_blend_mode(BlendMode::Src);
      // Repaints the backdrop with Src first, so every call starts from the same pixels whatever
      // the previous draw left.
      canvas.draw_image(picture, 0, 0, {}, &copy);
      canvas.save();
      if (c.clip != nullptr) canvas.clip_rect(*c.clip, ClipOp::Intersect, true);
      canvas.translate(c.dx, c.dy);
      canvas.rotate(c.degrees);
      Paint p(color_set_argb(200, 30, 200, 90));
      p.set_anti_alias(true);
      if (c.with_shader) {
        p.set_blend_mode(BlendMode::Src);
        p.set_shader(picture->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest)));
      }
      const Rect box = Rect::from_wh(kW, kH);
      if (bands != nullptr) {
        canvas.draw_coverage_image_within(coverage, box, box, SamplingOptions(c.filter), p, *bands);
      } else {
        canvas.draw_image_rect(coverage, box, box, SamplingOptions(c.filter), &p);
      }
      canvas.restore();
      return read_all(*s);
    };
    const std::vector<Rect> bands = bands_grown_by(2);
    // Forgetting before both the plain draw and the first banded one makes each of them a first
    // sighting. The banded draw after that is the second sighting, which keeps a copy, and later
    // draws are served from it.
    const auto forget = [&] {
      core.kept_coverages.clear();
      core.kept_coverage_bytes = 0;
      core.last_turned.reset();
    };
    forget();
    const auto plain = draw(nullptr);
    forget();
    EXPECT_EQ(draw(&bands), plain) << "seen once: resampled as a whole";
    const auto made = draw(&bands);
    ASSERT_EQ(core.kept_coverages.size(), 1u) << "kept the second time";
    const auto whole = draw(nullptr);
    EXPECT_EQ(made, whole) << "as the copy is kept";
    EXPECT_EQ(draw(&bands), whole) << "from the kept copy";
    // Only linear filtering reads texels next to the ink. Bands cut to the ink alone must
    // therefore change some pixels, while nearest sampling would not.
    if (c.filter == FilterMode::Linear) {
      const std::vector<Rect> ink_only = bands_grown_by(0);
      EXPECT_NE(draw(&ink_only), whole) << "pixels beside the ink are drawn too";
    }
  }
}

TEST_F(ImageTest, TurnedCoverageDrawnAgainIsReadFromAKeptCopyWithinOneLevel) {
  auto s = surface(400, 300);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  const ImagePtr coverage = stripes(420, 380);
  std::vector<uint8_t> backdrop(size_t(400) * 300 * 4);
  // An opaque backdrop whose colour bytes cycle through i * 7 % 200, so a draw over it cannot go
  // unseen.
  for (size_t i = 0; i < backdrop.size(); ++i) backdrop[i] = i % 4 == 3 ? 255 : uint8_t(i * 7 % 200);
  const ImagePtr picture = raster(400, 300, backdrop);
  const auto draw = [&](float degrees, const Rect* clip, bool with_shader) {
    Canvas& c = s->canvas();
    c.draw_image(picture, 0, 0);
    c.save();
    if (clip != nullptr) c.clip_rect(*clip, ClipOp::Intersect, true);
    c.translate(190, -40);
    c.rotate(degrees);
    Paint p(color_set_argb(200, 30, 200, 90));
    p.set_anti_alias(true);
    if (with_shader) {
      p.set_blend_mode(BlendMode::Src);
      p.set_shader(picture->make_shader(TileMode::Clamp, TileMode::Clamp, SamplingOptions(FilterMode::Nearest)));
    }
    // Draws a 330 × 310 part of the 420 × 380 coverage.
    const Rect box = Rect::from_wh(330, 310);
    c.draw_image_rect(coverage, box, box, SamplingOptions(FilterMode::Linear), &p);
    c.restore();
    return read_all(*s);
  };
  // The largest difference of any single byte between two read-backs.
  const auto worst = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int w = 0;
    for (size_t i = 0; i < a.size(); ++i) w = std::max(w, std::abs(int(a[i]) - int(b[i])));
    return w;
  };
  const Rect soft_clip = Rect::from_ltrb(20.5f, 10.25f, 380.75f, 290.5f);
  struct Case {
    const char* what;
    const Rect* clip;
    bool with_shader;
  };
  const Case cases[] = {
      {"a colour", nullptr, false},
      {"the picture itself, replacing", nullptr, true},
      {"under a soft clip", &soft_clip, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core.kept_coverages.clear();
    core.kept_coverage_bytes = 0;
    core.last_turned.reset();
    const auto plain = draw(31, c.clip, c.with_shader);
    EXPECT_TRUE(core.kept_coverages.empty()) << "nothing kept for a draw seen once";
    const auto made = draw(31, c.clip, c.with_shader);
    ASSERT_EQ(core.kept_coverages.size(), 1u) << "kept the second time";
    const auto from_kept = draw(31, c.clip, c.with_shader);
    EXPECT_EQ(core.kept_coverages.size(), 1u);
    // The kept copy may differ from the direct resample by at most one level per byte.
    EXPECT_LE(worst(plain, made), 1);
    EXPECT_LE(worst(plain, from_kept), 1);
    // Flipping the shader and dropping the clip must change the output, which shows the tolerance
    // checks above can tell draws apart.
    EXPECT_NE(plain, draw(31, nullptr, !c.with_shader)) << "the comparison sees the draw";
    // Another angle is resampled as it is, never served the kept copy.
    core.last_turned.reset();
    const auto turned_more = draw(33, c.clip, c.with_shader);
    // A 33° draw differs from the kept 31° result by far more than one level, so it was not served
    // that copy.
    EXPECT_GT(worst(turned_more, from_kept), 40);
    core.kept_coverages.clear();
    core.kept_coverage_bytes = 0;
    core.last_turned.reset();
    // Drawn again with nothing kept, the 33° draw gives the same bytes, so the earlier 33° draw
    // was a plain resample.
    EXPECT_EQ(turned_more, draw(33, c.clip, c.with_shader));
  }
  // The kept copy of an image that has gone is let go, and a new image is
  // never served it.
  core.kept_coverages.clear();
  core.kept_coverage_bytes = 0;
  core.last_turned.reset();
  // Draws an image turned 20° in opaque black; two calls with the same image should leave one kept
  // copy.
  const auto turned_image = [&](const ImagePtr& image) {
    Canvas& c = s->canvas();
    c.save();
    c.rotate(20);
    Paint p(color_set_argb(255, 0, 0, 0));
    const Rect box = Rect::from_wh(330, 310);
    c.draw_image_rect(image, box, box, SamplingOptions(FilterMode::Linear), &p);
    c.restore();
  };
  {
    const ImagePtr passing = stripes(420, 380);
    turned_image(passing);
    turned_image(passing);
    ASSERT_EQ(core.kept_coverages.size(), 1u);
  }
  // A new image with identical content is drawn once after the first image has gone. The old copy
  // must be let go, and the kept byte count must return to 0.
  turned_image(stripes(420, 380));
  EXPECT_TRUE(core.kept_coverages.empty());
  EXPECT_EQ(core.kept_coverage_bytes, 0u);
}

}  // namespace
