// The program end to end: started as a user starts it, on a private X server,
// with its folders in a temporary directory.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configuration/configuration_file.hpp"
#include "e2e_support.hpp"
#include "support/xvfb.hpp"

namespace quenvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace quenvara::testing;

// The main thread's line (the notify icon's own loop logs the same text in its span).
constexpr const char* kReady = " INFO quenvara: Entering Windows message handling loop";

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path log_file() const { return home_.path() / "state" / "Quenvara" / "logs" / "tracing.log"; }
  std::filesystem::path config_file() const { return home_.path() / "config" / "Quenvara" / "config.bin"; }
  std::string log_text() const { return read_file(log_file()); }

  std::unique_ptr<Program> start(const std::string& name, const std::string& display) {
    return std::make_unique<Program>(QUENVARA_EXECUTABLE, program_environment(home_.path(), display, api_port_),
                                     home_.path(), name);
  }

  // The running program answers get_config with its configuration (the defaults here).
  void expect_get_config_answered() {
    auto reply = run_command_output({"/usr/bin/python3", QUENVARA_TEST_DIR "/get_config.py", std::to_string(api_port_)}, {});
    EXPECT_EQ(reply.exit_code, 0) << reply.out;
    EXPECT_THAT(reply.out, ::testing::StartsWith("{\"payload\":{"));
    EXPECT_THAT(reply.out, HasSubstr("\"keybindsExit\":{\"key\":18,\"modifiers\":{\"alt\":true,\"ctrl\":false,"
                                     "\"meta\":false,\"shift\":true}}"));
    EXPECT_THAT(reply.out, HasSubstr("},\"type\":\"config\"}"));
  }

  // "Supervisor task returned success" and then "Exiting" end the log.
  void expect_orderly_end() {
    const std::string log = log_text();
    const auto success = log.find("Supervisor task returned success");
    ASSERT_NE(success, std::string::npos) << log;
    EXPECT_NE(log.find("Exiting", success), std::string::npos) << log;
  }

  TempDir home_;
  std::uint16_t api_port_ = free_loopback_port();
};

TEST_F(ProgramTest, ExitKeybindEndsTheProgramInOrder) {
  Xvfb x(1280, 720, 700, 799);
  auto program = start("program", x.display());
  ASSERT_TRUE(wait_for_text(log_file(), kReady)) << program->stderr_text();
  expect_get_config_answered();

  ASSERT_EQ(run_command({"xdotool", "key", "alt+shift+e"}, {"DISPLAY=" + x.display()}), 0);
  EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << program->stderr_text();
  expect_orderly_end();
}

TEST_F(ProgramTest, TerminationSignalsEndTheProgramInOrder) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Xvfb x(1280, 720, 700, 799);
    std::filesystem::remove(log_file());
    auto program = start("program", x.display());
    ASSERT_TRUE(wait_for_text(log_file(), kReady)) << program->stderr_text();
    expect_get_config_answered();

    ASSERT_EQ(::kill(program->pid(), signal_number), 0);
    EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << program->stderr_text();
    expect_orderly_end();
  }
}

TEST_F(ProgramTest, SecondInstanceLeavesTheFirstAlone) {
  Xvfb x(1280, 720, 700, 799);
  auto first = start("first", x.display());
  ASSERT_TRUE(wait_for_text(log_file(), kReady)) << first->stderr_text();

  auto second = start("second", x.display());
  EXPECT_EQ(second->wait_exit(), std::optional<int>(0)) << second->stderr_text();
  EXPECT_THAT(log_text(), HasSubstr("Another app instance is already running, exiting"));
  EXPECT_TRUE(first->running());

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(), std::optional<int>(0));
  expect_orderly_end();
}

// A keybind that cannot be registered fails start-up after the notify icon
// has started: the program reports the error, undoes its start-up and ends
// (it could not end while one of its tasks still ran). Without a display the
// report goes to stderr only.
TEST_F(ProgramTest, FailedStartUpStepIsReportedAndLeavesNothingRunning) {
  ConfigurationValues values = default_configuration();
  values.keybinds_exit.key = 300;
  std::filesystem::create_directories(config_file().parent_path());
  ASSERT_TRUE(save_configuration_to(config_file(), values).ok());

  auto program = start("program", "");
  const auto status = program->wait_exit();
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_NE(*status, 0);
  const std::string chain = "Failed to register keybinds: Failed to register exit keybind: Invalid key code for hotkey";
  EXPECT_THAT(program->stderr_text(), HasSubstr(chain));
  EXPECT_THAT(log_text(), HasSubstr(chain));
  EXPECT_THAT(log_text(), Not(HasSubstr(kReady)));

  // The instance lock went with it.
  std::filesystem::remove(config_file());
  Xvfb x(1280, 720, 700, 799);
  auto next = start("next", x.display());
  ASSERT_TRUE(wait_for_text(log_file(), kReady)) << next->stderr_text();
  ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
  EXPECT_EQ(next->wait_exit(), std::optional<int>(0));
}

}  // namespace
}  // namespace quenvara
