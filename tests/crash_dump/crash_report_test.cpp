/*
 * Checks that the runtime exception helper is found beside the running test executable, and that
 * registration failures come back as errors whose text names the cause.
 */
#include "crash_report/crash_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvara::crash_report {
namespace {

using namespace std::string_literals;

TEST(RuntimeExceptionHelperPath, IsBesideTheRunningExecutable) {
  const auto path = runtime_exception_helper_path();
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  EXPECT_EQ(path->filename(), "quenvara_runtime_exception_helper");
  EXPECT_TRUE(std::filesystem::exists(path->parent_path() / "crash_report_tests"));
}

TEST(RegisterRuntimeExceptionModule, FailuresCarryTheirTexts) {
  // The s literal keeps the embedded NUL; "/opt/q" fills indices 0 to 5, so the NUL sits at
  // position 6.
  const std::string with_nul = "/opt/q\0x/quenvara_runtime_exception_helper"s;
  auto result = register_runtime_exception_module(std::filesystem::path(with_nul));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Failed to convert runtime exception helper module path `" + with_nul +
                "` to wide string: the path holds a NUL character at position 6");

  result = register_runtime_exception_module("/nonexistent/quenvara_runtime_exception_helper");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Failed to register WER runtime exception module: Failed to start "
            "/nonexistent/quenvara_runtime_exception_helper: No such file or directory");
}

}  // namespace
}  // namespace quenvara::crash_report
