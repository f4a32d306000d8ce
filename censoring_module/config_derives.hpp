#pragma once
// Caption layouts measured in advance, once per configuration change, so that
// painting a frame only compares aspect ratios and scales stored lines.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

}  // namespace quenvara::censoring
