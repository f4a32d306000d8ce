// The GPU context, surfaces and snapshots.
#include <gmock/gmock.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include "gfx/gpu.hpp"
#include "gl_support.hpp"

namespace {

using namespace gfx;
using namespace gfx_test;
using ::testing::StartsWith;

class ContextTest : public GlTest {};

TEST_F(ContextTest, RenderSurfaceSizeIsClampedToOnePixelAndStartsTransparent) {
  struct Case {
    int w, h, expect_w, expect_h;
  };
  for (const Case c : {Case{0, 5, 1, 5}, Case{7, -3, 7, 1}, Case{-1, 0, 1, 1}, Case{1, 5, 1, 5}}) {
    auto s = create_render_surface(ctx(), c.w, c.h, ColorType::RGBA_8888);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ((*s)->width(), c.expect_w);
    EXPECT_EQ((*s)->height(), c.expect_h);
    const auto pixels = read_all(**s);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
    (*s)->canvas().clear(COLOR_RED);  // the next surface may reuse this texture from the pool
  }
}

TEST_F(ContextTest, RefusedSurfacesNameTheirParameters) {
  auto big = create_render_surface(ctx(), 100000, 0, ColorType::RGBA_8888);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "Failed to create surface with width `100000`, height `0`, and color type `RGBA8888`");

  auto not_texture = surface_from_gl_texture(ctx(), 123456, 4, 3);
  ASSERT_FALSE(not_texture.ok());
  EXPECT_EQ(not_texture.error().message(),
            "Failed to create surface with width `4`, height `3`, and color type `RGBA8888` for GL texture `123456`");

  GLuint float_texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &float_texture);
  glTextureStorage2D(float_texture, 1, GL_RGBA16F, 4, 3);
  auto wrong_format = surface_from_gl_texture(ctx(), float_texture, 4, 3);
  EXPECT_FALSE(wrong_format.ok());
  EXPECT_EQ(glIsTexture(float_texture), GL_TRUE);  // left as it was
  glDeleteTextures(1, &float_texture);
}

TEST_F(ContextTest, WrappedTextureIsDrawnInPlaceWithRowZeroOnTop) {
  GLuint texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_RGBA8, 5, 4);
  {
    auto s = surface_from_gl_texture(ctx(), texture, 5, 4);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    (*s)->canvas().clear(COLOR_BLUE);
    (*s)->canvas().draw_rect(Rect::from_ltrb(0, 0, 5, 1), Paint(COLOR_RED));
    (*s)->flush();
  }
  std::vector<uint8_t> memory(5 * 4 * 4);
  glGetTextureImage(texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(memory.size()), memory.data());
  // The first row in memory is the top row of the picture.
  EXPECT_EQ(memory[0], 255);
  EXPECT_EQ(memory[2], 0);
  EXPECT_EQ(memory[5 * 4 + 0], 0);
  EXPECT_EQ(memory[5 * 4 + 2], 255);
  EXPECT_EQ(glIsTexture(texture), GL_TRUE);  // the surface did not own it
  glDeleteTextures(1, &texture);
}

TEST_F(ContextTest, WrappedTextureWithDefaultMipmapFilterIsReadByBlendModes) {
  // Made the old way: mutable storage, one level, a minification filter that
  // wants mipmaps. Plus reads the destination in the shader.
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  const std::vector<uint8_t> grey(2 * 2 * 4, 100);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, grey.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  {
    auto s = surface_from_gl_texture(ctx(), texture, 2, 2);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    Paint paint(color_set_argb(50, 255, 255, 255));
    paint.set_blend_mode(BlendMode::Plus);
    (*s)->canvas().draw_paint(paint);
    std::vector<uint8_t> px(4);
    ASSERT_TRUE((*s)->read_pixels(ImageInfo::make_rgba_premul(1, 1), px.data(), 4, 1, 1));
    EXPECT_EQ(px, (std::vector<uint8_t>{150, 150, 150, 150}));
  }
  glDeleteTextures(1, &texture);
}

TEST_F(ContextTest, SnapshotIsIndependentOfLaterDrawingAndCanBeDrawnBack) {
  auto s = surface(6, 4);
  ASSERT_TRUE(s);
  s->canvas().clear(COLOR_RED);
  ImagePtr snapshot = s->make_image_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->is_texture_backed());
  s->canvas().clear(COLOR_BLUE);

  std::vector<uint8_t> pixels(6 * 4 * 4);
  ASSERT_TRUE(snapshot->read_pixels(ImageInfo::make_rgba_premul(6, 4), pixels.data(), 24, 0, 0));
  for (size_t i = 0; i < pixels.size(); i += 4) ASSERT_EQ(Color(color_set_argb(pixels[i + 3], pixels[i], pixels[i + 1], pixels[i + 2])), COLOR_RED);
  EXPECT_EQ(read_all(*s)[2], 255);  // the surface is blue

  // The snapshot drawn onto the surface it came from.
  s->canvas().draw_image(snapshot, 2, 0);
  const auto out = read_all(*s);
  EXPECT_EQ(out[(0 * 6 + 1) * 4 + 2], 255);  // column 1 still blue
  EXPECT_EQ(out[(3 * 6 + 2) * 4 + 0], 255);  // column 2 red
  EXPECT_EQ(out[(3 * 6 + 2) * 4 + 2], 0);
}

