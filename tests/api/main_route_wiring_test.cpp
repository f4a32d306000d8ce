// The main route with the program's own services: the process-wide keybind
// manager and config.bin under XDG_CONFIG_HOME. Its own executable, because
// it changes the process environment and the process-wide keybinds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/main_route.hpp"
#include "configuration/configuration_json.hpp"
#include "keybind/keyboard_hook.hpp"

namespace quenvara::api {
namespace {

using keybind::KeyEvent;
using keybind::KeyMessage;

class MainRouteWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed keeps the folders of separate runs apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("quenvara-api-wiring-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // The program's own save places config.bin under this folder, where config_bin() reads it as
    // Quenvara/config.bin.
    setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    unsetenv("DISPLAY");  // no global key source: key events are fed by hand
    keybind::KeybindServices services = keybind::default_keybind_services();
    // Records quit requests instead of posting them, while the default services handle everything
    // else.
    services.post_quit = [this](std::uint32_t thread_id) -> Result<void> {
      quits_.push_back(thread_id);
      return {};
    };
    keybind::set_keybind_services(services);

    auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
    display_.emplace(std::move(receiver));
    // Built without a services argument, so the handler uses the program's own keybind manager and
    // config.bin. 77 is the thread id that quits are posted to.
    api_ = create_api_state(MainRouteHandler{sender, shared_, 77}, CensoringModuleRouteHandler{sender});
  }
  void TearDown() override {
    // The keybinds are process-wide, so they are dropped before the next test runs.
    keybind::unregister_keybinds();
    std::filesystem::remove_all(folder_);
  }

  Result<void> send(const std::string& text) {
    return api_->main_route_handler(*api_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  static std::string set_config_text(const ConfigurationValues& values) {
    return nlohmann::json{{"type", "set_config"}, {"payload", configuration_to_json_value(values)}}.dump();
  }
  // Alt+Shift+key, then the modifiers released.
  static void press_alt_shift(std::uint32_t scan_code) {
    // The key itself is sent by scan code only, with virtual-key 0. The configured exit and save
    // frame keys are matched as such codes below.
    for (const KeyEvent& event : {KeyEvent{KeyMessage::SysKeyDown, keybind::vk::kLeftAlt, 56},
                                  KeyEvent{KeyMessage::SysKeyDown, keybind::vk::kLeftShift, 42},
                                  KeyEvent{KeyMessage::SysKeyDown, 0, scan_code},
                                  KeyEvent{KeyMessage::SysKeyUp, 0, scan_code},
                                  KeyEvent{KeyMessage::SysKeyUp, keybind::vk::kLeftShift, 42},
                                  KeyEvent{KeyMessage::KeyUp, keybind::vk::kLeftAlt, 56}})
      keybind::keyboard_hook_proc(event);
  }
  std::string config_bin() const {
    std::ifstream in(folder_ / "Quenvara" / "config.bin", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Non-blocking; returns false when nothing, or a different message, was waiting.
  bool save_frame_requested() {
    auto message = display_->try_receive();
    return message.status == ReceiveStatus::Message && std::holds_alternative<SaveNextFrame>(*message.message);
  }

  std::filesystem::path folder_;
  std::vector<std::uint32_t> quits_;
  SharedConfiguration shared_{track_configuration(default_configuration())};
  std::optional<mpsc::Receiver<DisplayProcessMessage>> display_;
  std::shared_ptr<const ApiState> api_;
};

TEST_F(MainRouteWiringTest, SetConfigMovesTheKeybindsAndWritesConfigBin) {
  ConfigurationValues values = default_configuration();
  values.keybinds_exit.key = 16;
  values.keybinds_save_frame.key = 17;
  ASSERT_TRUE(send(set_config_text(values)).ok());
  // config.bin holds exactly the values' JSON text.
  EXPECT_EQ(config_bin(), *configuration_to_json(values));
  EXPECT_EQ(shared_.load()->values, values);

  press_alt_shift(18);  // the old exit key does nothing now
  EXPECT_TRUE(quits_.empty());
  press_alt_shift(16);
  // The quit is posted to the thread id the handler was given.
  EXPECT_EQ(quits_, std::vector<std::uint32_t>{77});
  press_alt_shift(17);
  EXPECT_TRUE(save_frame_requested());

  // A bad key code is refused before anything is touched.
  ConfigurationValues bad = values;
  bad.keybinds_exit.key = 20;
  // Exit 20 alone would be accepted, but save 300 makes the whole change fail, so exit 16 and save
  // 17 stay in force.
  bad.keybinds_save_frame.key = 300;
  auto refused = send(set_config_text(bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Failed to register keybinds: Failed to register save frame keybind: Invalid key code for hotkey");
  press_alt_shift(16);
  EXPECT_EQ(quits_.size(), 2u);
  press_alt_shift(17);
  EXPECT_TRUE(save_frame_requested());
  // The refused change also leaves config.bin and the published values as they were.
  EXPECT_EQ(config_bin(), *configuration_to_json(values));
  EXPECT_EQ(shared_.load()->values, values);

  ASSERT_TRUE(send(R"({"type":"restore_config"})").ok());
  EXPECT_EQ(config_bin(), *configuration_to_json(default_configuration()));
  // The restore puts the default exit key 18 back.
  press_alt_shift(18);
  EXPECT_EQ(quits_.size(), 3u);
}

}  // namespace
}  // namespace quenvara::api
