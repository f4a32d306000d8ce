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

  // One picture of the rectangle. Windows that vanish while it is composed are
  // skipped; a failure of the grab itself is an error.
  Result<CapturedFrame> compose();

 private:
  explicit ScreenComposer(Display* display);
  Result<void> allocate(DisplayRect rect);
  void release_shm();

  Display* display_;
  Window root_ = 0;
  DisplayRect rect_;
  struct Shm;
  std::unique_ptr<Shm> shm_;
};

}  // namespace quenvara::display_process
