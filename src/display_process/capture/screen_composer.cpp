#include "display_process/capture/screen_composer.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "display_process/x11/x11_connection.hpp"
#include "util/log.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process::capture";
constexpr std::size_t kMaxPendingRects = 256;
// The latest frame, the one the display loop holds and one to compose into
// are enough; more only while a reader is slow.
constexpr std::size_t kMaxBuffers = 4;

struct ChannelShift {
  int shift = 0;
  int bits = 0;
};

ChannelShift channel_of(unsigned long mask) {
  if (mask == 0) return {};
  return {std::countr_zero(mask), std::popcount(mask)};
}

std::uint8_t extract(std::uint32_t pixel, ChannelShift c) {
  if (c.bits == 0) return 0;
  const std::uint32_t value = (pixel >> c.shift) & ((1u << c.bits) - 1u);
  if (c.bits >= 8) return static_cast<std::uint8_t>(value >> (c.bits - 8));
  return static_cast<std::uint8_t>((value * 255u) / ((1u << c.bits) - 1u));
}

// B, G, R, X bytes (the common 24-bit visual in little-endian words) to R,
// G, B and an opaque alpha, four pixels at a time in GCC vector types.
void copy_row_bgrx(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
  using Words4 = std::uint32_t __attribute__((vector_size(16)));
  std::size_t x = 0;
  for (; x + 4 <= count; x += 4) {
    Words4 v;
    std::memcpy(&v, src + x * 4, sizeof v);
    // Little-endian words: 0xXXRRGGBB in, 0xFFBBGGRR out.
    v = (v & 0x0000ff00u) | ((v >> 16) & 0x000000ffu) | ((v & 0x000000ffu) << 16) | 0xff000000u;
    std::memcpy(dst + x * 4, &v, sizeof v);
  }
  for (; x < count; ++x) {
    dst[x * 4] = src[x * 4 + 2];
    dst[x * 4 + 1] = src[x * 4 + 1];
    dst[x * 4 + 2] = src[x * 4];
    dst[x * 4 + 3] = 255;
  }
}

// Copies a 32-bit ZPixmap into the RGBA frame at (dx, dy), alpha forced opaque.
void copy_pixels(const XImage& image, const Visual& visual, CapturedFrame& frame, int dx, int dy) {
  const ChannelShift r = channel_of(visual.red_mask);
  const ChannelShift g = channel_of(visual.green_mask);
  const ChannelShift b = channel_of(visual.blue_mask);
  const bool lsb = image.byte_order == LSBFirst;
  const bool common = lsb && r.shift == 16 && g.shift == 8 && b.shift == 0 && r.bits == 8 && g.bits == 8 && b.bits == 8;
  for (int y = 0; y < image.height; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(image.data) + static_cast<std::size_t>(y) * image.bytes_per_line;
    std::uint8_t* dst = frame.pixels.data() + (static_cast<std::size_t>(dy + y) * frame.width + dx) * 4;
    if (common) {
      copy_row_bgrx(src, dst, static_cast<std::size_t>(image.width));
      continue;
    }
    for (int x = 0; x < image.width; ++x, src += 4, dst += 4) {
      const std::uint32_t pixel = lsb ? (std::uint32_t{src[0]} | std::uint32_t{src[1]} << 8 |
                                         std::uint32_t{src[2]} << 16 | std::uint32_t{src[3]} << 24)
                                      : (std::uint32_t{src[3]} | std::uint32_t{src[2]} << 8 |
                                         std::uint32_t{src[1]} << 16 | std::uint32_t{src[0]} << 24);
      dst[0] = extract(pixel, r);
      dst[1] = extract(pixel, g);
      dst[2] = extract(pixel, b);
      dst[3] = 255;
    }
  }
}

}  // namespace

bool is_overlay_window(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  const bool overlay = hint.res_class && std::strcmp(hint.res_class, kOverlayWindowClass) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return overlay;
}

