#pragma once
// Structured logging front end: events with a level, a target, a message and
// fields, emitted inside the spans active on the calling thread. Where the
// events go is decided by the installed sink (stderr until one is set).
//
// Targets name the module: "quenvara::api", "quenvara::display_process::capture".

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenvara::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  std::string name;
  std::string value;
};

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanRecord> spans;  // outermost first
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
  // Waits, at most `limit`, until what was written so far has reached its
  // destination. True when it has.
  virtual bool flush(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

// One line of text for an event, ending in a newline, without colour codes:
// time stamp (UTC), level, the spans outermost first (with their fields),
// target, message and fields, e.g.
//   2026-01-02T03:04:05.123456Z  INFO display_process_task:frame{n=3}: quenvara::display_process: Copied width=1920
std::string format_line(const Event& event);

// Installs the process-wide sink; nullptr goes back to stderr. Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();  // nullptr while events go to stderr
// Changes with every set_sink: tells whether the sink is still the one seen before.
std::uint64_t sink_generation();

// Events above this level are dropped before they are formatted.
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

// Flushes the installed sink, waiting at most `limit`; used before the process
// ends abruptly so that the line explaining why is on disk.
bool flush(std::chrono::milliseconds limit);

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// A named span, entered for the life of the object on the constructing thread.
class Span {
 public:
  explicit Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// The spans active on the calling thread, outermost first.
const std::vector<SpanRecord>& current_spans();

}  // namespace quenvara::log

#define QV_LOG(level, target, ...)                                                     \
  do {                                                                                 \
    if (::quenvara::log::enabled(level))                                               \
      ::quenvara::log::emit(level, target, ::fmt::format(__VA_ARGS__));                \
  } while (0)

#define QV_ERROR(target, ...) QV_LOG(::quenvara::log::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::quenvara::log::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::quenvara::log::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::quenvara::log::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::quenvara::log::Level::Trace, target, __VA_ARGS__)
