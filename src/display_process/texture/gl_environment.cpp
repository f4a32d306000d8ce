/*
 * Records the EGL display and context current on the thread that first calls get, after checking
 * that it is a GL 4.5 core context. The outcome, success or failure, is kept for every later call.
 */
#include "display_process/texture/gl_environment.hpp"

#define EGL_NO_X11 1
#include <EGL/egl.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <optional>

namespace quenvara::display_process {
namespace {

// The outputs are written only on success. A version below 4.5, or a profile without the core bit,
// fails even when a context is current.
Result<void> check_current_context(void*& display, void*& context) {
  const EGLContext current = eglGetCurrentContext();
  if (current == EGL_NO_CONTEXT) return Error("No GL context is current on the display thread");
  GLint major = 0, minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  if (major < 4 || (major == 4 && minor < 5) || (profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0) {
    return Error("The display thread's GL context is not a GL 4.5 core context");
  }
  display = eglGetCurrentDisplay();
  context = current;
  return ok();
}

struct Cell {
  WGLDXEnvironment environment;
  std::optional<Error> error;
};

}  // namespace

Result<const WGLDXEnvironment*> WGLDXEnvironment::get() {
  // Never destroyed: the environment lives until the process ends.
  static const Cell* cell = [] {
    auto* c = new Cell();
    auto checked = check_current_context(c->environment.display_, c->environment.context_);
    if (!checked.ok()) c->error = std::move(checked).error();
    return c;
  }();
  if (cell->error) return Error("Failed to initialize WGLDXEnvironment: " + cell->error->message());
  return &cell->environment;
}

const WGLDXEnvironment& WGLDXEnvironment::instance() {
  auto environment = get();
  if (!environment.ok()) panic(environment.error().to_string());
  return **environment;
}

}  // namespace quenvara::display_process