struct ScreenComposer::Shm {
  XShmSegmentInfo info{};
  bool attached = false;
};

Result<std::unique_ptr<ScreenComposer>> ScreenComposer::create(Display* display, DisplayRect rect) {
  if (!XShmQueryExtension(display)) return Error("The X server has no MIT-SHM extension");
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(display, &event_base, &error_base)) {
    return Error("The X server has no Composite extension");
  }
  int major = 0, minor = 0;
  XCompositeQueryVersion(display, &major, &minor);
  if (major == 0 && minor < 2) return Error("The X server's Composite extension is older than 0.2");

  std::unique_ptr<ScreenComposer> composer(new ScreenComposer(display));
  composer->root_ = DefaultRootWindow(display);
  {
    XErrorTrap trap(display);
    // Automatic redirection keeps every window's contents in a pixmap of its
    // own while the server still paints the screen; undone when we disconnect.
    XCompositeRedirectSubwindows(display, composer->root_, CompositeRedirectAutomatic);
    XSync(display, False);
    if (trap.failed()) return Error(trap.describe()).context("Failed to redirect the top-level windows");
  }
  QV_TRY(composer->allocate(rect));
  return composer;
}

ScreenComposer::ScreenComposer(Display* display) : display_(display) {}

ScreenComposer::~ScreenComposer() { release_shm(); }

void ScreenComposer::release_shm() {
  if (!shm_) return;
  if (shm_->attached) {
    XShmDetach(display_, &shm_->info);
    XSync(display_, False);
  }
  if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
  shm_.reset();
}

Result<void> ScreenComposer::allocate(DisplayRect rect) {
  if (rect.empty()) return Error(fmt::format("Empty capture rectangle `{}x{}`", rect.width, rect.height));
  release_shm();
  auto shm = std::make_unique<Shm>();
  const std::size_t bytes = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4;
  shm->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm->info.shmid < 0) return Error(fmt::format("Failed to create shared memory: {}", std::strerror(errno)));
  void* address = shmat(shm->info.shmid, nullptr, 0);
  // Marked for removal at once: the segment goes away with its last detach,
  // even if the process dies.
  shmctl(shm->info.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) {
    return Error(fmt::format("Failed to attach shared memory: {}", std::strerror(errno)));
  }
  shm->info.shmaddr = static_cast<char*>(address);
  shm->info.readOnly = False;
  XErrorTrap trap(display_);
  XShmAttach(display_, &shm->info);
  XSync(display_, False);
  if (trap.failed()) {
    shmdt(address);
    return Error(trap.describe()).context("Failed to share memory with the X server");
  }
  shm->attached = true;
  shm_ = std::move(shm);
  rect_ = rect;
  slots_.clear();  // frames of the old size stay with whoever holds them
  last_windows_.clear();
  return ok();
}

Result<void> ScreenComposer::set_rect(DisplayRect rect) {
  if (rect == rect_ && shm_) return ok();
  return allocate(rect);
}

Result<std::vector<ScreenComposer::WindowInfo>> ScreenComposer::list_windows(DisplayRect& visible) {
  XErrorTrap trap(display_);
  XWindowAttributes root_attributes{};
  if (!XGetWindowAttributes(display_, root_, &root_attributes)) {
    return Error(trap.describe()).context("Failed to read the root window's size");
  }
  visible = intersect(rect_, {0, 0, root_attributes.width, root_attributes.height});
  if (visible.empty()) return Error("The capture rectangle lies outside the screen");

  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) {
    return Error(trap.describe()).context("Failed to list the top-level windows");
  }
  std::vector<WindowInfo> windows;
  std::unordered_map<Window, bool> seen;
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, window, &a)) continue;  // already gone
    if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
    const DisplayRect outer{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
    if (intersect(outer, visible).empty()) continue;
    // The class is set before a window is mapped and does not change after.
    auto known = overlay_windows_.find(window);
    const bool overlay = known != overlay_windows_.end() ? known->second : is_overlay_window(display_, window);
    seen[window] = overlay;
    if (overlay) continue;
    windows.push_back({window, outer, a.border_width, a.visual, a.depth});
  }
  if (children) XFree(children);
  overlay_windows_ = std::move(seen);
  return windows;
}

