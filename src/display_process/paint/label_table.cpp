/*
 * Builds the label list and the starting censoring configuration from built-in tables. Each
 * label's index is its position in kRows. That index is what detection labels are checked against:
 * paint_frame drops any label at or past the table's size, and the bar engine looks labels up by
 * class. kContentLabels lists the keys enabled by default. default_censoring_configuration enables
 * them with one black rectangle bar preset.
 */
#include "display_process/paint/label_table.hpp"

#include "util/error.hpp"

namespace quenvara::display_process {
namespace {

// One label: its key, its singular and plural display names, its body-part number from the list
// below, and the nude and erotic flags.
struct Row {
  const char* key;
  const char* name;
  const char* plural_name;
  std::int32_t body_part_index;
  bool nude;
  bool erotic;
};

// Body parts: 0 female face, 1 male face, 2 eye, 3 mouth, 4 armpits, 5 female
// breast, 6 male breast, 7 nipple, 8 belly, 9 hand, 10 buttocks, 11 anus,
// 12 female genitalia, 13 male genitalia, 14 feet.
constexpr Row kRows[] = {
    {"BELLYEXPOSED", "Tummy", "Tummies", 8, true, false},
    {"BELLYCOVERED", "Tummy Covered", "Tummies Covered", 8, false, false},
    {"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 10, true, false},
    {"BUTTOCKSCOVERED", "Buttocks Covered", "Buttocks Covered", 10, false, false},
    {"FEMALEBREASTEXPOSED", "\u2640 Breast", "\u2640 Breasts", 5, true, true},
    {"FEMALEBREASTCOVERED", "\u2640 Breast Covered", "\u2640 Breasts Covered", 5, false, false},
    {"FEMALEGENITALIAEXPOSED", "\u2640 Genitals", "\u2640 Genitals", 12, true, true},
    {"FEMALEGENITALIACOVERED", "\u2640 Genitals Covered", "\u2640 Genitals Covered", 12, false, false},
    {"MALEGENITALIACOVERED", "\u2642 Genitals Covered", "\u2642 Genitals Covered", 13, false, false},
    {"MALEGENITALIAEXPOSED", "\u2642 Genitals", "\u2642 Genitals", 13, true, true},
    {"MALEBREASTEXPOSED", "\u2642 Breast", "\u2642 Breasts", 6, true, false},
    {"MALEBREASTCOVERED", "\u2642 Breast Covered", "\u2642 Breasts Covered", 6, false, false},
    {"FACEFEMALE", "\u2640 Face", "\u2640 Faces", 0, false, false},
    {"FACEMALE", "\u2642 Face", "\u2642 Faces", 1, false, false},
    {"FEETCOVERED", "Foot Covered", "Feet Covered", 14, false, false},
    {"FEETEXPOSED", "Foot", "Feet", 14, true, false},
    {"ARMPITSCOVERED", "Armpit Covered", "Armpits Covered", 4, false, false},
    {"ARMPITSEXPOSED", "Armpit", "Armpits", 4, true, false},
    {"ANUSCOVERED", "Anus Covered", "Anuses Covered", 11, true, false},
    {"ANUSEXPOSED", "Anus", "Anuses", 11, true, true},
    {"EYE", "Eye", "Eyes", 2, false, false},
    {"MOUTH", "Mouth", "Mouths", 3, false, false},
    {"NIPPLECOVERED", "Nipple Covered", "Nipples Covered", 7, false, false},
    {"NIPPLEEXPOSED", "Nipple", "Nipples", 7, true, false},
    {"HANDCOVERED", "Hand Covered", "Hands Covered", 9, false, false},
    {"HANDEXPOSED", "Hand", "Hands", 9, true, false},
};

// The 18 keys enabled by default. They must match kRows keys exactly, because the bar engine tests
// each label's key against this list by string equality.
constexpr const char* kContentLabels[] = {
    "BELLYEXPOSED",         "BELLYCOVERED",           "BUTTOCKSEXPOSED",      "BUTTOCKSCOVERED",
    "FEMALEBREASTEXPOSED",  "FEMALEBREASTCOVERED",    "FEMALEGENITALIAEXPOSED", "FEMALEGENITALIACOVERED",
    "MALEGENITALIACOVERED", "MALEGENITALIAEXPOSED",   "MALEBREASTEXPOSED",    "MALEBREASTCOVERED",
    "FEETCOVERED",          "FEETEXPOSED",            "ARMPITSCOVERED",       "ARMPITSEXPOSED",
    "ANUSCOVERED",          "ANUSEXPOSED",
};

// The colours passed in are fixed text, so a parse failure is a program error; it panics instead
// of returning an error.
censoring::Color constant_color(const char* text) {
  auto color = censoring::color_from_str(text);
  if (!color.ok()) panic(std::string("Invalid built-in colour ") + text);
  return *color;
}

}  // namespace

std::vector<censoring::Label> label_table() {
  std::vector<censoring::Label> labels;
  labels.reserve(std::size(kRows));
  // Counts rows in order, so BELLYEXPOSED gets 0 and HANDEXPOSED, the 26th row, gets 25.
  std::int32_t index = 0;
  for (const Row& row : kRows) {
    labels.push_back({row.key, row.name, row.plural_name, index++, row.body_part_index, row.nude, row.erotic});
  }
  return labels;
}

censoring::ModuleConfig default_censoring_configuration() {
  censoring::ModuleConfig config;
  config.content_configuration.labels.assign(std::begin(kContentLabels), std::end(kContentLabels));
  // "black" is the only censor type the bar-only engine paints; any other value would leave frames
  // unpainted by it.
  config.censor_type = "black";

  censoring::BarPresetConfig bar;
  // Scale 1 with no feathering, rounding or border gives a plain rectangle exactly the size of the
  // box.
  bar.scale = 1.0f;
  bar.shape = censoring::Shape::Rectangle;
  bar.feathering = 0.0f;
  bar.rounding = 0.0f;
  bar.border_width = 0.0f;
  bar.border_color = constant_color("#FFFFFF");
  bar.ty = censoring::BarType::Paint;
  bar.color = constant_color("#000000");
  bar.opacity = 1.0f;
  bar.cluster = true;
  bar.cluster_preset_index = 0;
  bar.caption = true;
  bar.caption_preset_index = 0;
  bar.word_wall = true;
  bar.word_wall_preset_index = 0;
  // One preset is added, and the selected index 0 refers to it.
  config.bar_configuration.presets.push_back({bar, "Preset 1"});
  config.bar_configuration.selected_preset_index = 0;
  // Every other part stays empty: no presets, extras disabled, reverse mode off.
  return config;
}

}  // namespace quenvara::display_process
