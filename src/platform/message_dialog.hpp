#pragma once
// A modal message shown to the user outside the program's own windows (the
// unhandled-error report).

#include <memory>
#include <string>

namespace quenvara::platform {

class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  // Shows an error message and returns once the user has closed it. Does
  // nothing when there is no display to show it on. Never fails.
  virtual void show_error(const std::string& title, const std::string& text) = 0;
};

// What the Linux dialog looks at: the X display name and the program search path.
struct DialogEnvironment {
  std::string display;  // DISPLAY; empty: no display
  std::string path;     // PATH
  static DialogEnvironment from_process();
};

// Linux: zenity --error or, failing that, xmessage, whichever is installed,
// started with an argument list (never through a shell) and waited for.
std::unique_ptr<MessageDialog> make_message_dialog(DialogEnvironment environment = DialogEnvironment::from_process());

}  // namespace quenvara::platform
