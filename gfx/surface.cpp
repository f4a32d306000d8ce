/*
 * Implements Surface over a GL framebuffer that wraps one texture. The two creation paths wrap a
 * caller's RGBA8 texture or allocate one from the context, and both go through make_target before
 * building the Surface. Each Surface method checks that the render target's context is still alive
 * before it touches GL. Snapshots copy the texture on the GPU, reads go through
 * detail::read_texture_pixels, and writes convert the caller's pixels to a tight premultiplied
 * RGBA8 buffer before uploading it. Surfaces made for a canvas take over that canvas's blur frame
 * size.
 */
#include "gfx/surface.hpp"

#include <fmt/format.h>

#include <vector>

#include "gfx/canvas.hpp"
#include "gfx/context.hpp"
#include "gfx/gpu.hpp"
#include "gfx/image.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// Builds a framebuffer whose only colour attachment, level 0 of the texture, is used for both
// drawing and reading. On failure the framebuffer is deleted and the GL status is reported in hex.
// On success the RenderTarget takes the framebuffer, the texture and a strong reference to the
// context obtained from core.self.
Result<std::unique_ptr<detail::RenderTarget>> make_target(detail::ContextCore& core, detail::TexturePtr texture) {
  GLuint fbo = 0;
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, texture->id(), 0);
  glNamedFramebufferDrawBuffer(fbo, GL_COLOR_ATTACHMENT0);
  glNamedFramebufferReadBuffer(fbo, GL_COLOR_ATTACHMENT0);
  const GLenum status = glCheckNamedFramebufferStatus(fbo, GL_DRAW_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glDeleteFramebuffers(1, &fbo);
    return Error(fmt::format("framebuffer incomplete (0x{:04X})", unsigned(status)));
  }
  return std::make_unique<detail::RenderTarget>(core.self.lock(), std::move(texture), fbo);
}

}  // namespace

// The blur frame starts as the surface's own size; create_render_surface(Canvas&) overwrites it
// afterwards. canvas_ is declared last, so the Canvas is built after target_ and info_ are set.
Surface::Surface(std::unique_ptr<detail::RenderTarget> target, const ImageInfo& info)
    : target_(std::move(target)),
      info_(info),
      blur_frame_width_(info.width),
      blur_frame_height_(info.height),
      canvas_(std::make_unique<Canvas>(*this)) {}

Surface::~Surface() = default;

void Surface::flush() {
  if (target_->alive()) glFlush();
}

// The context is made current before any GL call. The copy is a GPU-side copy of the whole of
// level 0, so later drawing on the surface cannot reach the image. It is tagged premultiplied
// because surface pixels are premultiplied.
ImagePtr Surface::make_image_snapshot() {
  if (!target_->alive()) return nullptr;
  target_->core()->make_current_if_needed();
  const detail::TexturePtr& source = target_->texture();
  detail::TexturePtr copy = target_->core()->create_texture(source->width(), source->height(), source->format(), true);
  if (!copy) return nullptr;
  glCopyImageSubData(source->id(), GL_TEXTURE_2D, 0, 0, 0, 0, copy->id(), GL_TEXTURE_2D, 0, 0, 0, 0, source->width(),
                     source->height(), 1);
  return Image::make_from_texture(std::move(copy), AlphaType::Premul);
}

// Passes AlphaType::Premul because that is how the surface's texture holds its pixels.
bool Surface::read_pixels(const ImageInfo& dst_info, void* dst, size_t dst_row_bytes, int src_x, int src_y) {
  if (!target_->alive()) return false;
  return detail::read_texture_pixels(*target_->texture(), AlphaType::Premul, dst_info, dst, dst_row_bytes, src_x,
                                     src_y);
}

// Example: on a 100×100 surface, a 50×50 source at (-10, 80) is trimmed to the area (0, 80)–(40,
// 100), so w = 40 and h = 20. Reading starts 0 rows and 10 pixels into the source, and the rows
// are converted into a tightly packed 40 × 4-byte-per-row buffer before the upload.
bool Surface::write_pixels(const ImageInfo& src_info, const void* src, size_t src_row_bytes, int x, int y) {
  if (!target_->alive() || src == nullptr || src_info.color_type == ColorType::Unknown || src_info.is_empty()) {
    return false;
  }
  if (src_row_bytes < src_info.min_row_bytes()) return false;
  target_->core()->make_current_if_needed();
  IRect area = IRect::from_xywh(x, y, src_info.width, src_info.height);
  // intersect returns false when the rectangle lies wholly outside the surface, which is the
  // "nothing overlaps" case.
  if (!area.intersect(IRect::from_wh(width(), height()))) return false;
  const int w = int(area.width()), h = int(area.height());
  const uint8_t* from = static_cast<const uint8_t*>(src) + size_t(area.top - y) * src_row_bytes +
                        size_t(area.left - x) * size_t(src_info.bytes_per_pixel());
  const ImageInfo tight = ImageInfo::make_rgba_premul(w, h);
  std::vector<uint8_t> pixels(tight.min_row_bytes() * size_t(h));
  detail::convert_pixels(src_info.with_size(w, h), from, src_row_bytes, tight, pixels.data(), tight.min_row_bytes());
  // The pixel store is reset right before the upload, which reads the tightly packed buffer.
  detail::reset_pixel_store();
  glTextureSubImage2D(target_->texture()->id(), 0, area.left, area.top, w, h, GL_RGBA, GL_UNSIGNED_BYTE,
                      pixels.data());
  return true;
}

