// The selection window on X11: an override-redirect window over the whole
// root window (the virtual screen), with a 32-bit visual where the server has
// one so a compositor can show it translucent, painted once with Cairo. Its
// connection is served as a source of the calling thread's message queue.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/linux/x11_open.hpp"
#include "util/log.hpp"
#include "util/thread_messages.hpp"
#include "window_selector/window_selector.hpp"

namespace quenvara::window_selector {
namespace {

namespace tm = thread_messages;

// Code of the message that wakes the selection's loop once a window event
// ended the selection.
constexpr std::uint32_t kSelectionEndedCode = 0x51534c45;

// Windows may vanish between listing and asking about them; Xlib's default
// handler would end the process. Errors on our own connections are swallowed
// (the failed request's result says enough); others go to the handler before.
std::mutex g_errors_mutex;
// Displays opened through Connection, whose errors quiet_error_handler drops; guarded by
// g_errors_mutex because the handler may run for any connection.
std::set<Display*> g_quiet_displays;
// The handler in place before ours, captured once under g_handler_once; errors on displays not in
// the set go to it.
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_once;

int quiet_error_handler(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_errors_mutex);
    if (g_quiet_displays.contains(display)) return 0;
  }
  // Errors on a registered display are dropped; others reach the previous handler, or are dropped
  // as well when there was none.
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

struct Connection {
  Display* display = nullptr;
  explicit Connection(Display* d) : display(d) {
    // The handler is installed once per process and is not restored when connections close.
    std::call_once(g_handler_once, [] { g_previous_handler = XSetErrorHandler(quiet_error_handler); });
    std::lock_guard lock(g_errors_mutex);
    g_quiet_displays.insert(display);
  }
  ~Connection() {
    // The display is closed before it leaves the set, so errors raised during the close are still
    // swallowed.
    XCloseDisplay(display);
    std::lock_guard lock(g_errors_mutex);
    g_quiet_displays.erase(display);
  }
};

// Falls back to 96 when the server has no resource string or the string holds no usable Xft.dpi.
std::int32_t screen_dpi(Display* display) {
  if (const char* resources = XResourceManagerString(display))
    if (auto dpi = dpi_from_resources(resources)) return *dpi;
  return 96;
}

// The prompt's picture: premultiplied, blue-green-red-alpha bytes.
struct Picture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// Renders the whole-screen picture off screen with Cairo and copies its bytes out, so the surface
// is freed before the window uses them.
Result<Picture> paint_picture(int width, int height, std::int32_t dpi) {
  if (width <= 0 || height <= 0) return Error("Failed to create DIB section");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Error("Failed to create DIB section");
  }
  cairo_t* cr = cairo_create(surface);
  // SOURCE replaces pixels instead of blending, so the background alpha is exactly
  // kBackgroundAlpha, and the panel below replaces the background rather than darkening it
  // further.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, kBackgroundAlpha / 255.0);
  cairo_paint(cr);

  // At 192 DPI the font is 48, the margin 40 and the text top 120.
  const SelectorLengths lengths = selector_lengths(dpi);
  cairo_select_font_face(cr, "Segoe UI", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, lengths.font_height);
  cairo_font_extents_t font{};
  cairo_font_extents(cr, &font);
  cairo_text_extents_t text{};
  cairo_text_extents(cr, kPrompt, &text);
  const auto text_width = static_cast<std::int32_t>(text.x_advance);
  // The height comes from the font's ascent plus descent, not from this text's ink, truncated to
  // whole pixels.
  const auto text_height = static_cast<std::int32_t>(font.ascent + font.descent);
  const PromptPlacement place = place_prompt(width, text_width, text_height, lengths);

  cairo_set_source_rgba(cr, 0, 0, 0, kPanelAlpha / 255.0);
  cairo_rectangle(cr, place.panel.left, place.panel.top, place.panel.right - place.panel.left,
                  place.panel.bottom - place.panel.top);
  cairo_fill(cr);

  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Cairo places text by its baseline, so the ascent is added to put the top of the line at
  // text_y.
  cairo_move_to(cr, place.text_x, place.text_y + font.ascent);
  cairo_show_text(cr, kPrompt);
  cairo_surface_flush(surface);

