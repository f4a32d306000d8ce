/*
 * Turns caption presets into precomputed layout data. Each entry's text is measured with a
 * TextMeasurer, laid out on one to five lines, and each layout gets an aspect ratio against the
 * font's cap and line heights. derive_config runs this for each preset; derive_caption_preset
 * groups entries by tag with weights and split chances, and derive_caption_entry_value builds the
 * layouts of one entry. check_caption_text_sizes enforces byte limits on the texts.
 * caption_derives_cost estimates the memory of the derived data by mirroring the same word count,
 * layout count and tag filing.
 */
#include "censoring_module/config_derives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quenvara::censoring {
namespace {

// Cap on lines per layout. Both the layout loop and the cost estimate take min(word count, this),
// so 8 words give layouts of 1 to 5 lines.
constexpr std::size_t kMaxCaptionLines = 5;

// Words at every single space; empty pieces are kept, so two adjacent spaces
// give an empty word between them.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    if (space == std::string_view::npos) {
      words.emplace_back(text.substr(start));
      return words;
    }
    words.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
}

// The larger of two terms where a term that is not a number is ignored, then
// at least 0 (also when both are not numbers).
float overshoot(float a, float b) { return std::fmax(std::fmax(a, b), 0.0f); }

}  // namespace

// Builds the layouts of one entry: first the whole text on one line, then one layout for each line
// count from 2 to min(words, 5). Each aspect ratio is ink width over the height the lines span,
// where e is how far the ink rises above or sinks below the "N" box, added on both sides. The
// chance is left at 0 for the caller to set.
DerivedCaptionEntry derive_caption_entry_value(TextMeasurer& measurer, const CaptionEntry& entry,
                                               const TextBounds& n_bounds, float cap_height,
                                               float line_step) {
  DerivedCaptionEntry derived;
  derived.on_content = entry.on_content;
  derived.chance = 0;

  const std::string& text = entry.value;
  const TextBounds whole = measurer.bounds(text);
  const float total_width = ink_width(whole);
  {
    // Example: N spans -14..0 and the text spans -15..3, so e = max(1, 3, 0) = 3, and with cap
    // height 14 the height is 14 + 6 = 20.
    const float e = overshoot(n_bounds.top - whole.top, whole.bottom - n_bounds.bottom);
    auto value = std::make_shared<DerivedCaptionEntryValue>();
    value->lines = {text};
    value->line_widths = {total_width};
    value->width = total_width;
    value->aspect_ratio = total_width / (cap_height + 2 * e);
    derived.values.push_back(std::move(value));
  }

  const std::vector<std::string> words = split_words(text);
  // A text with no space keeps only the single-line layout. A lone space still splits into two
  // empty words and goes on.
  if (words.size() < 2) return derived;

  std::vector<float> word_widths;
  word_widths.reserve(words.size());
  for (const std::string& word : words) word_widths.push_back(ink_width(measurer.bounds(word)));
  // Word widths are ink widths, but the gap between words is the font's advance for a space.
  const float space_width = measurer.advance(" ");

  const std::size_t max_lines = std::min(words.size(), kMaxCaptionLines);
  for (std::size_t n = 2; n <= max_lines; ++n) {
    LineLayout layout = layout_lines(total_width, words, word_widths, space_width, n);

    std::size_t widest = 0;
    // The line widths come from layout_lines; the widest line is measured again so the stored
    // width is its own ink width.
    for (std::size_t i = 1; i < layout.line_widths.size(); ++i) {
      if (layout.line_widths[i] >= layout.line_widths[widest]) widest = i;  // later wins ties
    }
    const float width = ink_width(measurer.bounds(layout.lines[widest]));

    const float first_top = measurer.bounds(layout.lines.front()).top;
    const float last_bottom = measurer.bounds(layout.lines.back()).bottom;
    // Only the top term is taken down to a whole number.
    const float e = overshoot(std::floor(-first_top) + n_bounds.top, last_bottom - n_bounds.bottom);

    auto value = std::make_shared<DerivedCaptionEntryValue>();
    value->lines = std::move(layout.lines);
    value->line_widths = std::move(layout.line_widths);
    value->width = width;
    // Height is n-1 line steps plus one cap height plus the overshoot on both sides. For example,
    // 3 lines, line_step 20, cap height 14 and e 2 give 40 + 14 + 4 = 58.
    value->aspect_ratio =
        width / (static_cast<float>(n - 1) * line_step + cap_height + 2 * e);
    derived.values.push_back(std::move(value));
  }
  return derived;
}

