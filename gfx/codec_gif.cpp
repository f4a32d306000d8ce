// GIF decoding with giflib: the first frame only, placed on the logical
// screen; whatever the frame does not cover, its transparent colour and the
// rows that a cut-short or damaged file does not give stay transparent.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int on_gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (n <= 0) return 0;
  const size_t k = std::min(size_t(n), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, k);
  src->pos += k;
  return int(k);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif != nullptr) DGifCloseFile(gif, &error);
  }
};

Error gif_error(int code) {
  if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return detail::decode_error("GIF", "out of memory");
  const char* text = GifErrorString(code);
  return detail::decode_error("GIF", text != nullptr ? text : "unknown error");
}

}  // namespace

namespace detail {

Result<Bitmap> decode_gif(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  GifSource source{bytes.data(), bytes.size(), 0};
  int error = 0;
  GifCloser file{DGifOpen(&source, on_gif_read, &error)};
  if (file.gif == nullptr) return gif_error(error);
  GifFileType* gif = file.gif;
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gif_error(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return decode_error("GIF", "no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gif_error(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 0x01) != 0) {
        transparent = block[4];
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gif_error(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_error(gif->Error);
    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
      return decode_error("GIF", "invalid frame");
    }
    // The canvas ends where the frame does: the logical screen's margin to the
    // right of and below the frame would only ever be transparent, and a tiny
    // file must not make a huge, empty picture. The top-left origin stays, so
    // everything the frame draws keeps its place. A file without a screen
    // size takes the frame's extent.
    const int64_t reach_w = int64_t(frame.Left) + frame.Width;
    const int64_t reach_h = int64_t(frame.Top) + frame.Height;
    const int64_t canvas_w = std::max<int64_t>(1, gif->SWidth > 0 ? std::min<int64_t>(gif->SWidth, reach_w) : reach_w);
    const int64_t canvas_h = std::max<int64_t>(1, gif->SHeight > 0 ? std::min<int64_t>(gif->SHeight, reach_h) : reach_h);
    QV_TRY(budget.check_size(uint64_t(canvas_w), uint64_t(canvas_h)));
    QV_TRY(budget.check_size(uint64_t(frame.Width), uint64_t(frame.Height)));
    // Every row of the frame is inflated, on the canvas or not.
    QV_TRY(budget.charge_bytes(uint64_t(frame.Width)));
    QV_TRY(budget.charge_work(uint64_t(frame.Width) * uint64_t(frame.Height)));
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return decode_error("GIF", "no colour table");
    QV_TRY_ASSIGN(Bitmap bitmap, allocate_canvas(budget, uint64_t(canvas_w), uint64_t(canvas_h), "GIF"));
    std::vector<GifPixelType> line;
    try {
      line.resize(size_t(frame.Width));
    } catch (const std::bad_alloc&) {
      return decode_error("GIF", "out of memory");
    }
    // Interlaced rows arrive in four passes.
    static constexpr int pass_start[4] = {0, 4, 2, 1};
    static constexpr int pass_step[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    bool readable = true;
    for (int pass = 0; pass < passes && readable; ++pass) {
      const int start = frame.Interlace ? pass_start[pass] : 0;
      const int step = frame.Interlace ? pass_step[pass] : 1;
      for (int row = start; row < frame.Height; row += step) {
        const int64_t y = int64_t(frame.Top) + row;
        // Rows below the canvas are only read to reach a later pass.
        if (y >= canvas_h && !frame.Interlace) break;
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) {
          if (gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return gif_error(gif->Error);
          // Cut short or damaged: the rows not read stay transparent.
          readable = false;
          break;
        }
        if (y >= canvas_h) continue;
        uint8_t* out = bitmap.row(int(y));
        for (int x = 0; x < frame.Width; ++x) {
          const int64_t cx = int64_t(frame.Left) + x;
          if (cx >= canvas_w) break;
          const int index = line[size_t(x)];
          if (index == transparent || index >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[index];
          uint8_t* p = out + 4 * cx;
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
          p[3] = 255;
        }
      }
    }
    finish_rgba(bitmap);
    return bitmap;
  }
}

}  // namespace detail

}  // namespace gfx
