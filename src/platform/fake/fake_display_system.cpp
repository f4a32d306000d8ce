/*
 * Answers the display queries from the public monitors and windows data of FakeDisplaySystem, so a
 * test scripts exactly what each call sees. Window lookups go through find, which skips entries
 * whose exists flag is cleared, so a test can make a window vanish without reordering the list.
 * Monitor lookups walk the map in ascending id order.
 */
#include "platform/fake/fake_display_system.hpp"

#include <limits>

namespace quenvara::platform {

// Linear search; the first live entry with a matching id wins, so a later duplicate id is never
// seen.
const FakeDisplaySystem::Window* FakeDisplaySystem::find(WindowId window) const {
  for (const auto& w : windows)
    if (w.id == window && w.exists) return &w;
  return nullptr;
}

Result<MonitorInfo> FakeDisplaySystem::monitor_info(MonitorId monitor) {
  auto it = monitors.find(monitor);
  // A monitor with info_fails set answers exactly like an absent one.
  if (it == monitors.end() || it->second.info_fails) return Error("no such monitor");
  return it->second.info;
}

Result<std::uint32_t> FakeDisplaySystem::display_frequency(const std::string& device_name) {
  // The first monitor in id order whose device name matches returns its scripted frequency, which
  // may itself be an error.
  for (const auto& [id, m] : monitors)
    if (m.info.device_name == device_name) return m.frequency;
  return Error("no such device");
}

MonitorId FakeDisplaySystem::monitor_from_point(std::int32_t x, std::int32_t y) {
  MonitorId nearest = 0;
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  for (const auto& [id, m] : monitors) {
    const ScreenRect& r = m.info.monitor;
    // Distance counts whole pixels past the exclusive edge: for a monitor with right 1920, x 1920
    // gives dx 1 and x 1919 gives 0.
    const std::int64_t dx = x < r.left ? r.left - x : (x >= r.right ? x - r.right + 1 : 0);
    const std::int64_t dy = y < r.top ? r.top - y : (y >= r.bottom ? y - r.bottom + 1 : 0);
    // Strict less-than keeps the lowest id on ties; with no monitors the result stays 0.
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      nearest = id;
    }
  }
  return nearest;
}

MonitorId FakeDisplaySystem::monitor_from_window(WindowId window) {
  const Window* w = find(window);
  // Unknown or removed windows report monitor 0.
  return w ? w->monitor : 0;
}

void FakeDisplaySystem::enum_windows(const std::function<bool(WindowId)>& visit) {
  // Counted before the walk, so a call whose visit stops at once still counts.
  ++enumerations;
  for (const auto& w : windows)
    if (w.exists && !visit(w.id)) return;
}

std::string FakeDisplaySystem::window_class(WindowId window) {
  const Window* w = find(window);
  return w ? w->window_class : std::string();
}

bool FakeDisplaySystem::is_window(WindowId window) { return find(window) != nullptr; }

bool FakeDisplaySystem::is_window_visible(WindowId window) {
  const Window* w = find(window);
  return w && w->visible;
}

Result<ScreenRect> FakeDisplaySystem::window_rect(WindowId window) {
  const Window* w = find(window);
  if (!w) return Error("invalid window handle");
  return w->rect;
}

}  // namespace quenvara::platform
