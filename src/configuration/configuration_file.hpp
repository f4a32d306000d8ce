#pragma once
// config.bin: the configuration as JSON text in <roaming app data>/Quenvara.
// Loading never fails for want of a usable file and never writes; saving
// replaces the file whole.

#include <filesystem>

#include "configuration/configuration_values.hpp"
#include "configuration/folders.hpp"
#include "util/error.hpp"

namespace quenvara {

// A file larger than this is not read; it counts as unparsable.
inline constexpr std::size_t kMaxConfigurationFileSize = 1024 * 1024;

// <roaming app data>/Quenvara/config.bin ("Failed to get roaming data folder path").
Result<std::filesystem::path> configuration_file_path(const EnvironmentLookup& env = process_environment());

// The values in config.bin, or the defaults when it is missing (silently),
// unreadable or unparsable (with an error log line). Fails only when the path
// cannot be found ("Failed to get configuration path"). First removes the
// temporaries a save killed half-way left beside config.bin.
Result<ConfigurationValues> load_configuration(const EnvironmentLookup& env = process_environment());
ConfigurationValues load_configuration_from(const std::filesystem::path& path);

// Writes the values' text to a new file beside config.bin, flushes it to
// disk and renames it over config.bin, so a reader or a crash sees either the
// old file or the new one, never a part.
Result<void> save_configuration(const ConfigurationValues& values, const EnvironmentLookup& env = process_environment());
Result<void> save_configuration_to(const std::filesystem::path& path, const ConfigurationValues& values);

// Removes the regular files named like the temporaries of a save of `path`
// (<name>.<8 hex digits>.tmp) from its folder; nothing else is touched.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace quenvara
