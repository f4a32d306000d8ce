/*
 * Exercises the log output stack. RollingFileWriter appends to one active file and, once it
 * reaches its size limit, compresses it into numbered gzip files, newest as 1. NonBlockingWriter
 * queues lines for a writer thread in a bounded queue and drops the newest when full.
 * set_up_logging wires these into the global sink and returns a guard whose release flushes and
 * uninstalls it. A death test checks that exit_process_unconditionally still leaves queued lines
 * on disk.
 */
#include "logging.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace quenvara {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::file_names;
using testing::read_file;
using testing::read_gzip;

// 25 bytes with its newline, so that four lines fill a 100-byte file exactly.
std::string numbered_line(int i) { return fmt::format("{:<24}\n", fmt::format("line {:03}", i)); }

// Concatenates lines first to last, both included.
std::string numbered_lines(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += numbered_line(i);
  return out;
}

TEST(RollingFile, RollsAtTheThresholdIntoGzipFilesAndKeepsTwo) {
  testing::TempFolder tmp;
  auto created = RollingFileWriter::create(tmp.path(), "tracing.log", {.max_bytes = 100, .files_kept = 3});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& file = **created;

  for (int i = 0; i <= 3; ++i) file.write(numbered_line(i));
  file.flush();
  // Exactly at the threshold: nothing rolls until the next line comes.
  EXPECT_THAT(file_names(tmp.path()), ElementsAre("tracing.log"));
  EXPECT_EQ(read_file(tmp.path() / "tracing.log"), numbered_lines(0, 3));

  file.write(numbered_line(4));
  file.flush();
  EXPECT_THAT(file_names(tmp.path()), ElementsAre("tracing.log", "tracing.log.1.gz"));
  EXPECT_EQ(read_gzip(tmp.path() / "tracing.log.1.gz"), numbered_lines(0, 3));
  EXPECT_EQ(read_file(tmp.path() / "tracing.log"), numbered_line(4));

  for (int i = 5; i <= 15; ++i) file.write(numbered_line(i));
  file.flush();
  EXPECT_THAT(file_names(tmp.path()), ElementsAre("tracing.log", "tracing.log.1.gz", "tracing.log.2.gz"));
  EXPECT_EQ(read_gzip(tmp.path() / "tracing.log.2.gz"), numbered_lines(4, 7));
  EXPECT_EQ(read_gzip(tmp.path() / "tracing.log.1.gz"), numbered_lines(8, 11));
  EXPECT_EQ(read_file(tmp.path() / "tracing.log"), numbered_lines(12, 15));
  EXPECT_EQ(file.active_size(), 100u);
}

TEST(RollingFile, ContinuesAnExistingFileAndClearsOldRolledFilesOnRoll) {
  testing::TempFolder tmp;
  const std::string earlier(98, 'x');
  std::ofstream(tmp.path() / "tracing.log") << earlier << '\n';  // 99 bytes: below the threshold
  std::ofstream(tmp.path() / "tracing.log.3.gz") << "stale";
  std::ofstream(tmp.path() / "tracing.log.7") << "stale";
  std::ofstream(tmp.path() / "tracing.log.old") << "not ours";
  std::ofstream(tmp.path() / "notes.txt") << "not ours";

  auto created = RollingFileWriter::create(tmp.path(), "tracing.log", {.max_bytes = 100, .files_kept = 3});
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto& file = **created;
  file.write(numbered_line(0));
  file.flush();
  // Existing content is kept and appended to.
  EXPECT_EQ(read_file(tmp.path() / "tracing.log"), earlier + "\n" + numbered_line(0));

  file.write(numbered_line(1));
  file.flush();
  // The roll removes the stale tracing.log.3.gz and tracing.log.7, while tracing.log.old and
  // unrelated files stay.
  EXPECT_THAT(file_names(tmp.path()), ElementsAre("notes.txt", "tracing.log", "tracing.log.1.gz", "tracing.log.old"));
  EXPECT_EQ(read_gzip(tmp.path() / "tracing.log.1.gz"), earlier + "\n" + numbered_line(0));
  EXPECT_EQ(read_file(tmp.path() / "tracing.log"), numbered_line(1));
}

// Collects lines; the first write waits until the test opens the gate, which
// holds the writer thread inside a write for as long as the test needs.
class GatedWriter final : public LineWriter {
 public:
  // A writer built open passes every line straight through; one built closed makes every write
  // wait until open is called.
  explicit GatedWriter(bool open) : open_(open) {}

  void write(std::string_view line) override {
    std::unique_lock lock(mutex_);
    // entered_ is set and announced before the wait, so wait_until_inside_write returns while this
    // write is still blocked.
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lines_.emplace_back(line);
  }
  void flush() override {}

  void wait_until_inside_write() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  bool entered_ = false;
  std::vector<std::string> lines_;
};

