/*
 * Runs the Python client against a server with echo handlers in place of the real routes. The
 * main-route handler broadcasts the text after an "echo:" prefix and ignores anything else. The
 * censoring handler broadcasts, on the censoring route, how many bytes it got. Each scenario's
 * printed lines are compared as a whole.
 */
#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "python_client.hpp"
#include "test_support.hpp"

namespace quenvara::api::testing {
namespace {

std::shared_ptr<const ApiState> echo_api() {
  return create_api_state(
      [](const ApiState& api, std::span<const std::uint8_t> bytes) -> Result<void> {
        const std::string text(bytes.begin(), bytes.end());
        // substr(5) drops the five-character prefix.
        if (text.starts_with("echo:")) broadcast_api_message(api, text.substr(5));
        return {};
      },
      [](const ApiState& api, std::span<const std::uint8_t> bytes) -> Result<void> {
        (void)api.broadcast_sender.send(
            ApiBroadcast{std::string(kCensoringModuleRoute), "got " + std::to_string(bytes.size()) + " bytes"});
        return {};
      });
}

TEST(PythonClientTest, TalksToBothRoutes) {
  TestServer server(echo_api());
  const ProcessOutput output = run_python_client(server.port(), "main_route");
  EXPECT_EQ(output.exit_code, 0) << output.out;
  EXPECT_EQ(output.out, "first: from python\nsecond: from python\ncensoring: got 4 bytes\n");
}

TEST(PythonClientTest, SeesTheRefusals) {
  TestServer server(echo_api());
  const ProcessOutput output = run_python_client(server.port(), "refused");
  EXPECT_EQ(output.exit_code, 0) << output.out;
  // A version of 01 and an unknown path are refused with 404, and the third connection with 403.
  EXPECT_EQ(output.out,
            "/?api_version=01 refused 404\n/nowhere refused 404\n/?api_version=1 refused 403\n");
}

}  // namespace
}  // namespace quenvara::api::testing
