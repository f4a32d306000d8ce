#include "censoring_module/config_derives.hpp"
#include "censoring_module/font_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace quenvara::censoring {
namespace {

// A measurer with round numbers: letters are 10 wide, spaces 5; the ink
// reaches up to -50 for lower case, -70 for capitals and -80.25 for '^',
// and down to 20 for 'g'. An empty text has empty bounds.
class FakeMeasurer final : public TextMeasurer {
 public:
  TextBounds bounds(std::string_view text) override {
    ++measured;
    if (text.empty()) return {};
    TextBounds b{0, -50, 0, 0};
    for (char c : text) {
      b.right += c == ' ' ? 5.0f : 10.0f;
      if (c >= 'A' && c <= 'Z') b.top = std::min(b.top, -70.0f);
      if (c == '^') b.top = std::min(b.top, -80.25f);
      if (c == 'g') b.bottom = 20;
    }
    return b;
  }
  float advance(std::string_view text) override { return 5.0f * static_cast<float>(text.size()); }
  int measured = 0;
};

// "N" is (0, -70, 10, 0): cap height 70; "Ng" spans -70 to 20: full height 90.
constexpr TextBounds kN{0, -70, 10, 0};
constexpr float kCapHeight = 70;
constexpr float kLineStep = 90;  // line height 1

struct Expected {
  std::vector<std::string> lines;
  std::vector<float> line_widths;
  float width;
  float aspect_ratio;
};

TEST(DeriveCaptionEntry, LaysOutOneToFiveLines) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Expected> values;
  } table[] = {
      {"one word: one layout", "word", {{{"word"}, {40}, 40, 40.0f / 70}}},
      {"empty text: one layout", "", {{{""}, {0}, 0, 0}}},
      {"descender lowers the one-line box", "Ag", {{{"Ag"}, {20}, 20, 20.0f / (70 + 2 * 20)}}},
      {"three words: three layouts",
       "ab cd ef",
       {{{"ab cd ef"}, {70}, 70, 1.0f},
        {{"ab cd", "ef"}, {45, 20}, 45, 45.0f / (90 + 70)},
        // equal widths: the later line is the widest
        {{"ab", "cd", "ef"}, {20, 20, 20}, 20, 20.0f / (2 * 90 + 70)}}},
      {"two spaces give an empty word",
       "ab  cd",
       {{{"ab  cd"}, {50}, 50, 50.0f / 70},
        {{"ab ", "cd"}, {25, 20}, 25, 25.0f / (90 + 70)},
        {{"ab", "", "cd"}, {20, 0, 20}, 20, 20.0f / (2 * 90 + 70)}}},
      // top overshoot of the first line taken down to a whole number:
      // floor(80.25) - 70 = 10; the last line's descender gives 20, the larger
      {"overshoot from both ends",
       "^a bg",
       {{{"^a bg"}, {45}, 45, 45.0f / (70 + 2 * 20)},
        {{"^a", "bg"}, {20, 20}, 20, 20.0f / (90 + 70 + 2 * 20)}}},
      {"top overshoot is floored",
       "^a b",
       {{{"^a b"}, {35}, 35, 35.0f / (70 + 2 * 10.25f)},
        {{"^a", "b"}, {20, 10}, 20, 20.0f / (90 + 70 + 2 * 10)}}},
  };
  for (const auto& row : table) {
    FakeMeasurer measurer;
    CaptionEntry entry{row.text, {3, 7}, 0.5f, {}};
    const DerivedCaptionEntry derived =
        derive_caption_entry_value(measurer, entry, kN, kCapHeight, kLineStep);
    EXPECT_EQ(derived.on_content, (std::vector<std::int32_t>{3, 7})) << row.name;
    EXPECT_EQ(derived.chance, 0) << row.name;
    ASSERT_EQ(derived.values.size(), row.values.size()) << row.name;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const DerivedCaptionEntryValue& value = *derived.values[i];
      const Expected& expected = row.values[i];
      EXPECT_EQ(value.lines, expected.lines) << row.name << " layout " << i;
      EXPECT_EQ(value.line_widths, expected.line_widths) << row.name << " layout " << i;
      EXPECT_FLOAT_EQ(value.width, expected.width) << row.name << " layout " << i;
      if (std::isnan(expected.aspect_ratio)) continue;
      EXPECT_FLOAT_EQ(value.aspect_ratio, expected.aspect_ratio) << row.name << " layout " << i;
    }
  }
}

