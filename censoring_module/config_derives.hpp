#pragma once
// Caption layouts measured in advance, once per configuration change, so that
// painting a frame only compares aspect ratios and scales stored lines.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/text_layout.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

// One layout of one caption text, measured at the reference font size 227.
struct DerivedCaptionEntryValue {
  std::vector<std::string> lines;  // top line first
  std::vector<float> line_widths;  // one per line; drawing centres each line by it
  float width = 0;                 // ink width of the widest line
  float aspect_ratio = 0;          // width over the layout's box height
  friend bool operator==(const DerivedCaptionEntryValue&, const DerivedCaptionEntryValue&) = default;
};

struct DerivedCaptionEntry {
  // Candidate layouts by line count, one line first. Shared, so that caption
  // memories of the painting contexts keep the value they chose alive.
  std::vector<std::shared_ptr<const DerivedCaptionEntryValue>> values;
  std::vector<std::int32_t> on_content;  // label ids
  float chance = 0;                      // weight within its group
};

struct CaptionGroup {
  std::vector<DerivedCaptionEntry> entries;
  float weight = 0;  // share in the random choice of a group
};

struct DerivedCaptionPreset {
  std::vector<CaptionGroup> groups;
  float cap_height = 0;   // height of "N" in the reference font
  float full_height = 0;  // height of "Ng"
};

// Caption preset key (its index in decimal) -> derived preset; empty while
// captions are disabled.
using ConfigDerives = std::unordered_map<std::string, DerivedCaptionPreset>;

void debug_fmt(std::string& out, const DerivedCaptionEntryValue& value);

// The reference font size captions are measured at and drawn relative to.
inline constexpr float kCaptionReferenceSize = 227.0f;

// Ink bounds of a text relative to its origin on the baseline (y downwards).
struct TextBounds {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  friend bool operator==(const TextBounds&, const TextBounds&) = default;
};

// Measures UTF-8 text in one font (the caption reference font in the
// program: the preset's typeface at size 227, unhinted, subpixel positioned).
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual TextBounds bounds(std::string_view text) = 0;
  virtual float advance(std::string_view text) = 0;
};

// The measurer for a family and style: the FontStore's match in the program.
using TextMeasurerFactory =
    std::function<std::unique_ptr<TextMeasurer>(const std::string& family, const FontStyle& style)>;

// Ink width as the layouts use it: left + right of the bounds.
inline float ink_width(const TextBounds& bounds) { return bounds.left + bounds.right; }

// The layouts of one entry text in 1 to min(word count, 5) lines; chance 0
// (the caller sets it). n_bounds are the bounds of "N"; line_step is the
// preset's line height times the height of "Ng".
DerivedCaptionEntry derive_caption_entry_value(TextMeasurer& measurer, const CaptionEntry& entry,
                                               const TextBounds& n_bounds, float cap_height,
                                               float line_step);

// Every entry of one preset, grouped by tag.
DerivedCaptionPreset derive_caption_preset(const CaptionPresetConfig& preset, TextMeasurer& measurer);

// Caption texts arrive from the front end; every one is measured word by word
// on the display thread when the configuration changes. One entry's text may
// hold at most kMaxCaptionTextBytes, all texts of the caption part together
// kMaxCaptionTextsBytes; a larger part is refused before anything changes.
inline constexpr std::size_t kMaxCaptionTextBytes = 4096;
inline constexpr std::size_t kMaxCaptionTextsBytes = 1 << 20;
Result<void> check_caption_text_sizes(const CensorExtraConfig<CaptionPresetConfig>& captions);

// What derive_config keeps for these presets, in estimated bytes, counted from
// the texts without measuring anything: each entry's layouts, and one copy of
// the entry for every group it is filed under. An entry that names none of
// its preset's tags goes into every tag's group, so a preset of many tags and
// many such entries grows as their product: a budget refuses such a derive
// before it starts.
std::size_t caption_derives_cost(const std::vector<Preset<CaptionPresetConfig>>& presets);

// Fills `derives` with the presets of the list under "0", "1", ...
void derive_config(const std::vector<Preset<CaptionPresetConfig>>& presets, ConfigDerives& derives,
                   const TextMeasurerFactory& measurers);

}  // namespace quenvara::censoring