// Measures "N" for the cap height and "Ng" for the full height with a descender; line_step scales
// the latter by the preset's line_height. Without tags, all entries go into one group of weight 1
// and keep their own chance.
DerivedCaptionPreset derive_caption_preset(const CaptionPresetConfig& preset, TextMeasurer& measurer) {
  DerivedCaptionPreset derived;
  const TextBounds n_bounds = measurer.bounds("N");
  derived.cap_height = n_bounds.bottom - n_bounds.top;
  const TextBounds ng_bounds = measurer.bounds("Ng");
  derived.full_height = ng_bounds.bottom - ng_bounds.top;
  const float line_step = preset.line_height * derived.full_height;

  if (preset.tags.empty()) {
    CaptionGroup group;
    group.weight = 1.0f;
    group.entries.reserve(preset.entries.size());
    for (const auto& [key, entry] : preset.entries) {
      DerivedCaptionEntry value =
          derive_caption_entry_value(measurer, entry, n_bounds, derived.cap_height, line_step);
      value.chance = entry.chance;
      group.entries.push_back(std::move(value));
    }
    derived.groups.push_back(std::move(group));
    return derived;
  }

  // One list and one counter per tag key of the preset.
  std::unordered_map<std::string, std::vector<DerivedCaptionEntry>> lists;
  std::unordered_map<std::string, std::uint32_t> counters;
  // Every defined tag gets a list and a zero counter up front, so a tag no entry names still
  // yields a group. Also, counters gets no later insertions, so the key pointers taken below stay
  // valid.
  for (const auto& [tag, unused] : preset.tags) {
    lists[tag];
    counters[tag] = 0;
  }
  std::uint32_t total = 0;

  std::vector<const std::string*> tag_set;
  std::unordered_set<const std::string*> filed;  // an entry may name a tag many times
  for (const auto& [key, entry] : preset.entries) {
    const DerivedCaptionEntry value =
        derive_caption_entry_value(measurer, entry, n_bounds, derived.cap_height, line_step);

    // Tags the preset does not define are ignored: they are neither counted
    // nor filed, and an entry naming only such tags counts as untagged.
    tag_set.clear();
    filed.clear();
    for (const std::string& tag : entry.tags) {
      const auto counter = counters.find(tag);
      if (counter == counters.end()) continue;
      // Every occurrence counts, repeats included. An entry naming tag a twice adds 2 to a's
      // counter and to total, though it is filed under a only once.
      ++counter->second;
      ++total;
      if (filed.insert(&counter->first).second) tag_set.push_back(&counter->first);
    }
    if (tag_set.empty()) {
      // An entry with no known tag goes into every group.
      for (const auto& [tag, unused] : preset.tags) tag_set.push_back(&tag);
    }

    // The chance is split evenly over the groups an entry is filed in: chance 0.6 filed under 3
    // tags gives 0.2 in each.
    const float chance = entry.chance / static_cast<float>(tag_set.size());
    for (const std::string* tag : tag_set) {
      // Copies hold the same shared pointers to the layouts; only the entry object is duplicated.
      DerivedCaptionEntry copy = value;
      copy.chance = chance;
      lists[*tag].push_back(std::move(copy));
    }
  }

  const float divisor = total == 0 ? 1.0f : static_cast<float>(total);
  for (const auto& [tag, unused] : preset.tags) {
    CaptionGroup group;
    const std::uint32_t count = counters[tag];
    // Weight is the tag's share of all counted tag mentions: counters a=2 and b=1 give 2/3 and
    // 1/3. A tag nobody names counts as 1, and with no mentions at all the divisor is 1.
    group.weight = (count == 0 ? 1.0f : static_cast<float>(count)) / divisor;
    group.entries = std::move(lists[tag]);
    derived.groups.push_back(std::move(group));
  }
  return derived;
}

