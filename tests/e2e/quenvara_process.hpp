#pragma once
// The whole program as a user starts it on a test desktop: its folders in a
// temporary home, its API on a free loopback port, its log read back as text,
// and a front end that speaks to it over the local WebSocket API.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/configuration_values.hpp"
#include "desktop.hpp"
#include "e2e_support.hpp"

namespace quenvara::testing {

// Which detection models the started program embeds: the synthetic test
// patterns that find exactly the pure red, green and blue patches
// (`quenvara_synthetic`, what most tests need), or the real detector of the
// default build (`quenvara`).
enum class ProgramModels { Detector, Synthetic };

struct ProgramOptions {
  // Edits the configuration written as config.bin before the start (the
  // defaults otherwise).
  std::function<void(ConfigurationValues&)> configure;
  // More NAME=VALUE entries for the program's environment.
  std::vector<std::string> environment;
  ProgramModels models = ProgramModels::Synthetic;
};

class QuenvaraProcess {
 public:
  // The main thread's line once start-up is done, and the display process's
  // once it paints frames.
  static constexpr const char* kMainLoopReady = " INFO quenvara: Entering Windows message handling loop";
  static constexpr const char* kDisplayLoopReady = "Entering display process loop";

  QuenvaraProcess(const Desktop& desktop, ProgramOptions options = {});
  ~QuenvaraProcess();  // ends a program that still runs (SIGTERM, then SIGKILL)
  QuenvaraProcess(const QuenvaraProcess&) = delete;
  QuenvaraProcess& operator=(const QuenvaraProcess&) = delete;

  // Both loops entered (hang guard only).
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60));
  bool running() { return program_->running(); }
  // SIGTERM and the exit status (nothing when it did not end within the limit).
  std::optional<int> stop(std::chrono::seconds limit = std::chrono::seconds(30));

  std::uint16_t api_port() const { return api_port_; }
  pid_t pid() const { return program_->pid(); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_file() const;
  std::string log_text() const;
  // The log's ERROR lines.
  std::vector<std::string> error_lines() const;
  std::string stderr_text() const { return program_->stderr_text(); }
  // Log, stderr and errors, for a failing assertion's message.
  std::string diagnostics() const;

 private:
  TempDir home_;
  std::uint16_t api_port_ = 0;
  std::unique_ptr<Program> program_;
};

// A front end on the local WebSocket API (Debian's python3-websockets).
class FrontEnd {
 public:
  explicit FrontEnd(std::uint16_t port) : port_(port) {}

  // Sends one JSON text message on the main route and returns the first reply
  // (throws when none came).
  std::string request(const std::string& json) const;
  // Sends an `Update` written in protobuf text format on the censoring-module
  // route (throws when it cannot be encoded or sent).
  void push_update(const std::string& update_text) const;
  void push_update_bytes(const std::string& bytes) const;

 private:
  std::uint16_t port_;
};

// The wire bytes of an `Update` written in protobuf text format (protoc --encode).
std::string encode_update(const std::string& update_text);

}  // namespace quenvara::testing
