#pragma once
// Presenting the overlay without the GL window system: the painted texture is
// read back straight into a shared-memory image, which the X server copies
// into the window (MIT-SHM). On a software GL renderer this costs a fraction of
// an EGL swap, which draws, reads back and puts the same pixels through a
// slower path. Thread: used by the thread that presents, with the GL context
// that painted the texture current.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

#include "display_process/render/present_path.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

class ShmPresenter {
 public:
  // Fails when the server lacks MIT-SHM, the window's visual is not 24-bit
  // RGB in 32-bit pixels, or memory cannot be shared with the server; the
  // caller then presents through EGL.
  static Result<std::unique_ptr<ShmPresenter>> create(Display* display, Window window, std::uint32_t width,
                                                      std::uint32_t height);
  ~ShmPresenter();
  ShmPresenter(const ShmPresenter&) = delete;
  ShmPresenter& operator=(const ShmPresenter&) = delete;

  // A new window size: a new image of that size.
  Result<void> resize(std::uint32_t width, std::uint32_t height);
  // Reads the RGBA8 texture (row 0 at the top) back and asks the server to
  // put it at the window's top-left corner; what the texture does not reach
  // is black. The rows go in a few bands, each sent as soon as it is read, so
  // the server copies one while the next is read back. Sends the requests
  // without waiting for them: the caller syncs with the server (and collects
  // its errors) before the next put or resize, since until then the server
  // may still read the memory. A failed read-back puts black and is an error.
  Result<void> put(std::uint32_t gl_texture, std::uint32_t width, std::uint32_t height);

  static constexpr std::uint32_t kBands = 4;

 private:
  struct Image;
  ShmPresenter(Display* display, Window window, Visual* visual, int depth);
  Result<void> allocate(std::uint32_t width, std::uint32_t height);
  void release();

  Display* display_;
  Window window_;
  Visual* visual_;
  int depth_;
  GC gc_ = nullptr;
  std::unique_ptr<Image> image_;
};

}  // namespace quenvara::display_process
