// PNG decoding and encoding with libpng. libpng reports errors by longjmp, so
// the functions that call it keep no C++ objects with destructors in their
// frames; buffers belong to the callers.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

struct PngIo {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::vector<uint8_t>* out = nullptr;
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", text);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (n > io->size - io->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, io->data + io->pos, n);
  io->pos += n;
}

void on_png_write(png_structp png, png_bytep data, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  try {
    io->out->insert(io->out->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void on_png_flush(png_structp) {}

uint32_t read_be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Decodes into *bitmap (RGBA, tight rows); *rows receives the row pointers.
bool png_decode_into(PngIo* io, const DecodeLimits* limits, Bitmap* bitmap, std::vector<png_bytep>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, io, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(io->message, sizeof io->message, "cannot create the PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(io->message, sizeof io->message, "cannot create the PNG reader");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, png_uint_32(limits->max_side), png_uint_32(limits->max_side));
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, png_alloc_size_t(8) << 20);
  png_set_read_fn(png, io, on_png_read);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // No gamma or colour-space conversion: the file's values are the pixels.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(width) * 4) {
    std::snprintf(io->message, sizeof io->message, "unexpected PNG pixel layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    bitmap->info = ImageInfo::make(int32_t(width), int32_t(height), ColorType::RGBA_8888, AlphaType::Unpremul);
    bitmap->row_bytes = size_t(width) * 4;
    bitmap->pixels.assign(bitmap->row_bytes * height, 0);
    rows->resize(height);
  } catch (const std::bad_alloc&) {
    std::snprintf(io->message, sizeof io->message, "out of memory");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = bitmap->pixels.data() + size_t(y) * bitmap->row_bytes;
  png_read_image(png, rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool png_encode_rows(PngIo* io, png_uint_32 width, png_uint_32 height, int color_type, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(io->message, sizeof io->message, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(io->message, sizeof io->message, "cannot create the PNG writer");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, io, on_png_write, on_png_flush);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

namespace detail {

Result<Bitmap> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  // The size in the header is checked before libpng sees the data.
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return Error("Failed to decode PNG: missing image header");
  }
  if (auto size = check_decode_size(read_be32(bytes.data() + 16), read_be32(bytes.data() + 20), limits); !size.ok()) {
    return std::move(size).error();
  }
  PngIo io;
  io.data = bytes.data();
  io.size = bytes.size();
  Bitmap bitmap;
  std::vector<png_bytep> rows;
  if (!png_decode_into(&io, &limits, &bitmap, &rows)) return Error(std::string("Failed to decode PNG: ") + io.message);
  finish_rgba(bitmap);
  return bitmap;
}

}  // namespace detail

Result<std::vector<uint8_t>> encode_png(const ImageInfo& info, const void* pixels, size_t row_bytes) {
  if (!info.is_valid() || pixels == nullptr) return Error("Failed to encode PNG: invalid pixels");
  if (!info.compute_byte_size(row_bytes)) return Error("Failed to encode PNG: row bytes too small");
  const bool opaque = info.alpha_type == AlphaType::Opaque && info.color_type == ColorType::RGBA_8888;
  const size_t channels = opaque ? 3 : 4;
  const size_t out_row = size_t(info.width) * channels;
  std::vector<uint8_t> converted(out_row * size_t(info.height));
  for (int y = 0; y < info.height; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(pixels) + size_t(y) * row_bytes;
    uint8_t* d = converted.data() + size_t(y) * out_row;
    for (int x = 0; x < info.width; ++x) {
      if (info.color_type == ColorType::Alpha_8) {
        d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = 0;
        d[4 * x + 3] = s[x];
      } else if (opaque) {
        std::memcpy(d + 3 * x, s + 4 * x, 3);
      } else if (info.alpha_type == AlphaType::Unpremul) {
        std::memcpy(d + 4 * x, s + 4 * x, 4);
      } else {
        const unsigned a = s[4 * x + 3];
        for (int c = 0; c < 3; ++c) d[4 * x + c] = unpremul_channel(s[4 * x + c], a);
        d[4 * x + 3] = uint8_t(a);
      }
    }
  }
  std::vector<png_bytep> rows(size_t(info.height));
  for (int y = 0; y < info.height; ++y) rows[size_t(y)] = converted.data() + size_t(y) * out_row;
  std::vector<uint8_t> out;
  out.reserve(converted.size() / 2 + 1024);
  PngIo io;
  io.out = &out;
  if (!png_encode_rows(&io, png_uint_32(info.width), png_uint_32(info.height),
                       opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, rows.data())) {
    return Error(std::string("Failed to encode PNG: ") + io.message);
  }
  return out;
}

}  // namespace gfx
