/*
 * Produces the report for a run that ends badly. run_reporting_unhandled_errors runs the body and
 * turns a returned error, or any escaped exception, into one Error. It logs that Error, looks up
 * the logs folder, and passes both to show_unhandled_error_report, which writes the text to the
 * stream and then to the dialog.
 */
#include "error_report.hpp"

#include "util/log.hpp"

#include <optional>

namespace quenvara {

std::string unhandled_error_report_text(const Error& error, const Result<std::filesystem::path>& logs_folder) {
  std::string text = "Quenvara has encountered an unhandled error:\n";
  text += error.to_string();
  text += "\n\nPlease contact the developers and provide them with the logs at the following path to get assistance:\n";
  // A failed lookup shows only "<unknown>"; the lookup's own error text is dropped.
  text += logs_folder.ok() ? logs_folder->string() : std::string("<unknown>");
  return text;
}

Error panic_error(std::exception_ptr exception) { return Error(panic_text(exception)).context("Panic"); }

void log_unhandled_error(const Error& error) { QV_ERROR("quenvara", "{}", error.to_string()); }

void show_unhandled_error_report(const Error& error, const Result<std::filesystem::path>& logs_folder,
                                 platform::MessageDialog& dialog, std::FILE* err) {
  const std::string text = unhandled_error_report_text(error, logs_folder);
  // A null stream skips the console copy, but the dialog is still shown.
  if (err) {
    std::fprintf(err, "%s\n%s\n", kErrorReportTitle, text.c_str());
    std::fflush(err);
  }
  dialog.show_error(kErrorReportTitle, text);
}

int run_reporting_unhandled_errors(const std::function<Result<void>()>& body,
                                   const std::function<Result<std::filesystem::path>()>& logs_folder,
                                   platform::MessageDialog& dialog, std::FILE* err) {
  std::optional<Error> failure;
  try {
    auto result = body();
    if (!result.ok()) failure = std::move(result).error();
  } catch (...) {
    failure = panic_error(std::current_exception());
  }
  if (!failure) return 0;
  log_unhandled_error(*failure);
  // The report must not fail in a way that changes the outcome.
  Result<std::filesystem::path> folder = Error("<unknown>");
  try {
    folder = logs_folder();
  } catch (...) {
  }
  show_unhandled_error_report(*failure, folder, dialog, err);
  return 1;
}

}  // namespace quenvara
