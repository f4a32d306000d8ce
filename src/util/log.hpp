#pragma once
// Structured logging front end: events with a level, a target, a message and
// fields, emitted inside the spans active on the calling thread. Where the
// events go is decided by the installed sink (stderr until one is set).
//
// Targets name the module: "quenvara::api", "quenvara::display_process::capture".

#include <fmt/format.h>

#include <chrono>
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
};

// Installs the process-wide sink; nullptr goes back to stderr. Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Events above this level are dropped before they are formatted.
void set_max_level(Level level);
bool enabled(Level level);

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
