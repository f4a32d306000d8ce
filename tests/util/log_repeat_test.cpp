/*
 * Tests RepeatFilter, which writes the first occurrence of a line (level, target and message) and
 * counts later identical ones, writing a "repeated N more times" line once its ten-second interval
 * has passed, on flush, on the next log or when the filter is destroyed. The fixture installs a
 * Lines sink that records each event as "LEVEL target: message", restores the previous sink in its
 * destructor, and drives the filter's clock by hand through now_.
 */
#include "util/log_repeat.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenvara::log {
namespace {

class Lines final : public Sink {
 public:
  std::vector<std::string> lines;
  void write(const Event& event) override {
    lines.push_back(std::string(level_name(event.level)) + " " + std::string(event.target) + ": " + event.message);
  }
};

class RepeatFilterTest : public ::testing::Test {
 protected:
  // set_sink returns the sink it replaces, which the destructor puts back.
  RepeatFilterTest() : previous_(set_sink(sink_)) {}
  ~RepeatFilterTest() override { set_sink(previous_); }

  RepeatFilter make(std::size_t max_lines = 20) {
    // The clock lambda reads now_, so pass() moves time for every filter made by this fixture.
    return RepeatFilter(std::chrono::seconds(10), max_lines, [this] { return now_; });
  }
  void pass(std::chrono::seconds s) { now_ += s; }
  const std::vector<std::string>& lines() const { return sink_->lines; }

  std::shared_ptr<Lines> sink_ = std::make_shared<Lines>();
  std::shared_ptr<Sink> previous_;
  RepeatFilter::Clock::time_point now_{};
};

TEST_F(RepeatFilterTest, IdenticalLinesAreWrittenOnceAndCountedPerInterval) {
  {
    RepeatFilter filter = make();
    for (int i = 0; i < 1000; ++i) filter.log(Level::Error, "t", "bad message");
    filter.log(Level::Error, "t", "other message");
    filter.log(Level::Info, "t", "bad message");  // another level is another line
    EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR t: bad message", "ERROR t: other message",
                                                 "INFO t: bad message"}));
    pass(std::chrono::seconds(9));
    filter.flush();
    EXPECT_EQ(lines().size(), 3u) << "within the interval nothing more";
    pass(std::chrono::seconds(1));
    filter.flush();
    ASSERT_EQ(lines().size(), 4u);
    // Worked case: 1000 identical logs write the line once and count 999; nothing is reported at 9
    // s, and the count is written at 10 s.
    EXPECT_EQ(lines()[3], "ERROR t: bad message (repeated 999 more times in 10 s)");
    // After its count the line is new again.
    filter.log(Level::Error, "t", "bad message");
    filter.log(Level::Error, "t", "bad message");
    // After its report the line is written again on the first log, and the second log starts a new
    // count of 1.
    EXPECT_EQ(lines().size(), 5u);
  }
  // Ending the filter writes what it still counted.
  EXPECT_EQ(lines().back(), "ERROR t: bad message (repeated 1 more times in 10 s)");
}

TEST_F(RepeatFilterTest, DistinctLinesOverTheCapAreCountedTogether) {
  // A limit of 3 distinct lines per interval: later distinct lines are only counted.
  RepeatFilter filter = make(3);
  for (int i = 0; i < 50; ++i) filter.log(Level::Error, "t", "message " + std::to_string(i));
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR t: message 0", "ERROR t: message 1", "ERROR t: message 2"}));
  pass(std::chrono::seconds(10));
  filter.log(Level::Error, "t", "message 50");
  ASSERT_EQ(lines().size(), 5u);
  // Worked case: 50 distinct lines with a limit of 3 write messages 0 to 2 and count the other 47
  // together; the first log after the interval writes that summary before its own line.
  EXPECT_EQ(lines()[3], "WARN quenvara::log: 47 more distinct lines about clients' messages were left out of the log in 10 s");
  EXPECT_EQ(lines()[4], "ERROR t: message 50");
}

TEST_F(RepeatFilterTest, ANewSinkStartsCountingAfresh) {
  RepeatFilter filter = make();
  filter.log(Level::Error, "t", "bad message");
  auto second = std::make_shared<Lines>();
  // The line was already seen under sink_, yet it is written again once the sink is replaced.
  set_sink(second);
  filter.log(Level::Error, "t", "bad message");
  set_sink(sink_);
  EXPECT_EQ(second->lines, std::vector<std::string>{"ERROR t: bad message"});
}

}  // namespace
}  // namespace quenvara::log
