#pragma once
// Surfaces: GPU render targets with a canvas. Either over an existing RGBA8 GL
// texture (not owned; row 0 is the top row) or a new offscreen target owned by
// the surface. Snapshots are copies: drawing on the surface afterwards never
// changes them, and a snapshot may be drawn back onto its own surface.

#include <cstdint>
#include <memory>

#include "gfx/shader.hpp"
#include "gfx/types.hpp"
#include "util/error.hpp"

namespace gfx {

class Canvas;
class DirectContext;
namespace detail {
class RenderTarget;
}

class Surface {
 public:
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  int width() const { return info_.width; }
  int height() const { return info_.height; }
  const ImageInfo& image_info() const { return info_; }

  // The frame whose size caps the sigma of this surface's blurs
  // (detail::FrameSigmaCap): the surface's own size, except for a working
  // surface made for a canvas, which blurs as that canvas's frame does, so
  // a blur made on it matches the same blur drawn on the frame.
  int blur_frame_width() const { return blur_frame_width_; }
  int blur_frame_height() const { return blur_frame_height_; }

  Canvas& canvas() { return *canvas_; }
  // Hands the queued drawing to the GPU.
  void flush();

  // A GPU image holding a copy of the current pixels; null when the context is
  // gone or the copy cannot be allocated.
  ImagePtr make_image_snapshot();

  // As Image::read_pixels, from the surface's current pixels.
  bool read_pixels(const ImageInfo& dst_info, void* dst, size_t dst_row_bytes, int src_x, int src_y);
  // Replaces the pixels of the rectangle (x, y, src size), trimmed to the
  // surface, by src (RGBA8888 premultiplied, opaque or unpremultiplied, or
  // Alpha8 as black with that alpha). False when nothing overlaps.
  bool write_pixels(const ImageInfo& src_info, const void* src, size_t src_row_bytes, int x, int y);

  // Renderer use.
  detail::RenderTarget& render_target() { return *target_; }
  Surface(std::unique_ptr<detail::RenderTarget> target, const ImageInfo& info);

 private:
  friend quenvara::Result<std::shared_ptr<Surface>> create_render_surface(Canvas&, int32_t, int32_t, ColorType);

  std::unique_ptr<detail::RenderTarget> target_;
  ImageInfo info_;
  int blur_frame_width_ = 0;
  int blur_frame_height_ = 0;
  std::unique_ptr<Canvas> canvas_;
};
using SurfacePtr = std::shared_ptr<Surface>;

// Wraps an existing GL_RGBA8 2D texture of width × height. Fails with "Failed to
// create surface with width `W`, height `H`, and color type `RGBA8888` for GL
// texture `T`" (over the cause) when it is not one; the texture is left as it was.
quenvara::Result<SurfacePtr> surface_from_gl_texture(DirectContext& context, uint32_t texture, int32_t width,
                                                     int32_t height);

// A new budgeted offscreen surface of max(width, 1) × max(height, 1) pixels,
// premultiplied, cleared to transparent. Fails with "Failed to create surface
// with width `W`, height `H`, and color type `C`" (the size as passed).
quenvara::Result<SurfacePtr> create_render_surface(DirectContext& context, int32_t width, int32_t height,
                                                   ColorType color_type);
// The same on the GPU context the canvas draws with; its blurs are capped as
// the canvas's frame caps them (Surface::blur_frame_width).
quenvara::Result<SurfacePtr> create_render_surface(Canvas& canvas, int32_t width, int32_t height,
                                                   ColorType color_type);

}  // namespace gfx
