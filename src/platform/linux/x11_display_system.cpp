// Monitors and top-level windows of an X server: RandR 1.5 monitors, the EWMH
// work area and active window, and the core window tree.

#include "platform/display_system.hpp"
#include "platform/linux/x11_error_trap.hpp"
#include "platform/linux/x11_open.hpp"
#include "util/numeric.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

namespace quenvara::platform {
namespace {

// Requests about windows that may vanish at any time run inside a trap. The
// sync before it sends what was queued earlier to the process's handler, so
// the trap sees only its own requests' errors.
class ErrorTrap {
 public:
  // The comma expression runs XSync before trap_ is constructed and linked in, so errors from
  // earlier requests are handled before this trap exists.
  explicit ErrorTrap(Display* display) : trap_((XSync(display, False), display)) {}
  // Waits for the server to answer what was sent; true when it raised no error.
  bool ok() { return trap_.sync(); }

 private:
  XErrorTrap trap_;
};

// Returns the all-zero rect when there is no overlap; touching edges (a.right == b.left) count as
// none, since right is exclusive.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  ScreenRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) return {};
  return r;
}

// The product is taken in 64 bits, so two large spans cannot overflow a 32-bit result.
std::int64_t area(const ScreenRect& r) {
  return static_cast<std::int64_t>(r.right - r.left) * static_cast<std::int64_t>(r.bottom - r.top);
}

// Squared distance from the rectangle to the nearest point of `r`.
std::int64_t distance2(const ScreenRect& r, const ScreenRect& to) {
  // Gap in pixels on each axis, 0 where the spans overlap: with r.left 1920 and to.right 1900
  // (last pixel 1899), dx is 21.
  const std::int64_t dx = to.right <= r.left ? r.left - to.right + 1 : (to.left >= r.right ? to.left - r.right + 1 : 0);
  const std::int64_t dy = to.bottom <= r.top ? r.top - to.bottom + 1 : (to.top >= r.bottom ? to.top - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

// One RandR monitor as just read from the server; id is the monitor's name atom.
struct XMonitor {
  MonitorId id;
  std::string name;
  ScreenRect rect;
  std::vector<RROutput> outputs;
  bool primary = false;
};

class X11DisplaySystem final : public DisplaySystem {
 public:
  explicit X11DisplaySystem(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // RandR monitor requests need protocol 1.5; without them monitors() reports the whole screen
    // as one monitor.
    has_monitors_ = XRRQueryExtension(display_, &event_base, &error_base) &&
                    XRRQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    // Interned with only_if_exists False, so each atom exists for the life of the connection even
    // if no window manager set it.
    net_workarea_ = XInternAtom(display_, "_NET_WORKAREA", False);
    net_current_desktop_ = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
    net_active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  }
  // The object owns the connection handed to it by open_x11_display_system.
  ~X11DisplaySystem() override { XCloseDisplay(display_); }

  // Every query re-reads the monitor list from the server, so an id may stop matching after a
  // layout change.
  Result<MonitorInfo> monitor_info(MonitorId monitor) override {
    for (const auto& m : monitors()) {
      if (m.id != monitor) continue;
      MonitorInfo info{m.rect, m.rect, m.name};
      if (auto area = work_area()) {
        const ScreenRect clipped = intersect(*area, m.rect);
        // The published work area covers the whole desktop; clipping it to this monitor gives the
        // monitor's share, and a monitor it misses keeps its full rect. Example: work
        // 0,0–3840,1040 on a monitor at 1920,0–3840,1080 gives 1920,0–3840,1040.
        if (clipped != ScreenRect{}) info.work = clipped;
      }
      return info;
    }
    return Error(fmt::format("No monitor with id {}", monitor));
  }

  Result<std::uint32_t> display_frequency(const std::string& device_name) override {
    for (const auto& m : monitors())
      if (m.name == device_name) return refresh_rate(m.outputs);
    return Error(fmt::format("No monitor named \"{}\"", device_name));
  }

  std::uint32_t monitor_count() override { return static_cast<std::uint32_t>(monitors().size()); }

  MonitorId primary_monitor() override {
    for (const auto& m : monitors())
      if (m.primary) return m.id;
    return monitor_from_point(0, 0);
  }

  // A point becomes a one-pixel rectangle, so nearest applies its overlap and distance rules
  // unchanged.
  MonitorId monitor_from_point(std::int32_t x, std::int32_t y) override { return nearest({x, y, x + 1, y + 1}); }

  MonitorId monitor_from_window(WindowId window) override {
    auto rect = window_rect(window);
    // An unreadable window becomes the empty rect at the origin, which overlaps nothing, so the
    // monitor nearest the origin is chosen.
    return nearest(rect.ok() ? *rect : ScreenRect{});
  }

  Result<NotificationState> user_notification_state() override {
    // No shell state on X11: panels stay shown, so the taskbar counts as visible.
    return NotificationState::AcceptsNotifications;
  }

  void enum_windows(const std::function<bool(WindowId)>& visit) override {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // Errors from the tree query land in this trap rather than the log; only XQueryTree's own
    // status is checked.
    ErrorTrap trap(display_);
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return;
    // Copied so the Xlib list is freed before any visit call and an early return needs no cleanup.
    std::vector<::Window> windows(children, children + count);
    if (children) XFree(children);
    // The server lists children bottom to top.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if (!visit(*it)) return;
  }

  std::optional<WindowId> foreground_window() override {
    // Reads _NET_ACTIVE_WINDOW from the root; no window manager value, or 0, means no foreground
    // window.
    auto value = cardinals(root_, net_active_window_, XA_WINDOW);
    if (value.empty() || value[0] == 0) return std::nullopt;
    return static_cast<WindowId>(value[0]);
  }

  std::string window_class(WindowId window) override {
    ErrorTrap trap(display_);
    XClassHint hint{};
    std::string result;
    // res_class is the second WM_CLASS string; res_name is freed too, as XGetClassHint allocates
    // both.
    if (XGetClassHint(display_, static_cast<::Window>(window), &hint)) {
      if (hint.res_class) result = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    (void)trap.ok();
    return result;
  }

  bool is_window(WindowId window) override {
    XWindowAttributes attributes{};
    // A window exists when XGetWindowAttributes succeeds without a protocol error.
    return attributes_of(window, attributes);
  }

  bool is_window_visible(WindowId window) override {
    XWindowAttributes attributes{};
    // IsViewable holds only when the window and all its ancestors are mapped.
    return attributes_of(window, attributes) && attributes.map_state == IsViewable;
  }

  Result<ScreenRect> window_rect(WindowId window) override {
    XWindowAttributes attributes{};
    // Reading attributes first checks the window and gives its size; it can still vanish before
    // the translate, which the trap catches.
    if (!attributes_of(window, attributes)) return Error("Failed to read window attributes");
    ErrorTrap trap(display_);
    int x = 0, y = 0;
    ::Window child = 0;
    const bool translated =
        XTranslateCoordinates(display_, static_cast<::Window>(window), root_, 0, 0, &x, &y, &child);
    if (!trap.ok() || !translated) return Error("Failed to translate window coordinates");
    // The window's own origin in root coordinates plus its width and height, which exclude the
    // border.
    return ScreenRect{x, y, x + attributes.width, y + attributes.height};
  }

 private:
  bool attributes_of(WindowId window, XWindowAttributes& attributes) {
    // 0 is None in X, so no request is sent for it.
    if (window == 0) return false;
    ErrorTrap trap(display_);
    const Status status = XGetWindowAttributes(display_, static_cast<::Window>(window), &attributes);
    // The trap keeps a BadWindow from a vanished window out of the unexpected-error log, and
    // either failure reports false.
    return trap.ok() && status != 0;
  }

  std::vector<XMonitor> monitors() {
    std::vector<XMonitor> result;
    if (has_monitors_) {
      int count = 0;
      // Only active monitors are listed; the list is freed below whatever count is.
      XRRMonitorInfo* list = XRRGetMonitors(display_, root_, True, &count);
      for (int i = 0; list && i < count; ++i) {
        const XRRMonitorInfo& m = list[i];
        char* name = XGetAtomName(display_, m.name);
        result.push_back({static_cast<MonitorId>(m.name), name ? name : "",
                          ScreenRect{m.x, m.y, m.x + m.width, m.y + m.height},
                          std::vector<RROutput>(m.outputs, m.outputs + std::max(m.noutput, 0)), m.primary != 0});
        if (name) XFree(name);
      }
      if (list) XRRFreeMonitors(list);
    }
    if (result.empty()) {
      // Without RandR monitors the whole screen is one monitor.
      const int screen = DefaultScreen(display_);
      // The fallback has id 0 and is marked primary, so the result is never empty and list.front()
      // in nearest is always valid.
      result.push_back({0, "", ScreenRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)}, {}, true});
    }
    return result;
  }

  MonitorId nearest(const ScreenRect& rect) {
    const auto list = monitors();
    MonitorId best_id = list.front().id;
    std::int64_t best_area = 0, best_distance = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : list) {
      const std::int64_t overlap = area(intersect(rect, m.rect));
      const std::int64_t distance = distance2(m.rect, rect);
      // Largest overlap wins; only while nothing has overlapped does the smallest gap decide. A
      // window with 100 px on monitor A and 300 px on B goes to B; ties keep the earlier monitor.
      if (overlap > best_area || (best_area == 0 && overlap == 0 && distance < best_distance)) {
        best_id = m.id;
        best_area = overlap;
        best_distance = distance;
      }
    }
    return best_id;
  }

  // The rate of the mode on the first output of the monitor that drives a CRTC.
  std::uint32_t refresh_rate(const std::vector<RROutput>& outputs) {
    // No outputs, as with the fallback screen, means no rate.
    if (outputs.empty()) return 0;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return 0;
    double rate = 0;
    for (RROutput output : outputs) {
      XRROutputInfo* output_info = XRRGetOutputInfo(display_, resources, output);
      if (!output_info) continue;
      const RRCrtc crtc = output_info->crtc;
      XRRFreeOutputInfo(output_info);
      // An output with no CRTC is off; the next output is tried.
      if (!crtc) continue;
      XRRCrtcInfo* crtc_info = XRRGetCrtcInfo(display_, resources, crtc);
      if (!crtc_info) continue;
      const RRMode mode = crtc_info->mode;
      XRRFreeCrtcInfo(crtc_info);
      for (int i = 0; i < resources->nmode; ++i) {
        const XRRModeInfo& info = resources->modes[i];
        if (info.id != mode || info.hTotal == 0 || info.vTotal == 0) continue;
        double v_total = info.vTotal;
        // Double-scan draws each line twice and interlace halves the lines per field, so vTotal is
        // adjusted first. Example: dotClock 148500000, hTotal 2200, vTotal 1125 gives 60.
        if (info.modeFlags & RR_DoubleScan) v_total *= 2;
        if (info.modeFlags & RR_Interlace) v_total /= 2;
        rate = static_cast<double>(info.dotClock) / (static_cast<double>(info.hTotal) * v_total);
      }
      // Only the first output that drives a CRTC is used, whether or not its mode was found in the
      // list.
      break;
    }
    XRRFreeScreenResources(resources);
    // rate stays 0 when no matching mode had nonzero totals.
    return round_to<std::uint32_t>(rate);
  }

  // The values of a 32-bit property (Xlib hands them over as longs).
  std::vector<unsigned long> cardinals(::Window window, Atom property, Atom type) {
    ErrorTrap trap(display_);
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // Reads at most 4096 items (long_length counts 32-bit units); anything after that is dropped,
    // and the type must match exactly.
    if (XGetWindowProperty(display_, window, property, 0, 4096, False, type, &actual_type, &actual_format, &count,
                           &after, &data) == Success &&
        data && actual_type == type && actual_format == 32) {
      // For format 32 Xlib stores each item in a long, so the buffer is read as unsigned long even
      // where long is 64 bits.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  }

  // The work area of the current desktop, as the window manager publishes it.
  std::optional<ScreenRect> work_area() {
    const auto areas = cardinals(root_, net_workarea_, XA_CARDINAL);
    if (areas.size() < 4) return std::nullopt;
    const auto current = cardinals(root_, net_current_desktop_, XA_CARDINAL);
    std::size_t desktop = current.empty() ? 0 : current[0];
    // An index past the published list falls back to desktop 0: with 2 desktops (8 values) and
    // current 2, (2+1)*4 = 12 > 8.
    if ((desktop + 1) * 4 > areas.size()) desktop = 0;
    // Narrowing through uint32 to int32 turns a negative coordinate stored as a 32-bit cardinal
    // back into a negative number.
    const auto value = [&](std::size_t i) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(areas[desktop * 4 + i])); };
    const std::int32_t x = value(0), y = value(1), w = value(2), h = value(3);
    // A zero or negative size means no usable work area, so monitor_info keeps the full monitor.
    if (w <= 0 || h <= 0) return std::nullopt;
    return ScreenRect{x, y, x + w, y + h};
  }

  Display* display_;
  ::Window root_;
  bool has_monitors_ = false;
  Atom net_workarea_ = 0;
  Atom net_current_desktop_ = 0;
  Atom net_active_window_ = 0;
};

}  // namespace

Result<std::unique_ptr<DisplaySystem>> open_x11_display_system(const std::string& display_name) {
  Display* display = open_x_display(display_name);
  if (!display) {
    // With no name given, the message shows $DISPLAY, the value XOpenDisplay falls back to.
    const char* env = std::getenv("DISPLAY");
    return Error(fmt::format("Failed to open X display \"{}\"",
                             display_name.empty() ? (env ? env : "") : display_name));
  }
  // The display's ownership passes to X11DisplaySystem, whose destructor closes it.
  return std::unique_ptr<DisplaySystem>(std::make_unique<X11DisplaySystem>(display));
}

}  // namespace quenvara::platform
