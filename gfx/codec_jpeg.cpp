// JPEG decoding with libjpeg-turbo. libjpeg reports errors by longjmp (through
// our error manager), so the function that calls it keeps no C++ objects with
// destructors in its frame; buffers belong to the caller.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// Progressive files can hold thousands of tiny scans, each a full pass over
// the coefficients; real pictures use a handful.
constexpr int MAX_SCANS = 500;
constexpr long MAX_DECODER_MEMORY = 512L << 20;

struct JpegErrorManager {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

struct JpegProgress {
  jpeg_progress_mgr mgr;
  JpegErrorManager* errors;
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}

void on_jpeg_progress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_SCANS) {
    std::snprintf(progress->errors->message, sizeof progress->errors->message, "more than %d scans", MAX_SCANS);
    std::longjmp(progress->errors->jump, 1);
  }
}

// Decodes into *bitmap (RGBA, or CMYK bytes when *cmyk is set afterwards).
bool jpeg_decode_into(const uint8_t* data, size_t size, const DecodeLimits* limits, Bitmap* bitmap, bool* cmyk,
                      JpegErrorManager* errors) {
  jpeg_decompress_struct cinfo;
  JpegProgress progress;
  cinfo.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = on_jpeg_error;
  errors->mgr.output_message = on_jpeg_message;
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = MAX_DECODER_MEMORY;
  progress.mgr.progress_monitor = on_jpeg_progress;
  progress.errors = errors;
  cinfo.progress = &progress.mgr;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!detail::check_decode_size(cinfo.image_width, cinfo.image_height, *limits).ok()) {
    std::snprintf(errors->message, sizeof errors->message, "Image of `%u` by `%u` pixels exceeds the decoding limits",
                  unsigned(cinfo.image_width), unsigned(cinfo.image_height));
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  *cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 4) {
    std::snprintf(errors->message, sizeof errors->message, "unexpected JPEG pixel layout");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  try {
    bitmap->info = ImageInfo::make(int32_t(cinfo.output_width), int32_t(cinfo.output_height), ColorType::RGBA_8888,
                                   AlphaType::Opaque);
    bitmap->row_bytes = size_t(cinfo.output_width) * 4;
    bitmap->pixels.assign(bitmap->row_bytes * cinfo.output_height, 0);
  } catch (const std::bad_alloc&) {
    std::snprintf(errors->message, sizeof errors->message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = bitmap->pixels.data() + size_t(cinfo.output_scanline) * bitmap->row_bytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Whatever follows the last scan does not matter.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

namespace detail {

Result<Bitmap> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  JpegErrorManager errors{};
  Bitmap bitmap;
  bool cmyk = false;
  if (!jpeg_decode_into(bytes.data(), bytes.size(), &limits, &bitmap, &cmyk, &errors)) {
    if (std::strstr(errors.message, "exceeds the decoding limits") != nullptr) return Error(errors.message);
    return Error(std::string("Failed to decode JPEG: ") + errors.message);
  }
  if (cmyk) {
    // CMYK JPEGs are stored inverted (as Adobe writes them): channel × K gives RGB.
    for (int y = 0; y < bitmap.info.height; ++y) {
      uint8_t* p = bitmap.row(y);
      for (int x = 0; x < bitmap.info.width; ++x, p += 4) {
        const unsigned k = p[3];
        p[0] = mul_div_255_round(p[0], k);
        p[1] = mul_div_255_round(p[1], k);
        p[2] = mul_div_255_round(p[2], k);
        p[3] = 255;
      }
    }
  }
  return bitmap;
}

}  // namespace detail

}  // namespace gfx
