/*
 * Keeps a process-wide sink behind a mutex, with a generation counter that each swap bumps, and
 * keeps the maximum level in an atomic that is read without locking. emit checks the level, builds
 * an Event that borrows the thread's span stack, copies the sink pointer under the lock and writes
 * outside it. With no sink it falls back to a format_line line on stderr. Span constructors and
 * destructors push and pop the thread-local stack, so spans must end in reverse order on the
 * thread that made them.
 */
#include "util/log.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>

namespace quenvara::log {
namespace {

// Held only while g_sink is read or swapped; writes happen after it is released, so a slow sink
// does not hold up set_sink or other emitters.
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
// Relaxed is enough: readers only compare values and it orders no other memory.
std::atomic<std::uint64_t> g_sink_generation{0};
// Kept as an int so enabled() can compare levels as numbers; lower numbers are more severe.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Outermost span first; emit moves it into the event and back.
thread_local std::vector<SpanRecord> t_spans;

void write_to_stderr(const Event& event) { std::fputs(format_line(event).c_str(), stderr); }

// Formatting the date part is the slow half of a time stamp; a thread keeps the
// text of the last second it formatted.
struct SecondCache {
  // No real second equals INT64_MIN, so a thread's first call formats the date.
  std::int64_t second = INT64_MIN;
  // Nineteen characters plus a terminator; format_to_n writes at most 23 into the zeroed array, so
  // the text stays terminated.
  char text[24] = {};  // "YYYY-MM-DDTHH:MM:SS"
};
thread_local SecondCache t_second;

void append_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t second = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // For example, micros = -1 gives second 0 and fraction -1, which becomes second -1 and fraction
  // 999999, i.e. 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {  // before 1970: floor, not truncate
    fraction += 1'000'000;
    second -= 1;
  }
  // Only a change of second reformats; calls within the same second reuse the cached text.
  if (second != t_second.second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to_n(t_second.text, sizeof t_second.text - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t_second.second = second;
  }
  // Zero-padded to six digits, so 1234 microseconds prints as ".001234Z".
  fmt::format_to(fmt::appender(out), "{}.{:06}Z", t_second.text, fraction);
}

void append_fields(fmt::memory_buffer& out, const std::vector<Field>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Separates fields with single spaces and leaves no trailing one.
    if (i) out.push_back(' ');
    fmt::format_to(fmt::appender(out), "{}={}", fields[i].name, fields[i].value);
  }
}

}  // namespace

std::string format_line(const Event& event) {
  fmt::memory_buffer out;
  append_time(out, event.time);
  // Right-aligns the level in five columns, so INFO becomes " INFO " and lines up with DEBUG.
  fmt::format_to(fmt::appender(out), " {:>5} ", level_name(event.level));
  for (const auto& span : event.spans) {
    out.append(span.name);
    if (!span.fields.empty()) {
      out.push_back('{');
      append_fields(out, span.fields);
      out.push_back('}');
    }
    // Every span ends in a colon, e.g. "task:frame{n=3}:".
    out.push_back(':');
  }
  // Adds the space after the last span's colon only when there are spans.
  if (!event.spans.empty()) out.push_back(' ');
  fmt::format_to(fmt::appender(out), "{}: {}", event.target, event.message);
  if (!event.fields.empty()) {
    out.push_back(' ');
    append_fields(out, event.fields);
  }
  out.push_back('\n');
  return fmt::to_string(out);
}

bool flush(std::chrono::milliseconds limit) {
  if (auto sink = current_sink()) return sink->flush(limit);
  std::fflush(stderr);
  return true;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Covers values outside the enum, such as a Level cast from 7.
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // After the swap the parameter holds the old sink, which is returned to the caller.
  std::swap(g_sink, sink);
  g_sink_generation.fetch_add(1, std::memory_order_relaxed);
  return sink;
}

std::uint64_t sink_generation() { return g_sink_generation.load(std::memory_order_relaxed); }

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

// With the maximum at Info (3), Debug (4) and Trace (5) fail and Error (1) passes.
bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  // The macros check before formatting; this check covers direct callers.
  if (!enabled(level)) return;
  // The event borrows the thread's span stack rather than copying it; the
  // stack is put back when the sink is done, also when it throws.
  Event event{std::chrono::system_clock::now(), level, target, std::move(message), std::move(fields),
              std::move(t_spans)};
  // Its destructor runs on a normal return and during unwinding, so the stack comes back either
  // way.
  struct GiveBack {
    Event& event;
    ~GiveBack() { t_spans = std::move(event.spans); }
  } give_back{event};
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    // This copy keeps the sink alive through write even if set_sink replaces it meanwhile.
    sink = g_sink;
  }
  if (sink) {
    sink->write(event);
  } else {
    write_to_stderr(event);
  }
}

// Entering pushes onto this thread's stack; the destructor pops the last entry.
Span::Span(std::string name, std::vector<Field> fields) { t_spans.push_back({std::move(name), std::move(fields)}); }

Span::~Span() { t_spans.pop_back(); }

const std::vector<SpanRecord>& current_spans() { return t_spans; }

}  // namespace quenvara::log
