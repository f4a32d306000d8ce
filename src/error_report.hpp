#pragma once
// The report shown when the application ends with an error, or a panic escapes
// it: the error chain and where the logs are, so that they can be sent to the
// developers.

#include "platform/message_dialog.hpp"
#include "util/error.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace quenvara {

inline constexpr const char* kErrorReportTitle = "Quenvara - Error Report";

// The report's body: the error chain and the logs folder ("<unknown>" when the
// folder could not be found).
std::string unhandled_error_report_text(const Error& error, const Result<std::filesystem::path>& logs_folder);

// An escaped panic as an error: "Panic" over the panic's text ("<unknown>"
// when it carries none), which prints as "Panic: <text>".
Error panic_error(std::exception_ptr exception);

// Logs the chain at error level with the target "quenvara".
void log_unhandled_error(const Error& error);

// Writes title and text to `err`, always, and shows them in `dialog`.
void show_unhandled_error_report(const Error& error, const Result<std::filesystem::path>& logs_folder,
                                 platform::MessageDialog& dialog, std::FILE* err = stderr);

// Runs the application body; an error it returns, or an exception that escapes
// it, is logged and reported. Returns the process exit code: 0 after success,
// 1 after a reported failure.
int run_reporting_unhandled_errors(const std::function<Result<void>()>& body,
                                   const std::function<Result<std::filesystem::path>()>& logs_folder,
                                   platform::MessageDialog& dialog, std::FILE* err = stderr);

}  // namespace quenvara
