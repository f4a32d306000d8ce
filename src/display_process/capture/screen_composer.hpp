#pragma once
// Builds a picture of a screen rectangle from the top-level windows' own
// contents (their composite pixmaps, bottom to top), leaving out the overlay
// windows of class "QuenvaraOverlay", so the overlay never feeds back into a
// capture. Areas that no other window covers are opaque black.
// Thread: used by one thread at a time, with the connection it was made for.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "display_process/capture/captured_frame.hpp"
#include "display_process/x11/rect.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

inline constexpr const char* kOverlayWindowClass = "QuenvaraOverlay";

// True when the window's WM_CLASS class part is the overlay's.
bool is_overlay_window(Display* display, Window window);

class ScreenComposer {
 public:
  // Redirects the root's children (automatic compositing: the server keeps
  // drawing the screen as before) and allocates a shared-memory image for rect.
  static Result<std::unique_ptr<ScreenComposer>> create(Display* display, DisplayRect rect);
  ~ScreenComposer();
  ScreenComposer(const ScreenComposer&) = delete;
  ScreenComposer& operator=(const ScreenComposer&) = delete;

  // Changes the captured rectangle, reallocating the shared memory.
  Result<void> set_rect(DisplayRect rect);
  DisplayRect rect() const { return rect_; }

  // One picture of the rectangle, read whole. Windows that vanish while it is
  // composed are skipped; a failure of the grab itself is an error.
  Result<CapturedFrame> compose();

  // What changed in one window since the last compose_changes: rectangles in
  // the window's own coordinates (inside its border), as XDamage reports them.
  struct WindowDamage {
    Window window = 0;
    std::vector<DisplayRect> rects;
  };

  // The same picture as compose(), but only the areas that changed are read
  // again: the damage given, and what a window's move, resize, restack, map or
  // unmap changed since the last call. Frames rotate through a few buffers: a
  // buffer comes back once no one else holds its frame, and catches up on every
  // change since it was last composed. On an error the next call reads the
  // buffer whole.
  Result<std::shared_ptr<const CapturedFrame>> compose_changes(const std::vector<WindowDamage>& damage);

 private:
  struct WindowInfo {
    Window window = 0;
    DisplayRect outer;  // border included, root coordinates
    int border = 0;
    Visual* visual = nullptr;
    int depth = 0;
    bool operator==(const WindowInfo&) const = default;
  };
  struct Slot {
    std::shared_ptr<CapturedFrame> frame;
    std::vector<DisplayRect> pending;  // changed since this buffer was last composed
    bool whole = true;                 // read it whole next time
  };

  explicit ScreenComposer(Display* display);
  Result<void> allocate(DisplayRect rect);
  void release_shm();
  // The viewable windows other than the overlay, bottom to top, and the part
  // of the rectangle that lies on the screen.
  Result<std::vector<WindowInfo>> list_windows(DisplayRect& visible);
  // Paints `area` (root coordinates, inside the visible rectangle) of `frame`
  // from the windows, over black.
  void compose_area(CapturedFrame& frame, const std::vector<WindowInfo>& windows, DisplayRect area);
  std::vector<DisplayRect> structure_changes(const std::vector<WindowInfo>& windows) const;

  Display* display_;
  Window root_ = 0;
  DisplayRect rect_;
  struct Shm;
  std::unique_ptr<Shm> shm_;
  std::vector<Slot> slots_;
  std::vector<WindowInfo> last_windows_;  // as of the last compose_changes
  std::unordered_map<Window, bool> overlay_windows_;  // the class of each window seen
};

}  // namespace quenvara::display_process
