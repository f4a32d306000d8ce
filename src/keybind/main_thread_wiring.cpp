// How the keybinds reach the rest of the program: the main thread's message
// queue (quit, and serving the key source's connection) and the work that
// runs off the key source's thread.

#include "keybind/keyboard_hook.hpp"
#include "util/log.hpp"

#include "configuration/folders.hpp"
#include "util/thread.hpp"
#include "util/thread_messages.hpp"

namespace quenvara::keybind {

KeybindServices default_keybind_services() {
  KeybindServices services;
  services.post_quit = [](std::uint32_t thread_id) { return thread_messages::post_quit(thread_id); };
  services.add_fd_source = [](int fd, std::function<void()> on_readable) {
    thread_messages::add_fd_source(fd, std::move(on_readable));
  };
  services.saved_frames_folder_path = []() { return saved_frames_folder_path(); };
  services.run_detached = [](std::function<void()> work) { start_thread(std::move(work)).detach(); };
  return services;
}

}  // namespace quenvara::keybind
