#pragma once
// What the crash-dump helper does for one crash of the program: write the dump
// into the crash-dumps folder, tell the user where it lies, keep the two
// newest dumps. The dump writer and the message are passed in, so that this
// order and its failure rules hold whatever writes or shows them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quenvara::crash_dump {

inline constexpr const char* kCrashReportTitle = "Quenvara - Crash Report";

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup process_environment();

// $XDG_STATE_HOME/Quenvara/CrashDumps, else <home>/.local/state/Quenvara/CrashDumps
// (home: $HOME, else the password database); nothing when there is no home.
std::optional<std::filesystem::path> crash_dumps_folder(const EnvironmentLookup& env = process_environment());

// <folder>/quenvara.exe.<pid>.dmp
std::filesystem::path dump_file_path(const std::filesystem::path& folder, int pid);

// The message that names the dump.
std::string crash_message_text(const std::filesystem::path& dump);

// Deletes the ".dmp" regular files of `folder` (links followed, the extension
// in lower case exactly) except the two newest by last write time; `keep`, the
// dump just written, is always one of the two kept. Other entries are never
// touched; a file that cannot be deleted stays. Never throws.
void prune_dumps(const std::filesystem::path& folder, const std::filesystem::path& keep);

struct CrashActions {
  // Writes the dump into the open file; false when it failed.
  std::function<bool(int fd)> write_dump;
  // Called once the crashed process is no longer needed, whatever happened.
  std::function<void()> release_process;
  // Shows title and text and returns when the user has closed the message.
  std::function<void(const std::string& title, const std::string& text)> show_message;
};

enum class CrashOutcome { NoFolder, FileNotCreated, DumpFailed, Reported };

// Creates the folder with its parents, creates (or truncates) the dump file,
// writes the dump; on success shows the message and then prunes. A file that
// cannot be created ends it there; a failed dump leaves the file as written,
// with no message and no pruning. Never throws.
CrashOutcome handle_crash(const std::optional<std::filesystem::path>& folder, int pid, const CrashActions& actions);

}  // namespace quenvara::crash_dump
