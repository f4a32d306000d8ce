/*
 * Creates a desktop OpenGL 4.5 core context on Mesa's surfaceless EGL platform and makes it
 * current on the constructing thread, with no window or pbuffer. A failed step leaves ok_ false
 * and puts the reason in why_. The destructor undoes only the steps that succeeded, which display_
 * and context_ record.
 */
#include "support/surfaceless_gl.hpp"

#define EGL_NO_X11 1
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>

namespace quenvara::test {

SurfacelessGl::SurfacelessGl() {
  // Set before any EGL call, so the driver that eglInitialize loads already sees the request for
  // software rendering.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
    why_ = "no surfaceless EGL display";
    return;
  }
  display_ = display;
  eglBindAPI(EGL_OPENGL_API);
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  // EGL_NO_CONFIG_KHR makes a context without a framebuffer config, and there is no surface for a
  // config to match; eglMakeCurrent then binds it with no draw or read surface.
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    why_ = "no GL 4.5 core context";
    return;
  }
  context_ = context;
  ok_ = true;
}

SurfacelessGl::~SurfacelessGl() {
  // display_ is set only after eglInitialize succeeds, so a failed start returns here without
  // terminating anything.
  if (!display_) return;
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (context_) eglDestroyContext(display_, context_);
  eglTerminate(display_);
}

}  // namespace quenvara::test
