/*
 * Spawns python3 on python_client.py with the port and scenario as arguments. It captures stdout
 * and stderr together through one pipe until end of file, then waits for the child. It returns the
 * captured text along with the child's exit code.
 */
#include "python_client.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace quenvara::api::testing {

ProcessOutput run_python_client(std::uint16_t port, const std::string& scenario) {
  ProcessOutput result;
  int fds[2];
  // If the pipe cannot be made, the result keeps exit_code -1 and empty output.
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The child writes both streams into the pipe and closes its copy of the read end.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string script = std::string(QUENVARA_TEST_DIR) + "/python_client.py";
  std::string port_text = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), port_text.data(),
                             const_cast<char*>(scenario.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read never sees end of file and the loop blocks after
  // the child exits.
  close(fds[1]);
  if (spawned == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 marks a child ended by a signal, just as it marks a failed spawn.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(fds[0]);
  return result;
}

}  // namespace quenvara::api::testing
