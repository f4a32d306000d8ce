// Checks SharedTexture against a real GPU context: frames uploaded into it, painting allowed only
// while it is locked, black covers that reach the GL texture, snapshots that outlive the lock, and
// GL names released when a texture is replaced. The define makes glcorearb.h declare the GL
// functions called directly here, such as glGetTextureImage.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include "display_process/capture/frame_upload.hpp"
#include "display_process/texture/gl_environment.hpp"
#include "display_process/texture/shared_texture.hpp"
#include "gfx/context.hpp"

namespace quenvara::display_process {
namespace {

class SharedTextureGl : public ::testing::Test {
 protected:
  // Each test gets a fresh GPU context, held in an optional because it can only be built once
  // creation has succeeded.
  void SetUp() override {
    auto created = gfx::create_gpu_context();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    gpu_.emplace(std::move(*created));
  }
  std::optional<gfx::GpuContext> gpu_;
};

std::vector<std::uint8_t> read_texture(std::uint32_t name, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  // A packing alignment of 1 reads rows back with no padding, so the buffer of width × height × 4
  // bytes holds the texture exactly.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTextureImage(name, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()), pixels.data());
  return pixels;
}

TEST_F(SharedTextureGl, PaintingHappensOnlyWhileLockedAndReachesTheTexture) {
  ASSERT_TRUE(WGLDXEnvironment::get().ok());
  auto created = create_shared_texture(gpu_->direct_context(), 8, 4);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  SharedTexture& texture = **created;
  EXPECT_EQ(texture.surface().width(), 8);
  EXPECT_EQ(texture.surface().height(), 4);

  // A white frame copied in, row 0 on top.
  CapturedFrame frame;
  frame.width = 8;
  frame.height = 4;
  frame.pixels.assign(8 * 4 * 4, 255);
  // Passes because nothing holds the lock yet; once the texture is locked it throws Panic instead.
  texture.require_unlocked("the frame copy");
  ASSERT_TRUE(upload_frame_region(frame, {0, 0, 8, 4}, texture.gl_texture(), 8, 4).ok());

  auto surface = texture.lock_for_painting();
  ASSERT_TRUE(surface.ok());
  EXPECT_TRUE(texture.locked());
  EXPECT_THROW(texture.require_unlocked("the presentation"), Panic);
  auto again = texture.lock_for_painting();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Failed to lock WGLDX texture");
  // The maximum corner is exclusive, so this covers x 0 to 3 and y 0 to 1, which the pixel checks
  // below probe at their edges.
  const censoring::Rect top_left{0, 0, 4, 2};
  (*surface)->cover_black(std::span(&top_left, 1));
  // Taken while locked and encoded after the unlock, so a snapshot outlives the lock.
  auto snapshot = (*surface)->snapshot();
  ASSERT_TRUE(snapshot);
  texture.unlock();
  EXPECT_FALSE(texture.locked());

  const auto pixels = read_texture(texture.gl_texture(), 8, 4);
  const auto rgb = [&](int x, int y) {
    const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * 8 + x) * 4];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  };
  EXPECT_EQ(rgb(0, 0), 0x000000u);
  EXPECT_EQ(rgb(3, 1), 0x000000u);
  EXPECT_EQ(rgb(4, 0), 0xffffffu);
  EXPECT_EQ(rgb(0, 2), 0xffffffu);
  auto png = snapshot->encode_png();
  ASSERT_TRUE(png.ok());
  // More bytes than the eight-byte PNG signature, so some image data was written.
  EXPECT_GT(png->size(), 8u);
}

TEST_F(SharedTextureGl, ReplacedTexturesLeaveNothingBehind) {
  std::vector<std::uint32_t> names;
  std::unique_ptr<SharedTexture> current;
  for (std::uint32_t height : {100u, 120u, 100u, 120u}) {
    auto next = create_shared_texture(gpu_->direct_context(), 200, height);
    ASSERT_TRUE(next.ok());
    names.push_back((*next)->gl_texture());
    current = std::move(*next);  // the old one is released after the new one exists
  }
  // Every replaced texture's GL name is released; only the last one is still a texture.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) EXPECT_FALSE(glIsTexture(names[i])) << i;
  EXPECT_TRUE(glIsTexture(names.back()));
  // A zero width is refused.
  EXPECT_FALSE(create_shared_texture(gpu_->direct_context(), 0, 10).ok());
}

}  // namespace
}  // namespace quenvara::display_process
