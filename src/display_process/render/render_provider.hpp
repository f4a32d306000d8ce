#pragma once
// RenderProvider: the overlay window over the work rectangle and the
// presentation of the finished frame in it. On Linux it wraps an
// override-redirect X window of class "QuenvaraOverlay" (empty input shape, so
// clicks fall through; never focused; raised every frame) on an X connection
// of its own, and a GL 4.5 core context through EGL. Frames are presented with
// an EGL window surface (swap interval 0), or, when the GL renderer is a
// software one and the server offers MIT-SHM, read back into shared memory and
// put into the window by the server (cheaper there; see shm_present.hpp).
// Thread: created on the calling thread, which then holds nothing current;
// afterwards one thread at a time (the display process) makes the context
// current, paints, presents and repositions; destroy it on that thread or
// while no thread has the context current.

#ifndef EGL_NO_X11
#define EGL_NO_X11 1  // keep Xlib's macros out of every includer
#endif
#include <EGL/egl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "display_process/render/present_path.hpp"
#include "display_process/x11/rect.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

class RenderProvider;

// Creates and shows the overlay over `work` on the X display `display_name`
// (empty: $DISPLAY), on the calling thread, which is left with nothing current.
// Errors carry "Failed to create render target window" or the presentation
// step that failed. `path` forces a present path (for tests); a forced shared-
// memory path still falls back to EGL when the server cannot do it.
Result<std::unique_ptr<RenderProvider>> create_render_target_window(DisplayRect work,
                                                                   const std::string& display_name = {},
                                                                   PresentPath path = PresentPath::Automatic);

// Moves and resizes the window and makes a surface of the new size.
// Errors "Failed to set window position", "Failed to resize swap chain buffers".
Result<void> reposition_render_provider(RenderProvider& provider, DisplayRect work);

class RenderProvider {
 public:
  ~RenderProvider();
  RenderProvider(const RenderProvider&) = delete;
  RenderProvider& operator=(const RenderProvider&) = delete;

  // Presents from now on with `context` (made on egl_display() without a
  // configuration, e.g. the 2D renderer's), so the textures painted with it
  // are shown without leaving it. The provider's own context is then unused.
  // Call on the thread that presents.
  void adopt_context(EGLContext context);

  // The presenting context, current on the calling thread without a surface:
  // the 2D renderer paints into textures with it (EGL_KHR_surfaceless_context).
  Result<void> make_current();
  void release_current();

  // Raises the window and presents the RGBA8 texture (row 0 at the top) over
  // the whole window, drawn into the surface's back buffer whatever way the
  // presenting context was made (the first present of a context or surface
  // selects it; an error when the driver refuses). Makes the context current if it is not and leaves it
  // current with the overlay's surface as default framebuffer (the 2D renderer
  // draws into its own framebuffers, so that does not disturb it); the rest of
  // the GL state is left as found. A failed swap is logged (rate limited) and
  // the next frame tries again; a lost X connection is an error.
  Result<void> render_texture(std::uint32_t gl_texture, std::uint32_t width, std::uint32_t height);

  // SharedMemory or Egl: the path in use.
  PresentPath present_path() const;

  EGLDisplay egl_display() const { return egl_display_; }
  EGLContext egl_context() const { return context_; }
  EGLConfig egl_config() const { return config_; }
  std::uint64_t window() const { return window_; }
  DisplayRect work_rect() const { return work_; }

 private:
  friend Result<std::unique_ptr<RenderProvider>> create_render_target_window(DisplayRect, const std::string&,
                                                                            PresentPath);
  friend Result<void> reposition_render_provider(RenderProvider&, DisplayRect);
  RenderProvider();
  Result<void> create_surface();
  Result<void> present_through_shm(std::uint32_t gl_texture, std::uint32_t width, std::uint32_t height);
  EGLContext present_context() const { return present_context_ != EGL_NO_CONTEXT ? present_context_ : context_; }
  Result<void> reposition(DisplayRect work);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  EGLDisplay egl_display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLContext present_context_ = EGL_NO_CONTEXT;  // context_ or an adopted one
  EGLContext objects_context_ = EGL_NO_CONTEXT;  // where program_ and the rest were made
  EGLContext back_buffer_context_ = EGL_NO_CONTEXT;  // the context whose draw buffer is the surface's back buffer
  EGLConfig config_ = nullptr;
  EGLSurface surface_ = EGL_NO_SURFACE;
  std::uint64_t window_ = 0;
  DisplayRect work_;
  std::uint32_t program_ = 0;
  std::uint32_t vertex_array_ = 0;
  std::uint32_t sampler_ = 0;
};

}  // namespace quenvara::display_process
