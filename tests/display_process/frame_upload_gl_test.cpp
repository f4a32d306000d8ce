// Tests upload_frame_region, which copies a rectangle of a captured frame held in memory into a GL
// texture, under a surfaceless GL context. Each frame pixel encodes its own x and y, so any texel
// read back shows which frame pixel reached it, and texels that were not written keep a fill
// value. The cases check how the source box is clamped to the frame and the FrameCopy that is
// returned. A second test checks that the pixel-store unpack state in place before the call is the
// same afterwards. Every test is skipped when no GL context can be made.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include "display_process/capture/frame_upload.hpp"
#include "support/surfaceless_gl.hpp"

namespace quenvara::display_process {
namespace {

// No numbered pixel can hold this value, since their blue byte is 7 and their alpha 255, so a
// texel still equal to it was never written.
constexpr std::uint32_t kFill = 0xeeeeeeee;

// A frame whose every pixel says where it is: R = x, G = y, B = 7, A = 255.
CapturedFrame numbered_frame(std::uint32_t width, std::uint32_t height) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // x and y are cast to one byte, so positions stay distinct only below 256 in each direction;
      // the tests use 8x6.
      frame.pixels.insert(frame.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    }
  }
  return frame;
}

// Puts R in the low byte, so on a little-endian host it equals a GL_RGBA / GL_UNSIGNED_BYTE texel
// as read() returns it.
std::uint32_t pack(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

class FrameUploadGl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gl_.ok()) GTEST_SKIP() << gl_.why();
  }

  // One mip level of immutable RGBA8 storage, every texel set to kFill.
  GLuint filled_texture(GLsizei width, GLsizei height) {
    GLuint texture = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, width, height);
    std::vector<std::uint32_t> fill(static_cast<std::size_t>(width) * height, kFill);
    glTextureSubImage2D(texture, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, fill.data());
    return texture;
  }

  std::vector<std::uint32_t> read(GLuint texture, GLsizei width, GLsizei height) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    // The buffer size is given in bytes, four per texel.
    glGetTextureImage(texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size() * 4), pixels.data());
    return pixels;
  }

  test::SurfacelessGl gl_;
};

TEST_F(FrameUploadGl, CopiesTheClampedBoxTopRowFirst) {
  struct Case {
    const char* what;
    DisplayRect src;
    FrameCopy expected;
  };
  const CapturedFrame frame = numbered_frame(8, 6);
  // For "before the origin" the box at -1,-2 loses one column and two rows: the copy starts at
  // frame 0,0, lands at texel 1,2 and is 3x2. "Past the corner" keeps 8-6=2 columns and 6-4=2
  // rows, and "outside" starts at x 9, past the width of 8, so nothing is copied and a default
  // FrameCopy is expected.
  const Case cases[] = {
      {"inside", {2, 1, 4, 4}, {2, 1, 0, 0, 4, 4}},
      {"past the corner", {6, 4, 4, 4}, {6, 4, 0, 0, 2, 2}},
      {"before the origin", {-1, -2, 4, 4}, {0, 0, 1, 2, 3, 2}},
      {"outside", {9, 0, 4, 4}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh texture for each case, so pixels left by one case cannot satisfy the next.
    const GLuint texture = filled_texture(4, 4);
    auto copied = upload_frame_region(frame, c.src, texture, 4, 4);
    ASSERT_TRUE(copied.ok()) << copied.error().to_string();
    EXPECT_EQ(*copied, c.expected);
    const auto pixels = read(texture, 4, 4);
    for (int ty = 0; ty < 4; ++ty) {
      for (int tx = 0; tx < 4; ++tx) {
        const bool inside = tx >= c.expected.dst_x && tx < c.expected.dst_x + c.expected.width &&
                            ty >= c.expected.dst_y && ty < c.expected.dst_y + c.expected.height;
        // A texel holds frame pixel src + texel position, which also covers clamped boxes because
        // the destination offset equals the amount clipped; texture row 0 is frame row src.y, with
        // no flip.
        const std::uint32_t want =
            inside ? pack(static_cast<std::uint8_t>(c.src.x + tx), static_cast<std::uint8_t>(c.src.y + ty), 7, 255)
                   : kFill;
        EXPECT_EQ(pixels[static_cast<std::size_t>(ty) * 4 + tx], want) << "texel " << tx << "," << ty;
      }
    }
    glDeleteTextures(1, &texture);
  }
}

TEST_F(FrameUploadGl, LeavesUnpackStateAsItWas) {
  const CapturedFrame frame = numbered_frame(8, 6);
  const GLuint texture = filled_texture(4, 4);
  // Unusual values are set before the call, so an upload that sets its own values and then resets
  // them to defaults would be caught.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
  ASSERT_TRUE(upload_frame_region(frame, {1, 1, 4, 4}, texture, 4, 4).ok());
  // skip_pixels starts at -1 so that a query which writes nothing cannot pass as 0.
  GLint alignment = 0, row_length = 0, skip_pixels = -1;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
  glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skip_pixels);
  EXPECT_EQ(alignment, 1);
  EXPECT_EQ(row_length, 3);
  EXPECT_EQ(skip_pixels, 0);
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace quenvara::display_process
