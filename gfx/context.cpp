/*
 * Creates a headless OpenGL 4.5 core context through EGL, with no configuration and no surface,
 * and builds the renderer's context on it. create_gpu_context finds the surfaceless Mesa display
 * and hands it to create_gpu_context_on_display. That function initialises the display, binds
 * desktop OpenGL, creates the context and makes it current, then checks the GL it got before
 * building ContextCore. GpuContext owns both halves, the EGL one (Native) and the DirectContext,
 * and release tears the renderer down first, with its context current. DirectContext forwards
 * flushes and pool queries to the shared core.
 */
#include "gfx/context.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>
#include <string>

#include "gfx/gpu.hpp"
#include "gfx/surface.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// Names the standard EGL error codes and always appends the raw code in hex, so EGL_BAD_ALLOC
// reads "EGL_BAD_ALLOC (0x3003)" and a code outside the list reads "unknown EGL error (0x…)".
std::string egl_error_text(EGLint code) {
  const char* name = "unknown EGL error";
  switch (code) {
    case EGL_SUCCESS: name = "EGL_SUCCESS"; break;
    case EGL_NOT_INITIALIZED: name = "EGL_NOT_INITIALIZED"; break;
    case EGL_BAD_ACCESS: name = "EGL_BAD_ACCESS"; break;
    case EGL_BAD_ALLOC: name = "EGL_BAD_ALLOC"; break;
    case EGL_BAD_ATTRIBUTE: name = "EGL_BAD_ATTRIBUTE"; break;
    case EGL_BAD_CONFIG: name = "EGL_BAD_CONFIG"; break;
    case EGL_BAD_CONTEXT: name = "EGL_BAD_CONTEXT"; break;
    case EGL_BAD_CURRENT_SURFACE: name = "EGL_BAD_CURRENT_SURFACE"; break;
    case EGL_BAD_DISPLAY: name = "EGL_BAD_DISPLAY"; break;
    case EGL_BAD_MATCH: name = "EGL_BAD_MATCH"; break;
    case EGL_BAD_NATIVE_PIXMAP: name = "EGL_BAD_NATIVE_PIXMAP"; break;
    case EGL_BAD_NATIVE_WINDOW: name = "EGL_BAD_NATIVE_WINDOW"; break;
    case EGL_BAD_PARAMETER: name = "EGL_BAD_PARAMETER"; break;
    case EGL_BAD_SURFACE: name = "EGL_BAD_SURFACE"; break;
    case EGL_CONTEXT_LOST: name = "EGL_CONTEXT_LOST"; break;
    default: break;
  }
  // "0x%04X" of any 32-bit value takes at most ten characters plus the terminator, so sixteen
  // bytes always suffice; smaller codes are padded to four digits.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", unsigned(code));
  return std::string(name) + " (" + hex + ")";
}

// Matches whole names in a space-separated list: in "EGL_foo_bar EGL_foo", looking for "EGL_foo",
// the first hit is followed by '_' and rejected, the search skips past it, and the second hit ends
// at '\0' after a space, so it is found. A null list counts as not having the extension.
bool has_extension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

Result<EGLDisplay> surfaceless_display() {
  // Client extensions are asked of EGL_NO_DISPLAY; the display returned is not initialised here,
  // which create_gpu_context_on_display does.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_MESA_platform_surfaceless")) {
    return Error("the EGL surfaceless platform (EGL_MESA_platform_surfaceless) is not available");
  }
  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return Error("eglGetPlatformDisplay: " + egl_error_text(eglGetError()));
  return display;
}

// The GL functions the renderer needs, with a version of at least 4.5 core.
bool gl_interface_usable() {
  // Without a usable current context there is no version string, and the renderer is refused.
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (version == nullptr) return false;
  // Queries the driver does not support leave their zeros, which then fail the tests below.
  GLint major = 0, minor = 0, dual = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  glGetIntegerv(GL_MAX_DUAL_SOURCE_DRAW_BUFFERS, &dual);
  // 4.4 is refused; 4.5, 4.6 and any 5.x pass.
  if (major < 4 || (major == 4 && minor < 5)) return false;
  if ((profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0) return false;
  return dual >= 1;
}

}  // namespace

// Owns the context only; the display belongs to whoever opened it.
struct GpuContext::Native {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  // The context is unbound first if it is current on this thread, so the thread is not left
  // holding it once destroyed.
  ~Native() {
    if (context != EGL_NO_CONTEXT) {
      if (eglGetCurrentContext() == context) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroyContext(display, context);
    }
    // The display stays initialised: other contexts of the process may live on it.
  }
};