  // Cairo's stride can exceed width times 4; it is kept so the rows line up when handed to
  // XCreateImage.
  Picture picture{width, height, cairo_image_surface_get_stride(surface), {}};
  const std::uint8_t* data = cairo_image_surface_get_data(surface);
  picture.pixels.assign(data, data + static_cast<std::size_t>(picture.stride) * static_cast<std::size_t>(height));
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return picture;
}

// A top-level window whose input shape is empty lets clicks through.
bool is_click_through(Display* display, ::Window window, bool has_shape) {
  // Without the shape extension no input shape can be asked for, so no window counts as
  // click-through.
  if (!has_shape) return false;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  // count starts at 0, so a failed query that leaves it untouched also reads as click-through.
  return count == 0;
}

// Owns the selection window, its connection and its message-queue source; window_selector creates
// it, and the thread's message loop drives it through serve().
class SelectionWindow {
 public:
  // display_ is read from connection_ after the move, which depends on connection_ being declared
  // before display_.
  SelectionWindow(WindowSelector& state, std::unique_ptr<Connection> connection)
      : state_(state), connection_(std::move(connection)), display_(connection_->display) {}

  ~SelectionWindow() {
    // The source is removed first, so serve() cannot be called again while the members are torn
    // down; connection_ closes the display after this body.
    if (source_) tm::remove_fd_source(source_);
    if (cursor_) XFreeCursor(display_, cursor_);
    if (colormap_) XFreeColormap(display_, colormap_);
  }

  Result<void> create() {
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    int event_base = 0, error_base = 0;
    // Kept for window_at, which asks for input shapes only when the extension is present.
    has_shape_ = XShapeQueryExtension(display_, &event_base, &error_base);

    // The virtual screen: the root window spans every monitor.
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);

    XVisualInfo info{};
    XSetWindowAttributes attributes{};
    unsigned long mask = CWOverrideRedirect | CWEventMask | CWBackPixmap | CWBorderPixel;
    // A 32-bit TrueColor visual carries alpha; it differs from the root's visual, so the window
    // needs its own colormap and an explicit border pixel.
    if (XMatchVisualInfo(display_, screen, 32, TrueColor, &info)) {
      visual_ = info.visual;
      depth_ = 32;
      colormap_ = XCreateColormap(display_, root_, visual_, AllocNone);
      attributes.colormap = colormap_;
      mask |= CWColormap;
    } else {
      visual_ = DefaultVisual(display_, screen);
      depth_ = DefaultDepth(display_, screen);
    }
    // Override-redirect keeps window managers from framing or moving the window; no background
    // pixmap means the server does not clear it before the picture is drawn.
    attributes.override_redirect = True;
    attributes.background_pixmap = None;
    attributes.border_pixel = 0;
    // These four masks are the events serve() handles: Escape, the click, repaints and
    // DestroyNotify.
    attributes.event_mask = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask;
    // The crosshair is optional; without it the window takes its parent's cursor.
    cursor_ = XCreateFontCursor(display_, XC_crosshair);
    if (cursor_) {
      attributes.cursor = cursor_;
      mask |= CWCursor;
    }
    window_ = XCreateWindow(display_, root_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                            depth_, InputOutput, visual_, mask, &attributes);
    // The sync makes the server process the creation before the window is used.
    XSync(display_, False);
    if (!window_) return Error("Failed to create window");

    XClassHint hint{const_cast<char*>("quenvara"), const_cast<char*>(kWindowClass)};
    XSetClassHint(display_, window_, &hint);
    XStoreName(display_, window_, kWindowTitle);
    // Published while the window exists; every path that ends the selection resets it to 0.
    state_.window = window_;