TEST(DeriveCaptionEntry, StopsAtFiveLinesAndBalancesThem) {
  FakeMeasurer measurer;
  CaptionEntry entry{"aa bb cc dd ee ff gg", {}, 1, {}};  // seven words
  const DerivedCaptionEntry derived = derive_caption_entry_value(measurer, entry, kN, kCapHeight, kLineStep);
  ASSERT_EQ(derived.values.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const DerivedCaptionEntryValue& value = *derived.values[i];
    EXPECT_EQ(value.lines.size(), i + 1);
    // Every word lands on exactly one line, in order.
    std::string joined;
    for (const auto& line : value.lines) joined += (joined.empty() ? "" : " ") + line;
    EXPECT_EQ(joined, entry.value);
  }
  // Filled from the last line; equally close breaks keep the later line short.
  EXPECT_EQ(derived.values[4]->lines, (std::vector<std::string>{"aa bb", "cc", "dd ee", "ff", "gg"}));
  // The widest line is 45; the descender of the last line ("gg") counts.
  EXPECT_FLOAT_EQ(derived.values[4]->aspect_ratio, 45.0f / (4 * 90 + 70 + 2 * 20));
}

CaptionEntry entry(std::string value, float chance, std::vector<std::string> tags) {
  return CaptionEntry{std::move(value), {}, chance, std::move(tags)};
}

CaptionPresetConfig preset_with(std::vector<std::string> tags,
                                std::vector<std::pair<std::string, CaptionEntry>> entries) {
  CaptionPresetConfig preset = default_caption_preset_config();
  preset.line_height = 1.2f;
  for (auto& tag : tags) preset.tags[tag] = CaptionTag{tag, Color{}};
  for (auto& [key, e] : entries) preset.entries[key] = std::move(e);
  return preset;
}

// group index -> tag key, by the preset's own tag order
std::map<std::string, const CaptionGroup*> groups_by_tag(const CaptionPresetConfig& preset,
                                                         const DerivedCaptionPreset& derived) {
  std::map<std::string, const CaptionGroup*> out;
  std::size_t i = 0;
  for (const auto& [tag, unused] : preset.tags) out[tag] = &derived.groups.at(i++);
  return out;
}

std::map<std::string, float> chances(const CaptionGroup& group) {
  std::map<std::string, float> out;
  for (const auto& e : group.entries) out[e.values.front()->lines.front()] = e.chance;
  return out;
}

// A caption of 100,000 words, measured in the embedded font: the layouts of
// one to five lines come out (the time is reported by the caption bench).
TEST(DeriveCaptionEntry, AHundredThousandWordCaptionIsDerived) {
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += i == 0 ? "word" : (i % 7 == 0 ? " longerword" : " word");
  const CaptionEntry entry{text, {}, 1, {}};
  DerivedCaptionEntry derived = with_font_store([&](FontStore& store) {
    FontMeasurer measurer(caption_reference_font(store.default_typeface));
    const TextBounds n = measurer.bounds("N");
    return derive_caption_entry_value(measurer, entry, n, n.bottom - n.top, 300);
  });
  ASSERT_EQ(derived.values.size(), 5u);
  EXPECT_EQ(derived.values.back()->lines.size(), 5u);
}

TEST(CaptionTextSizes, LongTextsAreRefusedWithTheirSize) {
  CensorExtraConfig<CaptionPresetConfig> captions;
  CaptionPresetConfig preset;
  preset.entries["short"] = CaptionEntry{std::string(kMaxCaptionTextBytes, 'a'), {}, 1, {}};
  captions.presets.push_back({preset, "p"});
  EXPECT_TRUE(check_caption_text_sizes(captions).ok());

  preset.entries["long"] = CaptionEntry{std::string(kMaxCaptionTextBytes + 1, 'a'), {}, 1, {}};
  captions.presets[0].config = preset;
  auto one = check_caption_text_sizes(captions);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().to_string(), "Caption text `long` of 4097 bytes is longer than the limit of 4096 bytes");

  // Each text within its limit, but too many of them.
  preset.entries.erase("long");
  captions.presets.assign(kMaxCaptionTextsBytes / kMaxCaptionTextBytes + 1, {preset, "p"});
  auto all = check_caption_text_sizes(captions);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().to_string(),
            "Caption texts of 1052672 bytes in all are more than the limit of 1048576 bytes");
}

TEST(DeriveCaptionPreset, MeasuresTheReferenceHeights) {
  FakeMeasurer measurer;
  const CaptionPresetConfig preset = preset_with({}, {{"0", entry("ab cd", 2, {})}});
  const DerivedCaptionPreset derived = derive_caption_preset(preset, measurer);
  EXPECT_EQ(derived.cap_height, 70);
  EXPECT_EQ(derived.full_height, 90);
  ASSERT_EQ(derived.groups.size(), 1u);
  const DerivedCaptionEntryValue& two_lines = *derived.groups[0].entries.at(0).values.at(1);
  EXPECT_FLOAT_EQ(two_lines.aspect_ratio, 20.0f / (1.2f * 90 + 70));  // line step = 1.2 * 90
}

