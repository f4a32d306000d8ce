/*
 * Provides the Linux MessageDialog: it keeps the environment it was made with and passes every
 * error to show_error_with_dialog_program, so DISPLAY and PATH are fixed when the dialog is
 * created.
 */
#include "platform/message_dialog.hpp"

#include "platform/linux/dialog_programs.hpp"

namespace quenvara::platform {
namespace {

class ExternalMessageDialog final : public MessageDialog {
 public:
  explicit ExternalMessageDialog(DialogEnvironment environment) : env_(std::move(environment)) {}

  void show_error(const std::string& title, const std::string& text) override {
    show_error_with_dialog_program(title, text, env_);
  }

 private:
  DialogEnvironment env_;
};

}  // namespace

std::unique_ptr<MessageDialog> make_message_dialog(DialogEnvironment environment) {
  return std::make_unique<ExternalMessageDialog>(std::move(environment));
}

}  // namespace quenvara::platform