    // Mapped raised so it sits above every other top-level window; the sync makes it viewable
    // before the grab, which fails on a window that is not viewable.
    XMapRaised(display_, window_);
    XSync(display_, False);
    // Without a window manager nothing gives an override-redirect window the
    // keyboard; a grab brings Escape here (global keybinds see raw events).
    if (XGrabKeyboard(display_, window_, True, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
      XSetInputFocus(display_, window_, RevertToParent, CurrentTime);

    // A picture that cannot be made leaves the window without it.
    if (auto picture = paint_picture(width_, height_, screen_dpi(display_)); picture.ok())
      picture_ = std::move(*picture);
    // Drawn once now; later Expose events redraw the same stored picture.
    draw();
    XFlush(display_);

    // From here the thread's message loop calls serve() whenever the connection's socket is
    // readable.
    source_ = tm::add_fd_source(ConnectionNumber(display_), [this] { serve(); });
    // Events Xlib already read into its queue during the syncs above will not make the socket
    // readable again, so they are served now.
    serve();  // events that arrived while setting up
    return {};
  }

  void destroy() {
    // A second call sees window_ at 0 and does nothing.
    if (!window_) return;
    XUngrabKeyboard(display_, CurrentTime);
    XDestroyWindow(display_, window_);
    // The sync pushes the ungrab and the destroy to the server before returning.
    XSync(display_, False);
    window_ = 0;
  }

 private:
  void draw() {
    // Skipped when painting failed or the window is gone.
    if (picture_.pixels.empty() || !window_) return;
    // The image wraps the picture's bytes with 32 bits per pixel and Cairo's stride per row.
    XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                 reinterpret_cast<char*>(picture_.pixels.data()), static_cast<unsigned>(width_),
                                 static_cast<unsigned>(height_), 32, picture_.stride);
    if (!image) return;
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    XFreeGC(display_, gc);
    // Detached first, because XDestroyImage would otherwise free the vector's buffer.
    image->data = nullptr;  // the picture owns the pixels
    XDestroyImage(image);
  }

  void serve() {
    // Drains every buffered event, not just one, since the socket will not signal again for events
    // Xlib has already read.
    while (XPending(display_) > 0) {
      XEvent event{};
      XNextEvent(display_, &event);
      // Events after the end of the selection are still read and dropped, which keeps the queue
      // drained until destroy().
      if (!state_.active.load()) continue;
      switch (event.type) {
        case Expose:
          // count 0 marks the last Expose of a series, so the picture is redrawn once per series.
          if (event.xexpose.count == 0) draw();
          break;
        case KeyPress:
          // Keysym index 0 ignores modifiers, so Shift+Escape cancels too.
          if (XLookupKeysym(&event.xkey, 0) == XK_Escape) {
            cancel_selection(state_);
            destroy();
            state_.window = 0;
          }
          break;
        case ButtonPress:
          // Only the left button chooses; root coordinates are used because window_at searches the
          // root's children.
          if (event.xbutton.button == Button1)
            choose_window(state_, window_at(event.xbutton.x_root, event.xbutton.y_root),
                          ScreenPoint{event.xbutton.x_root, event.xbutton.y_root});
          break;
        case DestroyNotify:
          // Destruction from outside counts as a cancel; window_ is cleared first, so a later
          // destroy() skips it.
          if (event.xdestroywindow.window == window_) {
            window_ = 0;
            cancel_selection(state_);
            state_.window = 0;
          }
          break;
        default:
          break;
      }
      // Wakes window_selector's loop; events drained after the end take the continue above, so
      // each ending event posts one message.
      if (!state_.active.load()) {
        // get_message() returns only for a message.
        (void)tm::post(tm::current_thread_id(), tm::Message{tm::MessageKind::User, kSelectionEndedCode, 0});
      }
    }
    XFlush(display_);
  }

