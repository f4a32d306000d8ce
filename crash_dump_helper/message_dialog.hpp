#pragma once
// The crash message: always on stderr, and as a dialog when there is a
// display (zenity, else xmessage, started with an argument list, never
// through a shell, and waited for).

#include <cstdio>
#include <string>

#include "platform/message_dialog.hpp"

namespace quenvara::crash_dump {

using platform::DialogEnvironment;

void show_crash_message(const std::string& title, const std::string& text, const DialogEnvironment& environment,
                        std::FILE* err = stderr);

}  // namespace quenvara::crash_dump
