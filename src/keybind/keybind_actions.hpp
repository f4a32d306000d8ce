#pragma once
// The program's three global keybinds: exit, open the saved-frames folder,
// save the next frame.
//
// Every action returns false: the key source only observes the keyboard (it
// cannot consume a key on X11), so nothing is lost for the focused window.

#include <cstdint>
#include <functional>

#include "configuration/keybind.hpp"
#include "display_process/display_process_message.hpp"
#include "keybind/keyboard_hook.hpp"
#include "util/error.hpp"

namespace quenvara::keybind {

// Sends on the display process's channel; fails when its receiving end is gone.
using DisplayProcessSender = std::function<Result<void>(DisplayProcessMessage)>;

// The three keybinds of the configuration.
struct KeybindSettings {
  Keybind exit;
  Keybind open_saved_frames_folder;
  Keybind save_frame;
};

// Registers exit, open saved frames folder and save frame, in that order, into
// the process-wide manager under one lock. The first failure ends the call;
// keybinds registered before it stay. Earlier keybinds are not removed: call
// unregister_keybinds first to replace them.
Result<void> register_keybinds(std::uint32_t main_thread_id, DisplayProcessSender sender,
                               const KeybindSettings& settings);

// The same into a given manager, with given services.
Result<void> register_keybinds(KeybindManager& manager, std::uint32_t main_thread_id,
                               DisplayProcessSender sender, const KeybindSettings& settings,
                               const KeybindServices& services);

// Creates the saved-frames folder when missing and opens it in the file browser.
Result<void> open_saved_frames_folder(const KeybindServices& services);
Result<void> open_saved_frames_folder();

}  // namespace quenvara::keybind
