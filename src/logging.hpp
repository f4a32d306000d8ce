#pragma once
// The program's log file: a rolling, gzip-compressing file writer fed by a
// background thread through a bounded queue, and the process-wide set-up that
// sends every log event there.
//
// Threads: any thread formats and queues its own lines; one writer thread owns
// the file. Lines reach the file in the order they entered the queue.

#include "util/error.hpp"
#include "util/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenvara {

inline constexpr std::uint64_t kLogRollBytes = 10ull * 1024 * 1024;
inline constexpr std::size_t kLogQueueLines = 128'000;
inline constexpr int kLogFilesKept = 3;  // the active file and two rolled ones
inline constexpr const char* kLogFileName = "tracing.log";

// Where the writer thread puts lines.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

struct RollingFileOptions {
  std::uint64_t max_bytes = kLogRollBytes;
  int files_kept = kLogFilesKept;  // the active file included; at least 1
};

// A file that rolls by size. Before a line is written, an active file of
// max_bytes or more becomes "<name>.1.gz" (gzip), older rolled files move up
// by one, and rolled files numbered files_kept or more are deleted. An existing
// active file is continued. Errors while running are swallowed: logging goes on
// as far as the file system lets it.
class RollingFileWriter final : public LineWriter {
 public:
  static Result<std::unique_ptr<RollingFileWriter>> create(std::filesystem::path folder, std::string file_name,
                                                           RollingFileOptions options = {});
  ~RollingFileWriter() override;
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  void write(std::string_view line) override;
  void flush() override;

  std::uint64_t active_size() const { return size_; }

 private:
  RollingFileWriter(std::filesystem::path folder, std::string file_name, RollingFileOptions options);
  Result<void> open_active();
  void roll();
  std::filesystem::path rolled_path(int number, bool compressed) const;

  std::filesystem::path folder_;
  std::string file_name_;
  RollingFileOptions options_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  bool reopen_tried_ = false;  // at most one reopen attempt per flush while the file is unusable
};

// Writes "<source>" into a gzip file "<target>". Used when a log file rolls.
Result<void> gzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

// A bounded queue of lines in front of a LineWriter, emptied by its own thread.
// push() never waits for room: when the queue is full the new line is dropped.
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(std::unique_ptr<LineWriter> out, std::size_t capacity = kLogQueueLines);
  ~NonBlockingWriter();  // same as stop()
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // False when the line was dropped (queue full, or the writer has stopped).
  bool push(std::string line);

  // Waits at most `limit` until every line accepted before the call is written
  // and flushed. True when it is.
  bool flush(std::chrono::milliseconds limit);

  // Writes what is queued, flushes and ends the thread. Lines pushed later are dropped.
  void stop();

  std::uint64_t dropped() const;

 private:
  void run();

  std::unique_ptr<LineWriter> out_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // writer thread: lines queued or stop asked
  std::condition_variable written_;  // flush(): a batch reached the file
  std::vector<std::string> queue_;
  std::uint64_t accepted_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::mutex join_mutex_;
  std::thread thread_;
};

// Formats events on the logging thread and queues the lines.
class QueuedLineSink final : public log::Sink {
 public:
  explicit QueuedLineSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void write(const log::Event& event) override { writer_->push(log::format_line(event)); }
  bool flush(std::chrono::milliseconds limit) override { return writer_->flush(limit); }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

struct LoggingOptions {
  RollingFileOptions file;
  std::size_t queue_lines = kLogQueueLines;
};

// Held while the process logs to the file. Releasing it sends events back to
// stderr, writes every queued line and stops the writer thread.
class LogWriterGuard {
 public:
  LogWriterGuard() = default;
  LogWriterGuard(LogWriterGuard&& other) noexcept;
  LogWriterGuard& operator=(LogWriterGuard&& other) noexcept;
  ~LogWriterGuard();

  void release();
  NonBlockingWriter* writer() const { return writer_.get(); }

 private:
  friend Result<LogWriterGuard> set_up_logging(const Result<std::filesystem::path>&, LoggingOptions);

  std::shared_ptr<log::Sink> sink_;
  std::shared_ptr<NonBlockingWriter> writer_;
  log::Level previous_level_ = log::Level::Info;
};

// Sends every log event, of every level and target, to "tracing.log" in the
// logs folder (created with its parents when missing). The folder comes from
// the caller's lookup, whose failure is reported here with its context.
Result<LogWriterGuard> set_up_logging(const Result<std::filesystem::path>& logs_folder,
                                      LoggingOptions options = {});

// How long an abrupt exit waits for the log writer.
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};

// Ends the process at once with `exit_code`, after giving the log writer a short
// time to put the queued lines (the one explaining the exit among them) on disk.
[[noreturn]] void exit_process_unconditionally(int exit_code,
                                               std::chrono::milliseconds flush_limit = kExitFlushLimit);

}  // namespace quenvara
