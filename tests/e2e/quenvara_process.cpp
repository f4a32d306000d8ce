/*
 * Starts the program under test, stops it and talks to it. The constructor picks a free loopback
 * port and writes config.bin into the temporary home when options.configure is set. It then builds
 * the environment from the desktop's display and bus plus any extra entries, and launches the
 * synthetic or the detector executable. wait_ready, error_lines and diagnostics read the tracing
 * log in that home. FrontEnd runs api_client.py under python3 for each call; push_update first
 * turns protobuf text into wire bytes with protoc through encode_update.
 */
#include "quenvara_process.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "configuration/configuration_file.hpp"

namespace quenvara::testing {

QuenvaraProcess::QuenvaraProcess(const Desktop& desktop, ProgramOptions options) {
  api_port_ = free_loopback_port();
  // Without configure, no config.bin is written and the program starts from its own defaults.
  if (options.configure) {
    ConfigurationValues values;
    options.configure(values);
    const auto path = home_.path() / "config" / "Quenvara" / "config.bin";
    std::filesystem::create_directories(path.parent_path());
    auto saved = save_configuration_to(path, values);
    if (!saved.ok()) throw std::runtime_error("cannot write config.bin: " + saved.error().to_string());
  }
  auto environment = program_environment(home_.path(), desktop.display(), api_port_);
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address());
  for (auto& entry : options.environment) environment.push_back(entry);
  const char* executable =
      options.models == ProgramModels::Synthetic ? QUENVARA_SYNTHETIC_EXECUTABLE : QUENVARA_EXECUTABLE;
  program_ = std::make_unique<Program>(executable, environment, home_.path(), "quenvara");
}

QuenvaraProcess::~QuenvaraProcess() {
  // Only a program that is still running gets SIGTERM, and then up to 20 seconds to exit.
  if (program_ && program_->running()) {
    ::kill(program_->pid(), SIGTERM);
    program_->wait_exit(std::chrono::seconds(20));
  }
}

bool QuenvaraProcess::wait_ready(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The two lines share one deadline and are awaited in order, so a slow first line shortens the
  // wait for the second; e.g. limit 60 with the first line at 58 s leaves 2 s. duration_cast
  // truncates, so less than a second left counts as 0 and returns false.
  for (const char* line : {kMainLoopReady, kDisplayLoopReady}) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for_text(log_file(), line, left)) return false;
  }
  return true;
}

std::optional<int> QuenvaraProcess::stop(std::chrono::seconds limit) {
  // SIGTERM goes only to a running program; wait_exit gives the exit status, or nothing on
  // timeout.
  if (program_->running()) ::kill(program_->pid(), SIGTERM);
  return program_->wait_exit(limit);
}

std::filesystem::path QuenvaraProcess::log_file() const {
  return home_.path() / "state" / "Quenvara" / "logs" / "tracing.log";
}

std::string QuenvaraProcess::log_text() const { return read_file(log_file()); }

std::vector<std::string> QuenvaraProcess::error_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);)
    if (line.find(" ERROR ") != std::string::npos) lines.push_back(line);
  return lines;
}

std::string QuenvaraProcess::diagnostics() const {
  return "--- log ---\n" + log_text() + "--- stderr ---\n" + stderr_text();
}

std::string FrontEnd::request(const std::string& json) const {
  auto reply = run_command_output({"/usr/bin/python3", QUENVARA_E2E_DIR "/api_client.py", std::to_string(port_), "json", json}, {});
  if (reply.exit_code != 0) throw std::runtime_error("API request failed: " + reply.out);
  while (!reply.out.empty() && reply.out.back() == '\n') reply.out.pop_back();
  return reply.out;
}

void FrontEnd::push_update_bytes(const std::string& bytes) const {
  TempDir dir;
  const auto file = dir.path() / "update.bin";
  // Written in binary mode so the protobuf bytes reach the client unchanged.
  std::ofstream(file, std::ios::binary) << bytes;
  auto sent = run_command_output({"/usr/bin/python3", QUENVARA_E2E_DIR "/api_client.py", std::to_string(port_), "update", file.string()}, {});
  if (sent.exit_code != 0) throw std::runtime_error("API update failed: " + sent.out);
}

void FrontEnd::push_update(const std::string& update_text) const { push_update_bytes(encode_update(update_text)); }

std::string encode_update(const std::string& update_text) {
  TempDir dir;
  const auto in = dir.path() / "update.txt";
  const auto out = dir.path() / "update.bin";
  const auto err = dir.path() / "protoc.err";
  std::ofstream(in) << update_text;
  // protoc reads the text from `in`, writes wire bytes to `out` and diagnostics to `err`; a
  // nonzero status throws with protoc's message.
  const int status = run_command_with_files(
      {"protoc", "--encode=quenvara.censoring.wire.Update", "-I", QUENVARA_UPDATE_PROTO_DIR,
       QUENVARA_UPDATE_PROTO_DIR "/censoring_module_update.proto"},
      {}, in, out, err);
  if (status != 0) throw std::runtime_error("protoc could not encode the update: " + read_file(err));
  return read_file(out);
}

}  // namespace quenvara::testing
