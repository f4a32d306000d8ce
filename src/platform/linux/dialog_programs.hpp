#pragma once
// The error dialog as an outside program shows it: zenity --error or, failing
// that, xmessage, whichever is installed, started with an argument list (never
// through a shell, with no signal blocked) and waited for. This file depends
// on nothing else of the program: the crash-dump helper builds it in too.

#include <string>

#include "platform/message_dialog.hpp"

namespace quenvara::platform {

// Does nothing when there is no display or neither program is found.
void show_error_with_dialog_program(const std::string& title, const std::string& text,
                                    const DialogEnvironment& environment);

}  // namespace quenvara::platform