// Returns at the first entry over the per-text limit. Otherwise it sums every entry of every
// preset and checks the sum against the overall limit.
Result<void> check_caption_text_sizes(const CensorExtraConfig<CaptionPresetConfig>& captions) {
  std::size_t total = 0;
  for (const auto& preset : captions.presets) {
    for (const auto& [key, entry] : preset.config.entries) {
      if (entry.value.size() > kMaxCaptionTextBytes) {
        return Error(fmt::format("Caption text `{}` of {} bytes is longer than the limit of {} bytes", key,
                                 entry.value.size(), kMaxCaptionTextBytes));
      }
      total += entry.value.size();
    }
  }
  if (total > kMaxCaptionTextsBytes) {
    return Error(fmt::format("Caption texts of {} bytes in all are more than the limit of {} bytes", total,
                             kMaxCaptionTextsBytes));
  }
  return ok();
}

namespace {

// The groups an entry is filed under (its known tags, or all of them).
std::size_t filed_copies(const CaptionPresetConfig& preset, const CaptionEntry& entry) {
  // Mirrors the filing in derive_caption_preset: one group when there are no tags, otherwise the
  // entry's distinct known tags, or all tags when none is known.
  if (preset.tags.empty()) return 1;
  // Set by the key's place in the preset's map, so each tag counts once.
  std::unordered_set<const std::string*> known;
  for (const std::string& tag : entry.tags) {
    const auto it = preset.tags.find(tag);
    if (it != preset.tags.end()) known.insert(&it->first);
  }
  return known.empty() ? preset.tags.size() : known.size();
}

}  // namespace

// Estimates in bytes what derive_config will build, from the sizes of the derived types plus a
// fixed cost per allocation, without measuring any text.
std::size_t caption_derives_cost(const std::vector<Preset<CaptionPresetConfig>>& presets) {
  // Allocations are counted with a small overhead each; shared layouts once.
  constexpr std::size_t kAllocation = 32;
  std::size_t total = 0;
  for (const auto& preset : presets) {
    const CaptionPresetConfig& config = preset.config;
    total += sizeof(DerivedCaptionPreset) + 2 * kAllocation + 24;  // the map node and its key
    total += (std::max<std::size_t>(config.tags.size(), 1)) * (2 * sizeof(CaptionGroup) + kAllocation);
    for (const auto& [key, entry] : config.entries) {
      // Spaces plus one equals the word count split_words gives, since empty words are kept. The
      // layout count min(words, 5) includes the single-line layout.
      const std::size_t words = static_cast<std::size_t>(std::count(entry.value.begin(), entry.value.end(), ' ')) + 1;
      const std::size_t layouts = std::min(words, kMaxCaptionLines);
      // Layout n holds n lines that together hold the text.
      const std::size_t line_objects = layouts * (layouts + 1) / 2;
      const std::size_t layout_bytes = layouts * (sizeof(DerivedCaptionEntryValue) + 3 * kAllocation + entry.value.size()) +
                                       line_objects * (sizeof(std::string) + sizeof(float) + kAllocation);
      // Bytes repeated for each group the entry is filed in: the entry objects, its pointers to
      // the layouts and its on_content values. The layouts are counted once above because the
      // copies share them.
      const std::size_t copy_bytes = 2 * sizeof(DerivedCaptionEntry) + 2 * kAllocation +
                                     layouts * sizeof(std::shared_ptr<const DerivedCaptionEntryValue>) +
                                     entry.on_content.size() * sizeof(std::int32_t);
      total += layout_bytes + filed_copies(config, entry) * copy_bytes;
    }
  }
  return total;
}

// Derives each preset with a measurer made for its font and style. Results are keyed by the
// preset's index as a decimal string, so the first preset is stored under "0".
void derive_config(const std::vector<Preset<CaptionPresetConfig>>& presets, ConfigDerives& derives,
                   const TextMeasurerFactory& measurers) {
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const CaptionPresetConfig& preset = presets[i].config;
    const std::unique_ptr<TextMeasurer> measurer = measurers(preset.font, preset_font_style(preset));
    derives[std::to_string(i)] = derive_caption_preset(preset, *measurer);
  }
}

}  // namespace quenvara::censoring
