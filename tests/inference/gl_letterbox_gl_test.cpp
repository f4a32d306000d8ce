// The GL letterbox against the CPU reference, value for value, on textures
// of a surfaceless GL 4.5 core context.

#include "display_process/inference/gl_letterbox.hpp"

// Defined before glcorearb.h so that the direct-state-access entry points used here are declared
// as prototypes.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/sections.hpp"
#include "inference_test_support.hpp"
#include "support/surfaceless_gl.hpp"

namespace quenvara::inference {
namespace {

using test::RgbaFrame;

// Creates immutable single-level storage in the given format and uploads RGBA bytes. The caller
// deletes the texture. The format parameter lets a test build a texture the letterbox must refuse.
GLuint upload(const RgbaFrame& frame, GLenum format = GL_RGBA8) {
  GLuint texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, format, static_cast<GLsizei>(frame.width), static_cast<GLsizei>(frame.height));
  glTextureSubImage2D(texture, 0, 0, 0, static_cast<GLsizei>(frame.width), static_cast<GLsizei>(frame.height),
                      GL_RGBA, GL_UNSIGNED_BYTE, frame.rgba.data());
  return texture;
}

// Every byte, alpha included, is random. A fixed seed makes each case's frame repeatable.
RgbaFrame noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
  RgbaFrame frame(width, height);
  std::mt19937 random(seed);
  for (auto& byte : frame.rgba) byte = static_cast<std::uint8_t>(random() & 0xff);
  return frame;
}

class GlLetterboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped when no surfaceless GL context can be made.
    if (!gl_.ok()) GTEST_SKIP() << gl_.why();
  }
  quenvara::test::SurfacelessGl gl_;
};

// letterbox_regions on the CPU is the reference, and the GL output must match it bit for bit.
TEST_F(GlLetterboxTest, EqualsTheCpuReferenceExactly) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<SectionRect> regions;
    std::uint32_t side;
    std::uint64_t batch;
    InputPlanes planes = InputPlanes::RedGreenBlue;
  };
  // The batch of eight with six sections leaves two slots untouched. The edge cases include a
  // region reaching past the frame and a zero-width region.
  const std::vector<Case> cases = {
      {"whole frame at 640", 1920, 1080, {{0, 0, 1920, 1080}}, 640, 1},
      {"whole frame at 320, blue first", 1920, 1080, {{0, 0, 1920, 1080}}, 320, 1, InputPlanes::BlueGreenRed},
      {"two sections at 320", 1920, 1080, frame_section_grid(1920, 1080, 2, 1, 0.25f).cells, 320, 2},
      {"six sections in a batch of eight", 1920, 1080, frame_section_grid(1920, 1080, 3, 2, 0.25f).cells, 320, 8},
      {"region at the right and bottom edges", 333, 217, {{100, 50, 233, 167}}, 320, 1},
      {"region past the right and bottom edges", 333, 217, {{300, 200, 100, 50}}, 64, 1},
      {"square region, no border", 500, 500, {{0, 0, 500, 500}}, 320, 1},
      {"scale that no float holds exactly", 1366, 768, {{0, 0, 1366, 768}}, 320, 1},
      {"upscaled tiny region", 7, 5, {{1, 1, 3, 2}}, 320, 1},
      {"odd remainder of the border", 1001, 333, {{0, 0, 1001, 333}}, 320, 1},
      {"empty region", 64, 64, {{10, 10, 0, 20}}, 320, 1},
  };
  GlLetterbox letterbox;  // one object across sizes: its buffers grow as needed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaFrame frame = noise(c.width, c.height, c.width * 7 + c.height);
    const GLuint texture = upload(frame);
    // Planar layout: batch × 3 planes × side² floats.
    const std::size_t total = c.batch * 3 * c.side * c.side;
    // Slots past the regions keep what they held.
    const float sentinel = -7.0f;
    // −7 cannot come from a letterboxed pixel, so any slot still holding it was not written.
    std::vector<float> expected(total, sentinel);
    std::vector<float> actual(total, sentinel);
    ASSERT_TRUE(letterbox_regions(frame.view(), c.regions, c.side, c.batch, c.planes, expected).ok());
    const auto ran = letterbox.run(texture, c.width, c.height, c.regions, c.side, c.batch, c.planes, actual);
    // The texture is deleted before the assertion, so a failed run does not leak it.
    glDeleteTextures(1, &texture);
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    std::size_t mismatches = 0, first = 0;
    for (std::size_t i = 0; i < total; ++i) {
      // memcmp compares bit patterns, so 0.0 and −0.0 count as different. All mismatches are
      // counted, and the first is kept for the message.
      if (std::memcmp(&expected[i], &actual[i], sizeof(float)) != 0 && mismatches++ == 0) first = i;
    }
    EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << expected[first] << " vs " << actual[first];
  }
}