TEST_F(ContextTest, DrawingReachesItsOwnContextWhenAnotherIsCurrent) {
  auto s = surface(4, 4);
  ASSERT_TRUE(s);
  auto other = create_gpu_context();  // now current on this thread
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  auto theirs = create_render_surface(other->direct_context(), 4, 4, ColorType::RGBA_8888);
  ASSERT_TRUE(theirs.ok());
  (*theirs)->canvas().clear(COLOR_BLUE);
  s->canvas().clear(COLOR_RED);
  ImagePtr snapshot = s->make_image_snapshot();
  ASSERT_TRUE(snapshot);
  std::vector<uint8_t> px(4);
  ASSERT_TRUE(snapshot->read_pixels(ImageInfo::make_rgba_premul(1, 1), px.data(), 4, 3, 3));
  EXPECT_EQ(px, (std::vector<uint8_t>{255, 0, 0, 255}));
  ASSERT_TRUE((*theirs)->read_pixels(ImageInfo::make_rgba_premul(1, 1), px.data(), 4, 3, 3));
  EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 255, 255}));
  theirs->reset();
}

TEST_F(ContextTest, ObjectsOutlivingTheContextAreInertAndRasterPixelsSurvive) {
  auto s = surface(4, 4);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> rgba = random_premul(4, 4, 99);
  ImagePtr raster_image = raster(4, 4, rgba);
  s->canvas().draw_image(raster_image, 0, 0);  // uploads it
  ImagePtr snapshot = s->make_image_snapshot();
  ASSERT_TRUE(snapshot);
  gpu_.reset();

  EXPECT_FALSE(snapshot->is_valid());
  std::vector<uint8_t> pixels(4 * 4 * 4, 7);
  EXPECT_FALSE(snapshot->read_pixels(ImageInfo::make_rgba_premul(4, 4), pixels.data(), 16, 0, 0));
  EXPECT_FALSE(s->make_image_snapshot());
  s->canvas().clear(COLOR_RED);  // draws nothing, and does not crash
  ASSERT_TRUE(raster_image->read_pixels(ImageInfo::make_rgba_premul(4, 4), pixels.data(), 16, 0, 0));
  EXPECT_EQ(pixels, rgba);

  // The raster image is uploaded again on a new context.
  SetUp();
  auto again = surface(4, 4);
  ASSERT_TRUE(again);
  again->canvas().draw_image(raster_image, 0, 0, SamplingOptions(), nullptr);
  EXPECT_EQ(read_all(*again), rgba);
}

// Pixels to upload never go into a pooled texture that queued draws may
// still read (the software rasteriser would have to finish them first):
// only into one pooled before the last wait for all GL work.
TEST_F(ContextTest, UploadsTakeOnlyPooledTexturesNoQueuedDrawCanRead) {
  auto s = surface(8, 8);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  GLuint drawn = 0;
  {
    const detail::TexturePtr t = core.create_texture(24, 16, GL_R8, true);
    ASSERT_TRUE(t);
    drawn = t->id();
  }  // back in the pool
  detail::TexturePtr upload = core.create_upload_texture(24, 16, GL_R8);
  ASSERT_TRUE(upload);
  EXPECT_NE(upload->id(), drawn) << "pooled since the last wait: queued draws may still read it";
  EXPECT_EQ(core.create_texture(24, 16, GL_R8, true)->id(), drawn) << "other uses take it as before";
  const GLuint uploaded = upload->id();
  upload.reset();  // pooled too
  ctx().flush_and_submit(true);
  const detail::TexturePtr after = core.create_upload_texture(24, 16, GL_R8);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->id() == uploaded || after->id() == drawn) << "taken from the pool after the wait";
}

TEST_F(ContextTest, UploadsTakePooledTexturesOnceTheSubmitAfterThemHasRun) {
  // The running program submits each frame without waiting: a fence at the
  // submit tells when the draws queued before it have run.
  auto s = surface(8, 8);
  ASSERT_TRUE(s);
  detail::ContextCore& core = *s->render_target().core();
  GLuint pooled = 0;
  {
    const detail::TexturePtr t = core.create_texture(20, 12, GL_RGBA8, true);
    ASSERT_TRUE(t);
    pooled = t->id();
  }
  glFinish();  // every draw has run, but no submit came after the texture
  detail::TexturePtr early = core.create_upload_texture(20, 12, GL_RGBA8);
  ASSERT_TRUE(early);
  EXPECT_NE(early->id(), pooled) << "no fence covers it yet";
  const GLuint second = early->id();
  early.reset();

  ctx().flush_and_submit(false);
  glFinish();  // the submit's fence has signalled (nothing told the context)
  const detail::TexturePtr taken = core.create_upload_texture(20, 12, GL_RGBA8);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->id() == pooled || taken->id() == second) << "pooled before a submit that has run";

  // Many submits with nothing polling keep a bounded number of fences, and a
  // later fence still frees what came back before the first.
  detail::TexturePtr again = core.create_upload_texture(20, 12, GL_RGBA8);
  ASSERT_TRUE(again);
  const GLuint other = again->id();
  again.reset();
  for (int i = 0; i < 40; ++i) ctx().flush_and_submit(false);
  EXPECT_LE(core.submit_fences.size(), 8u);
  glFinish();
  const detail::TexturePtr last = core.create_upload_texture(20, 12, GL_RGBA8);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id(), other);
  core.poll_submit_fences();
  EXPECT_TRUE(core.submit_fences.empty()) << "the newest signalled fence retires every older one";
  EXPECT_EQ(core.completed_submits, core.submits);
}

}  // namespace