TEST(DeriveCaptionPreset, GroupsByTagWithWeights) {
  FakeMeasurer measurer;
  {  // without tags: one group of weight 1 with each entry's own chance
    const CaptionPresetConfig preset =
        preset_with({}, {{"0", entry("x", 2, {})}, {"1", entry("y", 0.5f, {"ignored"})}});
    const DerivedCaptionPreset derived = derive_caption_preset(preset, measurer);
    ASSERT_EQ(derived.groups.size(), 1u);
    EXPECT_EQ(derived.groups[0].weight, 1.0f);
    EXPECT_EQ(chances(derived.groups[0]), (std::map<std::string, float>{{"x", 2}, {"y", 0.5f}}));
  }
  {  // an untagged entry goes to every tag with its chance shared out
    const CaptionPresetConfig preset = preset_with({"a", "b"}, {{"0", entry("x", 1, {})}});
    const DerivedCaptionPreset derived = derive_caption_preset(preset, measurer);
    auto groups = groups_by_tag(preset, derived);
    ASSERT_EQ(derived.groups.size(), 2u);
    EXPECT_EQ(chances(*groups["a"]), (std::map<std::string, float>{{"x", 0.5f}}));
    EXPECT_EQ(chances(*groups["b"]), (std::map<std::string, float>{{"x", 0.5f}}));
    EXPECT_EQ(groups["a"]->weight, 1.0f);  // no tag named: counters and total count as 1
    EXPECT_EQ(groups["b"]->weight, 1.0f);
  }
  {  // counters by tag; a tag nobody names still gets a group, weighted as 1
    const CaptionPresetConfig preset =
        preset_with({"a", "b", "c"}, {{"0", entry("p", 1, {"a"})},
                                      {"1", entry("q", 3, {"a"})},
                                      {"2", entry("r", 2, {"b"})},
                                      {"3", entry("s", 4, {"a", "b"})},
                                      {"4", entry("t", 1, {"unknown"})}});
    const DerivedCaptionPreset derived = derive_caption_preset(preset, measurer);
    auto groups = groups_by_tag(preset, derived);
    ASSERT_EQ(derived.groups.size(), 3u);
    // a named 3 times, b twice: total 5 (the unknown tag is not counted)
    EXPECT_FLOAT_EQ(groups["a"]->weight, 3.0f / 5);
    EXPECT_FLOAT_EQ(groups["b"]->weight, 2.0f / 5);
    EXPECT_FLOAT_EQ(groups["c"]->weight, 1.0f / 5);
    // "t" names only an unknown tag and so counts as untagged: one third everywhere
    EXPECT_EQ(chances(*groups["a"]),
              (std::map<std::string, float>{{"p", 1}, {"q", 3}, {"s", 2}, {"t", 1.0f / 3}}));
    EXPECT_EQ(chances(*groups["b"]), (std::map<std::string, float>{{"r", 2}, {"s", 2}, {"t", 1.0f / 3}}));
    EXPECT_EQ(chances(*groups["c"]), (std::map<std::string, float>{{"t", 1.0f / 3}}));
  }
  {  // the example weights: two entries tagged a, one b, none c
    const CaptionPresetConfig preset = preset_with(
        {"a", "b", "c"},
        {{"0", entry("p", 1, {"a"})}, {"1", entry("q", 1, {"a"})}, {"2", entry("r", 1, {"b"})}});
    const DerivedCaptionPreset derived = derive_caption_preset(preset, measurer);
    auto groups = groups_by_tag(preset, derived);
    EXPECT_FLOAT_EQ(groups["a"]->weight, 2.0f / 3);
    EXPECT_FLOAT_EQ(groups["b"]->weight, 1.0f / 3);
    EXPECT_FLOAT_EQ(groups["c"]->weight, 1.0f / 3);
    EXPECT_TRUE(groups["c"]->entries.empty());
  }
}

TEST(DeriveConfig, KeysPresetsByPositionAndAsksForTheirFonts) {
  std::vector<Preset<CaptionPresetConfig>> presets(2);
  presets[0].config = preset_with({}, {{"0", entry("ab", 1, {})}});
  presets[0].config.font = "Serif";
  presets[0].config.font_weight = FontWeight::Bold;
  presets[1].config = preset_with({}, {});
  presets[1].config.font = "Mono";
  presets[1].config.font_slant = FontSlant::Italic;

  std::vector<std::pair<std::string, FontStyle>> asked;
  ConfigDerives derives;
  derive_config(presets, derives, [&](const std::string& family, const FontStyle& style) {
    asked.emplace_back(family, style);
    return std::make_unique<FakeMeasurer>();
  });
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, FontStyle>>{
                       {"Serif", {700, 5, TypefaceSlant::Upright}},
                       {"Mono", {300, 5, TypefaceSlant::Italic}}}));
  ASSERT_EQ(derives.size(), 2u);
  EXPECT_EQ(derives.at("0").groups.at(0).entries.size(), 1u);
  EXPECT_TRUE(derives.at("1").groups.at(0).entries.empty());
}

}  // namespace
}  // namespace quenvara::censoring
