#include "keybind/keybind_actions.hpp"

#include "configuration/folders.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/log.hpp"

extern char** environ;

namespace quenvara::keybind {

namespace {

constexpr const char* kTarget = "quenvara::keybind";

KeybindCallback exit_callback(std::uint32_t main_thread_id, KeybindServices services) {
  return [main_thread_id, post_quit = std::move(services.post_quit)] {
    QV_INFO(kTarget, "Exit keybind pressed");
    auto posted = post_quit(main_thread_id);
    // Without the quit message the program could not be ended by its keybind:
    // fatal, and the key source ends the process.
    if (!posted.ok()) panic(std::move(posted).error().context("Failed to post quit message to main thread").to_string());
    return false;
  };
}

KeybindCallback open_folder_callback(KeybindServices services) {
  return [services = std::move(services)] {
    QV_INFO(kTarget, "Open saved frames folder keybind pressed");
    // Creating the folder and starting the file browser can be slow; the key
    // source must not wait for them.
    services.run_detached([services] {
      auto opened = open_saved_frames_folder(services);
      if (!opened.ok()) {
        QV_ERROR(kTarget, "{}", std::move(opened).error().context("Failed to open saved frames folder").to_string());
      }
    });
    return false;
  };
}

KeybindCallback save_frame_callback(DisplayProcessSender sender) {
  return [sender = std::move(sender)] {
    QV_INFO(kTarget, "Save frame keybind pressed");
    auto sent = sender(SaveNextFrame{});
    if (!sent.ok()) {
      QV_ERROR(kTarget, "Failed to send save next frame message to processing task: {}", sent.error().to_string());
    }
    return false;
  };
}

// Starts the opener with the folder as its only argument (no shell) and
// reaps it; its exit status is not looked at, as a file browser's is not.
Result<void> launch_folder_opener(const std::string& opener, const std::string& folder) {
  std::string program = opener;
  std::string argument = folder;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0) {
    return Error(std::strerror(spawned)).context(fmt::format("Failed to start `{}`", opener));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok();
}

}  // namespace

Result<void> register_keybinds(KeybindManager& manager, std::uint32_t main_thread_id,
                               DisplayProcessSender sender, const KeybindSettings& settings,
                               const KeybindServices& services) {
  QV_TRY_CTX(manager.register_keybind(settings.exit, exit_callback(main_thread_id, services)),
             "Failed to register exit keybind");
  QV_TRY_CTX(manager.register_keybind(settings.open_saved_frames_folder, open_folder_callback(services)),
             "Failed to register open saved frames folder keybind");
  QV_TRY_CTX(manager.register_keybind(settings.save_frame, save_frame_callback(std::move(sender))),
             "Failed to register save frame keybind");
  return ok();
}

Result<void> register_keybinds(std::uint32_t main_thread_id, DisplayProcessSender sender,
                               const KeybindSettings& settings) {
  const KeybindServices services = keybind_services();
  auto manager = lock_keybind_manager();
  return register_keybinds(*manager, main_thread_id, std::move(sender), settings, services);
}

Result<void> open_saved_frames_folder(const KeybindServices& services) {
  QV_TRY_ASSIGN_CTX(std::filesystem::path folder, services.saved_frames_folder_path(),
                    "Failed to get saved frames folder path");
  // The path is handed on as a C string: an embedded NUL would silently cut
  // it, and the folder created would not be the one asked for.
  const std::string text = folder.string();
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return Error(fmt::format("invalid nul value found at position {}", nul))
        .context(fmt::format("Failed to convert saved frames folder path `{}` to wide string", text));
  }
  QV_TRY_CTX(ensure_folder_exists(folder), "Failed to ensure saved frames folder exists");
  return launch_folder_opener(services.folder_opener, text);
}

Result<void> open_saved_frames_folder() { return open_saved_frames_folder(keybind_services()); }

}  // namespace quenvara::keybind