// The message is built first so that every failure carries the same context over its cause. The
// checks run in order: positive size, the context's largest texture, a real texture name (0 never
// is), a 2D target, and a level-0 GL_RGBA8 format at least width × height. A larger texture is
// accepted, and the surface covers width × height of it from texel (0, 0). Nothing is written to
// the texture before make_target.
Result<SurfacePtr> surface_from_gl_texture(DirectContext& context, uint32_t texture, int32_t width, int32_t height) {
  const std::string message = fmt::format(
      "Failed to create surface with width `{}`, height `{}`, and color type `{}` for GL texture `{}`", width, height,
      color_type_name(ColorType::RGBA_8888), texture);
  detail::ContextCore& core = context.core();
  if (width <= 0 || height <= 0) return Error("the size is not positive").context(message);
  if (width > core.max_texture_size || height > core.max_texture_size) {
    return Error("the size exceeds the largest texture").context(message);
  }
  if (texture == 0 || glIsTexture(texture) != GL_TRUE) return Error("not a GL texture").context(message);
  // Stale errors are cleared first so that the glGetError check reflects only the target query.
  detail::clear_gl_errors();
  GLint target = 0;
  glGetTextureParameteriv(texture, GL_TEXTURE_TARGET, &target);
  if (glGetError() != GL_NO_ERROR || target != GL_TEXTURE_2D) return Error("not a 2D texture").context(message);
  GLint format = 0, tex_width = 0, tex_height = 0;
  glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &tex_width);
  glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_HEIGHT, &tex_height);
  if (format != GL_RGBA8) return Error("the texture is not GL_RGBA8").context(message);
  if (tex_width < width || tex_height < height) {
    return Error(fmt::format("the texture is only {} by {} pixels", tex_width, tex_height)).context(message);
  }
  auto wrapped = std::make_shared<detail::Texture>(core.self.lock(), texture, width, height, GLenum(GL_RGBA8), false,
                                                   false);
  auto target_result = make_target(core, std::move(wrapped));
  if (!target_result.ok()) return std::move(target_result).error().context(message);
  return std::make_shared<Surface>(std::move(*target_result), ImageInfo::make_rgba_premul(width, height));
}

namespace {

// The colour type is checked before the size is clamped. A 0×0 request therefore gives a 1×1
// surface whose ImageInfo reports the clamped size, while the error message keeps the size as
// passed. A null core or a dead context fails before any allocation.
Result<SurfacePtr> create_render_surface_on(detail::ContextCore* core, int32_t width, int32_t height,
                                            ColorType color_type) {
  const std::string message = fmt::format("Failed to create surface with width `{}`, height `{}`, and color type `{}`",
                                          width, height, color_type_name(color_type));
  if (color_type != ColorType::RGBA_8888) return Error("only RGBA8888 surfaces can be drawn on").context(message);
  const int32_t w = std::max(width, 1), h = std::max(height, 1);
  if (core == nullptr || !core->alive) return Error("the GPU context is gone").context(message);
  detail::TexturePtr texture = core->create_texture(w, h, GL_RGBA8, true);
  if (!texture) return Error("no texture of that size can be allocated").context(message);
  // New surfaces start transparent, also when the texture comes from the pool.
  const GLuint zero[4] = {0, 0, 0, 0};
  glClearTexImage(texture->id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  auto target = make_target(*core, std::move(texture));
  if (!target.ok()) return std::move(target).error().context(message);
  return std::make_shared<Surface>(std::move(*target), ImageInfo::make_rgba_premul(w, h));
}

}  // namespace

Result<SurfacePtr> create_render_surface(DirectContext& context, int32_t width, int32_t height,
                                         ColorType color_type) {
  return create_render_surface_on(&context.core(), width, height, color_type);
}

// Uses the GPU context of the canvas's own surface. On success it copies that surface's blur
// frame, which is itself inherited when that surface was made for a canvas, so a chain of working
// surfaces keeps the outermost frame.
Result<SurfacePtr> create_render_surface(Canvas& canvas, int32_t width, int32_t height, ColorType color_type) {
  Result<SurfacePtr> made =
      create_render_surface_on(canvas.surface().render_target().core(), width, height, color_type);
  if (made.ok()) {
    (*made)->blur_frame_width_ = canvas.surface().blur_frame_width();
    (*made)->blur_frame_height_ = canvas.surface().blur_frame_height();
  }
  return made;
}

}  // namespace gfx
