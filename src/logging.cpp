/*
 * Writes log lines to a size-limited file that rolls into numbered gzip archives, with the writing
 * done off the caller's thread. set_up_logging builds a RollingFileWriter, wraps it in a
 * NonBlockingWriter whose thread drains a bounded queue, and installs a QueuedLineSink built on
 * that writer as the process-wide log sink. push drops lines when the queue is full or stopping;
 * the thread writes each batch and then flushes. LogWriterGuard removes the sink, restores the
 * previous level and stops the thread when released.
 */
#include "logging.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include "util/thread.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quenvara {
namespace fs = std::filesystem;

namespace {

Error errno_error(int error_number) { return Error(std::strerror(error_number)); }

// "<name>.<n>" or "<name>.<n>.gz" → n; -1 for any other file name.
long long rolled_number(std::string_view file, std::string_view name) {
  // Needs at least one character after "name.": with name "app.log", "app.log.3.gz" gives rest
  // "3", so 3, while "app.log.x" gives -1.
  if (file.size() <= name.size() + 1 || !file.starts_with(name) || file[name.size()] != '.') return -1;
  std::string_view rest = file.substr(name.size() + 1);
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  if (rest.empty()) return -1;
  // Only digits pass, so a sign or space makes it -1.
  for (char c : rest)
    if (c < '0' || c > '9') return -1;
  long long n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // A number too large to fit counts as the largest value, so roll always deletes that file.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  if (ec != std::errc() || end != rest.data() + rest.size()) return -1;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// gzip

Result<void> gzip_file(const fs::path& source, const fs::path& target) {
  std::FILE* in = std::fopen(source.c_str(), "rbe");
  if (!in) return errno_error(errno).context(fmt::format("Failed to open {}", source.string()));
  // Mode "wb6e": write binary, compression level 6, close-on-exec.
  gzFile out = gzopen(target.c_str(), "wb6e");
  if (!out) {
    std::fclose(in);
    return Error("cannot open for writing").context(fmt::format("Failed to create {}", target.string()));
  }
  // Reads in 256 KiB chunks. A short read ends the loop, and ferror tells end of file from a read
  // error.
  std::vector<char> buffer(256 * 1024);
  bool failed = false;
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    // gzwrite returns the bytes it took; any other count marks the copy failed.
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failed = true;
      break;
    }
    if (n < buffer.size()) {
      failed = std::ferror(in) != 0;
      break;
    }
  }
  std::fclose(in);
  // gzclose writes the remaining compressed data, so its failure also fails the archive.
  if (gzclose(out) != Z_OK) failed = true;
  if (failed) return Error("write failed").context(fmt::format("Failed to compress {}", source.string()));
  return ok();
}

// ---------------------------------------------------------------------------
// RollingFileWriter

RollingFileWriter::RollingFileWriter(fs::path folder, std::string file_name, RollingFileOptions options)
    : folder_(std::move(folder)), file_name_(std::move(file_name)), options_(options) {
  // files_kept counts the active file, so 1 keeps no rolled copy and roll deletes the active file.
  if (options_.max_bytes == 0) options_.max_bytes = 1;
  if (options_.files_kept < 1) options_.files_kept = 1;
}

Result<std::unique_ptr<RollingFileWriter>> RollingFileWriter::create(fs::path folder, std::string file_name,
                                                                     RollingFileOptions options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(ec.message()).context(fmt::format("Failed to create directories for {}", folder.string()));
  std::unique_ptr<RollingFileWriter> writer(new RollingFileWriter(std::move(folder), std::move(file_name), options));
  // A writer is returned only with its file open.
  QV_TRY(writer->open_active());
  return writer;
}

RollingFileWriter::~RollingFileWriter() {
  if (file_) std::fclose(file_);
}

fs::path RollingFileWriter::rolled_path(int number, bool compressed) const {
  return folder_ / fmt::format("{}.{}{}", file_name_, number, compressed ? ".gz" : "");
}

