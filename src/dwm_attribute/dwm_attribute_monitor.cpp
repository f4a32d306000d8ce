/*
 * Runs the window-attribute monitor. Start installs a create/show hook and a destroy hook, forces
 * the configured attributes on every enumerated top-level window, and stores the monitor in a
 * mutex-guarded slot. Update sets back what was forced and re-applies with the new flags. Stop
 * empties the slot, then unhooks and restores. The callbacks re-apply to all windows when a
 * shell-class window appears and drop destroyed windows from the record. A process-wide slot over
 * LinuxDesktopWindows backs the three free functions.
 */
#include "dwm_attribute/dwm_attribute_monitor.hpp"

#include <cstdlib>
#include <string_view>

#include "dwm_attribute/linux_desktop_windows.hpp"
#include "util/log.hpp"

namespace quenvara::dwm_attribute {

namespace {

constexpr const char* kTarget = "quenvara::dwm_attribute";
constexpr const char* kPoisoned = "DWM attribute monitor mutex is poisoned";

// Callbacks from the platform let nothing escape.
template <class Fn>
void fatal_on_panic(const char* where, Fn&& fn) {
  // Any exception from fn is logged with its text and the process aborts, so nothing propagates
  // into the platform code that invoked the callback.
  try {
    fn();
  } catch (...) {
    QV_ERROR(kTarget, "Fatal error in {}: {}", where, panic_text(std::current_exception()));
    std::abort();
  }
}

}  // namespace

DwmAttributeMonitorSlot::DwmAttributeMonitorSlot(DesktopWindows& desktop) : desktop_(desktop) {}

DwmAttributeMonitorSlot::~DwmAttributeMonitorSlot() {
  // The hooks call back into this slot: they must not outlive it.
  try {
    stop();
  } catch (...) {
  }
}

void DwmAttributeMonitorSlot::apply_dwm_attributes(WindowHandle window, DwmAttributeMonitor& monitor) {
  // Handles that are no longer windows, and tool windows, are skipped and not recorded, so a
  // restore never touches them.
  if (!desktop_.is_window(window) || desktop_.is_tool_window(window)) return;
  if (monitor.disable_transitions) {
    auto set = desktop_.set_attribute(window, DwmAttribute::TransitionsForceDisabled, true);
    if (!set.ok()) {
      QV_DEBUG(kTarget, "Failed to set transitions disabled for window {:x}: {}", window, set.error().to_string());
    }
  }
  if (monitor.enable_iconic_representation) {
    auto set = desktop_.set_attribute(window, DwmAttribute::ForceIconicRepresentation, true);
    if (!set.ok()) {
      QV_DEBUG(kTarget, "Failed to set iconic representation for window {:x}: {}", window, set.error().to_string());
    }
  }
  // The window is recorded with the flags that were attempted, even when the set failed, so a
  // restore tries to set both back to false; a repeat visit overwrites the entry.
  monitor.windows.insert_or_assign(
      window, ForcedDwmAttributes{monitor.disable_transitions, monitor.enable_iconic_representation});
}

void DwmAttributeMonitorSlot::restore_dwm_attributes(DwmAttributeMonitor& monitor) {
  for (const auto& [window, forced] : monitor.windows) {
    if (forced.transitions_disabled) {
      auto set = desktop_.set_attribute(window, DwmAttribute::TransitionsForceDisabled, false);
      if (!set.ok()) {
        QV_DEBUG(kTarget, "Failed to restore transitions for window {:x}: {}", window, set.error().to_string());
      }
    }
    if (forced.iconic_representation) {
      auto set = desktop_.set_attribute(window, DwmAttribute::ForceIconicRepresentation, false);
      if (!set.ok()) {
        QV_DEBUG(kTarget, "Failed to restore iconic representation for window {:x}: {}", window,
                 set.error().to_string());
      }
    }
  }
  // Cleared after restoring so the next apply starts from an empty record.
  monitor.windows.clear();
}

Result<void> DwmAttributeMonitorSlot::apply_to_all_windows(DwmAttributeMonitor& monitor) {
  // On a failed enumeration both contexts are added; windows visited before the failure stay
  // recorded in monitor.windows.
  return desktop_.enumerate_windows([&](WindowHandle window) { apply_dwm_attributes(window, monitor); })
      .context("Failed to enumerate windows for updating")
      .context("Failed to update all windows");
}

void DwmAttributeMonitorSlot::release(DwmAttributeMonitor& monitor) {
  desktop_.unhook(monitor.show_hook);
  desktop_.unhook(monitor.destroy_hook);
  restore_dwm_attributes(monitor);
}

Result<void> DwmAttributeMonitorSlot::start(const DwmAttributeSettings& settings) {
  QV_INFO(kTarget, "Starting DWM attribute monitor");
  // The slot stays locked through the whole start, including the enumeration, so a concurrent
  // update waits until the monitor is stored or start has failed.
  auto slot = slot_.lock(kPoisoned);
  if (slot->has_value()) return Error("DWM attribute monitor is already running");

  DwmAttributeMonitor monitor;
  // Hooks first: events that arrive during the enumeration wait in the
  // thread's queue and find the monitor in place.
  monitor.show_hook = desktop_.set_event_hook(kEventObjectCreate, kEventObjectShow,
                                              [this](const WindowEvent& event) { on_window_shown(event); });
  monitor.destroy_hook = desktop_.set_event_hook(kEventObjectDestroy, kEventObjectDestroy,
                                                 [this](const WindowEvent& event) { on_window_destroyed(event); });
  monitor.disable_transitions = settings.disable_transitions;
  monitor.enable_iconic_representation = settings.enable_iconic_representation;

  auto applied = apply_to_all_windows(monitor);
  if (!applied.ok()) {
    // On failure the hooks are removed and whatever was forced so far is set back; the slot stays
    // empty.
    release(monitor);
    return applied;
  }
  slot->emplace(std::move(monitor));
  return ok();
}

Result<void> DwmAttributeMonitorSlot::update(const DwmAttributeSettings& settings) {
  auto slot = slot_.lock(kPoisoned);
  if (!slot->has_value()) return ok();
  DwmAttributeMonitor& monitor = **slot;
  monitor.disable_transitions = settings.disable_transitions;
  monitor.enable_iconic_representation = settings.enable_iconic_representation;
  // Restoring before re-applying sets a flag that was turned off back to false on every recorded
  // window; with both flags on, each window is set false and then true again.
  restore_dwm_attributes(monitor);
  return apply_to_all_windows(monitor);
}

void DwmAttributeMonitorSlot::stop() {
  auto slot = slot_.lock(kPoisoned);
  if (!slot->has_value()) return;
  // The slot is emptied before release and the lock is held through it, so a callback or update
  // that takes the lock afterwards sees a stopped monitor.
  DwmAttributeMonitor monitor = std::move(**slot);
  slot->reset();
  release(monitor);
}

bool DwmAttributeMonitorSlot::running() { return slot_.lock(kPoisoned)->has_value(); }

void DwmAttributeMonitorSlot::on_window_shown(const WindowEvent& event) {
  fatal_on_panic("window-shown callback", [&] {
    // Only events about the window itself count, not events about a child object.
    if (event.object_id != kObjectIdWindow || event.child_id != kChildIdSelf) return;
    const auto class_name = desktop_.class_name(event.window);
    if (!class_name) return;
    bool shell_window = false;
    // This is a substring match: a class such as `Shell_TaskbarFrame` counts because it contains
    // `TaskbarFrame`.
    for (std::string_view fragment : kShellClassFragments) {
      if (class_name->find(fragment) != std::string::npos) {
        shell_window = true;
        break;
      }
    }
    // The show hook's range also delivers destructions; they change nothing.
    if (!shell_window || (event.event != kEventObjectCreate && event.event != kEventObjectShow)) return;
    QV_DEBUG(kTarget, "Window with class `{}` shown, reapplying DWM attributes to all windows", *class_name);
    // The lock is taken only after the class-name filtering, so events of other windows never wait
    // on the mutex.
    auto slot = slot_.lock(kPoisoned);
    if (!slot->has_value()) return;
    // Re-applies without restoring; a failed enumeration is dropped, the next
    // shell window tries again.
    (void)apply_to_all_windows(**slot);
  });
}

void DwmAttributeMonitorSlot::on_window_destroyed(const WindowEvent& event) {
  fatal_on_panic("window-destroyed callback", [&] {
    if (event.object_id != kObjectIdWindow || event.child_id != kChildIdSelf || event.event != kEventObjectDestroy) {
      return;
    }
    auto slot = slot_.lock(kPoisoned);
    // Only the record is dropped; nothing is restored on a destroyed window.
    if (slot->has_value()) (*slot)->windows.erase(event.window);
  });
}

namespace {

DwmAttributeMonitorSlot& process_slot() {
  // Never destroyed: the monitor lives until the process ends.
  static auto* desktop = new LinuxDesktopWindows();
  // The desktop is created before the slot that holds a reference to it, on the first call of any
  // of the three functions below.
  static auto* slot = new DwmAttributeMonitorSlot(*desktop);
  return *slot;
}

}  // namespace

Result<void> start_dwm_attribute_monitor(const DwmAttributeSettings& settings) {
  return process_slot().start(settings);
}

Result<void> update_dwm_attribute_monitor(const DwmAttributeSettings& settings) {
  return process_slot().update(settings);
}

void stop_dwm_attribute_monitor() { process_slot().stop(); }

}  // namespace quenvara::dwm_attribute
