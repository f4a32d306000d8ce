#pragma once
// The program's per-user folders, in their Linux (XDG) form:
//   roaming application data  $XDG_CONFIG_HOME, else ~/.config   (config.bin)
//   pictures                  XDG_PICTURES_DIR of user-dirs.dirs, else ~/Pictures
//   state                     $XDG_STATE_HOME, else ~/.local/state (logs)
// Each holds a folder named after the product. Nothing is created here except
// by ensure_folder_exists.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quenvara {

inline constexpr std::string_view kProductFolderName = "Quenvara";

// Reads an environment variable; injectable so that tests need not change the
// process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup process_environment();

// The home folder: $HOME, else the password database's entry for the user.
Result<std::filesystem::path> home_folder(const EnvironmentLookup& env = process_environment());

Result<std::filesystem::path> roaming_app_data_folder(const EnvironmentLookup& env = process_environment());
Result<std::filesystem::path> pictures_folder(const EnvironmentLookup& env = process_environment());
Result<std::filesystem::path> state_folder(const EnvironmentLookup& env = process_environment());

// <state>/Quenvara/logs ("Failed to get roaming app data folder path").
Result<std::filesystem::path> logs_folder_path(const EnvironmentLookup& env = process_environment());

// <pictures>/Quenvara/frames ("Failed to get pictures folder path").
Result<std::filesystem::path> saved_frames_folder_path(const EnvironmentLookup& env = process_environment());

// Creates the folder and its missing parents when nothing exists at `path`.
// An existing folder (or a link to one) is accepted; an existing path of any
// other kind fails like a folder that cannot be created, with
// "Failed to create directories for <path>" over the cause.
Result<void> ensure_folder_exists(const std::filesystem::path& path);

// The text of an operating-system error number.
std::string system_error_text(int error_number);

}  // namespace quenvara