TEST_F(GlLetterboxTest, FullHdAt640HasAZeroBorderAndRedInTheFirstPlane) {
  RgbaFrame frame(1920, 1080);
  // 1920 × 1080 at 640 scales to 640 × 360 with a 140-row border. Rows 140 to 499 hold the image;
  // the sampled rows sit on both sides of each edge. Red 255 becomes 1.0 in the first plane.
  frame.fill(0, 0, 1920, 1080, 255, 0, 0);
  const GLuint texture = upload(frame);
  GlLetterbox letterbox;
  std::vector<float> input(3 * 640 * 640, -1.0f);
  const SectionRect whole{0, 0, 1920, 1080};
  ASSERT_TRUE(letterbox.run(texture, 1920, 1080, std::span(&whole, 1), 640, 1, InputPlanes::RedGreenBlue, input).ok());
  glDeleteTextures(1, &texture);
  const std::size_t plane = 640 * 640;
  for (std::size_t y : {0u, 139u, 140u, 499u, 500u, 639u}) {
    const bool inside = y >= 140 && y < 500;
    for (std::size_t x : {0u, 320u, 639u}) {
      const std::size_t i = y * 640 + x;
      EXPECT_EQ(input[i], inside ? 1.0f : 0.0f) << y;  // red
      EXPECT_EQ(input[plane + i], 0.0f) << y;          // green
      EXPECT_EQ(input[2 * plane + i], 0.0f) << y;      // blue
    }
  }
}

TEST_F(GlLetterboxTest, RefusesWhatItCannotLetterbox) {
  const RgbaFrame frame(64, 48);
  const GLuint rgba8 = upload(frame);
  // Same size as rgba8 but a different format, which the letterbox must refuse.
  const GLuint float_texture = upload(frame, GL_RGBA16F);
  GlLetterbox letterbox;
  std::vector<float> one(3 * 32 * 32);
  const std::vector<SectionRect> two = {{0, 0, 32, 24}, {32, 24, 32, 24}};
  struct Case {
    const char* name;
    GLuint texture;
    std::uint32_t width, height;
    std::size_t regions;
    const char* message;
  };
  // Two regions fit the texture but not a batch of one. The other cases pass a size or format that
  // differs from the texture.
  for (const Case& c : {Case{"more regions than the batch", rgba8, 64, 48, 2, "2 regions do not fit a batch of 1"},
                        Case{"size differs from the texture", rgba8, 64, 64, 1,
                             "Frame texture is 64 x 48 in format 0x8058, expected 64 x 64 RGBA8"},
                        Case{"not RGBA8", float_texture, 64, 48, 1,
                             "Frame texture is 64 x 48 in format 0x881a, expected 64 x 48 RGBA8"}}) {
    SCOPED_TRACE(c.name);
    const auto result = letterbox.run(c.texture, c.width, c.height, std::span(two).first(c.regions), 32, 1,
                                      InputPlanes::RedGreenBlue, one);
    ASSERT_FALSE(result.ok());
    // Each refusal carries the same prefix before its reason.
    EXPECT_EQ(result.error().to_string(), std::string("Failed to run GL input letterbox shader: ") + c.message);
  }
  glDeleteTextures(1, &rgba8);
  glDeleteTextures(1, &float_texture);
}

TEST_F(GlLetterboxTest, LeavesTheContextsBindingsAsItFoundThem) {
  const RgbaFrame frame(64, 48);
  const GLuint texture = upload(frame);
  const GLuint other = upload(frame);
  GLuint buffer = 0;
  glCreateBuffers(1, &buffer);
  glNamedBufferStorage(buffer, 1024, nullptr, 0);
  // Non-default bindings are set beforehand: image unit 0 read-write on another texture, storage
  // index 1 on bytes 256 to 767 of a buffer, and the generic storage binding cleared.
  glBindImageTexture(0, other, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8);
  glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, buffer, 256, 512);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

  GlLetterbox letterbox;
  std::vector<float> input(3 * 32 * 32);
  const SectionRect whole{0, 0, 64, 48};
  ASSERT_TRUE(letterbox.run(texture, 64, 48, std::span(&whole, 1), 32, 1, InputPlanes::RedGreenBlue, input).ok());

  // Reads back each binding the run could have touched.
  GLint program = -1, image = 0, access = 0, ssbo = 0, generic = -1;
  GLint64 start = 0, size = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &image);
  glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, 0, &access);
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 1, &ssbo);
  glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, 1, &start);
  glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, 1, &size);
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &generic);
  EXPECT_EQ(program, 0);
  EXPECT_EQ(static_cast<GLuint>(image), other);
  EXPECT_EQ(access, GL_READ_WRITE);
  EXPECT_EQ(static_cast<GLuint>(ssbo), buffer);
  EXPECT_EQ(start, 256);
  EXPECT_EQ(size, 512);
  EXPECT_EQ(generic, 0);
  // The run must also leave no pending GL error.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glDeleteBuffers(1, &buffer);
  glDeleteTextures(1, &texture);
  glDeleteTextures(1, &other);
}

}  // namespace
}  // namespace quenvara::inference
