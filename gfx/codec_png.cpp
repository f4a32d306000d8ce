// PNG decoding and encoding with libpng. libpng reports errors by longjmp, so
// the functions that call it keep no C++ objects with destructors in their
// frames; buffers belong to the callers.
#include <png.h>

#include <algorithm>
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
  bool out_of_memory = false;
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", text);
  // libpng says "Out of memory" or "insufficient memory".
  if (std::strstr(text, "memory") != nullptr) io->out_of_memory = true;
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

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

struct PngRead {
  PngIo io;
  detail::DecodeBudget* budget = nullptr;
  Bitmap* bitmap = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  bool rows_begun = false;  // the canvas exists: a failure only cuts the picture short
  png_uint_32 width = 0, height = 0;
  bool interlaced = false;
};

// Allocates the canvas and row pointers, charged already; false with the
// message set when out of memory.
bool png_prepare_rows(PngRead* read, png_uint_32 width, png_uint_32 height) {
  auto canvas = detail::allocate_rgba(width, height, "PNG");
  if (!canvas.ok()) {
    std::snprintf(read->io.message, sizeof read->io.message, "out of memory");
    return false;
  }
  try {
    read->rows->resize(height);
  } catch (const std::bad_alloc&) {
    std::snprintf(read->io.message, sizeof read->io.message, "out of memory");
    return false;
  }
  *read->bitmap = std::move(*canvas);
  for (png_uint_32 y = 0; y < height; ++y) {
    (*read->rows)[y] = read->bitmap->pixels.data() + size_t(y) * read->bitmap->row_bytes;
  }
  return true;
}

// Progressive reading: libpng is handed the whole file at once and gives
// each row as soon as its data is inflated, so a file cut short simply stops
// giving rows (a pulling reader would fail on the last read instead, losing
// the rows of the part it did hold). The callbacks report failures through
// png_error, which jumps back to png_decode_into.
void png_info_ready(png_structp png, png_infop info) {
  auto* read = static_cast<PngRead*>(png_get_progressive_ptr(png));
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
  if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "unexpected PNG pixel layout");
  if (width != read->width || height != read->height) png_error(png, "unexpected PNG size");
  if (!png_prepare_rows(read, width, height)) {
    read->io.out_of_memory = true;
    png_error(png, read->io.message);
  }
  read->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  read->rows_begun = true;
}

// No exception may cross libpng's frames: one thrown here ends as a libpng
// error (jumping from inside a handler is not allowed, so after it).
void on_png_info(png_structp png, png_infop info) {
  bool failed = false;
  try {
    png_info_ready(png, info);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    static_cast<PngRead*>(png_get_progressive_ptr(png))->io.out_of_memory = true;
    png_error(png, "out of memory");
  }
}

// Each row as it comes; of an interlaced picture, a pass's pixels only at
// their own places (libpng also offers them, repeated, as a blocky preview
// of the rows and columns later passes fill: those stay transparent until
// their own data arrives).
void on_png_row(png_structp png, png_bytep row, png_uint_32 row_num, int pass) {
  static constexpr png_uint_32 x_start[7] = {0, 4, 0, 2, 0, 1, 0}, x_step[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr png_uint_32 y_start[7] = {0, 0, 4, 0, 2, 0, 1}, y_step[7] = {8, 8, 8, 4, 4, 2, 2};
  auto* read = static_cast<PngRead*>(png_get_progressive_ptr(png));
  if (row == nullptr || row_num >= read->rows->size()) return;
  uint8_t* out = (*read->rows)[row_num];
  if (!read->interlaced) {
    std::memcpy(out, row, size_t(read->width) * 4);
    return;
  }
  if (pass < 0 || pass > 6 || row_num % y_step[pass] != y_start[pass]) return;
  for (png_uint_32 x = x_start[pass]; x < read->width; x += x_step[pass]) std::memcpy(out + 4 * x, row + 4 * x, 4);
}

void on_png_end(png_structp, png_infop) {}

// Decodes into *read->bitmap (RGBA, tight rows).
bool png_decode_into(PngRead* read) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read->io, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(read->io.message, sizeof read->io.message, "cannot create the PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(read->io.message, sizeof read->io.message, "cannot create the PNG reader");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int32_t side = read->budget->limits().max_side;
  png_set_user_limits(png, png_uint_32(side > 0 ? side : 1), png_uint_32(side > 0 ? side : 1));
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, png_alloc_size_t(8) << 20);
  // Only the pixels matter: ancillary chunks (text, colour profiles) are
  // skipped unread rather than inflated.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_progressive_read_fn(png, read, on_png_info, on_png_row, on_png_end);
  png_process_data(png, info, const_cast<png_bytep>(read->io.data), read->io.size);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read->rows_begun) {
    std::snprintf(read->io.message, sizeof read->io.message, "no image data");
    return false;
  }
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

Result<Bitmap> decode_png(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  // The size in the header is checked before libpng sees the data.
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return decode_error("PNG", "missing image header");
  }
  const uint32_t width = read_be32(bytes.data() + 16), height = read_be32(bytes.data() + 20);
  QV_TRY(budget.check_size(width, height));
  // Charged from the header before libpng allocates anything: libpng keeps
  // the previous and the current row of the file, plus zlib's window, and
  // inflates and unfilters every byte of the file's rows once.
  const uint64_t bit_depth = std::clamp<uint64_t>(bytes[24], 1, 16);
  const uint64_t channels = bytes[25] == 0 || bytes[25] == 3 ? 1 : bytes[25] == 2 ? 3 : bytes[25] == 4 ? 2 : 4;
  const uint64_t source_row_bytes = (uint64_t(width) * channels * bit_depth + 7) / 8 + 1;
  QV_TRY(budget.charge_bytes(uint64_t(height) * sizeof(png_bytep) + 2 * source_row_bytes + (64 << 10)));
  QV_TRY(budget.charge_work(uint64_t(height) * source_row_bytes));
  QV_TRY(budget.charge_bytes(uint64_t(width) * height * 4));
  QV_TRY(budget.charge_work(uint64_t(width) * height * 4));
  PngRead read;
  read.width = width;
  read.height = height;
  read.io.data = bytes.data();
  read.io.size = bytes.size();
  read.budget = &budget;
  Bitmap bitmap;
  std::vector<png_bytep> rows;
  read.bitmap = &bitmap;
  read.rows = &rows;
  if (!png_decode_into(&read)) {
    // Running out of memory refuses the picture; it says nothing of the file.
    if (read.io.out_of_memory) return decode_error("PNG", "out of memory");
    // Cut short or damaged past the header: the rows read stay, the rest is transparent.
    if (!read.rows_begun) return decode_error("PNG", read.io.message);
  }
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
