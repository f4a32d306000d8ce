#include "keybind/keyboard_hook.hpp"

#include <cstdlib>
#include <mutex>

#include "keybind/x11_key_source.hpp"
#include "util/log.hpp"

namespace quenvara::keybind {

namespace {

constexpr const char* kTarget = "quenvara::keybind";
constexpr const char* kPoisoned = "Keybind manager mutex is poisoned";

struct ServicesSlot {
  std::mutex mutex;
  std::optional<KeybindServices> services;
};

ServicesSlot& services_slot() {
  static auto* slot = new ServicesSlot();  // never destroyed: used until the process ends
  return *slot;
}

KeybindManagerMutex& manager_mutex() {
  static auto* mutex = new KeybindManagerMutex();  // never destroyed, like the key source
  return *mutex;
}

// Installs the key source on the calling thread. Without an X display (or
// without XInput2) the program goes on without global keybinds rather than
// failing: headless runs still configure keybinds through the API.
void install_keyboard_hook() {
  auto source = X11KeySource::open([](const KeyEvent& event) { keyboard_hook_proc(event); });
  if (!source.ok()) {
    QV_ERROR(kTarget, "{}", std::move(source).error().context("Failed to install keyboard hook").to_string());
    return;
  }
  // Lives until the process ends, like the manager that it feeds.
  X11KeySource* raw = source.value().release();
  keybind_services().add_fd_source(raw->fd(), [raw] { raw->process_pending(); });
}

}  // namespace

void set_keybind_services(KeybindServices services) {
  auto& slot = services_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.services = std::move(services);
}

KeybindServices keybind_services() {
  auto& slot = services_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.services) slot.services = default_keybind_services();
  return *slot.services;
}

LockedKeybindManager lock_keybind_manager() {
  auto guard = manager_mutex().lock(kPoisoned);
  if (!guard->has_value()) {
    guard->emplace();
    install_keyboard_hook();
  }
  return LockedKeybindManager(std::move(guard));
}

void unregister_keybinds() { lock_keybind_manager()->clear(); }

bool keyboard_hook_proc(const KeyEvent& event) {
  try {
    return lock_keybind_manager()->handle_key_event(event);
  } catch (...) {
    QV_ERROR(kTarget, "Fatal error in keyboard hook: {}", panic_text(std::current_exception()));
    std::abort();
  }
}

}  // namespace quenvara::keybind
