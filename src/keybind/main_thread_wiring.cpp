// How the keybinds reach the rest of the program: the main thread's message
// queue (quit, and serving the key source's connection) and the work that
// runs off the key source's thread.

#include <thread>

#include "keybind/keyboard_hook.hpp"
#include "util/log.hpp"

#if __has_include("util/thread_messages.hpp")
#include "util/thread_messages.hpp"
#define QUENVARA_HAS_THREAD_MESSAGES 1
#endif

namespace quenvara::keybind {

KeybindServices default_keybind_services() {
  KeybindServices services;
#ifdef QUENVARA_HAS_THREAD_MESSAGES
  services.post_quit = [](std::uint32_t thread_id) { return thread_messages::post_quit(thread_id); };
  services.add_fd_source = [](int fd, std::function<void()> on_readable) {
    thread_messages::add_fd_source(fd, std::move(on_readable));
  };
#else
  services.post_quit = [](std::uint32_t) -> Result<void> { return Error("no thread message queues in this build"); };
  services.add_fd_source = [](int, std::function<void()>) {
    QV_ERROR("quenvara::keybind", "No message loop serves the key source in this build; global keybinds are off");
  };
#endif
  services.saved_frames_folder_path = []() -> Result<std::filesystem::path> {
    return Error("The saved frames folder is not known yet");
  };
  services.run_detached = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  return services;
}

}  // namespace quenvara::keybind
