/*
 * Builds images either over CPU pixels or over a GPU texture, and moves pixels between the two.
 * Every raster constructor leaves tight rows (row bytes equal to min_row_bytes). Those rows live
 * in pixels_, or in buffer_ when taken over from a PixelBuffer, and raster_pixels() prefers
 * buffer_ while its data is non-null. read_pixels converts a trimmed rectangle into the caller's
 * format, or hands a texture-backed image to detail::read_texture_pixels. detail::texture_of
 * uploads raster pixels once per context and caches the texture in the image's mutable texture_
 * field, which make_texture_image and shaders then reuse.
 */
#include "gfx/image.hpp"

#include <cstring>

#include "gfx/codec.hpp"
#include "gfx/context.hpp"
#include "gfx/gpu.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

// texture_backed separates a GPU image from a raster one that merely caches an uploaded texture in
// the same field; row_bytes is zero for GPU images.
Image::Image(const ImageInfo& info, std::vector<uint8_t> pixels, size_t row_bytes, detail::TexturePtr texture,
             bool texture_backed)
    : info_(info), pixels_(std::move(pixels)), row_bytes_(row_bytes), texture_(std::move(texture)),
      texture_backed_(texture_backed) {}

Result<ImagePtr> Image::make_raster_copy(const ImageInfo& info, const void* pixels, size_t row_bytes) {
  if (!info.is_valid()) return Error("Invalid pixel description");
  if (pixels == nullptr) return Error("No pixels");
  // Checked before copying because the loop below reads height rows spaced row_bytes apart from
  // the caller's pointer.
  const auto size = info.compute_byte_size(row_bytes);
  if (!size) return Error("Row bytes too small for the width, or the size overflows");
  // Tight rows: the copy keeps only the pixels.
  const size_t tight = info.min_row_bytes();
  // Rows are repacked: for width 10 RGBA (tight 40) and row_bytes 64, row y is read from offset
  // 64·y and written at 40·y, dropping the 24 padding bytes.
  std::vector<uint8_t> copy(tight * size_t(info.height));
  for (int y = 0; y < info.height; ++y) {
    std::memcpy(copy.data() + size_t(y) * tight, static_cast<const uint8_t*>(pixels) + size_t(y) * row_bytes, tight);
  }
  return ImagePtr(std::make_shared<Image>(info, std::move(copy), tight, nullptr, false));
}

Result<ImagePtr> Image::make_raster(Bitmap bitmap) {
  if (!bitmap.info.is_valid()) return Error("Invalid pixel description");
  const auto size = bitmap.info.compute_byte_size(bitmap.row_bytes);
  // Refuses a bitmap whose vector is shorter than its description claims, so reading height rows
  // of row_bytes from it stays within the vector.
  if (!size || bitmap.pixels.size() < *size) return Error("Bitmap holds fewer bytes than its description needs");
  // Padded rows go through the copy path, so a raster image made here keeps tight rows, which
  // texture_of's upload relies on.
  if (bitmap.row_bytes != bitmap.info.min_row_bytes()) {
    return make_raster_copy(bitmap.info, bitmap.pixels.data(), bitmap.row_bytes);
  }
  const size_t row_bytes = bitmap.row_bytes;
  const ImageInfo info = bitmap.info;
  return ImagePtr(std::make_shared<Image>(info, std::move(bitmap.pixels), row_bytes, nullptr, false));
}

Result<ImagePtr> Image::make_raster(const ImageInfo& info, PixelBuffer pixels) {
  if (!info.is_valid()) return Error("Invalid pixel description");
  const size_t row_bytes = info.min_row_bytes();
  const auto size = info.compute_byte_size(row_bytes);
  // A null data pointer is refused because raster_pixels() treats a null buffer_ as absent and
  // would fall back to the empty pixels_.
  if (!size || pixels.data() == nullptr || pixels.size() < *size) {
    return Error("Buffer holds fewer bytes than its description needs");
  }
  // pixels_ stays empty; buffer_ is set afterwards because the constructor takes only a vector.
  auto image = std::make_shared<Image>(info, std::vector<uint8_t>{}, row_bytes, nullptr, false);
  image->buffer_ = std::move(pixels);
  return ImagePtr(std::move(image));
}

// Here rather than beside the decoders, which need nothing of images or GL.
Result<std::vector<uint8_t>> encode_png(const Image& image) {
  const ImageInfo info = ImageInfo::make(image.width(), image.height(), image.color_type(),
                                         image.alpha_type() == AlphaType::Unpremul ? AlphaType::Unpremul
                                                                                   : image.alpha_type());
  // Reads into a freshly allocated bitmap of the image's size and type, so a texture-backed image
  // is read back from the GPU before encoding.
  auto bitmap = Bitmap::allocate(info);
  if (!bitmap.ok()) return std::move(bitmap).error().context("Failed to read the image's pixels");
  if (!image.read_pixels(bitmap->info, bitmap->pixels.data(), bitmap->row_bytes, 0, 0)) {
    return Error("Failed to read the image's pixels");
  }
  return encode_png(bitmap->info, bitmap->pixels.data(), bitmap->row_bytes);
}

Result<ImagePtr> Image::make_from_encoded(std::span<const uint8_t> bytes) {
  auto decoded = decode_image(bytes);
  if (!decoded.ok()) return std::move(decoded).error();
  // Decoded pixels are taken over without a copy when their rows are tight; otherwise make_raster
  // repacks them.
  return make_raster(std::move(*decoded));
}

