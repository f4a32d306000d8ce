/*
 * Checks the log line format two ways: format_line is given hand-built events and compared with
 * exact strings, and the live macros are captured through ScopedCapture. The captured run shows
 * that a line carries only the spans open on the thread that emitted it, and that no escape byte
 * reaches the output.
 */
#include "test_support.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace quenvara {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// 2026-01-02T03:04:05Z
const Clock::time_point kTime = Clock::time_point(seconds(1767323045));

TEST(LogLine, PutsTimeLevelSpansTargetMessageAndFieldsInOrder) {
  struct Case {
    log::Event event;
    std::string expected;
  };
  // Each expected line follows one layout: the time with six fractional digits and a Z, then the
  // level right-aligned to five characters, then spans joined by ':' with their fields in braces.
  // After that come the target, the message, and the event fields as key=value. In the third case
  // the message is empty, which leaves two spaces before its field. Adding 61 seconds moves the
  // clock by one minute and one second and keeps six zero digits.
  const Case cases[] = {
      {{kTime + microseconds(123), log::Level::Info, "quenvara::display_process::capture", "Frame copied",
        {{"width", "1920"}, {"height", "1080"}},
        {{"display_process_task", {}}, {"frame", {{"n", "3"}, {"late", "false"}}}}},
       "2026-01-02T03:04:05.000123Z  INFO display_process_task:frame{n=3 late=false}: "
       "quenvara::display_process::capture: Frame copied width=1920 height=1080\n"},
      {{kTime + microseconds(999'999), log::Level::Error, "quenvara", "Panic: boom", {}, {}},
       "2026-01-02T03:04:05.999999Z ERROR quenvara: Panic: boom\n"},
      {{kTime + seconds(61), log::Level::Trace, "quenvara::api", "", {{"route", "main"}}, {{"supervisor_task", {}}}},
       "2026-01-02T03:05:06.000000Z TRACE supervisor_task: quenvara::api:  route=main\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format_line(c.event), c.expected);
}

TEST(LogLine, CarriesTheSpansOfTheEmittingThreadOnly) {
  testing::ScopedCapture capture;
  {
    log::Span task("display_process_task");
    log::Span frame("frame", {{"n", "7"}});
    QV_DEBUG("quenvara::display_process", "inside {}", 1);
    QV_TRACE("quenvara::display_process", "still inside");
    // This thread opened no span, so its line has none, even though both spans are still open on
    // the test thread.
    std::thread other([] { QV_WARN("quenvara::api", "elsewhere"); });
    other.join();
  }
  // Both spans were destroyed at the closing brace, so this line carries no span.
  QV_INFO("quenvara", "after");

  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                                 "DEBUG display_process_task:frame\\{n=7\\}: "
                                                 "quenvara::display_process: inside 1\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" TRACE display_process_task:frame{n=7}: quenvara::display_process: still inside\n"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("  WARN quenvara::api: elsewhere\n"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("  INFO quenvara: after\n"));
  // No line may contain the escape byte, so no terminal escape sequence can end up in the output.
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

}  // namespace
}  // namespace quenvara
