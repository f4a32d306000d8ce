#pragma once
// Censoring-module messages as a careless or hostile front end sends them,
// built as wire bytes: configuration parts, sticker collections with their
// pictures, fonts, and pictures that are small to send but costly to decode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gfx/codec.hpp"
#include "wire_builder.hpp"

namespace quenvara::censoring::testing::messages {

using wire::Bytes;
using wire::bytes_field;
using wire::cat;
using wire::float_field;
using wire::int_field;
using wire::string_field;

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes repeated(const Bytes& one, std::size_t times) {
  Bytes out;
  out.reserve(one.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// An Update with a configuration part made of the given PartialConfig fields.
inline Bytes config_message(const Bytes& partial_config) { return wire::config_update(partial_config); }

// PartialConfig.censor_type.
inline Bytes censor_type_part(const std::string& name) { return string_field(2, name); }

// PartialConfig.caption_configuration: enabled, one preset with `tags` tag
// keys and `entries` entries that name no tag, so each entry is filed under
// every tag (tags x entries copies once derived).
inline Bytes caption_part(std::size_t tags, std::size_t entries, const std::string& text = "a b") {
  Bytes preset;
  for (std::size_t i = 0; i < tags; ++i) {
    append(preset, bytes_field(2, cat({string_field(1, "t" + std::to_string(i)), bytes_field(2, {})})));
  }
  const Bytes entry = cat({string_field(1, text), float_field(3, 1.0f)});
  for (std::size_t i = 0; i < entries; ++i) {
    append(preset, bytes_field(3, cat({string_field(1, "e" + std::to_string(i)), bytes_field(2, entry)})));
  }
  return bytes_field(16, cat({int_field(1, 1), bytes_field(2, bytes_field(1, preset))}));
}

// PartialConfig.caption_configuration holding `count` empty presets: two
// bytes each on the wire.
inline Bytes empty_caption_presets_part(std::size_t count) {
  return bytes_field(16, repeated(bytes_field(2, {}), count));
}

struct Collection {
  std::string name;
  std::vector<Bytes> pictures;
};

// An Update with a sticker part: removals by name, then additions.
inline Bytes sticker_message(const std::vector<Collection>& added, const std::vector<std::string>& removed = {}) {
  Bytes part;
  for (const Collection& collection : added) {
    Bytes body;
    for (std::size_t i = 0; i < collection.pictures.size(); ++i) {
      append(body, bytes_field(1, cat({string_field(1, "s" + std::to_string(i)), bytes_field(2, collection.pictures[i]),
                                        int_field(3, 100), int_field(4, 100), float_field(5, 1), float_field(6, 1)})));
    }
    append(body, string_field(2, collection.name));
    append(part, bytes_field(1, cat({string_field(1, collection.name), bytes_field(2, body)})));
  }
  for (const std::string& name : removed) append(part, bytes_field(2, string_field(1, name)));
  return bytes_field(2, part);
}

// An Update with a fonts part adding these font files.
inline Bytes font_message(const std::vector<Bytes>& fonts) {
  Bytes part;
  for (const Bytes& font : fonts) append(part, bytes_field(1, bytes_field(2, font)));
  return bytes_field(3, part);
}

// An opaque grey picture, PNG-encoded.
inline Bytes png_picture(int width, int height) {
  const gfx::ImageInfo info = gfx::ImageInfo::make(width, height, gfx::ColorType::RGBA_8888, gfx::AlphaType::Opaque);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0x80);
  auto encoded = gfx::encode_png(info, pixels.data(), static_cast<std::size_t>(width) * 4);
  return encoded.ok() ? *encoded : Bytes{};
}

// A GIF of a few dozen bytes whose logical screen is `width` x `height`,
// with a two-colour table and one 1x1 frame in its far corner (so the canvas
// is the whole screen).
inline Bytes gif_bomb(std::uint16_t width, std::uint16_t height) {
  const auto le = [](std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; };
  return cat({Bytes{'G', 'I', 'F', '8', '9', 'a'}, le(width), le(height), Bytes{0x80, 0x00, 0x00},
              Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
              Bytes{0x2C}, le(width - 1), le(height - 1), le(1), le(1), Bytes{0x00},
              Bytes{0x02, 0x02, 0x44, 0x01, 0x00},  // LZW: clear, index 0, end
              Bytes{0x3B}});
}

// A progressive greyscale JPEG of `width` x `height` with `scans` DC scans
// that carry no data: a few bytes each, yet each walks every block.
inline Bytes jpeg_scan_bomb(std::uint16_t width, std::uint16_t height, std::size_t scans) {
  const auto be = [](std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; };
  Bytes quantisation{0xFF, 0xDB, 0x00, 67, 0x00};
  quantisation.insert(quantisation.end(), 64, 1);
  Bytes huffman{0xFF, 0xC4, 0x00, 20, 0x00, 1};  // DC table 0: one code of length 1, for category 0
  huffman.insert(huffman.end(), 15, 0);
  huffman.push_back(0);
  const Bytes frame = cat({Bytes{0xFF, 0xC2, 0x00, 11, 8}, be(height), be(width), Bytes{1, 1, 0x11, 0}});
  const Bytes scan{0xFF, 0xDA, 0x00, 8, 1, 1, 0x00, 0, 0, 0x00};
  return cat({Bytes{0xFF, 0xD8}, quantisation, frame, huffman, repeated(scan, scans), Bytes{0xFF, 0xD9}});
}

}  // namespace quenvara::censoring::testing::messages