void ScreenComposer::compose_area(CapturedFrame& frame, const std::vector<WindowInfo>& windows, DisplayRect area) {
  const auto fill_black = [&](DisplayRect part) {
    for (int y = 0; y < part.height; ++y) {
      std::uint8_t* row = frame.pixels.data() + (static_cast<std::size_t>(part.y - rect_.y + y) * frame.width +
                                                 static_cast<std::size_t>(part.x - rect_.x)) * 4;
      for (int x = 0; x < part.width; ++x, row += 4) {
        row[0] = row[1] = row[2] = 0;
        row[3] = 255;
      }
    }
  };
  // Windows are opaque: the highest one holding the whole area hides all
  // below it, so those are not read, nor is the black beneath them drawn.
  std::size_t lowest = windows.size();
  for (std::size_t i = windows.size(); i-- > 0;) {
    if (intersect(windows[i].outer, area) == area) {
      lowest = i;
      break;
    }
  }
  const bool covered = lowest < windows.size();
  if (!covered) {
    fill_black(area);
    lowest = 0;
  }
  XErrorTrap trap(display_);
  // Bottom to top, so higher windows paint over lower ones.
  for (std::size_t i = lowest; i < windows.size(); ++i) {
    const WindowInfo& w = windows[i];
    const DisplayRect part = intersect(w.outer, area);
    if (part.empty()) continue;
    trap.clear();  // errors reported so far belong to earlier windows
    bool read = false;
    XImage* image = XShmCreateImage(display_, w.visual, static_cast<unsigned>(w.depth), ZPixmap, nullptr, &shm_->info,
                                    static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
    if (image && image->bits_per_pixel != 32) {
      QV_DEBUG(kTarget, "Skipping window {:#x} of depth {}", w.window, w.depth);
    } else if (image) {
      image->data = shm_->info.shmaddr;
      const Pixmap pixmap = XCompositeNameWindowPixmap(display_, w.window);
      const Status grabbed =
          XShmGetImage(display_, pixmap, image, part.x - w.outer.x, part.y - w.outer.y, AllPlanes);
      XFreePixmap(display_, pixmap);
      read = grabbed && !trap.failed();
      if (read) copy_pixels(*image, *w.visual, frame, part.x - rect_.x, part.y - rect_.y);
      image->data = nullptr;  // shared memory, not ours to free
    }
    if (image) XDestroyImage(image);
    // A covering window that could not be read leaves black, as if nothing were below it.
    if (!read && covered && i == lowest) fill_black(part);
  }
  XSync(display_, False);  // collect the errors of freed pixmaps of vanished windows here
}

Result<CapturedFrame> ScreenComposer::compose() {
  DisplayRect visible;
  QV_TRY_ASSIGN(std::vector<WindowInfo> windows, list_windows(visible));
  CapturedFrame frame;
  frame.width = static_cast<std::uint32_t>(rect_.width);
  frame.height = static_cast<std::uint32_t>(rect_.height);
  frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) frame.pixels[i] = 255;
  compose_area(frame, windows, visible);
  frame.captured_at = std::chrono::steady_clock::now();
  return frame;
}

