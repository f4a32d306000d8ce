/*
 * Prints title and text to err, flushed before the dialog, then shows them through the platform
 * dialog program; a null err skips printing.
 */
#include "message_dialog.hpp"

#include "platform/linux/dialog_programs.hpp"

namespace quenvara::crash_dump {

void show_crash_message(const std::string& title, const std::string& text, const DialogEnvironment& environment,
                        std::FILE* err) {
  if (err) {
    std::fprintf(err, "%s\n%s\n", title.c_str(), text.c_str());
    std::fflush(err);
  }
  platform::show_error_with_dialog_program(title, text, environment);
}

}  // namespace quenvara::crash_dump
