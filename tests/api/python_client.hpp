#pragma once
// Runs tests/api/python_client.py with Debian's Python, which has
// python3-websockets.

#include <cstdint>
#include <string>

namespace quenvara::api::testing {

struct ProcessOutput {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};

ProcessOutput run_python_client(std::uint16_t port, const std::string& scenario);

}  // namespace quenvara::api::testing
