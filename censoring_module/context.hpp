#pragma once
// The painting memory of one context id, kept from frame to frame: sticker
// choices, random picks, word-wall choices and caption choices.
//
// Everything kept here holds its target by shared ownership, never by plain
// reference: an update that replaces the sticker collections or the caption
// layouts cannot leave a context pointing at freed memory (the engine drops
// all contexts on such updates anyway).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/config_derives.hpp"
#include "censoring_module/sticker_collection.hpp"

namespace quenvara::censoring {

// A random preset's choice: a censor type number (any number found among the
// weights) and, for a randomized pick of a type with a generator, its preset.
struct RandomPick {
  std::int32_t censor_type = 0;
  std::optional<CensorPresetConfig> preset;
  friend bool operator==(const RandomPick&, const RandomPick&) = default;
};

// Random preset index in decimal -> its pick.
using RandomPickMap = std::unordered_map<std::string, RandomPick>;

inline constexpr std::size_t kStickerLabelSlots = 26;  // label ids 0 to 25

using StickerRef = std::shared_ptr<const LoadedSticker>;

// The sticker effect's memory for one preset identifier.
struct StickerState {
  std::optional<std::vector<StickerRef>> candidates;
  std::unordered_map<std::uint32_t, StickerRef> by_object;  // object id -> sticker
  std::array<StickerRef, kStickerLabelSlots> by_label;      // label id -> sticker
  // The reverse form's frame-wide sticker, kept so the whole screen does not
  // flash between pictures from frame to frame.
  StickerRef frame_wide;
};

struct WordWallRows;

// The word wall's memory for one word-wall preset key; chosen on first use.
struct WordWallState {
  std::optional<std::string> text;
  std::optional<float> angle;  // degrees
  // The rows' coverage last rasterised for this wall, reused while its text,
  // font, advances and row count stay the same (word_wall.hpp).
  std::shared_ptr<const WordWallRows> rows;
  friend bool operator==(const WordWallState& a, const WordWallState& b) {
    return a.text == b.text && a.angle == b.angle;
  }
};

// The caption chosen for one censored area, drawn at font size 227 * scale.
struct ScaledCaptionValue {
  std::shared_ptr<const DerivedCaptionEntryValue> value;
  float scale = 0;
};

void debug_fmt(std::string& out, const ScaledCaptionValue& value);

struct CensoringContext {
  std::unordered_map<std::string, StickerState> sticker_states;  // by preset identifier
  RandomPickMap random_picks;        // for the top-level censor type "random"
  RandomPickMap mixed_random_picks;  // for random presets inside mixed presets
  std::unordered_map<std::string, WordWallState> word_wall_states;  // by word-wall preset key
  // Caption preset key -> object id -> the caption chosen for it.
  std::unordered_map<std::string, std::unordered_map<std::uint32_t, ScaledCaptionValue>>
      caption_memory;
  // Whether the log already says that reverse glitches paint black.
  bool glitch_reverse_noted = false;
};

// A context with five empty maps.
CensoringContext new_censoring_context();

}  // namespace quenvara::censoring
