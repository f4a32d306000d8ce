#pragma once
// Records the messages it is asked to show; for tests.

#include "platform/message_dialog.hpp"

#include <vector>

namespace quenvara::platform {

class FakeMessageDialog final : public MessageDialog {
 public:
  struct Shown {
    std::string title;
    std::string text;
  };

  void show_error(const std::string& title, const std::string& text) override { shown.push_back({title, text}); }

  std::vector<Shown> shown;
};

}  // namespace quenvara::platform
