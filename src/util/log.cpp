/*
 * Sends each log event from the macros to one process-wide sink, or as one formatted line to
 * stderr when no sink is installed. The level threshold is a relaxed atomic checked before
 * anything is built. The sink pointer is read under a mutex and copied out before writing, so a
 * sink replaced by set_sink during a write stays alive until that write ends. Each thread keeps
 * its own stack of spans, and every event takes a copy of it.
 */
#include "util/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quenvara::log {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
// Starts at Info, so Debug and Trace are dropped until set_max_level raises it; a lower number
// means more severe.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Span's constructor pushes and its destructor pops, so spans on one thread must end in the
// reverse order of their creation.
thread_local std::vector<SpanRecord> t_spans;

void write_to_stderr(const Event& event) {
  // Example: a Warn event inside span supervisor_task with no fields prints " WARN
  // supervisor_task: quenvara: msg"; a span with fields prints as name{k=v k2=v2}: instead.
  std::string line = fmt::format("{:>5} ", level_name(event.level));
  for (const auto& span : event.spans) {
    line += span.name;
    if (!span.fields.empty()) {
      line += '{';
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i) line += ' ';
        line += span.fields[i].name + "=" + span.fields[i].value;
      }
      line += '}';
    }
    line += ':';
  }
  if (!event.spans.empty()) line += ' ';
  line += fmt::format("{}: {}", event.target, event.message);
  for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // The swap happens under the lock, so each caller gets back exactly the sink it replaced.
  std::swap(g_sink, sink);
  return sink;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

// Levels compare by number: with the maximum at Info (3), Warn (2) passes and Debug (4) is
// dropped.
bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  // The event copies this thread's spans, so it stays valid for the sink after those spans end.
  Event event{std::chrono::system_clock::now(), level, target, std::move(message), std::move(fields), t_spans};
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    // Only the pointer copy holds the mutex; the write runs outside it, and the copy keeps the
    // sink alive meanwhile.
    sink = g_sink;
  }
  if (sink) {
    sink->write(event);
  } else {
    write_to_stderr(event);
  }
}

Span::Span(std::string name, std::vector<Field> fields) { t_spans.push_back({std::move(name), std::move(fields)}); }

Span::~Span() { t_spans.pop_back(); }

const std::vector<SpanRecord>& current_spans() { return t_spans; }

}  // namespace quenvara::log
