/*
 * Runs the main route behind a TestServer with WebSocket clients and the Python client, so
 * messages pass through real connections. The fixture swaps the keybind and window services for
 * recorders and keeps exit_key_ as the last registered exit key. It saves config.bin for real
 * through save_configuration_to. The checks cover replies reaching every main-route client, a full
 * read, set and restore from Python, and a rejected set_config.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/main_route.hpp"
#include "configuration/configuration_file.hpp"
#include "configuration/configuration_json.hpp"
#include "expected_replies.hpp"
#include "python_client.hpp"
#include "test_support.hpp"
#include "ws_test_client.hpp"

namespace quenvara::api::testing {
namespace {

// The main route over a real server; keybinds and window flags are recorded,
// config.bin is written for real into a folder of the test's own.
class MainRouteServerTest : public ::testing::Test {
 protected:
  MainRouteServerTest() {
    // The random seed and test name give each run and each test its own folder. Removing the
    // folder first clears leftovers from an aborted run.
    folder_ = std::filesystem::temp_directory_path() /
              ("quenvara-api-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    ConfigurationServices services;
    // -1 marks an unregister, so a value of 0 means no keybind call ever happened.
    services.unregister_keybinds = [this] { exit_key_ = -1; };
    services.register_keybinds = [this](std::uint32_t, keybind::DisplayProcessSender,
                                        const keybind::KeybindSettings& settings) -> Result<void> {
      exit_key_ = settings.exit.key;
      return {};
    };
    services.update_dwm_attribute_monitor = [](const dwm_attribute::DwmAttributeSettings&) { return ok(); };
    services.save_configuration = [this](const ConfigurationValues& values) {
      // Saves through config_path(), so config_text() reads back exactly what the handler saved.
      return save_configuration_to(config_path(), values);
    };
    auto [sender, receiver] = mpsc::channel<DisplayProcessMessage>();
    MainRouteHandler handler{sender, shared_, 1, std::move(services)};
    server_.emplace(create_api_state(std::move(handler), CensoringModuleRouteHandler{sender}));
  }
  ~MainRouteServerTest() override {
    // The server is stopped first so that no handler is still writing config.bin while the folder
    // is removed.
    server_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path config_path() const { return folder_ / "config.bin"; }
  std::string config_text() const {
    std::ifstream in(config_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
  // Atomic because the handler's callbacks write it while the test body reads it.
  std::atomic<std::int32_t> exit_key_{0};
  SharedConfiguration shared_{track_configuration(default_configuration())};
  std::optional<TestServer> server_;
};

TEST_F(MainRouteServerTest, EveryMainRouteClientGetsEveryReply) {
  int status = 0;
  auto asking = TestClient::connect(server_->port(), "/?api_version=1", status);
  // A client on a different path with a percent-encoded version still joins the main route. It
  // sends nothing, yet it must receive both replies, because replies are broadcast rather than
  // sent back only to the asker.
  auto listening = TestClient::connect(server_->port(), "/elsewhere?api_version=%31", status);
  ASSERT_TRUE(asking && listening);
  ASSERT_TRUE(asking->send_text(R"({"type":"get_config"})"));
  ASSERT_TRUE(asking->send_text(R"({"type":"get_execution_providers"})"));
  for (TestClient* client : {asking.get(), listening.get()}) {
    EXPECT_EQ(client->receive().data, kDefaultConfigReply);
    EXPECT_EQ(client->receive().data, kExecutionProvidersReply);
  }
}

TEST_F(MainRouteServerTest, PythonClientReadsSetsAndRestoresTheConfiguration) {
  const ProcessOutput output = run_python_client(server_->port(), "config");
  EXPECT_EQ(output.exit_code, 0) << output.out;
  // The scenario prints the providers and the config, then the outcome of a set_config that moves
  // the exit key to 16, then the outcome of a restore.
  EXPECT_EQ(output.out, kExecutionProvidersReply + "\n" + kDefaultConfigReply + "\n" +
                            "True {'key': 16, 'modifiers': {'alt': True, 'ctrl': False, 'meta': False, 'shift': True}}\n"
                            "True\n");
  // The last change was the restore: config.bin holds the defaults again and
  // the keybinds were registered with them.
  EXPECT_EQ(config_text(), *configuration_to_json(default_configuration()));
  // 18 is the exit key of the default configuration.
  EXPECT_EQ(exit_key_.load(), 18);
  EXPECT_EQ(shared_.load()->values, default_configuration());
}

TEST_F(MainRouteServerTest, ASetConfigWithABadKeyCodeChangesNothing) {
  ScopedLog log;
  int status = 0;
  auto client = TestClient::connect(server_->port(), "/?api_version=1", status);
  ASSERT_TRUE(client);
  nlohmann::json payload = configuration_to_json_value(default_configuration());
  // 300 is refused as a key code, so the whole change fails.
  payload["keybindsSaveFrame"]["key"] = 300;
  ASSERT_TRUE(client->send_text(nlohmann::json{{"type", "set_config"}, {"payload", payload}}.dump()));
  ASSERT_TRUE(client->send_text(R"({"type":"get_config"})"));
  EXPECT_EQ(client->receive().data, kDefaultConfigReply);
  // No save ran, so config.bin was never created.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  EXPECT_EQ(exit_key_.load(), 0);  // never unregistered
  EXPECT_TRUE(log->contains(log::Level::Error, "quenvara::api",
                            "Error handling message on main route: Failed to register keybinds: Failed to register "
                            "save frame keybind: Invalid key code for hotkey"));
}

}  // namespace
}  // namespace quenvara::api::testing