std::vector<DisplayRect> ScreenComposer::structure_changes(const std::vector<WindowInfo>& windows) const {
  std::vector<DisplayRect> changed;
  // Windows that appeared, went, moved or changed size: their old and new places.
  std::unordered_map<Window, const WindowInfo*> before;
  for (const WindowInfo& w : last_windows_) before[w.window] = &w;
  std::unordered_map<Window, const WindowInfo*> now;
  for (const WindowInfo& w : windows) now[w.window] = &w;
  for (const WindowInfo& w : windows) {
    auto it = before.find(w.window);
    if (it == before.end()) {
      changed.push_back(w.outer);
    } else if (!(*it->second == w)) {
      changed.push_back(it->second->outer);
      changed.push_back(w.outer);
    }
  }
  for (const WindowInfo& w : last_windows_) {
    if (!now.contains(w.window)) changed.push_back(w.outer);
  }
  // A restack: windows that kept their place but not their order among the others.
  std::vector<Window> kept_before, kept_now;
  for (const WindowInfo& w : last_windows_) {
    if (now.contains(w.window)) kept_before.push_back(w.window);
  }
  for (const WindowInfo& w : windows) {
    if (before.contains(w.window)) kept_now.push_back(w.window);
  }
  for (std::size_t i = 0; i < kept_now.size(); ++i) {
    if (kept_now[i] != kept_before[i]) changed.push_back(now[kept_now[i]]->outer);
  }
  return changed;
}

Result<std::shared_ptr<const CapturedFrame>> ScreenComposer::compose_changes(const std::vector<WindowDamage>& damage) {
  DisplayRect visible;
  QV_TRY_ASSIGN(std::vector<WindowInfo> windows, list_windows(visible));

  std::vector<DisplayRect> changed = structure_changes(windows);
  for (const WindowDamage& d : damage) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.window == d.window; });
    if (it == windows.end()) continue;  // not shown: nothing of it is in the frame
    for (const DisplayRect& r : d.rects) {
      changed.push_back({it->outer.x + it->border + r.x, it->outer.y + it->border + r.y, r.width, r.height});
    }
  }
  last_windows_ = std::move(windows);
  const std::vector<WindowInfo>& current = last_windows_;

  // A buffer no one else holds any more (not the latest frame, not in use).
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    if (s.frame.use_count() == 1) {
      slot = &s;
      break;
    }
  }
  const auto new_frame = [&] {
    auto frame = std::make_shared<CapturedFrame>();
    frame->width = static_cast<std::uint32_t>(rect_.width);
    frame->height = static_cast<std::uint32_t>(rect_.height);
    frame->pixels.resize(static_cast<std::size_t>(frame->width) * frame->height * 4);
    for (std::size_t i = 3; i < frame->pixels.size(); i += 4) frame->pixels[i] = 255;
    return frame;
  };
  if (!slot && slots_.size() < kMaxBuffers) {
    slots_.push_back({new_frame(), {}, true});
    slot = &slots_.back();
  }
  // Its last reader let go of it before the count fell to one.
  std::atomic_thread_fence(std::memory_order_acquire);

  for (Slot& s : slots_) {
    if (&s == slot || s.whole) continue;
    s.pending.insert(s.pending.end(), changed.begin(), changed.end());
    // Past this many pieces a whole read is as cheap and simpler.
    if (s.pending.size() > kMaxPendingRects) {
      s.pending.clear();
      s.whole = true;
    }
  }
  if (!slot) {
    // Every buffer is still held (a slow reader): a frame of its own, read whole and not kept.
    auto frame = new_frame();
    compose_area(*frame, current, visible);
    frame->captured_at = std::chrono::steady_clock::now();
    return std::shared_ptr<const CapturedFrame>(std::move(frame));
  }
  CapturedFrame& frame = *slot->frame;
  const bool whole = slot->whole;
  slot->whole = true;  // until this compose has finished
  if (whole) {
    compose_area(frame, current, visible);
  } else {
    slot->pending.insert(slot->pending.end(), changed.begin(), changed.end());
    for (const DisplayRect& r : slot->pending) {
      const DisplayRect area = intersect(r, visible);
      if (!area.empty()) compose_area(frame, current, area);
    }
  }
  slot->pending.clear();
  slot->whole = false;
  frame.captured_at = std::chrono::steady_clock::now();
  return std::shared_ptr<const CapturedFrame>(slot->frame);
}

}  // namespace quenvara::display_process
