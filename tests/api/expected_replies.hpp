/*
 * Holds the exact text the main route broadcasts for get_config and get_execution_providers, which
 * several test files compare byte for byte. The JSON is compact with object keys sorted. Float
 * settings appear as their 32-bit values widened to double, so 0.4f prints as 0.4000000059604645
 * while a value such as 0.25 prints exactly.
 */
#pragma once
// The main route's replies, byte for byte, for the default configuration.

#include <string>

namespace quenvara::api {

// A config message whose payload is default_configuration() serialized. Any change to a default,
// to key order or to number formatting must also update this string.
inline const std::string kDefaultConfigReply =
    R"({"payload":{"debugExitKeybindOverlay":true,"debugLogoOverlay":true,"debugPerformanceOverlay":false,)"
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
    R"("scanningTrackingMemoryDuration":1000.0,"windowsDisableTransitions":true,)"
    R"("windowsEnableIconRepresentation":true},"type":"config"})";

// Lists three execution providers in a fixed order, with only the third enabled.
inline const std::string kExecutionProvidersReply =
    R"({"payload":[{"enabled":false,"name":"TensorRT RTX"},{"enabled":false,"name":"CUDA"},)"
    R"({"enabled":true,"name":"DirectML"}],"type":"execution_providers"})";

}  // namespace quenvara::api
