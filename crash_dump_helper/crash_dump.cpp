/*
 * Works out where crash dumps go, names each dump after the crashed process id, and runs one crash
 * through a fixed order. That order is: create the folder, open the file owner-only, call the
 * injected writer, release the crashed process, then, on success, show the message and prune. All
 * platform work arrives as callbacks in CrashActions, so handle_crash only sequences them and
 * turns each failure into a CrashOutcome. The environment is read through a callable, so the
 * folder rule can be driven by any lookup.
 */
#include "crash_dump.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quenvara::crash_dump {
namespace fs = std::filesystem;

// An unset variable gives nullopt and a set but empty one gives an empty string, which
// crash_dumps_folder treats the same as unset.
EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> crash_dumps_folder(const EnvironmentLookup& env) {
  fs::path state;
  // A relative XDG_STATE_HOME is invalid and ignored.
  if (auto value = env("XDG_STATE_HOME"); value && !value->empty() && fs::path(*value).is_absolute()) {
    state = *value;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    state = fs::path(*home) / ".local" / "state";
  } else {
    // 16384 bytes is scratch space for the strings the password record points into; if the record
    // needs more, the call fails and no folder is returned.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    state = fs::path(found->pw_dir) / ".local" / "state";
  }
  // Example: with HOME=/home/u and no XDG_STATE_HOME the result is
  // /home/u/.local/state/Quenvara/CrashDumps.
  return state / "Quenvara" / "CrashDumps";
}

fs::path dump_file_path(const fs::path& folder, int pid) { return folder / fmt::format("quenvara.exe.{}.dmp", pid); }

std::string crash_message_text(const fs::path& dump) {
  return "Quenvara has encountered an unhandled exception.\n\nPlease contact the developers and provide them with the "
         "following crash dump to get assistance:\n" +
         dump.string();
}

void prune_dumps(const fs::path& folder, const fs::path& keep) {
  struct Dump {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Dump> dumps;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Any error while listing abandons pruning before anything is deleted, so a half-read folder
  // loses no dumps.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (path.extension() != ".dmp") continue;
    std::error_code entry_ec;
    // status() follows links, so a link to a dump counts as a dump.
    if (!fs::is_regular_file(fs::status(path, entry_ec)) || entry_ec) continue;
    const auto written = fs::last_write_time(path, entry_ec);
    if (entry_ec) continue;
    dumps.push_back({path, written});
  }
  std::sort(dumps.begin(), dumps.end(), [&](const Dump& a, const Dump& b) {
    // The dump just written goes first even when an older one claims a later
    // time (a clock set back): the message has just named it.
    const bool a_keep = a.path == keep, b_keep = b.path == keep;
    if (a_keep != b_keep) return a_keep;
    return a.written > b.written;
  });
  // After sorting, index 0 is `keep` when it was listed and index 1 is the newest other dump; with
  // five dumps three are removed, with two or fewer none. If `keep` was not listed, the two newest
  // are kept.
  for (std::size_t i = 2; i < dumps.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(dumps[i].path, remove_ec);  // one that cannot go simply stays
  }
}

CrashOutcome handle_crash(const std::optional<fs::path>& folder, int pid, const CrashActions& actions) {
  // Stays NoFolder when no folder was given, or when something throws before the open sets an
  // outcome.
  CrashOutcome outcome = CrashOutcome::NoFolder;
  bool released = false;
  // Runs at most once: right after the dump file is closed, or at the end when no dump was
  // attempted or something threw. The crashed process is let go on every path, and an exception
  // from release_process is swallowed.
  const auto release = [&] {
    if (released) return;
    released = true;
    try {
      if (actions.release_process) actions.release_process();
    } catch (...) {
    }
  };
  try {
    if (folder) {
      std::error_code ec;
      fs::create_directories(*folder, ec);  // a failure shows when the file is created
      const fs::path dump = dump_file_path(*folder, pid);
      // Owner-only: the dump holds the crashed process's memory.
      const int fd = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        outcome = CrashOutcome::FileNotCreated;
      } else {
        bool written = false;
        try {
          written = actions.write_dump(fd);
        } catch (...) {
        }
        // A failed close counts as a failed dump, since the data may not have reached the file.
        if (::close(fd) != 0) written = false;
        // Released before show_message, which returns only when the user closes it, so the crashed
        // process is not held while the message is open.
        release();
        if (!written) {
          outcome = CrashOutcome::DumpFailed;
        } else {
          outcome = CrashOutcome::Reported;
          actions.show_message(kCrashReportTitle, crash_message_text(dump));
          prune_dumps(*folder, dump);
        }
      }
    }
  } catch (...) {
  }
  release();
  return outcome;
}

}  // namespace quenvara::crash_dump