ImagePtr Image::make_from_texture(detail::TexturePtr texture, AlphaType alpha_type) {
  const ImageInfo info = ImageInfo::make(texture->width(), texture->height(),
                                         texture->is_alpha() ? ColorType::Alpha_8 : ColorType::RGBA_8888, alpha_type);
  // Row bytes 0 and no pixels: every pixel access for this image goes through the texture.
  return std::make_shared<Image>(info, std::vector<uint8_t>{}, 0, std::move(texture), true);
}

// Raster images are always valid; a GPU image needs its texture present and alive.
bool Image::is_valid() const { return !texture_backed_ || (texture_ && texture_->alive()); }

bool Image::read_pixels(const ImageInfo& dst_info, void* dst, size_t dst_row_bytes, int src_x, int src_y) const {
  if (texture_backed_) {
    if (!texture_) return false;
    return detail::read_texture_pixels(*texture_, info_.alpha_type, dst_info, dst, dst_row_bytes, src_x, src_y);
  }
  // The raster path accepts any non-empty destination of a known colour type; the conversion
  // itself is left to convert_pixels.
  if (dst == nullptr || dst_info.color_type == ColorType::Unknown || dst_info.is_empty()) return false;
  if (dst_row_bytes < dst_info.min_row_bytes()) return false;
  // Example: a 100×50 image read at (-10, 20) into a 30×40 destination gives the area (-10, 20,
  // 20, 60), trimmed to (0, 20, 20, 50), so 20×30 pixels are converted.
  IRect area = IRect::from_xywh(src_x, src_y, dst_info.width, dst_info.height);
  if (!area.intersect(bounds())) return false;
  const int w = int(area.width()), h = int(area.height());
  // The source starts at the trimmed corner; the destination offset is the trim amount, so in the
  // example above writing starts at destination column 10, row 0, and the first 10 columns are
  // left as they were.
  const uint8_t* src = raster_pixels().data() + size_t(area.top) * row_bytes_ + size_t(area.left) * size_t(info_.bytes_per_pixel());
  uint8_t* out = static_cast<uint8_t*>(dst) + size_t(area.top - src_y) * dst_row_bytes +
                 size_t(area.left - src_x) * size_t(dst_info.bytes_per_pixel());
  // with_size keeps each side's colour and alpha type while converting only the trimmed w×h block,
  // each side with its own row stride.
  detail::convert_pixels(info_.with_size(w, h), src, row_bytes_, dst_info.with_size(w, h), out, dst_row_bytes);
  return true;
}

Result<ImagePtr> Image::make_texture_image(DirectContext& context) const {
  if (texture_backed_) {
    // A GPU image is reused only on the same ContextCore; for any other context this returns an
    // error rather than copying the texture across.
    if (texture_ && texture_->alive() && texture_->core() == &context.core()) return shared_from_this();
    return Error("The image belongs to another GPU context");
  }
  // Uploads once per context: later calls and draws find the cached texture in texture_.
  detail::TexturePtr texture = detail::texture_of(*this, context.core());
  if (!texture) return Error("Failed to upload the image to the GPU");
  // texture_of premultiplies unpremultiplied RGBA before upload, so the wrapping image is declared
  // premultiplied; other alpha types are kept.
  const AlphaType alpha = info_.alpha_type == AlphaType::Unpremul ? AlphaType::Premul : info_.alpha_type;
  return make_from_texture(std::move(texture), alpha);
}

ShaderPtr Image::make_shader(TileMode tile_x, TileMode tile_y, const SamplingOptions& sampling,
                             const Matrix* local) const {
  // shared_from_this() needs the image to be owned by a shared_ptr, which each factory here
  // returns.
  return shaders::image(shared_from_this(), tile_x, tile_y, sampling, local);
}

namespace detail {

TexturePtr texture_of(const Image& image, ContextCore& core) {
  // A reference to the image's mutable cache, so assigning it below stores the upload even on a
  // const image.
  TexturePtr& cached = image.cached_texture();
  // A cached texture from another context, or one no longer alive, is passed over and replaced.
  if (cached && cached->alive() && cached->core() == &core) return cached;
  // A GPU image has no CPU pixels to upload, so a foreign or dead texture yields null.
  if (image.is_texture_backed()) return nullptr;
  const ImageInfo& info = image.info();
  TexturePtr texture = core.create_texture(info.width, info.height, gl_internal_format(info.color_type), true);
  if (!texture) return nullptr;
  const uint8_t* upload = image.raster_pixels().data();
  std::vector<uint8_t> premultiplied;
  if (info.color_type == ColorType::RGBA_8888 && info.alpha_type == AlphaType::Unpremul) {
    // Textures hold premultiplied pixels, so filtering never bleeds hidden colour.
    premultiplied.resize(info.min_row_bytes() * size_t(info.height));
    convert_pixels(info, upload, image.raster_row_bytes(),
                   ImageInfo::make(info.width, info.height, info.color_type, AlphaType::Premul), premultiplied.data(),
                   info.min_row_bytes());
    upload = premultiplied.data();
  }
  // Called before the upload, which passes no row length and relies on the tight rows of the
  // raster pixels.
  detail::reset_pixel_store();
  glTextureSubImage2D(texture->id(), 0, 0, 0, info.width, info.height,
                      info.color_type == ColorType::Alpha_8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE, upload);
  // Cached only after creation succeeded, so a failed creation leaves any earlier cache untouched.
  cached = texture;
  return texture;
}

}  // namespace detail

}  // namespace gfx
