// WebP decoding with libwebp: still pictures and the first frame of an
// animation, lossy or lossless. The incremental decoder gives the rows it
// could decode, so a file cut short keeps its top and the rest stays
// transparent.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// libwebp reserves a lossless picture's code tables for every code group the
// file declares (at most 2^16, about 20 KB each), but writes only the tables
// whose codes the file spells out: at the densest a 1 KB table for 4 bits of
// file. So what a decode holds of them is bounded by the file's size.
constexpr uint64_t CODE_TABLE_BYTES_PER_FILE_BYTE = 3 << 10;
constexpr uint64_t MAX_CODE_GROUPS = 1 << 16;
constexpr uint64_t CODE_GROUP_BYTES = 20'600;

uint64_t code_table_bytes(uint64_t width, uint64_t height, size_t file_bytes) {
  const uint64_t groups = std::min(MAX_CODE_GROUPS, std::max<uint64_t>(1000, (width + 3) / 4 * ((height + 3) / 4)));
  return std::min(groups * CODE_GROUP_BYTES, uint64_t(file_bytes) * CODE_TABLE_BYTES_PER_FILE_BYTE) + (64 << 10);
}

// Memory and work of decoding one frame of width by height pixels, beyond
// the canvas: lossless frames keep a 32-bit pixel of their own for each pixel
// plus the code tables, lossy ones a few rows of macroblocks and, with
// transparency, an alpha plane (itself coded losslessly).
void frame_costs(const WebPBitstreamFeatures& features, uint64_t w, uint64_t h, size_t file_bytes, uint64_t* bytes,
                 uint64_t* work) {
  if (features.format == 2) {
    *bytes = 4 * w * h + 128 * w + code_table_bytes(w, h, file_bytes);
    *work = 24 * w * h;
  } else {
    *bytes = 256 * w + (64 << 10);
    *work = 8 * w * h;
    if (features.has_alpha) {
      *bytes += 5 * w * h + code_table_bytes(w, h, file_bytes);
      *work += 8 * w * h;
    }
  }
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct IdecDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

}  // namespace

namespace detail {

Result<Bitmap> decode_webp(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  // The demuxer walks every chunk and keeps a record of each (about 40 bytes
  // for a chunk of at least 8) and of each frame (about 100 for at least 37).
  QV_TRY(budget.charge_work(bytes.size()));
  QV_TRY(budget.charge_bytes(6 * uint64_t(bytes.size()) + 1024));
  WebPData data{bytes.data(), bytes.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemuxPartial(&data, &state));
  if (!demux || state == WEBP_DEMUX_PARSE_ERROR || state == WEBP_DEMUX_PARSING_HEADER) {
    return decode_error("WebP", "invalid file header");
  }
  const uint64_t screen_w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const uint64_t screen_h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  QV_TRY(budget.check_size(screen_w, screen_h));
  WebPIterator frame{};
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return decode_error("WebP", "no image in the file");
  const uint64_t x = uint64_t(std::max(frame.x_offset, 0)), y = uint64_t(std::max(frame.y_offset, 0));
  const uint64_t w = uint64_t(std::max(frame.width, 0)), h = uint64_t(std::max(frame.height, 0));
  const uint8_t* fragment = frame.fragment.bytes;
  const size_t fragment_size = frame.fragment.size;
  WebPDemuxReleaseIterator(&frame);
  if (w == 0 || h == 0 || x + w > screen_w || y + h > screen_h) return decode_error("WebP", "invalid frame");

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decode_error("WebP", "incompatible library");
  const VP8StatusCode features = WebPGetFeatures(fragment, fragment_size, &config.input);
  if (features != VP8_STATUS_OK && features != VP8_STATUS_NOT_ENOUGH_DATA) {
    return decode_error("WebP", "invalid frame header");
  }
  // As with GIF, the canvas ends where the first frame does; its origin stays.
  const uint64_t canvas_w = x + w, canvas_h = y + h;
  uint64_t own_bytes = 0, own_work = 0;
  frame_costs(config.input, w, h, fragment_size, &own_bytes, &own_work);
  QV_TRY(budget.charge_bytes(own_bytes));
  QV_TRY(budget.charge_work(own_work));
  QV_TRY_ASSIGN(Bitmap bitmap, allocate_canvas(budget, canvas_w, canvas_h, "WebP"));
  // Too short to say what the frame is: nothing of it could be read.
  if (features != VP8_STATUS_OK) return bitmap;

  uint8_t* origin = bitmap.row(int(y)) + 4 * x;
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = origin;
  config.output.u.RGBA.stride = int(bitmap.row_bytes);
  config.output.u.RGBA.size = bitmap.row_bytes * (h - 1) + w * 4;
  int rows_done = 0;
  {
    // Without data, making the decoder fails only for want of memory.
    std::unique_ptr<WebPIDecoder, IdecDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) return decode_error("WebP", "out of memory");
    {
      // Cut short (suspended) or damaged, the rows decoded so far stay;
      // running out of memory refuses the picture.
      if (WebPIUpdate(decoder.get(), fragment, fragment_size) == VP8_STATUS_OUT_OF_MEMORY) {
        return decode_error("WebP", "out of memory");
      }
      int last_y = 0, width = 0, height = 0, stride = 0;
      if (WebPIDecGetRGB(decoder.get(), &last_y, &width, &height, &stride) != nullptr) {
        rows_done = std::clamp(last_y, 0, int(h));
      }
    }
  }
  WebPFreeDecBuffer(&config.output);
  // Rows past the last whole one may hold half-decoded pixels.
  for (uint64_t row = uint64_t(rows_done); row < h; ++row) std::memset(bitmap.row(int(y + row)) + 4 * x, 0, 4 * w);
  finish_rgba(bitmap);
  return bitmap;
}

}  // namespace detail

}  // namespace gfx
