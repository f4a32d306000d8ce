#pragma once
// The process-wide keybind manager and the global key source that feeds it.
//
// The manager is created by the first operation that locks it, and that
// creation installs the key source on the calling thread's message loop
// (start-up registers the keybinds first, on the main thread). Key events
// then arrive there, and the callbacks run with the manager locked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "keybind/keybind_manager.hpp"
#include "util/error.hpp"
#include "util/poison_mutex.hpp"

namespace quenvara::keybind {

// What the keybinds need of the rest of the program; the defaults come from
// default_keybind_services(), tests replace them.
struct KeybindServices {
  // Posts a quit message to the queue of the thread with this id.
  std::function<Result<void>(std::uint32_t thread_id)> post_quit;
  // Serves fd on the calling thread's message loop: on_readable runs on that
  // thread whenever fd is readable.
  std::function<void(int fd, std::function<void()> on_readable)> add_fd_source;
  // The folder the saved frames go to.
  std::function<Result<std::filesystem::path>()> saved_frames_folder_path;
  // Runs work off the key source's thread, so that slow work never holds up
  // key handling.
  std::function<void(std::function<void()>)> run_detached;
  // The program that opens a folder in the user's file browser.
  std::string folder_opener = "xdg-open";
};

KeybindServices default_keybind_services();

// Replaces the services; call before the first keybind registration.
void set_keybind_services(KeybindServices services);
KeybindServices keybind_services();

using KeybindManagerMutex = PoisonMutex<std::optional<KeybindManager>>;

class LockedKeybindManager {
 public:
  explicit LockedKeybindManager(KeybindManagerMutex::Guard guard) : guard_(std::move(guard)) {}
  KeybindManager& operator*() const { return **guard_; }
  KeybindManager* operator->() const { return &**guard_; }

 private:
  KeybindManagerMutex::Guard guard_;
};

// Locks the process-wide manager, creating it (and installing the key
// source) on first use. Panics with "Keybind manager mutex is poisoned" after
// a panic under the lock.
LockedKeybindManager lock_keybind_manager();

// Removes every keybind and its action until the next registration.
void unregister_keybinds();

// Hands one key event to the process-wide manager; true when consumed. Lets
// nothing escape: a panic in here ends the process.
bool keyboard_hook_proc(const KeyEvent& event);

}  // namespace quenvara::keybind