  std::optional<WindowId> window_at(int x, int y) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // Only the root's children are searched, so a click names a top-level window or a frame, never
    // a child inside it.
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return std::nullopt;
    std::vector<CandidateWindow> candidates;
    // The server lists children bottom to top.
    for (unsigned i = count; i-- > 0;) {
      const ::Window w = children[i];
      if (w == window_) continue;
      XWindowAttributes a{};
      // A window destroyed since the listing fails here and is left out.
      if (!XGetWindowAttributes(display_, w, &a)) continue;
      // For a child of the root, x and y are its outer corner, so the border is added on both
      // sides to get the full extent.
      const int outer_width = a.width + 2 * a.border_width;
      const int outer_height = a.height + 2 * a.border_width;
      // Only viewable InputOutput windows count as visible, which leaves out unmapped and
      // InputOnly windows; enabled is always true here.
      candidates.push_back({static_cast<WindowId>(w), ScreenRect{a.x, a.y, a.x + outer_width, a.y + outer_height},
                            a.map_state == IsViewable && a.c_class == InputOutput, true,
                            a.map_state == IsViewable && is_click_through(display_, w, has_shape_)});
    }
    if (children) XFree(children);
    return find_window_at_point(candidates, x, y, static_cast<WindowId>(window_));
  }

  WindowSelector& state_;
  std::unique_ptr<Connection> connection_;
  Display* display_;
  ::Window root_ = 0;
  ::Window window_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Colormap colormap_ = 0;
  Cursor cursor_ = 0;
  bool has_shape_ = false;
  int width_ = 0;
  int height_ = 0;
  Picture picture_;
  // 0 while no source is registered; the destructor removes it only when set.
  tm::SourceId source_ = 0;
};

}  // namespace

Result<std::optional<WindowId>> window_selector(WindowSelector& state, const std::string& display_name) {
  QV_TRY(begin_selection(state));
  // Whichever way this function returns, active ends false, so a later begin_selection on the same
  // state can succeed.
  struct EndsInactive {
    WindowSelector& state;
    ~EndsInactive() { state.active = false; }
  } ends_inactive{state};

  // The queue is created first; the fd source and get_message below work on it.
  tm::create_queue();
  Display* display = platform::open_x_display(display_name);
  // A display that cannot be opened is reported under the same context as a window that cannot be
  // made.
  if (!display) return Error("Failed to open X display").context("Failed to create window");
  // The Connection owns the display from here and closes it when window goes out of scope.
  SelectionWindow window(state, std::make_unique<Connection>(display));
  if (auto created = window.create(); !created.ok()) {
    state.window = 0;
    return std::move(created).error().context("Failed to create window");
  }

  // The loop ends when serve() clears active, after posting a message to get past get_message, or
  // on a quit message.
  while (state.active.load()) {
    auto message = tm::get_message();
    if (!message.ok()) {
      window.destroy();
      state.window = 0;
      return std::move(message).error().context("Failed to get Windows message");
    }
    if (message->kind == tm::MessageKind::Quit) {
      // Consumed: the quit ends the selection, which counts as a cancel.
      cancel_selection(state);
      break;
    }
  }
  // This destroy covers the click case, where nothing else removed the window; after Escape or
  // outside destruction it does nothing.
  window.destroy();
  state.window = 0;
  return selection_result(state);
}

Result<std::optional<platform::MonitorId>> select_monitor(platform::DisplaySystem& displays,
                                                          const std::string& display_name) {
  // A fresh state per call, so nothing from an earlier selection carries over.
  WindowSelector state;
  QV_TRY(window_selector(state, display_name));
  const Choice choice = selection_choice(state);
  // A chosen window takes precedence over the point, as in selection_choice.
  if (choice.window) return std::optional<platform::MonitorId>(displays.monitor_from_window(*choice.window));
  if (choice.point) {
    // Bare window managers and several desktops have no window under an
    // empty stretch of desktop; the click still names a monitor.
    QV_INFO(kTarget, "No window under the pointer at ({}, {}), taking the monitor there", choice.point->x,
            choice.point->y);
    return std::optional<platform::MonitorId>(displays.monitor_from_point(choice.point->x, choice.point->y));
  }
  // A cancel leaves neither a window nor a point and returns an empty optional, not an error.
  return std::optional<platform::MonitorId>();
}

}  // namespace quenvara::window_selector
