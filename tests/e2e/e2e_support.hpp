#pragma once
// The program as a user runs it: the program started with its folders in a
// temporary directory, commands run with argument lists, exit statuses.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenvara::testing {

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment of a started program: its folders under `home` (a private
// runtime folder among them, which holds its single-instance lock, so programs
// of different tests run side by side), the X display (none when empty), the
// API's port.
std::vector<std::string> program_environment(const std::filesystem::path& home, const std::string& display,
                                             std::uint16_t api_port);

class Program {
 public:
  // Starts `executable` with exactly `environment`; stdout and stderr go to files in `home`.
  Program(const std::string& executable, const std::vector<std::string>& environment,
          const std::filesystem::path& output_dir, const std::string& name);
  ~Program();  // kills a program that still runs

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; nothing when it has not ended within the limit (a hang
  // guard, far beyond what the program needs).
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_path_;
};

std::string read_file(const std::filesystem::path& path);

// Waits until the file holds `text` (hang guard as above).
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::seconds limit = std::chrono::seconds(60));

// Runs a program with an argument list and the given extra environment; its exit status.
int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// The same with standard input read from one file and output written to others.
int run_command_with_files(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::filesystem::path& stdin_path, const std::filesystem::path& stdout_path,
                           const std::filesystem::path& stderr_path);

struct CommandOutput {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};
CommandOutput run_command_output(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// A loopback TCP port that nothing listens on right now.
std::uint16_t free_loopback_port();

}  // namespace quenvara::testing