// Expects a current GL context: every call here is a GL call on whatever context is current.
Result<std::unique_ptr<DirectContext>> make_direct_context() {
  auto core = std::make_shared<detail::ContextCore>();
  core->self = core;
  // Read once; max_texture_size() returns this value.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &core->max_texture_size);
  glCreateVertexArrays(1, &core->vao);
  glCreateSamplers(1, &core->sampler);
  if (core->vao == 0 || core->sampler == 0 || glGetError() != GL_NO_ERROR) return Error("no vertex array object");
  glSamplerParameteri(core->sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glSamplerParameteri(core->sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // One-time state: tight pixel rows, no sRGB conversion, no dithering.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Alignment 1 lets rows of any width travel without padding, for example a 3-pixel A8 row of 3
  // bytes rather than 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_DITHER);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_CULL_FACE);
  // Build one program now so that a driver that cannot compile ours fails here.
  detail::DrawOp probe;
  std::string key;
  // No DirectContext exists yet whose destructor would free the core's objects, so the core is
  // destroyed here.
  if (core->program_for(probe, key) == nullptr) {
    core->destroy();
    return Error("the renderer's programs do not compile");
  }
  // The constructor is private, reachable through friendship only, so make_unique cannot call it.
  return std::unique_ptr<DirectContext>(new DirectContext(std::move(core)));
}

DirectContext::DirectContext(std::shared_ptr<detail::ContextCore> core) : core_(std::move(core)) {}

// The core is shared and may outlive this object; the flushes below call GL only while its alive
// flag is set.
DirectContext::~DirectContext() { core_->destroy(); }

void DirectContext::flush() {
  if (core_->alive) glFlush();
}

void DirectContext::flush_and_submit(bool sync_cpu) {
  if (!core_->alive) return;
  // glFinish returns once the GPU has done the work, so the core is told afterwards, with true;
  // otherwise it is told before the flush, with false.
  if (sync_cpu) {
    glFinish();
    core_->submitted(true);
  } else {
    core_->submitted(false);
    glFlush();
  }
}

// The renderer has one queue, so one surface's work is all of it.
void DirectContext::flush_and_submit(Surface&, bool sync_cpu) { flush_and_submit(sync_cpu); }

int DirectContext::max_texture_size() const { return core_->max_texture_size; }

size_t DirectContext::pooled_texture_bytes() const { return core_->pool_bytes; }

uint64_t DirectContext::failed_allocations() const { return core_->failed_allocations; }

void DirectContext::purge_pooled_textures() { core_->purge_pool(); }

GpuContext::GpuContext(std::unique_ptr<Native> native, std::unique_ptr<DirectContext> direct)
    : native_(std::move(native)), direct_(std::move(direct)) {}

GpuContext::GpuContext(GpuContext&& other) noexcept = default;

GpuContext& GpuContext::operator=(GpuContext&& other) noexcept {
  // Without the self-check, release would destroy the very objects about to be moved in.
  if (this != &other) {
    release();
    native_ = std::move(other.native_);
    direct_ = std::move(other.direct_);
  }
  return *this;
}

GpuContext::~GpuContext() { release(); }

// direct_ goes before native_ because ~Native destroys the EGL context that the renderer's GL
// objects live in. A moved-from object holds neither and does nothing.
void GpuContext::release() {
  // The renderer's objects go first, while their GL context is current.
  if (direct_ && native_) {
    if (eglGetCurrentContext() != native_->context) {
      eglMakeCurrent(native_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, native_->context);
    }
  }
  direct_.reset();
  native_.reset();
}

Result<void> GpuContext::make_current() {
  // A moved-from GpuContext has no Native.
  if (!native_) return Error("The GPU context was moved away");
  if (eglMakeCurrent(native_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, native_->context) != EGL_TRUE) {
    return Error(egl_error_text(eglGetError())).context("Failed to make native GL context current: ");
  }
  return {};
}

void* GpuContext::egl_display() const { return native_ ? native_->display : nullptr; }
void* GpuContext::egl_context() const { return native_ ? native_->context : nullptr; }

// Native owns the context from the start, so each early return below destroys whatever was created
// through ~Native; the caller's display is never terminated.
Result<GpuContext> create_gpu_context_on_display(void* egl_display) {
  auto native = std::make_unique<GpuContext::Native>();
  native->display = static_cast<EGLDisplay>(egl_display);
  {
    EGLint major = 0, minor = 0;
    if (eglInitialize(native->display, &major, &minor) != EGL_TRUE) {
      return Error("eglInitialize: " + egl_error_text(eglGetError())).context("Failed to create native GL context: ");
    }
    // Either extension allows EGL_NO_CONFIG_KHR below, a context made without choosing a
    // configuration.
    if (!has_extension(eglQueryString(native->display, EGL_EXTENSIONS), "EGL_KHR_no_config_context") &&
        !has_extension(eglQueryString(native->display, EGL_EXTENSIONS), "EGL_MESA_configless_context")) {
      return Error("the EGL display cannot make contexts without a configuration")
          .context("Failed to create native GL context: ");
    }
    // The API binding is per thread, so it must come before eglCreateContext on the same thread.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
      return Error("eglBindAPI(EGL_OPENGL_API): " + egl_error_text(eglGetError()))
          .context("Failed to create native GL context: ");
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    native->context = eglCreateContext(native->display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (native->context == EGL_NO_CONTEXT) {
      return Error("eglCreateContext for OpenGL 4.5 core: " + egl_error_text(eglGetError()))
          .context("Failed to create native GL context: ");
    }
  }
  // Made current before any GL query, since gl_interface_usable and make_direct_context call GL
  // directly.
  if (eglMakeCurrent(native->display, EGL_NO_SURFACE, EGL_NO_SURFACE, native->context) != EGL_TRUE) {
    return Error(egl_error_text(eglGetError())).context("Failed to make native GL context current: ");
  }
  if (!gl_interface_usable()) return Error("Failed to create GL interface");
  auto direct = make_direct_context();
  if (!direct.ok()) {
    return std::move(direct).error().context("Failed to create direct GL context from native GL context");
  }
  (*direct)->core().egl_display = native->display;
  (*direct)->core().egl_context = native->context;
  // The EGL handles are also copied into the core above, for code that reaches the context only
  // through it.
  return GpuContext(std::move(native), std::move(*direct));
}

Result<GpuContext> create_gpu_context() {
  auto display = surfaceless_display();
  if (!display.ok()) return std::move(display).error().context("Failed to create native GL context: ");
  return create_gpu_context_on_display(*display);
}

}  // namespace gfx
