// Throughput of the log file (lines per second from the logging call to the
// rolling file) and the cost of one logging call on the calling thread.

#include "logging.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace quenvara {
namespace {

namespace fs = std::filesystem;

class BenchLog {
 public:
  BenchLog() {
    std::string pattern = (fs::temp_directory_path() / "quenvara-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    auto guard = set_up_logging(folder_);
    if (!guard.ok()) std::abort();
    guard_ = std::move(*guard);
  }
  ~BenchLog() {
    guard_.release();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  NonBlockingWriter& writer() { return *guard_.writer(); }

 private:
  fs::path folder_;
  LogWriterGuard guard_;
};

// A typical line: one span, a formatted argument, a field (~120 bytes).
inline void log_one(std::int64_t i) {
  log::emit(log::Level::Info, "quenvara::display_process::capture", fmt::format("Frame copied into texture {}", i),
            {{"width", "1920"}});
}

void BM_LinesToFile(benchmark::State& state) {
  BenchLog bench_log;
  log::Span span("display_process_task");
  constexpr int kBatch = 10'000;  // below the queue's capacity: nothing is dropped
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) log_one(n++);
    if (!log::flush(std::chrono::seconds(60))) state.SkipWithError("flush timed out");
  }
  state.SetItemsProcessed(n);
  state.counters["dropped"] = static_cast<double>(bench_log.writer().dropped());
}
BENCHMARK(BM_LinesToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogCallOnCallingThread(benchmark::State& state) {
  BenchLog bench_log;
  log::Span span("display_process_task");
  std::int64_t n = 0;
  for (auto _ : state) log_one(n++);
  state.SetItemsProcessed(n);
  // Lines the writer could not keep up with are dropped, which makes those calls cheaper.
  state.counters["dropped"] = static_cast<double>(bench_log.writer().dropped());
}
BENCHMARK(BM_LogCallOnCallingThread);

void BM_FormatLine(benchmark::State& state) {
  log::Event event{std::chrono::system_clock::now(), log::Level::Info, "quenvara::display_process::capture",
                   "Frame copied into texture 12345", {{"width", "1920"}}, {{"display_process_task", {}}}};
  for (auto _ : state) benchmark::DoNotOptimize(log::format_line(event));
}
BENCHMARK(BM_FormatLine);

}  // namespace
}  // namespace quenvara
