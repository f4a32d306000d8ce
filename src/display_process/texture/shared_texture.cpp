/*
 * Creates the RGBA8 GL texture for a frame, wraps it in a 2D-renderer surface, and hands painting
 * access out through a lock. create_shared_texture allocates immutable storage and the surface
 * over it. lock_for_painting returns the PaintSurface, which snapshots, blacks out rectangles, or
 * exposes the renderer surface. unlock flushes the surface so the texture holds the drawing before
 * a copy, letterbox or present reads it, and require_unlocked lets those readers turn a missed
 * unlock into a panic.
 */
#include "display_process/texture/shared_texture.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>

#include "gfx/canvas.hpp"
#include "gfx/codec.hpp"
#include "gfx/image.hpp"
#include "gfx/paint.hpp"
#include "util/log.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process::texture";

// A GPU snapshot until read_back(), which copies its pixels into memory and
// releases the GPU image on the context's thread.
class GpuFrameImage final : public FrameImage {
 public:
  explicit GpuFrameImage(gfx::ImagePtr image) : image_(std::move(image)) {}
  // Reads the snapshot into a Bitmap of the same size, color type and alpha type. If reading
  // fails, image_ is kept, so encode_png still works from the GPU image. A call after a success
  // does nothing.
  Result<void> read_back() override {
    if (!image_) return ok();
    const gfx::ImageInfo info = gfx::ImageInfo::make(image_->width(), image_->height(), image_->color_type(),
                                                     image_->alpha_type());
    QV_TRY_ASSIGN_CTX(gfx::Bitmap bitmap, gfx::Bitmap::allocate(info), "Failed to read the image's pixels");
    if (!image_->read_pixels(bitmap.info, bitmap.pixels.data(), bitmap.row_bytes, 0, 0))
      return Error("Failed to read the image's pixels");
    pixels_ = std::move(bitmap);
    image_.reset();
    return ok();
  }
  // Encodes whichever form is held: the GPU image before read_back, the copied pixels after it.
  Result<std::vector<std::uint8_t>> encode_png() const override {
    if (image_) return gfx::encode_png(*image_);
    return gfx::encode_png(pixels_.info, pixels_.pixels.data(), pixels_.row_bytes);
  }

 private:
  gfx::ImagePtr image_;
  gfx::Bitmap pixels_;
};

}  // namespace

struct SharedTexture::PaintSurface final : FrameSurface {
  explicit PaintSurface(SharedTexture& owner) : texture(owner) {}
  std::uint32_t width() const override { return texture.width_; }
  std::uint32_t height() const override { return texture.height_; }
  // Returns null when the renderer gives no snapshot; no FrameImage is made.
  std::unique_ptr<FrameImage> snapshot() override {
    gfx::ImagePtr image = texture.surface_->make_image_snapshot();
    if (!image) return nullptr;
    return std::make_unique<GpuFrameImage>(std::move(image));
  }
  // Each rect is carried over edge for edge. The flush sends the black to the texture now rather
  // than waiting for unlock.
  void cover_black(std::span<const censoring::Rect> rects) override {
    gfx::Paint paint(gfx::COLOR_BLACK);
    for (const auto& r : rects) texture.surface_->canvas().draw_rect(gfx::Rect::from_ltrb(r.left, r.top, r.right, r.bottom), paint);
    texture.surface_->flush();
  }
  gfx::Surface* renderer_surface() override { return texture.surface_.get(); }
  SharedTexture& texture;
};

Result<std::unique_ptr<SharedTexture>> create_shared_texture(gfx::DirectContext& context, std::uint32_t width,
                                                             std::uint32_t height) {
  QV_INFO(kTarget, "Creating texture");
  // Zero sizes, and sizes above the renderer's maximum texture size in either dimension, are
  // refused before any GL object exists.
  if (width == 0 || height == 0 || width > static_cast<std::uint32_t>(context.max_texture_size()) ||
      height > static_cast<std::uint32_t>(context.max_texture_size())) {
    return Error(fmt::format("Unsupported texture size `{}x{}`", width, height));
  }
  std::unique_ptr<SharedTexture> texture(new SharedTexture());
  texture->context_ = &context;
  texture->width_ = width;
  texture->height_ = height;
  QV_INFO(kTarget, "Creating Skia interface for texture");
  GLuint name = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &name);
  if (name == 0) return Error("Failed to create a GL texture");
  texture->gl_texture_ = name;  // from here the destructor deletes it
  // One immutable mip level. The single glGetError below catches errors from both the storage and
  // the filter calls.
  glTextureStorage2D(name, 1, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  glTextureParameteri(name, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTextureParameteri(name, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return Error(fmt::format("Failed to allocate a {}x{} GL texture: GL error {:#x}", width, height, error));
  }
  // If the surface fails, the returned error destroys the texture, and the destructor deletes the
  // GL name because gl_texture_ is already set.
  QV_TRY_ASSIGN(texture->surface_, gfx::surface_from_gl_texture(context, name, static_cast<std::int32_t>(width),
                                                                static_cast<std::int32_t>(height)));
  texture->paint_surface_ = std::make_unique<SharedTexture::PaintSurface>(*texture);
  return texture;
}

SharedTexture::~SharedTexture() {
  // Only logs; the release goes on regardless.
  if (locked_) QV_ERROR(kTarget, "Releasing a texture that is locked for painting");
  // The surface goes first: it refers to the texture.
  paint_surface_.reset();
  surface_.reset();
  if (gl_texture_) glDeleteTextures(1, &gl_texture_);
}

// A second lock without an unlock fails and leaves the first lock in place.
Result<FrameSurface*> SharedTexture::lock_for_painting() {
  if (locked_) return Error("Failed to lock WGLDX texture");
  locked_ = true;
  return paint_surface_.get();
}

void SharedTexture::unlock() {
  // An unlock without a lock only logs; nothing is flushed.
  if (!locked_) {
    QV_ERROR(kTarget, "While dropping open texture Skia interface: Failed to unlock WGLDX texture: not locked");
    return;
  }
  // What was drawn reaches the texture before anything else reads it.
  surface_->flush();
  locked_ = false;
}

void SharedTexture::require_unlocked(const char* use) const {
  if (locked_) panic(fmt::format("The shared texture is locked for painting during {}", use));
}

}  // namespace quenvara::display_process
