#pragma once
// The monitor-selection window: when the desktop has several monitors,
// start-up lets the user click the display to censor. A translucent window
// over the whole virtual screen shows a prompt; a left click chooses the
// topmost visible window under the pointer, or, where no window qualifies
// (desktops without a desktop window), the monitor under the pointer; Escape
// (or anything that destroys the window, or a quit message to the thread)
// cancels.
//
// Threads: everything here runs on the calling (main) thread, whose message
// queue is served meanwhile, so its keyboard hook and quit messages still work.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display_system.hpp"
#include "util/error.hpp"

namespace quenvara::window_selector {

inline constexpr const char* kTarget = "quenvara::window_selector";
inline constexpr const char* kWindowClass = "QuenvaraWindowSelector";
inline constexpr const char* kWindowTitle = "Quenvara";
inline constexpr const char* kPrompt = "Select a monitor to start an instance";

using WindowId = platform::WindowId;  // 0 is no window
using platform::ScreenRect;

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// One selection's state, made fresh by the caller and lent for the call.
struct WindowSelector {
  std::atomic<WindowId> selected{0};  // the chosen window; 0 for none
  WindowId window = 0;                // the selection window while it exists
  std::atomic<bool> active{false};    // true while a selection runs
  // A click that found no window; the monitor under it is the choice.
  std::optional<ScreenPoint> empty_click;
};

// --- The state's rules, shared by every platform -------------------------

// Starts a selection: fails with "Selection is already active", changing
// nothing, while one runs.
Result<void> begin_selection(WindowSelector& state);
// Escape, or the window destroyed under us: the selection ends with nothing.
void cancel_selection(WindowSelector& state);
// A left click at `at`: ends the selection with the window found under the
// pointer, or with the point itself when no window qualifies.
void choose_window(WindowSelector& state, std::optional<WindowId> found, ScreenPoint at = {});
// The window chosen once the loop has ended.
std::optional<WindowId> selection_result(const WindowSelector& state);
// What the user picked: a window, a point on empty desktop, or nothing.
struct Choice {
  std::optional<WindowId> window;
  std::optional<ScreenPoint> point;
};
Choice selection_choice(const WindowSelector& state);

// A top-level window as the click search sees it.
struct CandidateWindow {
  WindowId id = 0;
  ScreenRect rect;           // right and bottom exclusive
  bool visible = true;
  bool enabled = true;
  bool click_through = false;  // takes no pointer input
};

// The first window, topmost first, that is visible, enabled, not click-through,
// not `skipped` and contains the point (left and top edges inside, right and
// bottom outside).
std::optional<WindowId> find_window_at_point(const std::vector<CandidateWindow>& topmost_first, std::int32_t x,
                                             std::int32_t y, WindowId skipped);

// --- The prompt's picture -------------------------------------------------

// a * b / c rounded half away from zero; -1 when c is 0 or the result overflows.
std::int32_t mul_div(std::int32_t a, std::int32_t b, std::int32_t c);

// Lengths at `dpi` (96 when 0) of the 96-DPI font height 24, panel margin 20
// and text top 60.
struct SelectorLengths {
  std::int32_t font_height;
  std::int32_t margin;
  std::int32_t text_top;
};
SelectorLengths selector_lengths(std::int32_t dpi);

// Where the prompt and its darker panel go on a picture `width` wide, for a
// text of the given size; the panel's right and bottom are exclusive and may
// reach outside the picture.
struct PromptPlacement {
  std::int32_t text_x;
  std::int32_t text_y;
  ScreenRect panel;
};
PromptPlacement place_prompt(std::int32_t width, std::int32_t text_width, std::int32_t text_height,
                             const SelectorLengths& lengths);

// The screen's resolution from the X resource database text ("Xft.dpi"),
// rounded; nothing when it holds none.
std::optional<std::int32_t> dpi_from_resources(std::string_view resources);

// Premultiplied pixel values of the picture: blue, green, red, alpha.
inline constexpr std::uint8_t kBackgroundAlpha = 50;
inline constexpr std::uint8_t kPanelAlpha = 128;

// --- The X11 window ---------------------------------------------------------

// Runs a selection modally on the calling thread over the X display
// `display_name` ("" for $DISPLAY). Returns the chosen top-level window, or
// nothing when cancelled (Escape, the window destroyed, a quit message posted
// to the thread, which is consumed). Errors: "Selection is already active";
// failures to make the window, under "Failed to create window".
Result<std::optional<WindowId>> window_selector(WindowSelector& state, const std::string& display_name = "");

// The start-up step: a fresh selection, then the monitor holding most of the
// chosen window (the nearest one when it holds none), or the monitor under a
// click that found no window; nothing when cancelled.
Result<std::optional<platform::MonitorId>> select_monitor(platform::DisplaySystem& displays,
                                                          const std::string& display_name = "");

}  // namespace quenvara::window_selector
