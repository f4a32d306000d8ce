/*
 * Works out the program's per-user Linux folders from an injectable environment lookup, so tests
 * can supply their own variables. home_folder is the root of every fallback: the XDG base folders
 * use it when their variable is unusable, and pictures_folder also passes it to the user-dirs.dirs
 * parser to expand "$HOME". The logs and saved-frames paths add the product folder under those
 * bases. Only ensure_folder_exists touches the disk; the others just compute paths.
 */
#include "configuration/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace quenvara {
namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<fs::path> home_folder(const EnvironmentLookup& env) {
  // An empty HOME counts as unset, so the password database is tried next.
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  // A record needing more than 16384 bytes makes getpwuid_r fail with ERANGE, and the error below
  // is returned.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with `found` null when the user has no entry, so both must be checked.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return Error("HOME is not set and the user has no home folder in the password database");
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative
// ones are invalid and ignored), else the fallback below the home folder.
Result<fs::path> xdg_base_folder(const EnvironmentLookup& env, const char* variable, const char* fallback) {
  // A relative value is ignored: XDG_CONFIG_HOME=conf gives <home>/.config, while /etc/xdg is
  // taken as it is.
  if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  // The home folder is only looked up when the variable is unusable, so a failing HOME lookup does
  // not matter when the variable is set.
  QV_TRY_ASSIGN(fs::path home, home_folder(env));
  return home / fallback;
}

// The quoted value of `name` in user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<fs::path> user_dir_from_file(const fs::path& file, std::string_view name, const fs::path& home) {
  std::ifstream in(file);
  std::optional<fs::path> result;
  for (std::string line; std::getline(in, line);) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Leading blanks are skipped, and the name must be followed directly by `="`, so
    // XDG_PICTURES_DIRS="..." and XDG_PICTURES_DIR = "..." do not match.
    if (!rest.starts_with(name) || rest.substr(name.size(), 2) != "=\"") continue;
    rest.remove_prefix(name.size() + 2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A backslash takes the next character literally; a backslash at the very end is kept as it
      // is.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    // A line with no closing quote is ignored and leaves any earlier match in place.
    if (!closed) continue;
    // "$HOME/Pics" gives <home>/Pics. Other variables and relative paths leave the result
    // unchanged, which makes the caller fall back to <home>/Pictures.
    if (value == "$HOME") result = home;
    else if (value.starts_with("$HOME/")) result = home / value.substr(6);
    else if (fs::path(value).is_absolute()) result = fs::path(value);
  }
  return result;  // the last assignment counts, as when the file is sourced
}

}  // namespace

Result<fs::path> roaming_app_data_folder(const EnvironmentLookup& env) {
  return xdg_base_folder(env, "XDG_CONFIG_HOME", ".config");
}

Result<fs::path> state_folder(const EnvironmentLookup& env) {
  return xdg_base_folder(env, "XDG_STATE_HOME", ".local/state");
}

Result<fs::path> pictures_folder(const EnvironmentLookup& env) {
  QV_TRY_ASSIGN(fs::path home, home_folder(env));
  QV_TRY_ASSIGN(fs::path config, roaming_app_data_folder(env));
  // A missing file reads no lines, so the result is <home>/Pictures.
  if (auto dir = user_dir_from_file(config / "user-dirs.dirs", "XDG_PICTURES_DIR", home)) return *dir;
  return home / "Pictures";
}

Result<fs::path> logs_folder_path(const EnvironmentLookup& env) {
  QV_TRY_ASSIGN_CTX(fs::path state, state_folder(env), "Failed to get roaming app data folder path");
  return state / kProductFolderName / "logs";
}

Result<fs::path> saved_frames_folder_path(const EnvironmentLookup& env) {
  QV_TRY_ASSIGN_CTX(fs::path pictures, pictures_folder(env), "Failed to get pictures folder path");
  return pictures / kProductFolderName / "frames";
}

Result<void> ensure_folder_exists(const fs::path& path) {
  std::error_code ec;
  // canonical fails when the path does not exist yet, so the path as given is used for stat,
  // creation and messages.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  const auto failure = [&](int error_number) {
    return Error(system_error_text(error_number)).context("Failed to create directories for " + resolved.string());
  };
  struct stat info{};
  // stat follows symbolic links, so a link to a folder passes as a folder.
  if (::stat(resolved.c_str(), &info) == 0) {
    // A file where the folder should be would only fail later, when
    // something is written into it; say so here.
    if (S_ISDIR(info.st_mode)) return ok();
    return failure(ENOTDIR);
  }
  // Creates every missing parent as well.
  fs::create_directories(resolved, ec);
  if (ec) return failure(ec.value());
  return ok();
}

}  // namespace quenvara
