#include "display_process/capture/screen_composer.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "display_process/x11/x11_connection.hpp"
#include "util/log.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process::capture";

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
      for (int x = 0; x < image.width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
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
  return ok();
}

Result<void> ScreenComposer::set_rect(DisplayRect rect) {
  if (rect == rect_ && shm_) return ok();
  return allocate(rect);
}

Result<CapturedFrame> ScreenComposer::compose() {
  CapturedFrame frame;
  frame.width = static_cast<std::uint32_t>(rect_.width);
  frame.height = static_cast<std::uint32_t>(rect_.height);
  frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) frame.pixels[i] = 255;

  XErrorTrap trap(display_);
  XWindowAttributes root_attributes{};
  if (!XGetWindowAttributes(display_, root_, &root_attributes)) {
    return Error(trap.describe()).context("Failed to read the root window's size");
  }
  const DisplayRect visible = intersect(rect_, {0, 0, root_attributes.width, root_attributes.height});
  if (visible.empty()) return Error("The capture rectangle lies outside the screen");

  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) {
    return Error(trap.describe()).context("Failed to list the top-level windows");
  }
  // Bottom to top, so higher windows paint over lower ones.
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, window, &a)) continue;  // already gone
    // Errors reported so far belong to earlier windows.
    trap.clear();
    if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
    const DisplayRect outer{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
    const DisplayRect part = intersect(outer, visible);
    if (part.empty()) continue;
    if (is_overlay_window(display_, window)) continue;
    XImage* image = XShmCreateImage(display_, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &shm_->info,
                                    static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
    if (!image) continue;
    if (image->bits_per_pixel != 32) {
      QV_DEBUG(kTarget, "Skipping window {:#x} of depth {}", window, a.depth);
      XDestroyImage(image);
      continue;
    }
    image->data = shm_->info.shmaddr;
    const Pixmap pixmap = XCompositeNameWindowPixmap(display_, window);
    const Status grabbed = XShmGetImage(display_, pixmap, image, part.x - outer.x, part.y - outer.y, AllPlanes);
    XFreePixmap(display_, pixmap);
    if (grabbed && !trap.failed()) {
      copy_pixels(*image, *a.visual, frame, part.x - rect_.x, part.y - rect_.y);
    }
    image->data = nullptr;  // shared memory, not ours to free
    XDestroyImage(image);
  }
  if (children) XFree(children);
  XSync(display_, False);  // collect the errors of freed pixmaps of vanished windows here
  frame.captured_at = std::chrono::steady_clock::now();
  return frame;
}

}  // namespace quenvara::display_process
