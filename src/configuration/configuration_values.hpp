/*
 * Defines the configuration record, its three enumerations, and the index-based machinery that
 * readers, writers and change tracking use to walk the 27 fields. Field i is reached three ways
 * that must agree: kConfigurationKeys[i] names it in JSON, with_configuration_field calls a
 * functor on it, and kConfigurationMembers holds its member pointer for
 * for_each_configuration_member. Adding, removing or reordering a field therefore means editing
 * the struct, all three tables, kConfigurationFieldCount and the hand-written length message of
 * the JSON readers together. Only the tuple length is checked at compile time.
 */
#pragma once
// The whole user configuration: 27 fields in key order. The order is the
// member order of config.bin, the element order of the array form and the
// index of each field's change stamp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "configuration/keybind.hpp"

namespace quenvara {

// The uint8_t underlying type matches the u8 of the JSON form. Values are kept as given and
// range-checked only when read.
enum class DetectionModel : std::uint8_t {
  Model320n = 0,  // 320-pixel input
  Model640m = 1,  // 640-pixel input
};

enum class InferenceSchedulerType : std::uint8_t {
  Sync = 0,
  Async = 1,
};

enum class ExecutionProvider : std::uint8_t {
  TensorRtRtx = 0,
  Cuda = 1,
  DirectMl = 2,
};

// Equals the enumerator count of ExecutionProvider (0 to 2).
inline constexpr std::size_t kExecutionProviderCount = 3;

// "TensorRT RTX", "CUDA", "DirectML".
std::string_view execution_provider_name(ExecutionProvider provider);

// Every value of each field's type is kept as it is; consumers decide what a
// zero count or an out-of-range key code means.
struct ConfigurationValues {
  // These member initializers are the whole of default_configuration(), so changing one changes
  // the defaults used when config.bin is missing or unusable.
  DetectionModel scanning_model = DetectionModel::Model320n;
  InferenceSchedulerType scanning_scan_mode = InferenceSchedulerType::Sync;
  float scanning_scan_rate_limit = 60.0f;
  bool scanning_sectioning_enabled = true;
  std::uint32_t scanning_sectioning_section_columns = 2;
  std::uint32_t scanning_sectioning_section_rows = 1;
  float scanning_sectioning_section_overlap = 0.25f;
  float scanning_sectioning_merge_iou_threshold = 0.4f;
  std::uint32_t scanning_onnx_session_inter_thread_count = 4;
  std::uint32_t scanning_onnx_session_intra_thread_count = 4;
  ExecutionProvider scanning_onnx_session_execution_provider = ExecutionProvider::DirectMl;
  float scanning_filtering_score_threshold = 0.15f;
  float scanning_filtering_iou_threshold = 0.4f;
  float scanning_tracking_low_score_threshold = 0.24f;
  float scanning_tracking_high_score_threshold = 0.28f;
  float scanning_tracking_iou_threshold = 0.02f;
  float scanning_tracking_memory_duration = 1000.0f;  // milliseconds
  // Each Keybind is built from a modifiers initializer and a key code; the codes are kept as plain
  // numbers for consumers to interpret.
  Keybind keybinds_exit{{false, false, true, true}, 18};
  Keybind keybinds_open_saved_frames_folder{{false, false, true, true}, 33};
  Keybind keybinds_save_frame{{false, false, true, true}, 31};
  // Booleans are read only from JSON true or false, never from 0 or 1.
  bool windows_disable_transitions = true;
  bool windows_enable_icon_representation = true;
  bool debug_logo_overlay = true;
  bool debug_exit_keybind_overlay = true;
  bool debug_performance_overlay = false;
  bool debug_resource_usage_overlay = false;
  bool debug_sections_for_scanning_overlay = false;

