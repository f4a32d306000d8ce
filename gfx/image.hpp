#pragma once
// Images: immutable pictures that can be drawn, sampled by shaders, read back
// and encoded. A GPU image holds a texture of the context it was made on (a
// surface snapshot, an uploaded copy); a raster image holds its own copy of
// CPU pixels and is uploaded on first draw. Premultiplied inside; a raster
// image declared unpremultiplied is premultiplied when it is drawn.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gfx/bitmap.hpp"
#include "gfx/shader.hpp"
#include "gfx/types.hpp"
#include "util/error.hpp"

namespace gfx {

class DirectContext;
namespace detail {
class Texture;
}

class Image : public std::enable_shared_from_this<Image> {
 public:
  // A raster image over a copy of the pixels (RGBA8888 or Alpha8, any alpha type).
  static quenvara::Result<ImagePtr> make_raster_copy(const ImageInfo& info, const void* pixels, size_t row_bytes);
  // A raster image that takes the bitmap's pixels over.
  static quenvara::Result<ImagePtr> make_raster(Bitmap bitmap);
  // A raster image that takes the buffer over: tight rows (RGBA8888 or
  // Alpha8, any alpha type), no copy and no fill.
  static quenvara::Result<ImagePtr> make_raster(const ImageInfo& info, PixelBuffer pixels);
  // Decodes the bytes of a picture now, under the default limits; see decode_image().
  static quenvara::Result<ImagePtr> make_from_encoded(std::span<const uint8_t> bytes);
  // Renderer use: a GPU image over a texture it owns.
  static ImagePtr make_from_texture(std::shared_ptr<detail::Texture> texture, AlphaType alpha_type);

  const ImageInfo& info() const { return info_; }
  int width() const { return info_.width; }
  int height() const { return info_.height; }
  IRect bounds() const { return info_.bounds(); }
  ColorType color_type() const { return info_.color_type; }
  AlphaType alpha_type() const { return info_.alpha_type; }
  bool is_alpha_only() const { return info_.color_type == ColorType::Alpha_8; }
  bool is_texture_backed() const { return texture_backed_; }
  // False for a GPU image whose context is gone.
  bool is_valid() const;

  // Copies the pixels of the rectangle (src_x, src_y, dst width, dst height),
  // trimmed to the image, into the matching place of dst; the rest of dst is
  // left as it was. dst may be RGBA8888 (premultiplied, unpremultiplied or
  // opaque) or Alpha8. False when nothing overlaps, row bytes are too small or
  // the pixels cannot be reached.
  bool read_pixels(const ImageInfo& dst_info, void* dst, size_t dst_row_bytes, int src_x, int src_y) const;

  // A GPU copy of this image on the context (itself when it already is one there).
  quenvara::Result<ImagePtr> make_texture_image(DirectContext& context) const;

  ShaderPtr make_shader(TileMode tile_x, TileMode tile_y, const SamplingOptions& sampling,
                        const Matrix* local = nullptr) const;
  ShaderPtr make_shader(const SamplingOptions& sampling, const Matrix* local = nullptr) const {
    return make_shader(TileMode::Clamp, TileMode::Clamp, sampling, local);
  }

  // Renderer use.
  std::span<const uint8_t> raster_pixels() const {
    return buffer_.data() != nullptr ? std::span<const uint8_t>(buffer_.data(), buffer_.size())
                                     : std::span<const uint8_t>(pixels_);
  }
  size_t raster_row_bytes() const { return row_bytes_; }
  std::shared_ptr<detail::Texture>& cached_texture() const { return texture_; }

  Image(const ImageInfo& info, std::vector<uint8_t> pixels, size_t row_bytes, std::shared_ptr<detail::Texture> texture,
        bool texture_backed);

 private:
  ImageInfo info_;
  std::vector<uint8_t> pixels_;
  PixelBuffer buffer_;  // the pixels instead, when taken over from a buffer
  size_t row_bytes_ = 0;
  mutable std::shared_ptr<detail::Texture> texture_;
  bool texture_backed_ = false;
};

}  // namespace gfx
