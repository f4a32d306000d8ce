#pragma once
// The censoring-module update message family as decoded: configuration,
// sticker collections and fonts, each part optional. An Update owns all it
// holds; the engine's apply_update takes it over whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/update_decode_error.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

using Bytes = std::vector<std::uint8_t>;

// Taken as they come; the engine judges the values when it applies them.
struct ParsableFontStyle {
  std::int32_t weight = 0;
  std::int32_t width = 0;
  std::int32_t slant = 0;  // 1 italic, 2 oblique, anything else upright
  friend bool operator==(const ParsableFontStyle&, const ParsableFontStyle&) = default;
};

struct ParsableTypefaceDetails {
  std::string family_name;
  ParsableFontStyle style;
  friend bool operator==(const ParsableTypefaceDetails&, const ParsableTypefaceDetails&) = default;
};

struct Sticker {
  std::string name;
  Bytes img;  // an encoded picture, decoded when the collection is installed
  std::int32_t width = 0;
  std::int32_t height = 0;
  float scale = 0;
  float chance = 0;
  std::vector<std::string> groups;
  std::vector<std::int32_t> classes;
  friend bool operator==(const Sticker&, const Sticker&) = default;
};

struct StickerCollection {
  std::vector<Sticker> stickers;
  std::string name;
  friend bool operator==(const StickerCollection&, const StickerCollection&) = default;
};

struct AddedStickerCollection {
  std::string name;  // where it is installed
  StickerCollection sticker_collection;
  friend bool operator==(const AddedStickerCollection&, const AddedStickerCollection&) = default;
};

struct RemovedStickerCollection {
  std::string name;
  friend bool operator==(const RemovedStickerCollection&, const RemovedStickerCollection&) = default;
};

struct StickerCollectionsUpdate {
  std::vector<AddedStickerCollection> added;
  std::vector<RemovedStickerCollection> removed;
  friend bool operator==(const StickerCollectionsUpdate&, const StickerCollectionsUpdate&) = default;
};

struct AddedFont {
  ParsableTypefaceDetails details;  // carried; the font data names itself
  Bytes data;                       // one font file
  friend bool operator==(const AddedFont&, const AddedFont&) = default;
};

struct RemovedFont {
  ParsableTypefaceDetails details;
  friend bool operator==(const RemovedFont&, const RemovedFont&) = default;
};

struct FontsUpdate {
  std::vector<AddedFont> added;
  std::vector<RemovedFont> removed;
  friend bool operator==(const FontsUpdate&, const FontsUpdate&) = default;
};

struct ConfigUpdate {
  PartialConfig modified_config;
  friend bool operator==(const ConfigUpdate&, const ConfigUpdate&) = default;
};

struct Update {
  std::optional<ConfigUpdate> config_update;
  std::optional<StickerCollectionsUpdate> sticker_collections_update;
  std::optional<FontsUpdate> fonts_update;
  friend bool operator==(const Update&, const Update&) = default;
};

// The parts of a PartialConfig, in field order.
inline constexpr std::size_t kPartialConfigParts = 18;

// What a decoded update holds in memory, estimated as the decoder builds it:
// records, list and map entries with their slack, texts and byte strings.
struct DecodeCharges {
  std::size_t total = 0;
  // The share of each configuration part (by field order), which stays
  // installed for as long as the part does.
  std::array<std::size_t, kPartialConfigParts> config_parts{};
};

// Decodes one binary censoring-module message (protobuf wire format, no
// framing of its own). On failure nothing of the message is kept: `update`
// is left empty and the error carries the field path to the failure.
std::optional<UpdateDecodeError> decode_update(std::span<const std::uint8_t> bytes, Update& update);

// The same under a memory limit: a message whose records would take more
// than `memory_limit` estimated bytes is refused as soon as it reaches it
// (a message of a few bytes may describe many empty records). `charges`,
// when given, receives what the decoded update takes.
std::optional<UpdateDecodeError> decode_update(std::span<const std::uint8_t> bytes, Update& update,
                                               std::size_t memory_limit, DecodeCharges* charges);

// The same, with the decode error's text as the error.
Result<Update> decode_update_message(std::span<const std::uint8_t> bytes);

}  // namespace quenvara::censoring