  // Bitwise equality of floats would differ from what change stamps use, so
  // this compares floats by value (NaN never equal).
  friend bool operator==(const ConfigurationValues&, const ConfigurationValues&) = default;
};

// Returns a value-initialized record, that is, the member initializers above.
ConfigurationValues default_configuration();

// Sizes the key array, the member tuple and the readers' seen bitsets. It is not derived from the
// struct, so it must change whenever a field is added or removed.
inline constexpr std::size_t kConfigurationFieldCount = 27;

// The JSON keys in key order.
inline constexpr std::array<std::string_view, kConfigurationFieldCount> kConfigurationKeys = {
    "scanningModel",
    "scanningScanMode",
    "scanningScanRateLimit",
    "scanningSectioningEnabled",
    "scanningSectioningSectionColumns",
    "scanningSectioningSectionRows",
    "scanningSectioningSectionOverlap",
    "scanningSectioningMergeIOUThreshold",
    "scanningONNXSessionInterThreadCount",
    "scanningONNXSessionIntraThreadCount",
    "scanningONNXSessionExecutionProvider",
    "scanningFilteringScoreThreshold",
    "scanningFilteringIOUThreshold",
    "scanningTrackingLowScoreThreshold",
    "scanningTrackingHighScoreThreshold",
    "scanningTrackingIOUThreshold",
    "scanningTrackingMemoryDuration",
    "keybindsExit",
    "keybindsOpenSavedFramesFolder",
    "keybindsSaveFrame",
    "windowsDisableTransitions",
    "windowsEnableIconRepresentation",
    "debugLogoOverlay",
    "debugExitKeybindOverlay",
    "debugPerformanceOverlay",
    "debugResourceUsageOverlay",
    "debugSectionsForScanningOverlay",
};

// Calls f with a reference to field i (0 to 26) of `values`; used by the
// readers, writers and change tracking, which all walk the fields in key order.
template <class Values, class F>
  requires std::is_same_v<std::remove_const_t<Values>, ConfigurationValues>
decltype(auto) with_configuration_field(Values& v, std::size_t i, F&& f) {
  // Cases cover 0 to 25 and default takes 26, so an index above 26 also lands on the last field
  // instead of failing. With decltype(auto), every branch must return the same type, so f must
  // return one type for all field types (bool for the readers, void for the writers).
  switch (i) {
    case 0: return f(v.scanning_model);
    case 1: return f(v.scanning_scan_mode);
    case 2: return f(v.scanning_scan_rate_limit);
    case 3: return f(v.scanning_sectioning_enabled);
    case 4: return f(v.scanning_sectioning_section_columns);
    case 5: return f(v.scanning_sectioning_section_rows);
    case 6: return f(v.scanning_sectioning_section_overlap);
    case 7: return f(v.scanning_sectioning_merge_iou_threshold);
    case 8: return f(v.scanning_onnx_session_inter_thread_count);
    case 9: return f(v.scanning_onnx_session_intra_thread_count);
    case 10: return f(v.scanning_onnx_session_execution_provider);
    case 11: return f(v.scanning_filtering_score_threshold);
    case 12: return f(v.scanning_filtering_iou_threshold);
    case 13: return f(v.scanning_tracking_low_score_threshold);
    case 14: return f(v.scanning_tracking_high_score_threshold);
    case 15: return f(v.scanning_tracking_iou_threshold);
    case 16: return f(v.scanning_tracking_memory_duration);
    case 17: return f(v.keybinds_exit);
    case 18: return f(v.keybinds_open_saved_frames_folder);
    case 19: return f(v.keybinds_save_frame);
    case 20: return f(v.windows_disable_transitions);
    case 21: return f(v.windows_enable_icon_representation);
    case 22: return f(v.debug_logo_overlay);
    case 23: return f(v.debug_exit_keybind_overlay);
    case 24: return f(v.debug_performance_overlay);
    case 25: return f(v.debug_resource_usage_overlay);
    // A field added after this one needs its own case, and this default then moves to the new last
    // field.
    default: return f(v.debug_sections_for_scanning_overlay);
  }
}

// The fields as member pointers, in key order.
inline constexpr auto kConfigurationMembers = std::make_tuple(
    &ConfigurationValues::scanning_model, &ConfigurationValues::scanning_scan_mode,
    &ConfigurationValues::scanning_scan_rate_limit, &ConfigurationValues::scanning_sectioning_enabled,
    &ConfigurationValues::scanning_sectioning_section_columns, &ConfigurationValues::scanning_sectioning_section_rows,
    &ConfigurationValues::scanning_sectioning_section_overlap,
    &ConfigurationValues::scanning_sectioning_merge_iou_threshold,
    &ConfigurationValues::scanning_onnx_session_inter_thread_count,
    &ConfigurationValues::scanning_onnx_session_intra_thread_count,
    &ConfigurationValues::scanning_onnx_session_execution_provider,
    &ConfigurationValues::scanning_filtering_score_threshold, &ConfigurationValues::scanning_filtering_iou_threshold,
    &ConfigurationValues::scanning_tracking_low_score_threshold,
    &ConfigurationValues::scanning_tracking_high_score_threshold,
    &ConfigurationValues::scanning_tracking_iou_threshold, &ConfigurationValues::scanning_tracking_memory_duration,
    &ConfigurationValues::keybinds_exit, &ConfigurationValues::keybinds_open_saved_frames_folder,
    &ConfigurationValues::keybinds_save_frame, &ConfigurationValues::windows_disable_transitions,
    &ConfigurationValues::windows_enable_icon_representation, &ConfigurationValues::debug_logo_overlay,
    &ConfigurationValues::debug_exit_keybind_overlay, &ConfigurationValues::debug_performance_overlay,
    &ConfigurationValues::debug_resource_usage_overlay, &ConfigurationValues::debug_sections_for_scanning_overlay);
// Catches a tuple of the wrong length, but not a wrong order or a mismatch with the switch or the
// keys.
static_assert(std::tuple_size_v<decltype(kConfigurationMembers)> == kConfigurationFieldCount);

// Calls f(index, member pointer) for every field in key order.
template <class F>
void for_each_configuration_member(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(I, std::get<I>(kConfigurationMembers)), ...);
  }(std::make_index_sequence<kConfigurationFieldCount>{});
}

}  // namespace quenvara
