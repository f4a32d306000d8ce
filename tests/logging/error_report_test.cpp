/*
 * Tests the unhandled-error report, whose text joins the error chain, outermost context first,
 * with the logs folder path, or "<unknown>" when that path is an error.
 * run_reporting_unhandled_errors runs a body. On an error, panic or exception it logs one ERROR
 * line, writes the report to an error stream, shows it once in a dialog and returns 1. The last
 * group runs the real dialog launcher against fake programs.
 */
#include "error_report.hpp"
#include "platform/fake/fake_message_dialog.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace quenvara {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// A report is kIntro, the chain joined by ": ", kOutro, then the path.
const char* const kIntro = "Quenvara has encountered an unhandled error:\n";
const char* const kOutro =
    "\n\nPlease contact the developers and provide them with the logs at the following path to get assistance:\n";

TEST(ErrorReport, TextHoldsTheChainAndTheLogsFolder) {
  const Error error =
      Error("Invalid key code for hotkey").context("Failed to register exit keybind").context("Failed to register keybinds");
  EXPECT_EQ(unhandled_error_report_text(error, fs::path("/home/ann/.local/state/Quenvara/logs")),
            std::string(kIntro) +
                "Failed to register keybinds: Failed to register exit keybind: Invalid key code for hotkey" + kOutro +
                "/home/ann/.local/state/Quenvara/logs");
  EXPECT_EQ(unhandled_error_report_text(error, Error("no home folder")),
            std::string(kIntro) +
                "Failed to register keybinds: Failed to register exit keybind: Invalid key code for hotkey" + kOutro +
                "<unknown>");
}

// Runs `body` through the reporting runner with a fake dialog; keeps what was
// logged, written to the error stream and shown.
struct Outcome {
  int exit_code;
  std::vector<platform::FakeMessageDialog::Shown> shown;
  std::string err;
  std::vector<std::string> log_lines;
  std::vector<std::string> log_targets;
};

// The error stream is a temporary file, rewound and read back whole once the runner returns; the
// logs folder lookup always gives "/logs".
Outcome run(const std::function<Result<void>()>& body) {
  testing::ScopedCapture capture;
  platform::FakeMessageDialog dialog;
  std::FILE* err = std::tmpfile();
  const int code = run_reporting_unhandled_errors(body, [] { return Result<fs::path>(fs::path("/logs")); }, dialog, err);
  std::string written;
  std::rewind(err);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0) written.append(buffer, n);
  std::fclose(err);
  return {code, dialog.shown, written, capture.sink().lines(), capture.sink().targets()};
}

TEST(ErrorReport, AFailedRunIsLoggedWrittenShownAndEndsWithAFailureCode) {
  struct Case {
    const char* name;
    std::function<Result<void>()> body;
    std::string chain;
  };
  // Panics and std exceptions become "Panic: " plus their message; a thrown value with no message,
  // such as an int, gives "<unknown>".
  const Case cases[] = {
      {"error", [] { return Result<void>(Error("denied").context("Failed to create single app instance mutex")); },
       "Failed to create single app instance mutex: denied"},
      {"panic", []() -> Result<void> { panic("Keybind manager mutex is poisoned"); },
       "Panic: Keybind manager mutex is poisoned"},
      {"exception", []() -> Result<void> { throw std::runtime_error("vector::at"); }, "Panic: vector::at"},
      {"no text", []() -> Result<void> { throw 42; }, "Panic: <unknown>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.body);
    const std::string text = kIntro + c.chain + kOutro + "/logs";
    EXPECT_EQ(outcome.exit_code, 1);
    ASSERT_EQ(outcome.shown.size(), 1u);
    EXPECT_EQ(outcome.shown[0].title, "Quenvara - Error Report");
    EXPECT_EQ(outcome.shown[0].text, text);
    // The stream gets the dialog title on its own line, then the text and a final newline.
    EXPECT_EQ(outcome.err, "Quenvara - Error Report\n" + text + "\n");
    ASSERT_EQ(outcome.log_lines.size(), 1u);
    EXPECT_THAT(outcome.log_lines[0], EndsWith(" ERROR quenvara: " + c.chain + "\n"));
    EXPECT_THAT(outcome.log_targets, ElementsAre("quenvara"));
  }
}

TEST(ErrorReport, ASuccessfulRunReportsNothing) {
  const Outcome outcome = run([] { return ok(); });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.shown.empty());
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(outcome.log_lines.empty());
}

// Fake "zenity" and "xmessage" programs that record their arguments, so the
// real launcher can be checked without a display or the real programs.
class DialogLauncher : public ::testing::Test {
 protected:
  // The script writes each argument followed by a NUL byte to the program's path plus ".args", so
  // arguments holding newlines or spaces stay separable; owner_all makes it executable.
  void install(const std::string& name) {
    const fs::path program = tmp_.path() / name;
    std::ofstream(program) << "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  // Every argument ends in a NUL, so the loop stops after the last one and an empty file gives no
  // arguments.
  std::vector<std::string> recorded(const std::string& name) {
    const std::string raw = testing::read_file(tmp_.path() / (name + ".args"));
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(raw.substr(start, end - start));
    return args;
  }
  bool ran(const std::string& name) { return fs::exists(tmp_.path() / (name + ".args")); }
  // The second field is a colon-separated list ending in the temp folder, where install puts the
  // fake programs.
  void show(const std::string& display, const std::string& text) {
    platform::make_message_dialog({display, "relative/bin:" + tmp_.path().string()})->show_error("Quenvara - Error Report", text);
  }

  testing::TempFolder tmp_;
};

// Shell syntax and leading dashes must arrive as plain text in one argument.
const std::string kTrickyText = "-x $(touch pwned); rm -rf ~ `id` \"q\" 'q'\n<unknown>";

TEST_F(DialogLauncher, PrefersZenityAndPassesTheTextAsOneArgument) {
  install("zenity");
  install("xmessage");
  show(":7", kTrickyText);
  // The whole text goes into one --text= argument, and no file named pwned appears, so nothing in
  // it ran as a command.
  EXPECT_THAT(recorded("zenity"), ElementsAre("--error", "--no-markup", "--title=Quenvara - Error Report",
                                              "--text=" + kTrickyText));
  EXPECT_FALSE(ran("xmessage"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));
}

TEST_F(DialogLauncher, FallsBackToXmessage) {
  install("xmessage");
  show(":7", kTrickyText);
  // The text gets a leading space, so this argument does not start with the text's dash.
  EXPECT_THAT(recorded("xmessage"), ElementsAre("-title", "Quenvara - Error Report", "-buttons", "OK:0", "-default",
                                                "OK", "-center", " " + kTrickyText));
}

// An empty display string launches neither program.
TEST_F(DialogLauncher, ShowsNothingWithoutADisplay) {
  install("zenity");
  show("", "text");
  EXPECT_FALSE(ran("zenity"));
}

}  // namespace
}  // namespace quenvara
