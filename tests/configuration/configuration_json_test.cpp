/*
 * Pins the JSON mapping of ConfigurationValues in its two forms. The text form,
 * configuration_to_json and configuration_from_json, writes the members in the fixed order of
 * kDefaultsText without white space and reports failures with a line and column. The value form
 * goes through json::parse and configuration_from_json_value or configuration_to_json_value; its
 * errors carry no position, and its dump sorts keys. with_first builds most inputs by moving one
 * member to the front of the defaults' text so failure columns stay small, and defaults_array
 * builds the positional array form.
 */
#include "configuration/configuration_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace quenvara {
namespace {

// config.bin as the defaults are written: members in key order, no white space.
constexpr std::string_view kDefaultsText =
    R"({"scanningModel":0,"scanningScanMode":0,"scanningScanRateLimit":60.0,)"
    R"("scanningSectioningEnabled":true,"scanningSectioningSectionColumns":2,)"
    R"("scanningSectioningSectionRows":1,"scanningSectioningSectionOverlap":0.25,)"
    R"("scanningSectioningMergeIOUThreshold":0.4,"scanningONNXSessionInterThreadCount":4,)"
    R"("scanningONNXSessionIntraThreadCount":4,"scanningONNXSessionExecutionProvider":2,)"
    R"("scanningFilteringScoreThreshold":0.15,"scanningFilteringIOUThreshold":0.4,)"
    R"("scanningTrackingLowScoreThreshold":0.24,"scanningTrackingHighScoreThreshold":0.28,)"
    R"("scanningTrackingIOUThreshold":0.02,"scanningTrackingMemoryDuration":1000.0,)"
    R"("keybindsExit":{"modifiers":{"ctrl":false,"meta":false,"alt":true,"shift":true},"key":18},)"
    R"("keybindsOpenSavedFramesFolder":{"modifiers":{"ctrl":false,"meta":false,"alt":true,"shift":true},"key":33},)"
    R"("keybindsSaveFrame":{"modifiers":{"ctrl":false,"meta":false,"alt":true,"shift":true},"key":31},)"
    R"("windowsDisableTransitions":true,"windowsEnableIconRepresentation":true,)"
    R"("debugLogoOverlay":true,"debugExitKeybindOverlay":true,"debugPerformanceOverlay":false,)"
    R"("debugResourceUsageOverlay":false,"debugSectionsForScanningOverlay":false})";

// The "config" reply's payload for the defaults: keys in byte order, floats widened.
constexpr std::string_view kDefaultsReplyPayload =
    R"({"debugExitKeybindOverlay":true,"debugLogoOverlay":true,"debugPerformanceOverlay":false,)"
    R"("debugResourceUsageOverlay":false,"debugSectionsForScanningOverlay":false,)"
    R"("keybindsExit":{"key":18,"modifiers":{"alt":true,"ctrl":false,"meta":false,"shift":true}},)"
    R"("keybindsOpenSavedFramesFolder":{"key":33,"modifiers":{"alt":true,"ctrl":false,"meta":false,"shift":true}},)"
    R"("keybindsSaveFrame":{"key":31,"modifiers":{"alt":true,"ctrl":false,"meta":false,"shift":true}},)"
    R"("scanningFilteringIOUThreshold":0.4000000059604645,"scanningFilteringScoreThreshold":0.15000000596046448,)"
    R"("scanningModel":0,"scanningONNXSessionExecutionProvider":2,"scanningONNXSessionInterThreadCount":4,)"
    R"("scanningONNXSessionIntraThreadCount":4,"scanningScanMode":0,"scanningScanRateLimit":60.0,)"
    R"("scanningSectioningEnabled":true,"scanningSectioningMergeIOUThreshold":0.4000000059604645,)"
    R"("scanningSectioningSectionColumns":2,"scanningSectioningSectionOverlap":0.25,)"
    R"("scanningSectioningSectionRows":1,"scanningTrackingHighScoreThreshold":0.2800000011920929,)"
    R"("scanningTrackingIOUThreshold":0.019999999552965164,"scanningTrackingLowScoreThreshold":0.23999999463558197,)"
    R"("scanningTrackingMemoryDuration":1000.0,"windowsDisableTransitions":true,"windowsEnableIconRepresentation":true})";

// The defaults' text with member `key` moved to the front and given `raw`, so
// that a failure's column is easy to count; `replaces` names the default
// member it takes the place of, if other than `key`.
std::string with_first(std::string_view key, std::string_view raw, std::string_view replaces = {}) {
  // Drops the opening brace; the chosen member is put back at the front at the end.
  std::string rest(kDefaultsText.substr(1));
  const std::string member = "\"" + std::string(key) + "\":";
  const std::string replaced = "\"" + std::string(replaces.empty() ? key : replaces) + "\":";
  const auto at = rest.find(replaced);
  // A key not in the defaults is only prepended, giving an extra member; the unknown-member and
  // duplicate cases are built this way.
  if (at == std::string::npos) return "{" + member + std::string(raw) + "," + rest;
  auto end = at + replaced.size();
  // Walks to the end of the member's value: a comma or closing brace ends it only at depth 0, so
  // the commas inside a keybind object are stepped over. For keybindsExit the walk enters at depth
  // 1, goes to 2 and back through the modifiers object, and stops at the comma after "key":18}.
  for (int depth = 0; depth > 0 || (rest[end] != ',' && rest[end] != '}'); ++end) {
    if (rest[end] == '{') ++depth;
    if (rest[end] == '}') --depth;
  }
  // Removes the member with the comma after it; the last member has none, so the comma before it
  // is left dangling before the final brace, which the next step takes out.
  rest.erase(at, end - at + (rest[end] == ',' ? 1 : 0));
  if (rest.size() >= 2 && rest[rest.size() - 2] == ',') rest.erase(rest.size() - 2, 1);
  // With the member first, a failure in raw is easy to place: for scanningModel the value starts
  // at column 18, after the brace, 15 characters of quoted key and the colon, and the errors below
  // point at its last character, so 256 fails at column 20.
  return "{" + member + std::string(raw) + "," + rest;
}

// Gives "ok" or the error text, so outcomes compare as plain strings.
std::string text_result(std::string_view text) {
  auto values = configuration_from_json(text);
  return values.ok() ? "ok" : values.error().to_string();
}

std::string value_result(std::string_view text) {
  auto value = json::parse(text);
  // The prefix keeps a parse failure apart from a mapping failure in the comparisons.
  if (!value.ok()) return "parse: " + value.error().to_string();
  auto values = configuration_from_json_value(*value);
  return values.ok() ? "ok" : values.error().to_string();
}

// Moves fields away from the defaults and onto limits: the largest u32 for the rows, the smallest
// i32 key, the largest finite float and a subnormal float. The key is written -2147483647 - 1 so
// it stays an int expression, as the literal 2147483648 alone does not fit in int.
ConfigurationValues every_field_changed() {
  ConfigurationValues v;
  v.scanning_model = DetectionModel::Model640m;
  v.scanning_scan_mode = InferenceSchedulerType::Async;
  v.scanning_scan_rate_limit = 0.0f;
  v.scanning_sectioning_enabled = false;
  v.scanning_sectioning_section_columns = 0;
  v.scanning_sectioning_section_rows = 4294967295u;
  v.scanning_sectioning_section_overlap = -0.5f;
  v.scanning_sectioning_merge_iou_threshold = 1e-7f;
  v.scanning_onnx_session_inter_thread_count = 1;
  v.scanning_onnx_session_intra_thread_count = 16;
  v.scanning_onnx_session_execution_provider = ExecutionProvider::TensorRtRtx;
  v.scanning_filtering_score_threshold = 3.4028235e38f;
  v.scanning_filtering_iou_threshold = 1.5e13f;
  v.scanning_tracking_low_score_threshold = 0.1f;
  v.scanning_tracking_high_score_threshold = 1e-45f;
  v.scanning_tracking_iou_threshold = 123.456f;
  v.scanning_tracking_memory_duration = 2500.0f;
  v.keybinds_exit = {{true, false, false, false}, -1};
  v.keybinds_open_saved_frames_folder = {{false, true, false, true}, 300};
  v.keybinds_save_frame = {{true, true, true, true}, -2147483647 - 1};
  v.windows_disable_transitions = false;
  v.windows_enable_icon_representation = false;
  v.debug_logo_overlay = false;
  v.debug_exit_keybind_overlay = false;
  v.debug_performance_overlay = true;
  v.debug_resource_usage_overlay = true;
  v.debug_sections_for_scanning_overlay = true;
  return v;
}

TEST(ConfigurationText, DefaultsAreWrittenByteForByte) {
  auto text = configuration_to_json(default_configuration());
  ASSERT_TRUE(text.ok());
  // 1135 bytes, the same size the file tests expect for a saved default record.
  EXPECT_EQ(text->size(), 1135u);
  EXPECT_EQ(*text, kDefaultsText);
}

TEST(ConfigurationText, DefaultsReadBackExactly) {
  auto values = configuration_from_json(kDefaultsText);
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  EXPECT_EQ(*values, default_configuration());
  // Leading and trailing spaces, tabs and line ends around the object are accepted.
  EXPECT_EQ(text_result(std::string(kDefaultsText) + "\n"), "ok");
  EXPECT_EQ(text_result(" \t\r\n" + std::string(kDefaultsText) + " \r\n\t"), "ok");
}

TEST(ConfigurationText, EveryFieldRoundTripsThroughBothForms) {
  const auto original = every_field_changed();
  auto text = configuration_to_json(original);
  ASSERT_TRUE(text.ok());
  auto from_text = configuration_from_json(*text);
  ASSERT_TRUE(from_text.ok()) << from_text.error().to_string();
  EXPECT_EQ(*from_text, original);

  // The value form must give back the same record without going through text.
  auto from_value = configuration_from_json_value(configuration_to_json_value(original));
  ASSERT_TRUE(from_value.ok()) << from_value.error().to_string();
  EXPECT_EQ(*from_value, original);

  // -0.0 keeps its sign through both forms.
  ConfigurationValues negative_zero;
  // EXPECT_EQ could not catch a lost sign because -0.0 equals 0.0, hence the signbit checks.
  negative_zero.scanning_tracking_iou_threshold = -0.0f;
  auto text_zero = configuration_from_json(*configuration_to_json(negative_zero));
  auto value_zero = configuration_from_json_value(configuration_to_json_value(negative_zero));
  ASSERT_TRUE(text_zero.ok() && value_zero.ok());
  EXPECT_TRUE(std::signbit(text_zero->scanning_tracking_iou_threshold));
  EXPECT_TRUE(std::signbit(value_zero->scanning_tracking_iou_threshold));
}

TEST(ConfigurationText, AcceptedVariants) {
  const auto read = [](const std::string& text) {
    auto values = configuration_from_json(text);
    EXPECT_TRUE(values.ok()) << text << ": " << values.error().to_string();
    return values.ok() ? *values : ConfigurationValues{};
  };
  // An integer is accepted for a float field, -0 reads as zero, and 1e-50, below the smallest
  // float, reads as 0 instead of failing.
  EXPECT_EQ(read(with_first("scanningScanRateLimit", "60")).scanning_scan_rate_limit, 60.0f);
  EXPECT_EQ(read(with_first("scanningScanRateLimit", "-0")).scanning_scan_rate_limit, 0.0f);
  EXPECT_EQ(read(with_first("scanningScanRateLimit", "1e-50")).scanning_scan_rate_limit, 0.0f);
  // Raw 0 maps to TensorRtRtx, while the defaults store 2.
  EXPECT_EQ(read(with_first("scanningONNXSessionExecutionProvider", "0")).scanning_onnx_session_execution_provider,
            ExecutionProvider::TensorRtRtx);
  // Inside a keybind the members may come in any order, unknown ones are skipped, and the
  // modifiers may be a four-element array.
  EXPECT_EQ(read(with_first("keybindsExit", R"({"key":-1,"x":0,"modifiers":[true,false,false,true]})")).keybinds_exit,
            (Keybind{{true, false, false, true}, -1}));
  // A keybind may also be a [modifiers, key] pair; compared with the expected Keybind, the
  // object's fields land in the order ctrl, meta, alt, shift, so shift and meta true give {false,
  // true, false, true}.
  EXPECT_EQ(read(with_first("keybindsExit", R"([{"shift":true,"alt":false,"meta":true,"ctrl":false},300])")).keybinds_exit,
            (Keybind{{false, true, false, true}, 300}));
  // Keys are compared after unescaping, so the escaped form still names scanningModel.
  EXPECT_EQ(read(with_first("scanning\\u004dodel", "1", "scanningModel")).scanning_model, DetectionModel::Model640m);
  // Members with other keys are skipped whatever they hold, however deep.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The 1e999 inside an unknown member is never read as a field, and the 5000 levels of nesting in
  // deep must not be refused either.
  EXPECT_EQ(read(with_first("other", R"({"a":[1e999,{"b":null}],"c":"\u00e9\ud83d\ude00"})")), default_configuration());
  EXPECT_EQ(read(with_first("other", deep)), default_configuration());
}

// Columns count from 1 and point at the last character read: 5 fails at column 1, -2.5 and null at
// 4, and empty input at 0; over several lines the line count starts at 1 and the column restarts
// after each line break.
TEST(ConfigurationText, FailuresWithTheirPositions) {
  const std::string modifiers = R"({"ctrl":true,"meta":true,"alt":true,"shift":true})";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct ConfigurationValues at line 1 column 1"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct ConfigurationValues at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct ConfigurationValues at line 1 column 3"},
      {"null", "invalid type: null, expected struct ConfigurationValues at line 1 column 4"},
      {with_first("scanningModel", "2"), "invalid value: 2, expected 0 or 1 at line 1 column 18"},
      {with_first("scanningScanMode", "3"), "invalid value: 3, expected 0 or 1 at line 1 column 21"},
      {with_first("scanningModel", "256"), "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {with_first("scanningModel", "-1"), "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {with_first("scanningModel", "1.0"), "invalid type: floating point `1.0`, expected u8 at line 1 column 20"},
      {with_first("scanningONNXSessionExecutionProvider", "3"),
       "invalid value: 3, expected one of: 0, 1, 2 at line 1 column 41"},
      {with_first("scanningSectioningSectionColumns", "2.0"),
       "invalid type: floating point `2.0`, expected u32 at line 1 column 39"},
      {with_first("scanningSectioningSectionColumns", "4e0"),
       "invalid type: floating point `4.0`, expected u32 at line 1 column 39"},
      {with_first("scanningSectioningSectionColumns", "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {with_first("scanningSectioningSectionColumns", "-1"),
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {with_first("scanningSectioningSectionColumns", "\"2\""),
       "invalid type: string \"2\", expected u32 at line 1 column 39"},
      {with_first("scanningScanRateLimit", "null"), "invalid type: null, expected f32 at line 1 column 29"},
      {with_first("scanningScanRateLimit", "true"), "invalid type: boolean `true`, expected f32 at line 1 column 29"},
      {with_first("scanningScanRateLimit", "1e39"),
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 29"},
      {with_first("scanningScanRateLimit", "1e400"), "number out of range at line 1 column 30"},
      {with_first("scanningSectioningEnabled", "1"),
       "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {with_first("scanningSectioningEnabled", "[]"), "invalid type: sequence, expected a boolean at line 1 column 29"},
      {with_first("scanningSectioningEnabled", "{}"), "invalid type: map, expected a boolean at line 1 column 29"},
      {with_first("keybindsExit", "5"), "invalid type: integer `5`, expected struct Keybind at line 1 column 17"},
      {with_first("keybindsExit", R"({"modifiers":"a","key":1})"),
       "invalid type: string \"a\", expected struct KeybindModifiers at line 1 column 32"},
      {with_first("keybindsExit", R"({"modifiers":[true,false,true],"key":1})"),
       "invalid length 3, expected struct KeybindModifiers with 4 elements at line 1 column 46"},
      {with_first("keybindsExit", R"({"key":1})"), "missing field `modifiers` at line 1 column 25"},
      {with_first("keybindsExit", "[" + modifiers + "]"),
       "invalid length 1, expected struct Keybind with 2 elements at line 1 column 67"},
      {with_first("keybindsExit", "[" + modifiers + ",1,2]"), "trailing characters at line 1 column 70"},
      {with_first("keybindsExit", R"({"modifiers":)" + modifiers + R"(,"key":2147483648})"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 95"},
      {with_first("keybindsExit", R"({"modifiers":)" + modifiers + R"(,"key":1.5})"),
       "invalid type: floating point `1.5`, expected i32 at line 1 column 88"},
      {with_first("keybindsExit", R"({"key":1,"key":2})"), "duplicate field `key` at line 1 column 30"},
      {"{\"scanningModel\":1," + std::string(kDefaultsText.substr(1)),
       "duplicate field `scanningModel` at line 1 column 34"},
      {with_first("ScanningModel", "0", "scanningModel"), "missing field `scanningModel` at line 1 column 1135"},
      {"{\"other\":[1,2", "EOF while parsing a list at line 1 column 13"},
      {with_first("other", "[1,]"), "expected value at line 1 column 13"},
      {std::string(kDefaultsText) + "{}", "trailing characters at line 1 column 1136"},
      {std::string(kDefaultsText) + "\n x", "trailing characters at line 2 column 2"},
      {"{\n  \"scanningModel\": 1,\n  \"scanningScanMode\": x\n}", "expected value at line 3 column 23"},
      {"{\n  \"scanningModel\": 1,\n  \"scanningScanMode\": 7\n}\n", "invalid value: 7, expected 0 or 1 at line 4 column 1"},
      {"{\n  \"scanningModel\": 1\n}", "missing field `scanningScanMode` at line 3 column 1"},
  };
  // A missing field is reported at the closing brace, column 1135, since ScanningModel keeps the
  // text's length; a duplicate at the closing quote of its second key, column 34; 4e0 counts as
  // floating point and shows as 4.0; 1e39 is a valid double but no finite f32, while 1e400 fails
  // already as a number. substr keeps a failure's message short.
  for (const auto& c : cases) EXPECT_EQ(text_result(c.text), c.error) << c.text.substr(0, 120);
}

// The 27 default values as the array form writes them, element by element.
std::string defaults_array(std::size_t count, std::string_view tail = "]") {
  // Elements follow the member order of kDefaultsText; i % 27 repeats them past 27 so an over-long
  // array can be built, and tail takes the place of the closing bracket.
  const std::string keybind = R"({"modifiers":{"ctrl":false,"meta":false,"alt":true,"shift":true},"key":)";
  const std::array<std::string, 27> elements = {
      "0", "0", "60.0", "true", "2", "1", "0.25", "0.4", "4", "4", "2", "0.15", "0.4", "0.24",
      "0.28", "0.02", "1000.0", keybind + "18}", keybind + "33}", keybind + "31}", "true", "true",
      "true", "true", "false", "false", "false"};
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += elements[i % 27];
  }
  return text + std::string(tail);
}

TEST(ConfigurationText, ArrayForm) {
  auto values = configuration_from_json(defaults_array(27));
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  EXPECT_EQ(*values, default_configuration());

  const auto short_text = defaults_array(26);
  // 26 elements fail at the closing bracket, the last column.
  EXPECT_EQ(text_result(short_text), "invalid length 26, expected struct ConfigurationValues with 27 elements at line 1 column " +
                                         std::to_string(short_text.size()));
  const auto long_text = defaults_array(28);
  // The 28th element, a single 0 just before the bracket, is where the trailing characters begin.
  EXPECT_EQ(text_result(long_text),
            "trailing characters at line 1 column " + std::to_string(long_text.size() - 1));
  const auto comma_text = defaults_array(27, ",]");
  // With tail ",]" the failure points at the bracket after the comma.
  EXPECT_EQ(text_result(comma_text), "trailing comma at line 1 column " + std::to_string(comma_text.size()));
  // An enumeration's failure in the array form is placed after the next comma.
  EXPECT_EQ(text_result("[2, 0]"), "invalid value: 2, expected 0 or 1 at line 1 column 4");

  // The value form reports the short array the same way but words the long one differently.
  EXPECT_EQ(value_result(defaults_array(27)), "ok");
  EXPECT_EQ(value_result(defaults_array(26)), "invalid length 26, expected struct ConfigurationValues with 27 elements");
  EXPECT_EQ(value_result(defaults_array(28)), "invalid length 28, expected fewer elements in array");
}

TEST(ConfigurationValue, FailuresWithoutPosition) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct ConfigurationValues"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected struct ConfigurationValues"},
      {with_first("scanningModel", "2"), "invalid value: 2, expected 0 or 1"},
      {with_first("scanningModel", "256"), "invalid value: integer `256`, expected u8"},
      {with_first("scanningONNXSessionExecutionProvider", "3"), "invalid value: 3, expected one of: 0, 1, 2"},
      {with_first("scanningSectioningSectionColumns", "2.0"), "invalid type: floating point `2.0`, expected u32"},
      {with_first("scanningSectioningSectionColumns", "-5"), "invalid value: integer `-5`, expected u32"},
      {with_first("scanningScanRateLimit", "null"), "invalid type: null, expected f32"},
      {with_first("scanningScanRateLimit", "1e39"), "invalid value: floating point `1e39`, expected a finite f32"},
      {with_first("scanningSectioningEnabled", "{}"), "invalid type: map, expected a boolean"},
      {with_first("keybindsExit", "[]"), "invalid length 0, expected struct Keybind with 2 elements"},
      {with_first("keybindsExit", R"([[true,true,true,true],1,2])"), "invalid length 3, expected fewer elements in array"},
      {with_first("keybindsExit", R"({"modifiers":false,"key":1})"),
       "invalid type: boolean `false`, expected struct KeybindModifiers"},
      {with_first("ScanningModel", "0", "scanningModel"), "missing field `scanningModel`"},
  };
  // The messages match the text form's without the position part.
  for (const auto& c : cases) EXPECT_EQ(value_result(c.text), c.error) << c.text.substr(0, 120);
}

TEST(ConfigurationForms, OrderOfReportedFailures) {
  // Two faulty members: the text reports the first in the document, the value
  // the first in byte order of keys.
  std::string two_faults = with_first("scanningScanMode", "5");
  // 23 is the length of "debugLogoOverlay":true; debugLogoOverlay sorts before scanningScanMode,
  // so it is the value form's failure while the text form meets scanningScanMode first.
  two_faults.replace(two_faults.find("\"debugLogoOverlay\":true"), 23, "\"debugLogoOverlay\":1");
  EXPECT_EQ(text_result(two_faults), "invalid value: 5, expected 0 or 1 at line 1 column 21");
  EXPECT_EQ(value_result(two_faults), "invalid type: integer `1`, expected a boolean");

  // Absent members are reported in key order by both.
  std::string two_missing(kDefaultsText);
  // 18 and 23 are the lengths of the two quoted keys. scanningScanRateLimit comes before
  // debugLogoOverlay in the member order of kDefaultsText, so both forms report it though
  // debugLogoOverlay sorts first by bytes; the text form places it at the closing brace.
  two_missing.replace(two_missing.find("\"debugLogoOverlay\""), 18, "\"x1\"");
  two_missing.replace(two_missing.find("\"scanningScanRateLimit\""), 23, "\"x2\"");
  EXPECT_EQ(text_result(two_missing), "missing field `scanningScanRateLimit` at line 1 column " +
                                          std::to_string(two_missing.size()));
  EXPECT_EQ(value_result(two_missing), "missing field `scanningScanRateLimit`");

  // A repeated key fails the text and counts with its last value in a value.
  const std::string repeated = std::string(kDefaultsText.substr(0, kDefaultsText.size() - 1)) + ",\"scanningModel\":1}";
  // size - 3 is the closing quote of the second scanningModel key, the same place as in the
  // duplicate case of the failure table.
  EXPECT_EQ(text_result(repeated),
            "duplicate field `scanningModel` at line 1 column " + std::to_string(repeated.size() - 3));
  auto value = json::parse(repeated);
  ASSERT_TRUE(value.ok());
  auto values = configuration_from_json_value(*value);
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  // The appended 1 won over the 0 written earlier.
  EXPECT_EQ(values->scanning_model, DetectionModel::Model640m);
}

TEST(ConfigurationValue, DefaultsReplyPayload) {
  // Keys come out sorted by bytes and each float is printed as the double it widens to, so 0.4f
  // shows as 0.4000000059604645 while 0.25 and 60.0 are exact.
  EXPECT_EQ(json::dump(configuration_to_json_value(default_configuration())), kDefaultsReplyPayload);

  ConfigurationValues infinite;
  infinite.scanning_scan_rate_limit = INFINITY;
  infinite.keybinds_exit.key = -7;
  const auto payload = configuration_to_json_value(infinite);
  // An infinite float becomes null in the value and in the written text alike, and a negative key
  // is written as it is.
  EXPECT_TRUE(payload["scanningScanRateLimit"].is_null());
  EXPECT_EQ(json::dump(payload["keybindsExit"]), R"({"key":-7,"modifiers":{"alt":true,"ctrl":false,"meta":false,"shift":true}})");
  auto text = configuration_to_json(infinite);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"scanningScanRateLimit\":null,"), std::string::npos);
}

TEST(ExecutionProviders, ListAsValue) {
  std::vector<ExecutionProviderInfo> entries;
  // Entries keep their given order, the names come from execution_provider_name, and each object's
  // keys are sorted so enabled precedes name.
  for (auto provider : {ExecutionProvider::TensorRtRtx, ExecutionProvider::Cuda, ExecutionProvider::DirectMl})
    entries.push_back({std::string(execution_provider_name(provider)), provider == ExecutionProvider::DirectMl});
  EXPECT_EQ(json::dump(execution_providers_to_json_value(entries)),
            R"([{"enabled":false,"name":"TensorRT RTX"},{"enabled":false,"name":"CUDA"},{"enabled":true,"name":"DirectML"}])");
}

}  // namespace
}  // namespace quenvara
