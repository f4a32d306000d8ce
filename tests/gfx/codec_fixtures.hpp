#pragma once
// Small encoded pictures for the decoder tests, made with the format's own
// library where there is one (libpng, libjpeg, giflib, libwebp) and by hand
// for BMP and ICO, whose layouts are simple.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "gfx/bitmap.hpp"
#include "gfx/types.hpp"

namespace gfx::test {

inline std::vector<uint8_t> pixels_of(const Bitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.info.height; ++y) out.insert(out.end(), b.row(y), b.row(y) + b.info.width * 4);
  return out;
}

// Deterministic RGBA noise; alpha takes every value, 0 and 255 included.
inline std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& v : out) {
    s = s * 1664525u + 1013904223u;
    v = uint8_t(s >> 24);
  }
  return out;
}

inline std::vector<uint8_t> premultiplied(std::vector<uint8_t> rgba) {
  for (size_t i = 0; i < rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) rgba[i + c] = mul_div_255_round(rgba[i + c], rgba[i + 3]);
  }
  return rgba;
}

inline void png_append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

inline std::vector<uint8_t> png_rgba(int w, int h, const std::vector<uint8_t>& rgba, bool interlaced = false) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed to write the fixture";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[size_t(y)] = const_cast<uint8_t*>(rgba.data()) + size_t(y) * size_t(w) * 4;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Only a PNG's signature and header chunk: a picture that claims w by h pixels.
inline std::vector<uint8_t> png_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  }
  b.insert(b.end(), {8, 6, 0, 0, 0});
  const uint32_t crc = uint32_t(crc32(0, b.data() + 12, 17));
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(crc >> s));
  return b;
}

// A JPEG at quality 100 of rows of `components` bytes a pixel (3: RGB, 1:
// gray); `full_chroma` keeps the colour at full resolution (no subsampling).
inline std::vector<uint8_t> jpeg_encode(int w, int h, int components, const std::vector<uint8_t>& pixels,
                                        bool progressive = false, bool full_chroma = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  if (full_chroma) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + size_t(cinfo.next_scanline) * size_t(w) * size_t(components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// RGB from RGBA pixels (alpha dropped), quality 100 without chroma subsampling.
inline std::vector<uint8_t> jpeg_rgb(int w, int h, const std::vector<uint8_t>& rgba, bool progressive) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return jpeg_encode(w, h, 3, rgb, progressive, true);
}

// A baseline JPEG whose frame header claims a picture of w by h pixels.
inline std::vector<uint8_t> jpeg_claiming(int w, int h) {
  std::vector<uint8_t> j = jpeg_rgb(8, 8, std::vector<uint8_t>(8 * 8 * 4, 0), false);
  for (size_t i = 0; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      j[i + 5] = uint8_t(h >> 8);
      j[i + 6] = uint8_t(h);
      j[i + 7] = uint8_t(w >> 8);
      j[i + 8] = uint8_t(w);
      return j;
    }
  }
  ADD_FAILURE() << "no baseline frame header";
  return j;
}

// The 16 colours of gif_indexed's palette.
inline std::array<uint8_t, 3> gif_palette_colour(unsigned i) {
  return {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)};
}

inline int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// One frame covering the screen, indexes into gif_palette_colour's 16 colours.
inline std::vector<uint8_t> gif_indexed(int w, int h, const std::vector<uint8_t>& indexes, bool interlaced) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &error);
  GifColorType colours[16];
  for (unsigned i = 0; i < 16; ++i) {
    const auto c = gif_palette_colour(i);
    colours[i] = {c[0], c[1], c[2]};
  }
  ColorMapObject* map = GifMakeMapObject(16, colours);
  EXPECT_EQ(EGifPutScreenDesc(gif, w, h, 4, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr), GIF_OK);
  // giflib writes the rows in the order given: interlaced files take them pass by pass.
  static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
    for (int y = interlaced ? start[pass] : 0; y < h; y += interlaced ? step[pass] : 1) {
      std::vector<GifPixelType> row(indexes.begin() + y * w, indexes.begin() + (y + 1) * w);
      EXPECT_EQ(EGifPutLine(gif, row.data(), w), GIF_OK);
    }
  }
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

inline std::vector<uint8_t> webp_lossless(int w, int h, const std::vector<uint8_t>& rgba) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

inline std::vector<uint8_t> webp_lossy(int w, int h, const std::vector<uint8_t>& rgba, float quality = 90) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeRGBA(rgba.data(), w, h, w * 4, quality, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// An animation on a screen_w by screen_h canvas whose frames are the given
// lossless pictures at their offsets (even numbers, as the format wants).
struct WebpFrame {
  int x, y, w, h;
  std::vector<uint8_t> rgba;
};
inline std::vector<uint8_t> webp_animation(int screen_w, int screen_h, const std::vector<WebpFrame>& frames) {
  WebPMux* mux = WebPMuxNew();
  std::vector<std::vector<uint8_t>> encoded;
  for (const WebpFrame& f : frames) {
    encoded.push_back(webp_lossless(f.w, f.h, f.rgba));
    WebPMuxFrameInfo info{};
    info.bitstream = {encoded.back().data(), encoded.back().size()};
    info.x_offset = f.x;
    info.y_offset = f.y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = WEBP_MUX_DISPOSE_NONE;
    info.blend_method = WEBP_MUX_NO_BLEND;
    EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
  }
  WebPMuxAnimParams params{0, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxSetCanvasSize(mux, screen_w, screen_h), WEBP_MUX_OK);
  WebPData assembled{};
  EXPECT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
  std::vector<uint8_t> out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return out;
}

inline void put_le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}
inline void put_le16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }

// A lossless WebP whose header claims w by h pixels, followed by a few bytes.
inline std::vector<uint8_t> webp_claiming(int w, int h) {
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
  put_le32(b, 4 + 8 + 16);
  b.insert(b.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  put_le32(b, 16);
  const uint32_t bits = uint32_t(w - 1) | uint32_t(h - 1) << 14;
  b.push_back(0x2F);
  put_le32(b, bits);
  b.insert(b.end(), 11, 0);
  return b;
}

// A BMP file: file header, 40-byte info header, then `extra` (channel
// masks), the colour table (BGRx entries) and the pixels as given.
inline std::vector<uint8_t> bmp_file(int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                                     const std::vector<uint8_t>& extra, const std::vector<uint8_t>& palette,
                                     const std::vector<uint8_t>& pixels, uint32_t colours_used = 0) {
  std::vector<uint8_t> b = {'B', 'M'};
  const uint32_t offset = uint32_t(14 + 40 + extra.size() + palette.size());
  put_le32(b, uint32_t(offset + pixels.size()));
  put_le32(b, 0);
  put_le32(b, offset);
  put_le32(b, 40);
  put_le32(b, uint32_t(w));
  put_le32(b, uint32_t(h));
  put_le16(b, 1);
  put_le16(b, bpp);
  put_le32(b, compression);
  put_le32(b, uint32_t(pixels.size()));
  put_le32(b, 2835);
  put_le32(b, 2835);
  put_le32(b, colours_used);
  put_le32(b, 0);
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// An icon file with one entry per picture (PNG bytes, or a BMP's bytes
// without their 14-byte file header), each declared w by h.
struct IcoEntry {
  int w, h;
  uint16_t bpp;
  std::vector<uint8_t> data;
};
inline std::vector<uint8_t> ico_file(const std::vector<IcoEntry>& entries) {
  std::vector<uint8_t> b = {0, 0, 1, 0};
  put_le16(b, uint16_t(entries.size()));
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const IcoEntry& e : entries) {
    b.insert(b.end(), {uint8_t(e.w >= 256 ? 0 : e.w), uint8_t(e.h >= 256 ? 0 : e.h), 0, 0});
    put_le16(b, 1);
    put_le16(b, e.bpp);
    put_le32(b, uint32_t(e.data.size()));
    put_le32(b, offset);
    offset += uint32_t(e.data.size());
  }
  for (const IcoEntry& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

inline std::vector<uint8_t> ico_of(std::vector<uint8_t> data, int w = 32, int h = 32) {
  return ico_file({{w, h, 32, std::move(data)}});
}

// A GIF whose logical screen is screen_w by screen_h and whose only frame is
// one pixel at (x, y): 43 bytes.
inline std::vector<uint8_t> gif_pixel_on_screen(int screen_w, int screen_h, int x, int y) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(screen_w), uint8_t(screen_w >> 8),
                            uint8_t(screen_h), uint8_t(screen_h >> 8), 0x80, 0, 0, 255, 0, 0, 0, 0, 255};
  g.insert(g.end(), {0x2C, uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), 1, 0, 1, 0, 0,
                     2, 2, 0x44, 0x01, 0, 0x3B});
  return g;
}

// A progressive grey JPEG of w by h pixels whose scans hold no data: each
// still makes the decoder walk every block.
inline std::vector<uint8_t> empty_scans_jpeg(int w, int h, int scans, int components) {
  std::vector<uint8_t> j = {0xFF, 0xD8};
  // One quantisation table of ones.
  j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  j.insert(j.end(), 64, 1);
  // Progressive frame header.
  const uint16_t sof_len = uint16_t(8 + 3 * components);
  j.insert(j.end(), {0xFF, 0xC2, uint8_t(sof_len >> 8), uint8_t(sof_len), 8, uint8_t(h >> 8), uint8_t(h),
                     uint8_t(w >> 8), uint8_t(w), uint8_t(components)});
  for (int c = 0; c < components; ++c) j.insert(j.end(), {uint8_t(c + 1), 0x11, 0});
  // A DC table with a single one-bit code.
  j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1});
  j.insert(j.end(), 15, 0);
  j.push_back(0);
  for (int s = 0; s < scans; ++s) {
    const uint16_t sos_len = uint16_t(6 + 2 * components);
    j.insert(j.end(), {0xFF, 0xDA, uint8_t(sos_len >> 8), uint8_t(sos_len), uint8_t(components)});
    for (int c = 0; c < components; ++c) j.insert(j.end(), {uint8_t(c + 1), 0x00});
    j.insert(j.end(), {0, 0, 0});
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

}  // namespace gfx::test