Result<void> RollingFileWriter::open_active() {
  const fs::path path = folder_ / file_name_;
  // "e": the descriptor must not leak into programs we start (error dialogs).
  file_ = std::fopen(path.c_str(), "abe");
  if (!file_) return errno_error(errno).context(fmt::format("Failed to open {}", path.string()));
  std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  struct stat st {};
  // The file is appended to, so the size starts from its existing length, and a restart keeps
  // counting toward the same limit; it is 0 if fstat fails.
  size_ = ::fstat(fileno(file_), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return ok();
}

void RollingFileWriter::write(std::string_view line) {
  // reopen_tried_ is reset only by flush, so a missing file costs one open attempt per batch, not
  // per line.
  if (!file_) {
    if (reopen_tried_) return;
    reopen_tried_ = true;
    if (!open_active().ok()) return;
  }
  // The check comes before writing, so a file can pass max_bytes by one line. With max 100 and
  // size 90, a 30-byte line leaves 120, and the next write rolls.
  if (size_ >= options_.max_bytes) {
    roll();
    if (!file_) return;
  }
  size_ += std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingFileWriter::flush() {
  if (file_) std::fflush(file_);
  reopen_tried_ = false;
}

void RollingFileWriter::roll() {
  std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  std::error_code ec;
  const fs::path active = folder_ / file_name_;
  // With files_kept 3, rolled_kept is 2: .2.gz becomes .3.gz, .1.gz becomes .2.gz and the active
  // file becomes .1; the scan below then deletes .3.gz.
  const int rolled_kept = options_.files_kept - 1;

  // Older rolled files move up by one; whatever reaches files_kept is deleted below.
  for (int n = rolled_kept; n >= 1; --n) fs::rename(rolled_path(n, true), rolled_path(n + 1, true), ec);
  const fs::path plain = rolled_path(1, false);
  bool moved = false;
  if (rolled_kept >= 1) {
    // Only a successful rename leads to compression.
    fs::rename(active, plain, ec);
    moved = !ec;
  } else {
    fs::remove(active, ec);
  }
  // Deletes every file numbered at or above files_kept, plain or compressed, so files above the
  // current limit go too.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (rolled_number(entry.path().filename().native(), file_name_) >= options_.files_kept)
      fs::remove(entry.path(), ec);
  }

  // Logging resumes before the compression, which takes a while for a full file.
  (void)open_active();
  if (moved) {
    const fs::path compressed = rolled_path(1, true);
    // The plain copy is removed only once its archive is complete.
    if (gzip_file(plain, compressed).ok()) {
      fs::remove(plain, ec);
    } else {
      fs::remove(compressed, ec);  // keep the plain copy rather than a broken archive
    }
  }
}

// ---------------------------------------------------------------------------
// NonBlockingWriter

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineWriter> out, std::size_t capacity)
    : out_(std::move(out)), capacity_(capacity) {
  // The thread captures this; the destructor's stop joins it before the members go away.
  thread_ = start_thread([this] { run(); });
}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::push(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    // A full or stopping queue drops the line and returns at once, so the caller never blocks on
    // the file.
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  // A non-empty queue means the writer thread has been woken already.
  if (was_empty) wake_.notify_one();
  return true;
}

bool NonBlockingWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waits only for lines accepted so far, and returns false when the limit passes first.
  const std::uint64_t target = accepted_;
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void NonBlockingWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // join_mutex_ lets only one caller join; a later stop finds the thread no longer joinable.
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // The loop leaves only when stopping and empty, so lines accepted before stop are still
      // written.
      if (queue_.empty()) break;  // stopping, and everything is written
      // swap hands the whole queue to the batch and leaves the batch's cleared storage as the new
      // queue. Producers can push without waiting for the file.
      batch.swap(queue_);
    }
    try {
      for (const auto& line : batch) out_->write(line);
      out_->flush();
    } catch (...) {
      // A failing file must not take the program down; the lines are lost.
    }
    {
      std::lock_guard lock(mutex_);
      // done_ advances even when the write threw, so flush waiters are released.
      done_ += batch.size();
    }
    written_.notify_all();
    batch.clear();
  }
  // Wakes any flush still waiting once the thread ends.
  written_.notify_all();
}

// ---------------------------------------------------------------------------
// Set-up and guard

LogWriterGuard::LogWriterGuard(LogWriterGuard&& other) noexcept
    : sink_(std::move(other.sink_)), writer_(std::move(other.writer_)), previous_level_(other.previous_level_) {}

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    sink_ = std::move(other.sink_);
    writer_ = std::move(other.writer_);
    previous_level_ = other.previous_level_;
  }
  return *this;
}

LogWriterGuard::~LogWriterGuard() { release(); }

void LogWriterGuard::release() {
  if (!writer_) return;
  // Only a sink that is still installed is removed, and only then is the earlier level restored.
  if (log::current_sink() == sink_) {
    log::set_sink(nullptr);
    log::set_max_level(previous_level_);
  }
  // stop drains the queue before the writer is dropped.
  writer_->stop();
  sink_.reset();
  writer_.reset();
}

Result<LogWriterGuard> set_up_logging(const Result<fs::path>& logs_folder, LoggingOptions options) {
  if (!logs_folder.ok()) return logs_folder.error().context("Failed to get logs folder path");
  auto file = RollingFileWriter::create(*logs_folder, kLogFileName, options.file);
  if (!file.ok()) return std::move(file).error().context("Failed to create tracing appender");

  // If the check below fails, these shared pointers go out of scope and the writer's destructor
  // stops its thread.
  auto writer = std::make_shared<NonBlockingWriter>(std::move(*file), options.queue_lines);
  auto sink = std::make_shared<QueuedLineSink>(writer);
  // One process-wide destination: a second set-up must not silently steal it.
  if (log::current_sink())
    return Error("a process-wide log sink is already installed")
        .context("Failed to set global default tracing subscriber");

  LogWriterGuard guard;
  guard.sink_ = sink;
  guard.writer_ = writer;
  guard.previous_level_ = log::max_level();
  log::set_max_level(log::Level::Trace);  // no filter: every level reaches the file
  log::set_sink(sink);
  return guard;
}

void exit_process_unconditionally(int exit_code, std::chrono::milliseconds flush_limit) {
  (void)log::flush(flush_limit);
  std::fflush(stderr);
  std::_Exit(exit_code);
}

}  // namespace quenvara
