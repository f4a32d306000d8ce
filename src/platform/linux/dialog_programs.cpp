#include "platform/linux/dialog_programs.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace quenvara::platform {
namespace {

// The first executable regular file called `name` in the absolute entries of `path`.
std::string find_program(std::string_view name, std::string_view path) {
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    // Relative entries would make the choice depend on the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Starts `program` with `args` (no shell) and waits for it to end.
void run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

DialogEnvironment DialogEnvironment::from_process() {
  const char* display = std::getenv("DISPLAY");
  const char* path = std::getenv("PATH");
  return {display ? display : "", path ? path : "/usr/local/bin:/usr/bin:/bin"};
}

void show_error_with_dialog_program(const std::string& title, const std::string& text,
                                    const DialogEnvironment& environment) {
  if (environment.display.empty()) return;
  if (auto zenity = find_program("zenity", environment.path); !zenity.empty()) {
    // Without --no-markup a text such as "<unknown>" would be read as markup.
    run_and_wait(zenity, {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text});
    return;
  }
  if (auto xmessage = find_program("xmessage", environment.path); !xmessage.empty()) {
    // xmessage takes words after its options as the message; one that began
    // with '-' would be taken for an option.
    std::string message = text.starts_with('-') ? " " + text : text;
    run_and_wait(xmessage,
                 {"xmessage", "-title", title, "-buttons", "OK:0", "-default", "OK", "-center", std::move(message)});
  }
}

}  // namespace quenvara::platform
