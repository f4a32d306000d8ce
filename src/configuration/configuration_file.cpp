/*
 * Loads and saves the configuration file. Loading reads at most kMaxConfigurationFileSize bytes,
 * parses them with configuration_from_json and falls back to default_configuration on any failure.
 * Saving serializes with configuration_to_json and passes the text to replace_file. replace_file
 * writes a randomly named sibling, syncs and closes it, then renames it over the target.
 * remove_stale_temporaries runs in load_configuration before reading and deletes siblings left by
 * a save that stopped before its rename. Every descriptor is held by FileDescriptor, so early
 * returns still close it.
 */
#include "configuration/configuration_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "configuration/configuration_json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace quenvara {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "quenvara::configuration";

// Owns one descriptor. Copying is deleted so the descriptor is closed once, and a negative value
// from a failed open is never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write may surface here.
  int close() {
    const int rc = ::close(fd_);
    // Marks the descriptor closed so the destructor does not close it again.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

enum class ReadOutcome { Read, TooLarge };

// Reads the whole file, at most `limit` bytes; returns 0 or an errno value.
int read_file(const fs::path& path, std::size_t limit, std::string& out, ReadOutcome& outcome) {
  // `outcome` is set only on a 0 return, which is why the caller presets it. With the 1 MiB limit,
  // a file of exactly 1048576 bytes arrives in 64 reads of 16384 and counts as Read. One more byte
  // makes the check below fire, and the function returns TooLarge with partial text.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      outcome = ReadOutcome::TooLarge;
      return 0;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  outcome = ReadOutcome::Read;
  return 0;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write removes only what was written, so the loop resumes with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes `text` to a fresh file in the folder of `path` and renames it over
// `path`; returns 0 or an errno value, leaving no temporary file behind.
int replace_file(const fs::path& path, std::string_view text) {
  fs::path temporary;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST on a name collision, so a new name is drawn. After 17
  // collisions (attempts 0 to 16) that EEXIST is returned, and any other open error returns at
  // once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = path;
    temporary += fmt::format(".{:08x}.tmp", thread_rng().next_u32());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return errno;
  }
  FileDescriptor file(fd);
  int error = write_all(file.get(), text);
  // The file is synced and the close result checked before the rename, so the target name never
  // points at data that did not reach disk.
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  const int close_error = file.close();
  if (error == 0) error = close_error;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // Any failure up to and including the rename removes the temporary and leaves the previous file
  // as it was.
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened, or whose sync fails, is ignored.
  if (folder.get() >= 0) ::fsync(folder.get());
  return 0;
}

// The name of a temporary that replace_file makes for `file_name`: the name,
// a dot, eight lower-case hexadecimal digits and ".tmp".
bool is_temporary_of(std::string_view name, std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != file_name.size() + 1 + 8 + kSuffix.size() || !name.starts_with(file_name) ||
      name[file_name.size()] != '.' || !name.ends_with(kSuffix))
    return false;
  for (const char c : name.substr(file_name.size() + 1, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void remove_stale_temporaries(const fs::path& path) {
  std::error_code ec;
  const std::string file_name = path.filename().string();
  // The loop stops at the first iterator error. An is_regular_file error only skips that entry.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_of(name, file_name) || !it->is_regular_file(ec)) continue;
    std::error_code removed;
    // remove returns false with no error when the file is already gone, so nothing is logged in
    // that case.
    if (fs::remove(it->path(), removed))
      QV_INFO(kTarget, "Removed the unfinished configuration file {}", name);
    else if (removed)
      QV_WARN(kTarget, "Failed to remove the unfinished configuration file {}: {}", name, removed.message());
  }
}

Result<fs::path> configuration_file_path(const EnvironmentLookup& env) {
  QV_TRY_ASSIGN_CTX(fs::path folder, roaming_app_data_folder(env), "Failed to get roaming data folder path");
  return folder / kProductFolderName / "config.bin";
}

ConfigurationValues load_configuration_from(const fs::path& path) {
  struct stat info{};
  // Any stat failure, not only a missing file, gives the defaults with no log line.
  if (::stat(path.c_str(), &info) != 0) return default_configuration();

  std::string text;
  ReadOutcome outcome = ReadOutcome::Read;
  if (const int error = read_file(path, kMaxConfigurationFileSize, text, outcome); error != 0) {
    QV_ERROR(kTarget, "Failed to open configuration file, using default configuration: {}", system_error_text(error));
    return default_configuration();
  }
  if (outcome == ReadOutcome::TooLarge) {
    QV_ERROR(kTarget, "Failed to parse configuration file, using default configuration: file is larger than {} bytes",
             kMaxConfigurationFileSize);
    return default_configuration();
  }
  auto values = configuration_from_json(text);
  if (!values.ok()) {
    QV_ERROR(kTarget, "Failed to parse configuration file, using default configuration: {}",
             values.error().to_string());
    return default_configuration();
  }
  return *values;
}

Result<ConfigurationValues> load_configuration(const EnvironmentLookup& env) {
  QV_TRY_ASSIGN_CTX(fs::path path, configuration_file_path(env), "Failed to get configuration path");
  // Runs at start-up, before anything can save.
  remove_stale_temporaries(path);
  return load_configuration_from(path);
}

Result<void> save_configuration_to(const fs::path& path, const ConfigurationValues& values) {
  // replace_file and ensure_folder_exists work in the parent folder, so a path without one is
  // refused first.
  if (!path.has_parent_path()) return Error("Failed to get configuration folder parent");
  QV_TRY_CTX(ensure_folder_exists(path.parent_path()), "Failed to ensure configuration folder exists");
  QV_TRY_ASSIGN_CTX(std::string text, configuration_to_json(values), "Failed to serialize configuration values to JSON");
  if (const int error = replace_file(path, text); error != 0)
    return Error(system_error_text(error)).context("Failed to write configuration values file");
  return ok();
}

Result<void> save_configuration(const ConfigurationValues& values, const EnvironmentLookup& env) {
  QV_TRY_ASSIGN_CTX(fs::path path, configuration_file_path(env), "Failed to get configuration path");
  return save_configuration_to(path, values);
}

}  // namespace quenvara
