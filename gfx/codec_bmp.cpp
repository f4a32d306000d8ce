// BMP decoding of our own (no maintained library in the distribution reads
// BMP on its own, under our limits and fuzzed with our code): the Windows and
// OS/2 headers; 1, 4 and 8 bits a pixel through a colour table, RLE4 and
// RLE8; 16, 24 and 32 bits a pixel, plain or with channel masks. Also the
// pixel part of an icon entry, with its 1-bit transparency mask. Rows the file
// does not hold, and pixels an RLE picture skips, stay transparent.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  static Mask of(uint32_t m) {
    Mask out;
    out.mask = m;
    if (m != 0) {
      out.shift = std::countr_zero(m);
      out.max = m >> out.shift;
    }
    return out;
  }
  // The channel scaled to 8 bits; `none` when the mask is empty.
  uint8_t get(uint32_t pixel, uint8_t none) const {
    if (max == 0) return none;
    return uint8_t((uint64_t((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

struct DibHeader {
  uint32_t header_size = 0;
  int64_t width = 0, height = 0;  // height of the picture (an icon's half of the declared one)
  bool top_down = false;
  int bpp = 0;
  uint32_t compression = BI_RGB;
  Mask r, g, b, a;
  bool alpha_channel = false;             // 32-bit pixels whose alpha may be meant
  std::vector<std::array<uint8_t, 4>> colours;  // RGBA
  size_t header_end = 0;                  // offset after the header, masks and colour table
};

Result<DibHeader> read_dib_header(std::span<const uint8_t> dib, bool icon) {
  const char* what = icon ? "ICO" : "BMP";
  if (dib.size() < 12) return detail::decode_error(what, "missing image header");
  DibHeader h;
  h.header_size = le32(dib.data());
  const uint8_t* p = dib.data();
  int64_t declared_height = 0;
  bool os2 = false;
  if (h.header_size == 12) {
    h.width = le16(p + 4);
    declared_height = le16(p + 6);
    h.bpp = le16(p + 10);
    os2 = true;
  } else if (h.header_size >= 16 && h.header_size <= 124) {
    if (dib.size() < h.header_size) return detail::decode_error(what, "missing image header");
    h.width = int32_t(le32(p + 4));
    declared_height = int32_t(le32(p + 8));
    h.bpp = le16(p + 14);
    if (h.header_size >= 20) h.compression = le32(p + 16);
    // OS/2 2.x headers number their compressions differently; only plain
    // pixels and the two RLEs mean the same.
    if ((h.header_size == 16 || h.header_size == 64) && h.compression > BI_RLE4) {
      return detail::decode_error(what, "unsupported compression");
    }
  } else {
    return detail::decode_error(what, "unsupported image header");
  }
  if (h.width <= 0 || declared_height == 0 || declared_height == INT32_MIN) {
    return detail::decode_error(what, "invalid image size");
  }
  h.top_down = declared_height < 0;
  h.height = declared_height < 0 ? -declared_height : declared_height;
  if (icon) {
    // An icon's height counts its colour rows and its mask rows.
    h.height = std::max<int64_t>(1, h.height / 2);
  }
  size_t pos = h.header_size;
  switch (h.compression) {
    case BI_RGB:
      if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
        return detail::decode_error(what, "unsupported bits per pixel");
      }
      if (h.bpp == 16) {
        h.r = Mask::of(0x7C00), h.g = Mask::of(0x03E0), h.b = Mask::of(0x001F);
      } else if (h.bpp == 32) {
        h.r = Mask::of(0xFF0000), h.g = Mask::of(0xFF00), h.b = Mask::of(0xFF), h.a = Mask::of(0xFF000000);
        h.alpha_channel = true;
      }
      break;
    case BI_RLE8:
    case BI_RLE4:
      if (h.bpp != (h.compression == BI_RLE8 ? 8 : 4) || h.top_down || icon) {
        return detail::decode_error(what, "invalid RLE picture");
      }
      break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS: {
      if (h.bpp != 16 && h.bpp != 32) return detail::decode_error(what, "invalid channel masks");
      const bool with_alpha = h.compression == BI_ALPHABITFIELDS || h.header_size >= 56;
      // Masks sit in the larger headers, or right after the 40-byte one.
      const size_t at = h.header_size >= 52 ? 40 : h.header_size;
      const size_t count = with_alpha ? 4 : 3;
      if (dib.size() < at + 4 * count) return detail::decode_error(what, "missing channel masks");
      h.r = Mask::of(le32(p + at)), h.g = Mask::of(le32(p + at + 4)), h.b = Mask::of(le32(p + at + 8));
      if (with_alpha) h.a = Mask::of(le32(p + at + 12));
      h.alpha_channel = h.a.max != 0;
      if (h.header_size < 52) pos = at + 4 * count;
      break;
    }
    default:
      return detail::decode_error(what, "unsupported compression");
  }
  if (h.bpp <= 8) {
    const uint32_t most = 1u << h.bpp;
    uint32_t count = most;
    if (!os2 && h.header_size >= 36) {
      const uint32_t used = le32(p + 32);
      if (used != 0 && used < most) count = used;
    }
    const size_t entry = os2 ? 3 : 4;
    // A colour table cut short keeps the entries it holds; the others are black.
    h.colours.assign(most, {0, 0, 0, 255});
    for (uint32_t i = 0; i < count && pos + entry <= dib.size(); ++i, pos += entry) {
      h.colours[i] = {p[pos + 2], p[pos + 1], p[pos], 255};
    }
    if (pos < h.header_size + size_t(count) * entry) pos = h.header_size + size_t(count) * entry;
  }
  h.header_end = pos;
  return h;
}

// Row y of the file (bottom-up unless the header says otherwise) as a canvas row.
uint8_t* canvas_row(Bitmap& bitmap, const DibHeader& h, int64_t file_row) {
  return bitmap.row(int(h.top_down ? file_row : h.height - 1 - file_row));
}

void put_index(const DibHeader& h, uint8_t* out, unsigned index) {
  const auto& c = h.colours[index < h.colours.size() ? index : 0];
  std::memcpy(out, c.data(), 4);
}

// Plain rows; returns how many whole rows the data held.
int64_t read_rows(std::span<const uint8_t> data, const DibHeader& h, Bitmap& bitmap) {
  const uint64_t stride = (uint64_t(h.width) * uint64_t(h.bpp) + 31) / 32 * 4;
  const int64_t rows = std::min<int64_t>(h.height, int64_t(data.size() / stride));
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* in = data.data() + uint64_t(r) * stride;
    uint8_t* out = canvas_row(bitmap, h, r);
    for (int64_t x = 0; x < h.width; ++x, out += 4) {
      switch (h.bpp) {
        case 1: put_index(h, out, (in[x >> 3] >> (7 - (x & 7))) & 1); break;
        case 4: put_index(h, out, (in[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF); break;
        case 8: put_index(h, out, in[x]); break;
        case 24:
          out[0] = in[3 * x + 2], out[1] = in[3 * x + 1], out[2] = in[3 * x], out[3] = 255;
          break;
        default: {
          const uint32_t px = h.bpp == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
          out[0] = h.r.get(px, 0), out[1] = h.g.get(px, 0), out[2] = h.b.get(px, 0);
          out[3] = h.a.get(px, 255);
        }
      }
    }
  }
  return rows;
}

void read_rle(std::span<const uint8_t> data, const DibHeader& h, Bitmap& bitmap) {
  const bool four = h.compression == BI_RLE4;
  size_t i = 0;
  int64_t x = 0, r = 0;
  auto put = [&](unsigned index) {
    if (x < h.width && r < h.height) put_index(h, canvas_row(bitmap, h, r) + 4 * x, index);
    ++x;
  };
  while (i + 2 <= data.size() && r < h.height) {
    const unsigned count = data[i], value = data[i + 1];
    i += 2;
    if (count > 0) {
      // A run past the row's end is cut there.
      for (unsigned k = 0; k < count && x < h.width; ++k) put(four ? (k & 1 ? value & 0xF : value >> 4) : value);
    } else if (value == 0) {
      x = 0, ++r;
    } else if (value == 1) {
      return;
    } else if (value == 2) {
      if (i + 2 > data.size()) return;
      x += data[i], r += data[i + 1];
      i += 2;
    } else {
      const size_t bytes = four ? (value + 1) / 2 : value;
      const size_t held = std::min(bytes, data.size() - i);
      for (unsigned k = 0; k < value; ++k) {
        const size_t at = four ? k / 2 : k;
        if (at >= held) return;
        put(four ? (k & 1 ? data[i + at] & 0xF : data[i + at] >> 4) : data[i + at]);
      }
      i += (bytes + 1) & ~size_t(1);
    }
  }
}

// Whether every alpha of the first `rows` file rows is 0: such 32-bit pixels
// did not mean their fourth byte as alpha.
bool alpha_all_zero(Bitmap& bitmap, const DibHeader& h, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = canvas_row(bitmap, h, r);
    for (int64_t x = 0; x < h.width; ++x) {
      if (row[4 * x + 3] != 0) return false;
    }
  }
  return true;
}

void make_opaque(Bitmap& bitmap, const DibHeader& h, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) {
    uint8_t* row = canvas_row(bitmap, h, r);
    for (int64_t x = 0; x < h.width; ++x) row[4 * x + 3] = 255;
  }
}

Result<Bitmap> decode_dib_at(std::span<const uint8_t> pixels, const DibHeader& h, detail::DecodeBudget& budget,
                             bool icon) {
  QV_TRY(budget.charge_work(uint64_t(h.width) * uint64_t(h.height)));
  QV_TRY_ASSIGN(Bitmap bitmap, detail::allocate_canvas(budget, uint64_t(h.width), uint64_t(h.height), icon ? "ICO" : "BMP"));
  if (h.compression == BI_RLE8 || h.compression == BI_RLE4) {
    read_rle(pixels, h, bitmap);
    detail::finish_rgba(bitmap);
    return bitmap;
  }
  const int64_t rows = read_rows(pixels, h, bitmap);
  const bool alpha_meant = h.alpha_channel && !alpha_all_zero(bitmap, h, rows);
  if (h.alpha_channel && !alpha_meant) make_opaque(bitmap, h, rows);
  if (icon && !alpha_meant) {
    // The mask: 1 bit a pixel, set where the icon is transparent.
    const uint64_t stride = (uint64_t(h.width) + 31) / 32 * 4;
    const uint64_t colour_bytes = (uint64_t(h.width) * uint64_t(h.bpp) + 31) / 32 * 4 * uint64_t(h.height);
    if (colour_bytes < pixels.size()) {
      const std::span<const uint8_t> mask = pixels.subspan(colour_bytes);
      const int64_t mask_rows = std::min<int64_t>(rows, int64_t(mask.size() / stride));
      for (int64_t r = 0; r < mask_rows; ++r) {
        const uint8_t* in = mask.data() + uint64_t(r) * stride;
        uint8_t* out = canvas_row(bitmap, h, r);
        for (int64_t x = 0; x < h.width; ++x) {
          if ((in[x >> 3] >> (7 - (x & 7))) & 1) std::memset(out + 4 * x, 0, 4);
        }
      }
    }
  }
  detail::finish_rgba(bitmap);
  return bitmap;
}

}  // namespace

namespace detail {

Result<Bitmap> decode_dib(std::span<const uint8_t> bytes, DecodeBudget& budget, bool icon) {
  QV_TRY_ASSIGN(DibHeader h, read_dib_header(bytes, icon));
  QV_TRY(budget.check_size(uint64_t(h.width), uint64_t(h.height)));
  const std::span<const uint8_t> pixels = h.header_end < bytes.size() ? bytes.subspan(h.header_end)
                                                                      : std::span<const uint8_t>{};
  return decode_dib_at(pixels, h, budget, icon);
}

Result<Bitmap> decode_bmp(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  if (bytes.size() < 14 + 12) return decode_error("BMP", "missing image header");
  const std::span<const uint8_t> dib = bytes.subspan(14);
  QV_TRY_ASSIGN(DibHeader h, read_dib_header(dib, false));
  QV_TRY(budget.check_size(uint64_t(h.width), uint64_t(h.height)));
  // The pixels start where the file header says, or right after the colour
  // table when it points nowhere sensible.
  uint64_t offset = le32(bytes.data() + 10);
  if (offset < 14 + h.header_end) offset = 14 + h.header_end;
  const std::span<const uint8_t> pixels = offset < bytes.size() ? bytes.subspan(size_t(offset))
                                                                 : std::span<const uint8_t>{};
  return decode_dib_at(pixels, h, budget, false);
}

}  // namespace detail

}  // namespace gfx
