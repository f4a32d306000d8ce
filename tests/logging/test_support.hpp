/*
 * Gives the logging tests their fixtures. TempFolder makes a unique scratch folder and removes it
 * with everything in it on destruction. CaptureSink formats each event into a line under a mutex.
 * ScopedCapture swaps that sink in and raises the level to Trace, then puts both back when it goes
 * out of scope. The readers return a file's bytes, a gzip file's decompressed bytes, or a folder's
 * entry names in sorted order.
 */
#pragma once
// Helpers shared by the logging tests: a scratch folder, a sink that keeps the
// formatted lines, and file readers.

#include "util/log.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quenvara::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenvara-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place inside the string's buffer, so afterwards pattern
    // holds the made folder's name. A failure throws, so no test runs without its folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class CaptureSink final : public log::Sink {
 public:
  // The three vectors grow together under one lock, so index i of each one describes the same
  // event.
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(log::format_line(event));
    levels_.push_back(event.level);
    targets_.emplace_back(event.target);
  }
  // Returns a copy, so the test can read while other threads keep writing.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<log::Level> levels() const {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<log::Level> levels_;
  std::vector<std::string> targets_;
};

// Installs a CaptureSink for the life of the object, at every level.
class ScopedCapture {
 public:
  // The current level is saved before it is raised, and set_sink's return value is kept, so the
  // destructor can restore both.
  ScopedCapture() : sink_(std::make_shared<CaptureSink>()), level_(log::max_level()) {
    previous_ = log::set_sink(sink_);
    log::set_max_level(log::Level::Trace);
  }
  ~ScopedCapture() {
    log::set_sink(previous_);
    log::set_max_level(level_);
  }
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> previous_;
  log::Level level_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The decompressed content of a gzip file; fails the test when it is no valid gzip.
inline std::string read_gzip(const std::filesystem::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  // gzdirect is true when zlib would pass the file through uncompressed. That counts as a test
  // failure here, but the bytes are still read and returned.
  if (gzdirect(in)) ADD_FAILURE() << path << " is not compressed";
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  // gzread returns 0 at the end and a negative value on error, so a negative last n means the
  // stream broke partway.
  if (n < 0) ADD_FAILURE() << "corrupt gzip " << path;
  gzclose(in);
  return out;
}

inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // directory_iterator yields entries in no set order, so sorting makes the result comparable with
  // a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quenvara::testing
