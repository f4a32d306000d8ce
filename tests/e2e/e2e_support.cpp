/*
 * Starts child processes for end-to-end tests and waits for them. Each child comes from spawn,
 * which calls posix_spawnp with an argument list and exactly the environment given, and sends its
 * standard streams to files. Waits poll waitpid against a deadline and report an exit code, or 128
 * plus the signal number. Program keeps an exit status once it is seen, so later checks do not
 * wait again, and each run_command function kills and reaps a child that runs past 60 seconds.
 * TempDir and free_loopback_port supply a folder and a port for each test.
 */
#include "e2e_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quenvara::testing {

namespace {

// The pointers point into strings and stay valid only while it lives; the trailing null ends the
// list, as argv and envp require.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& stdout_path, const std::string& stderr_path,
            const std::string& stdin_path = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // When both streams go to one path, stderr duplicates fd 1, so both share one open file and
  // offset instead of overwriting each other.
  if (stderr_path == stdout_path)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto args = c_strings(argv);
  auto env = c_strings(environment);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // Throws when posix_spawnp reports failure.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

std::optional<int> wait_pid(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A signal gives 128 plus its number, so SIGKILL (9) gives 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A failed waitpid, such as for a child already reaped, gives nothing, the same as a timeout.
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenvara-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> program_environment(const std::filesystem::path& home, const std::string& display,
                                             std::uint16_t api_port) {
  // As a desktop session gives each user.
  const auto runtime_dir = home / "runtime";
  // Created with its parents, then limited to the owner.
  std::filesystem::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + runtime_dir.string(),
      "HOME=" + home.string(),
      "QUENVARA_API_PORT=" + std::to_string(api_port),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "PATH=/usr/bin:/bin",
  };
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

Program::Program(const std::string& executable, const std::vector<std::string>& environment,
                 const std::filesystem::path& output_dir, const std::string& name) {
  // stderr goes beside stdout under output_dir, named after name, and stderr_text reads it from
  // there; the executable is the only argument.
  stderr_path_ = output_dir / (name + ".stderr");
  pid_ = spawn({executable}, environment, (output_dir / (name + ".stdout")).string(), stderr_path_.string());
}

Program::~Program() {
  // Only a child whose status was never collected is killed and reaped.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Program::running() {
  // Once an exit is seen, the status is kept and waitpid is not called again.
  if (status_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Program::wait_exit(std::chrono::seconds limit) {
  // A timed-out wait leaves status_ empty, so a later call waits again.
  if (!status_) status_ = wait_pid(pid_, limit);
  return status_;
}

std::string Program::stderr_text() const { return read_file(stderr_path_); }

// A missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is read again every 20 ms.
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<std::string> env = environment;
  // PATH is appended to the given environment, and both output streams are discarded.
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = spawn(argv, env, "/dev/null", "/dev/null");
  auto status = wait_pid(pid, std::chrono::seconds(60));
  // On timeout the child is killed and reaped, and -1 is returned, a value no status from wait_pid
  // can take.
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return *status;
}

int run_command_with_files(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::filesystem::path& stdin_path, const std::filesystem::path& stdout_path,
                           const std::filesystem::path& stderr_path) {
  std::vector<std::string> env = environment;
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = spawn(argv, env, stdout_path.string(), stderr_path.string(), stdin_path.string());
  auto status = wait_pid(pid, std::chrono::seconds(60));
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return *status;
}

CommandOutput run_command_output(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  // The output file lives in a folder that is removed on return, after its contents have been
  // read.
  TempDir dir;
  const std::string out_path = (dir.path() / "out").string();
  std::vector<std::string> env = environment;
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = spawn(argv, env, out_path, out_path);
  CommandOutput output;
  auto status = wait_pid(pid, std::chrono::seconds(60));
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  } else {
    // exit_code stays -1 after a timeout, yet the output gathered so far is still returned.
    output.exit_code = *status;
  }
  output.out = read_file(out_path);
  return output;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The value-initialised sin_port of 0 lets the kernel choose a free port, which getsockname then
  // reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  // The socket is already closed, so the port is free at return but not held.
  return ntohs(address.sin_port);
}

}  // namespace quenvara::testing
