#pragma once
// WGLDXEnvironment: on Linux the display thread's GL 4.5 core context, which
// the 2D renderer paints with and the overlay presents with. There is one
// context and no interop step; the environment records that context once,
// checked, for the life of the process, under the design's name and texts.
// Thread: made and used on the display-process thread, with its context current.

#include "util/error.hpp"

namespace quenvara::display_process {

class WGLDXEnvironment {
 public:
  // Created on the first call from the context current on the calling
  // thread. Error "Failed to initialize WGLDXEnvironment: " and the creation's
  // outermost message; a failed creation is kept and reported again.
  static Result<const WGLDXEnvironment*> get();
  // For users after get() succeeded; a failed creation panics.
  static const WGLDXEnvironment& instance();

  void* egl_display() const { return display_; }
  void* egl_context() const { return context_; }

 private:
  void* display_ = nullptr;  // EGLDisplay
  void* context_ = nullptr;  // EGLContext
};

}  // namespace quenvara::display_process