// Capacity 4: once the writer thread has taken "held" off the queue and is stuck writing it, four
// lines fit, and the next two are refused at once and counted as dropped.
TEST(NonBlockingWriter, DropsTheNewestLinesWhenFullWithoutWaiting) {
  auto owned = std::make_unique<GatedWriter>(false);
  GatedWriter* gate = owned.get();
  NonBlockingWriter writer(std::move(owned), 4);

  ASSERT_TRUE(writer.push("held"));
  gate->wait_until_inside_write();  // the writer thread is stuck; the queue is empty again
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer.push(fmt::format("queued {}", i)));
  EXPECT_FALSE(writer.push("dropped 0"));
  EXPECT_FALSE(writer.push("dropped 1"));
  EXPECT_EQ(writer.dropped(), 2u);
  // flush returns false when its timeout passes with lines still unwritten.
  EXPECT_FALSE(writer.flush(std::chrono::milliseconds(1)));  // cannot finish while stuck

  gate->open();
  EXPECT_TRUE(writer.flush(std::chrono::seconds(60)));
  EXPECT_TRUE(writer.push("after draining"));  // room again
  writer.stop();
  // After stop, push refuses and the line never reaches the writer.
  EXPECT_FALSE(writer.push("after stop"));
  EXPECT_THAT(gate->lines(),
              ElementsAre("held", "queued 0", "queued 1", "queued 2", "queued 3", "after draining"));
}

// Capacity equals the total, so no push can fail; lines from different threads may interleave, but
// each thread's indices must arrive in order, tracked in next.
TEST(NonBlockingWriter, KeepsEachThreadsOrderAndWritesEverythingQueuedOnStop) {
  auto owned = std::make_unique<GatedWriter>(true);
  GatedWriter* out = owned.get();
  constexpr int kThreads = 4, kLines = 2000;
  NonBlockingWriter writer(std::move(owned), kThreads * kLines);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(writer.push(fmt::format("{} {}", t, i)));
    });
  for (auto& thread : threads) thread.join();
  writer.stop();  // writes the queue out

  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
}

// The logs folder and its parents are created. A line shows level, span name, target and message,
// and carries no escape byte, so no terminal colours reach the file.
TEST(LoggingSetUp, SendsEveryLevelToTheFileWithSpansAndFlushesOnRelease) {
  testing::TempFolder tmp;
  const fs::path logs = tmp.path() / "Quenvara" / "logs";  // missing: created with its parents
  auto guard = set_up_logging(logs);
  ASSERT_TRUE(guard.ok()) << guard.error().to_string();
  {
    log::Span span("display_process_task");
    QV_TRACE("quenvara::display_process", "frame {}", 1);
  }
  QV_ERROR("quenvara", "Failed to register keybinds: Invalid key code for hotkey");
  guard->release();

  EXPECT_EQ(log::current_sink(), nullptr);  // later events go to stderr, not into a stopped writer
  const std::string content = read_file(logs / "tracing.log");
  EXPECT_THAT(content, HasSubstr(" TRACE display_process_task: quenvara::display_process: frame 1\n"));
  EXPECT_THAT(content, HasSubstr(" ERROR quenvara: Failed to register keybinds: Invalid key code for hotkey\n"));
  EXPECT_EQ(content.find('\x1b'), std::string::npos);
}

// Three failure paths: a folder lookup error gains the logs-folder context, a folder under a
// regular file cannot be created, and a second set-up fails while the first guard still holds the
// global subscriber.
TEST(LoggingSetUp, ReportsEachFailingStepWithItsContext) {
  testing::TempFolder tmp;
  std::ofstream(tmp.path() / "a-file") << "x";

  auto no_folder = set_up_logging(Error("Failed to get roaming app data folder path"));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().to_string(), "Failed to get logs folder path: Failed to get roaming app data folder path");

  auto bad_folder = set_up_logging(tmp.path() / "a-file" / "logs");
  ASSERT_FALSE(bad_folder.ok());
  ASSERT_EQ(bad_folder.error().chain().size(), 3u);
  EXPECT_EQ(bad_folder.error().chain()[0], "Failed to create tracing appender");
  EXPECT_EQ(bad_folder.error().chain()[1],
            "Failed to create directories for " + (tmp.path() / "a-file" / "logs").string());

  auto first = set_up_logging(tmp.path() / "logs");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = set_up_logging(tmp.path() / "other");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Failed to set global default tracing subscriber");
}

// The child exits through exit_process_unconditionally with code 1, and every queued line must be
// in the file afterwards, so the exit waits for the queue to be written, bounded by the 60-second
// limit. A failed set-up exits with 3 instead, which fails the exit-code check.
TEST(LoggingSetUpDeathTest, AnUnconditionalExitLeavesTheQueuedLinesOnDisk) {
  testing::TempFolder tmp;
  constexpr int kLines = 20000;  // far more than the writer finishes before a bare exit
  EXPECT_EXIT(
      {
        auto guard = set_up_logging(tmp.path());
        if (!guard.ok()) std::_Exit(3);
        for (int i = 0; i < kLines; ++i) QV_INFO("quenvara", "line {}", i);
        QV_ERROR("quenvara", "Supervisor task did not return in a reasonable time, unconditionally exiting");
        exit_process_unconditionally(1, std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1), "");
  const std::string content = read_file(tmp.path() / "tracing.log");
  // One line per QV_INFO plus the final ERROR line.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kLines + 1);
  EXPECT_THAT(content, ::testing::EndsWith(
                           " ERROR quenvara: Supervisor task did not return in a reasonable time, unconditionally exiting\n"));
}

}  // namespace
}  // namespace quenvara
