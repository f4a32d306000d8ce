/*
 * Creates an override-redirect, click-through X11 window over a work rectangle and shows a GL
 * texture in it each frame. An OpenGL 4.5 core context is made on the same X connection, along
 * with the present program, vertex array and sampler, which are built with no surface current. The
 * frame then reaches the screen in one of two ways: a full-viewport triangle drawn into an EGL
 * window surface and swapped, or an MIT-SHM presenter. render_texture raises the window each
 * frame, and on the EGL path saves and restores the GL state around its draw, because another
 * renderer may share the context. reposition moves the window and then resizes the shared-memory
 * buffers or recreates the surface. The destructor releases EGL objects before X ones.
 */
#include "display_process/render/render_provider.hpp"

#include <EGL/eglext.h>
// Must come before glcorearb.h so that the header declares the GL 4.5 entry points
// (glCreateVertexArrays, glBindTextureUnit, ...) as callable functions rather than only as pointer
// types.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "display_process/render/shm_present.hpp"
#include "display_process/x11/rate_limit.hpp"
#include "display_process/x11/x11_connection.hpp"
#include "util/log.hpp"

namespace quenvara::display_process {
namespace {

constexpr const char* kTarget = "quenvara::display_process::render";
constexpr const char* kWindowTitle = "Quenvara Overlay";
constexpr const char* kWindowClass = "QuenvaraOverlay";

// Reads eglGetError while formatting, so it must be called right after the failing EGL call; any
// EGL call in between would replace the code. The result reads like "Failed to initialise EGL: EGL
// error 0x..." in hex.
Error egl_error(std::string_view what) { return Error(fmt::format("{}: EGL error {:#x}", what, eglGetError())); }

// Compares whole space-separated tokens, so a name never matches a longer extension that merely
// starts with it. Trace: list "A B", name "B": token "A" fails, the prefix "A " is removed, then
// find gives npos and the token "B" matches. A null list, which a failed eglQueryString returns,
// gives false.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// A triangle that covers the viewport; row 0 of the texture is the top row,
// while GL's window origin is the bottom-left corner, hence the flip.
constexpr const char* kVertexShader = R"(#version 450 core
out vec2 uv;
void main() {
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  uv = vec2(corner.x, 1.0 - corner.y);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Alpha is forced to 1, so whatever alpha the texture holds, the window always shows an opaque
// picture.
constexpr const char* kFragmentShader = R"(#version 450 core
layout(binding = 0) uniform sampler2D frame;
in vec2 uv;
out vec4 color;
void main() {
  color = vec4(texture(frame, uv).rgb, 1.0);
}
)";

// Needs a current context. On failure the shader is deleted, and the error carries the info log
// cut to 1023 characters.
Result<GLuint> compile(GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    return Error(fmt::format("Failed to compile the present shader: {}", log));
  }
  return shader;
}

// If the fragment shader fails, the already compiled vertex shader is deleted so nothing is left
// behind. The shaders are deleted once linked, because the program keeps what it needs.
Result<GLuint> link_present_program() {
  QV_TRY_ASSIGN(GLuint vertex, compile(GL_VERTEX_SHADER, kVertexShader));
  auto fragment = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (!fragment.ok()) {
    glDeleteShader(vertex);
    return std::move(fragment).error();
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, *fragment);
  glLinkProgram(program);
  glDeleteShader(vertex);
  glDeleteShader(*fragment);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    char log[1024] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    glDeleteProgram(program);
    return Error(fmt::format("Failed to link the present shader: {}", log));
  }
  return program;
}

// The GL state the present pass changes, put back afterwards so the 2D
// renderer that shares the context finds what it left.
struct SavedGlState {
  // GL object names as glGetIntegerv returns them (GLint); restore casts them back to GLuint.
  GLint draw_framebuffer = 0, read_framebuffer = 0, program = 0, vertex_array = 0, active_texture = 0, texture = 0,
        sampler = 0;
  GLint viewport[4] = {};
  GLboolean blend = GL_FALSE, scissor = GL_FALSE, depth = GL_FALSE, stencil = GL_FALSE, cull = GL_FALSE,
            srgb = GL_FALSE;

  void save() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_framebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active_texture);
    // The texture and sampler queries report the active unit, and the present pass draws with unit
    // 0, so unit 0 is selected before they are read. The unit that was active before is in
    // active_texture.
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_SAMPLER_BINDING, &sampler);
    glGetIntegerv(GL_VIEWPORT, viewport);
    blend = glIsEnabled(GL_BLEND);
    scissor = glIsEnabled(GL_SCISSOR_TEST);
    depth = glIsEnabled(GL_DEPTH_TEST);
    stencil = glIsEnabled(GL_STENCIL_TEST);
    cull = glIsEnabled(GL_CULL_FACE);
    srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
  }

  static void set(GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); }

  // The texture and sampler are rebound on unit 0 first and the saved active unit is selected
  // last, so unit 0 holds its old bindings and the caller finds its own unit active.
  void restore() const {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_framebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer));
    glUseProgram(static_cast<GLuint>(program));
    glBindVertexArray(static_cast<GLuint>(vertex_array));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glBindSampler(0, static_cast<GLuint>(sampler));
    glActiveTexture(static_cast<GLenum>(active_texture));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    set(GL_BLEND, blend);
    set(GL_SCISSOR_TEST, scissor);
    set(GL_DEPTH_TEST, depth);
    set(GL_STENCIL_TEST, stencil);
    set(GL_CULL_FACE, cull);
    set(GL_FRAMEBUFFER_SRGB, srgb);
  }
};

}  // namespace

// Destroyed after the destructor body has run, so the connection is still open while the window
// and colormap are freed.
struct RenderProvider::Impl {
  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<ShmPresenter> shm;  // set when frames go through MIT-SHM instead of EGL
  // 0 means no colormap was created, and the destructor frees nothing.
  Colormap colormap = 0;
  // Shared by both present paths. When a failure is let through, allow yields the number of
  // failures held back since the last one was logged, which goes into the message.
  RateLimit present_failures{std::chrono::seconds(5)};
};

RenderProvider::RenderProvider() : impl_(std::make_unique<Impl>()) {}

RenderProvider::~RenderProvider() {
  if (window_) QV_INFO(kTarget, "Render target window is being closed");
  if (egl_display_ != EGL_NO_DISPLAY) {
    // Our own context is released only when it is current on this thread; a context current
    // elsewhere is left alone.
    if (eglGetCurrentContext() == context_) {
      eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    } else if (surface_ != EGL_NO_SURFACE && eglGetCurrentSurface(EGL_DRAW) == surface_) {
      // An adopted context keeps living; it only lets go of the window.
      eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, eglGetCurrentContext());
    }
    // The context's own objects (program, vertex array, sampler) go with it.
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(egl_display_, surface_);
    // Only the context made at creation is destroyed here; an adopted context stays alive.
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(egl_display_, context_);
    // Before the X connection closes: the EGL display lives on it.
    eglTerminate(egl_display_);
  }
  // With a lost connection no X request could succeed, so the X cleanup is skipped.
  if (impl_->connection && !impl_->connection->lost()) {
    Display* display = impl_->connection->get();
    // The presenter is dropped before the window it draws into is destroyed.
    impl_->shm.reset();
    // X errors arrive asynchronously; the XSync below forces those of the destroy and free
    // requests to arrive while the trap is listening.
    XErrorTrap trap(display);
    if (window_) XDestroyWindow(display, static_cast<Window>(window_));
    if (impl_->colormap) XFreeColormap(display, impl_->colormap);
    XSync(display, False);
    if (trap.failed()) QV_ERROR(kTarget, "While dropping render provider: {}", trap.describe());
  }
}

// Reports the path actually in use, never Automatic: SharedMemory only if a presenter was created.
PresentPath RenderProvider::present_path() const { return impl_->shm ? PresentPath::SharedMemory : PresentPath::Egl; }

Result<std::unique_ptr<RenderProvider>> create_render_target_window(DisplayRect work, const std::string& display_name,
                                                                   PresentPath path) {
  if (work.empty()) {
    return Error(fmt::format("Empty work rectangle `{}x{}`", work.width, work.height))
        .context("Failed to create render target window");
  }
  // From here the provider owns everything made so far, so each early return below releases it
  // through the destructor.
  std::unique_ptr<RenderProvider> provider(new RenderProvider());
  RenderProvider::Impl& impl = *provider->impl_;
  QV_TRY_ASSIGN_CTX(impl.connection, X11Connection::open(display_name), "Failed to create render target window");
  Display* display = impl.connection->get();
  const int screen = DefaultScreen(display);

  // EGL on this very connection, so the surface and the window agree.
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_KHR_platform_x11") &&
      !has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_platform_x11")) {
    return Error("EGL offers no X11 platform").context("Failed to create render target window");
  }
  const EGLAttrib display_attributes[] = {EGL_PLATFORM_X11_SCREEN_KHR, screen, EGL_NONE};
  // Given the very Display* the window is created on, so EGL and Xlib agree on the window's XID.
  provider->egl_display_ = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, display, display_attributes);
  if (provider->egl_display_ == EGL_NO_DISPLAY) {
    return egl_error("Failed to get the EGL display").context("Failed to create render target window");
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(provider->egl_display_, &major, &minor)) {
    // Cleared so the destructor does not call eglTerminate or other EGL cleanup on a display that
    // never initialised.
    provider->egl_display_ = EGL_NO_DISPLAY;
    return egl_error("Failed to initialise EGL").context("Failed to create render target window");
  }
  // The context is made current without a surface here, in make_current and on the MIT-SHM path,
  // so creation refuses displays without surfaceless contexts.
  if (!has_extension(eglQueryString(provider->egl_display_, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    return Error("EGL lacks EGL_KHR_surfaceless_context").context("Failed to create render target window");
  }
  // Desktop OpenGL, not GLES, because the context requested below is a 4.5 core one.
  if (!eglBindAPI(EGL_OPENGL_API)) return egl_error("Failed to select OpenGL").context("Failed to create render target window");

  // Window-capable, conformant desktop GL, at least 8 bits per colour channel; no alpha bits are
  // requested.
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                      EGL_CONFORMANT, EGL_OPENGL_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                      EGL_BLUE_SIZE, 8, EGL_NONE};
  // At most 64 candidates are considered; further matches are ignored.
  EGLConfig configs[64];
  EGLint config_count = 0;
  if (!eglChooseConfig(provider->egl_display_, config_attributes, configs, 64, &config_count) || config_count == 0) {
    return egl_error("No EGL configuration for an RGB8 OpenGL window").context("Failed to create render target window");
  }
  // An opaque 24-bit visual when there is one: the overlay shows an opaque picture.
  XVisualInfo visual_info{};
  bool found = false;
  // Takes the first config whose X visual has depth 24. Failing that, it takes the last config,
  // but only if that one has a visual. Configs [32-bit, 24-bit] pick the second; [32-bit, 32-bit]
  // pick the second; [32-bit, no visual] find nothing.
  for (EGLint i = 0; i < config_count && !found; ++i) {
    EGLint visual_id = 0;
    // For the X11 platform this attribute is an X VisualID, which XGetVisualInfo looks up.
    eglGetConfigAttrib(provider->egl_display_, configs[i], EGL_NATIVE_VISUAL_ID, &visual_id);
    XVisualInfo query{};
    query.visualid = static_cast<VisualID>(visual_id);
    int matches = 0;
    XVisualInfo* infos = XGetVisualInfo(display, VisualIDMask, &query, &matches);
    if (infos && matches > 0 && (infos[0].depth == 24 || i + 1 == config_count)) {
      visual_info = infos[0];
      provider->config_ = configs[i];
      found = true;
    }
    // Each lookup's list is freed in every case, whether or not it was used.
    if (infos) XFree(infos);
  }
  if (!found) return Error("No X visual for the EGL configuration").context("Failed to create render target window");

  // 4.5 core is needed by the shaders' "#version 450" and by the direct-state-access calls used
  // for the present objects.
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                       EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  provider->context_ = eglCreateContext(provider->egl_display_, provider->config_, EGL_NO_CONTEXT, context_attributes);
  if (provider->context_ == EGL_NO_CONTEXT) {
    return egl_error("Failed to create a GL 4.5 core context").context("Failed to create render target window");
  }

  int fixes_event = 0, fixes_error = 0;
  // XFIXES provides the empty input region set below; without it the window would take clicks.
  if (!XFixesQueryExtension(display, &fixes_event, &fixes_error)) {
    return Error("The X server has no XFIXES extension").context("Failed to create render target window");
  }
  {
    // Every X request until the XSync below is checked by this trap; a failure aborts creation.
    XErrorTrap trap(display);
    const Window root = RootWindow(display, screen);
    // A window whose visual may differ from the root's needs a colormap of that same visual, or
    // creation fails with BadMatch.
    impl.colormap = XCreateColormap(display, root, visual_info.visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // no window manager: no frame, no focus, no taskbar entry
    attributes.colormap = impl.colormap;
    attributes.border_pixel = 0;
    attributes.background_pixmap = None;  // nothing painted before the first frame
    attributes.event_mask = 0;
    const Window window = XCreateWindow(display, root, work.x, work.y, static_cast<unsigned>(work.width),
                                        static_cast<unsigned>(work.height), 0, visual_info.depth, InputOutput,
                                        visual_info.visual,
                                        CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask,
                                        &attributes);
    // Stored at once, before mapping, so that on any later failure the destructor destroys the
    // window.
    provider->window_ = window;
    provider->work_ = work;

    // The class marks the window as ours for the capture, so set it before mapping.
    XClassHint class_hint{};
    // XClassHint fields are char*, but these strings are only read, so the literals are cast.
    class_hint.res_name = const_cast<char*>("quenvara");
    class_hint.res_class = const_cast<char*>(kWindowClass);
    XSetClassHint(display, window, &class_hint);
    XStoreName(display, window, kWindowTitle);
    XWMHints hints{};
    hints.flags = InputHint;
    // Tells the window manager never to give the window keyboard focus.
    hints.input = False;
    XSetWMHints(display, window, &hints);
    // An empty input region: every click goes to the window below.
    XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);

    XMapRaised(display, window);
    XSync(display, False);
    if (trap.failed()) return Error(trap.describe()).context("Failed to create window").context("Failed to create render target window");
  }
  // Catches a connection that dropped during the creation requests.
  QV_TRY_CTX(impl.connection->check(), "Failed to create render target window");

  if (!eglMakeCurrent(provider->egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, provider->context_)) {
    return egl_error("Failed to make the overlay context current");
  }
  // Read while the context is current. A null string becomes empty, which is_software_renderer
  // then judges.
  const auto* renderer_name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const std::string renderer = renderer_name ? renderer_name : "";
  auto program = link_present_program();
  if (program.ok()) {
    provider->program_ = *program;
    glCreateVertexArrays(1, &provider->vertex_array_);
    glCreateSamplers(1, &provider->sampler_);
    glSamplerParameteri(provider->sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(provider->sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(provider->sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(provider->sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  eglMakeCurrent(provider->egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (!program.ok()) return std::move(program).error();
  // objects_context_ records which context owns program_, vertex_array_ and sampler_.
  // render_texture rebuilds them when the present context differs.
  provider->present_context_ = provider->objects_context_ = provider->context_;

  const bool software = is_software_renderer(renderer);
  // SharedMemory forces a try of MIT-SHM; Automatic tries it only with a software renderer; Egl
  // never tries it. A failed try falls back to EGL with a warning.
  if (path == PresentPath::SharedMemory || (path == PresentPath::Automatic && software)) {
    auto shm = ShmPresenter::create(display, static_cast<Window>(provider->window_),
                                    static_cast<std::uint32_t>(work.width), static_cast<std::uint32_t>(work.height));
    if (shm.ok()) {
      impl.shm = std::move(shm).value();
      QV_INFO(kTarget, "Presenting the overlay through MIT-SHM (GL renderer {})", renderer);
    } else {
      QV_WARN(kTarget, "Presenting the overlay through EGL, MIT-SHM is not usable: {}", shm.error().to_string());
    }
  }
  if (!impl.shm) {
    // Without MIT-SHM, a surface that cannot be created fails the whole creation.
    QV_TRY_CTX(provider->create_surface(), "Failed to create swap chain");
    QV_INFO(kTarget, "Presenting the overlay through EGL (GL renderer {})", renderer);
  }
  QV_DEBUG(kTarget, "Overlay window {:#x} over {}x{} at ({}, {}), EGL {}.{}", provider->window_, work.width,
           work.height, work.x, work.y, major, minor);
  return provider;
}

Result<void> RenderProvider::create_surface() {
  // Whatever the calling thread had current is put back afterwards.
  const bool ours = eglGetCurrentContext() == present_context();
  const EGLSurface draw = ours ? eglGetCurrentSurface(EGL_DRAW) : EGL_NO_SURFACE;
  const EGLSurface read = ours ? eglGetCurrentSurface(EGL_READ) : EGL_NO_SURFACE;
  const auto restore = [&] {
    const EGLSurface keep_draw = draw == surface_ ? EGL_NO_SURFACE : draw;
    const EGLSurface keep_read = read == surface_ ? EGL_NO_SURFACE : read;
    if (ours) {
      eglMakeCurrent(egl_display_, keep_draw, keep_read, present_context());
    } else {
      eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
  };
  if (surface_ != EGL_NO_SURFACE) {
    // The old surface is unbound from the context before it is destroyed, so it is not destroyed
    // while current.
    if (ours) eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, present_context());
    eglDestroySurface(egl_display_, surface_);
    surface_ = EGL_NO_SURFACE;
  }
  // A new surface takes the window's current size at once; an old one would
  // keep presenting at the old size for a frame.
  Window native_window = static_cast<Window>(window_);
  // The EGL X11 platform takes a pointer to the Window, not the XID value, hence the local copy.
  surface_ = eglCreatePlatformWindowSurface(egl_display_, config_, &native_window, nullptr);
  if (surface_ == EGL_NO_SURFACE) {
    restore();
    return egl_error("Failed to create the window surface");
  }
  // Makes render_texture select GL_BACK again on its next EGL present.
  back_buffer_context_ = EGL_NO_CONTEXT;  // a new surface selects its back buffer again
  if (!eglMakeCurrent(egl_display_, surface_, surface_, present_context())) {
    const Error error = egl_error("Failed to make the window surface current");
    restore();
    return error;
  }
  // Present as soon as a frame is ready; the capture rate sets the pace.
  if (!eglSwapInterval(egl_display_, 0)) {
    QV_WARN(kTarget, "Failed to turn off vertical sync: EGL error {:#x}", eglGetError());
  }
  restore();
  return ok();
}

// Only the present context changes. objects_context_ still names the old one, so the next EGL
// present rebuilds the program, vertex array and sampler, and selects the back buffer, in the
// adopted context.
void RenderProvider::adopt_context(EGLContext context) {
  present_context_ = context;
  // The present objects of the adopted context are made at its first present.
}

Result<void> RenderProvider::make_current() {
  // Surfaceless, which creation made sure EGL supports.
  if (!eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, present_context())) {
    return egl_error("Failed to make the GL context current");
  }
  return ok();
}

// Does nothing when another context is current, so a caller's own context is not dropped.
void RenderProvider::release_current() {
  if (eglGetCurrentContext() == present_context()) eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

Result<void> RenderProvider::render_texture(std::uint32_t gl_texture, std::uint32_t width, std::uint32_t height) {
  Display* display = impl_->connection->get();
  // Another window may have been raised over us since the last frame.
  if (impl_->shm) return present_through_shm(gl_texture, width, height);
  {
    // The round trip also tells whether the window still exists.
    XErrorTrap trap(display);
    // Raises on every frame; the XSync makes any error of the raise arrive inside the trap.
    XRaiseWindow(display, static_cast<Window>(window_));
    XSync(display, False);
    QV_TRY_CTX(impl_->connection->check(), "Failed to set window z-order position before rendering");
    if (trap.failed()) return Error(trap.describe()).context("Failed to set window z-order position before rendering");
  }

  // The surface stays bound afterwards: switching surfaces every frame makes
  // some drivers reread the window (twice the present time with Mesa's swrast).
  if ((eglGetCurrentContext() != present_context() || eglGetCurrentSurface(EGL_DRAW) != surface_) &&
      !eglMakeCurrent(egl_display_, surface_, surface_, present_context())) {
    return egl_error("Failed to make the overlay surface current").context("Failed to get back buffer from swap chain for rendering");
  }
  if (objects_context_ != present_context()) {
    // An adopted context: its own copies of the present program and objects.
    // Those of the previous context go with that context.
    QV_TRY_ASSIGN_CTX(program_, link_present_program(), "Failed to get back buffer from swap chain for rendering");
    glCreateVertexArrays(1, &vertex_array_);
    glCreateSamplers(1, &sampler_);
    glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    objects_context_ = present_context();
  }

  SavedGlState saved;
  saved.save();
  // Binds 0, the window's default framebuffer, for both draw and read; SavedGlState restores both
  // bindings.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (back_buffer_context_ != present_context()) {
    // A context made without a configuration (the 2D renderer's) and first
    // made current without a surface keeps drawing its default framebuffer to
    // the front buffer, which the swap never shows: the overlay would stay
    // black. Select the back buffer once for each context and surface.
    glDrawBuffer(GL_BACK);
    glReadBuffer(GL_BACK);
    GLint draw_buffer = GL_NONE;
    glGetIntegerv(GL_DRAW_BUFFER, &draw_buffer);
    // If the driver did not accept GL_BACK, the caller's state is restored and the frame fails,
    // instead of drawing where no swap would show it.
    if (draw_buffer != GL_BACK) {
      saved.restore();
      return Error(fmt::format("The overlay surface draws to buffer {:#x}, not the back buffer", draw_buffer))
          .context("Failed to get back buffer from swap chain for rendering");
    }
    back_buffer_context_ = present_context();
  }
  // The viewport is the window's size, not the texture's, so the sampler's linear filter scales
  // the texture. A 1920x1080 texture on a 1280x720 window is shrunk to fit.
  glViewport(0, 0, work_.width, work_.height);
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glUseProgram(program_);
  glBindVertexArray(vertex_array_);
  // Unit 0 matches the shader's "binding = 0" sampler.
  glBindTextureUnit(0, gl_texture);
  glBindSampler(0, sampler_);
  // A texture of zero width or height is not drawn; the window shows black instead.
  if (width > 0 && height > 0) {
    glDrawArrays(GL_TRIANGLES, 0, 3);
  } else {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  const bool swapped = eglSwapBuffers(egl_display_, surface_);
  // Read straight after the swap, before any other EGL call could replace the error code.
  const EGLint swap_error = swapped ? EGL_SUCCESS : eglGetError();
  saved.restore();

  // Checked only after restore, so the shared context gets its state back even when the connection
  // is lost.
  QV_TRY_CTX(impl_->connection->check(), "Failed to render texture");
  // A failed swap is logged, rate-limited, and the call still returns ok.
  if (!swapped) {
    // A frame that cannot be shown is skipped; the next one tries again.
    if (auto held_back = impl_->present_failures.allow(std::chrono::steady_clock::now())) {
      QV_ERROR(kTarget, "Failed to present frame: EGL error {:#x} ({} similar failures not shown)", swap_error,
               *held_back);
    }
  }
  return ok();
}

Result<void> RenderProvider::present_through_shm(std::uint32_t gl_texture, std::uint32_t width, std::uint32_t height) {
  Display* display = impl_->connection->get();
  // One round trip per frame: the raise goes out first and is carried out
  // while the frame is read back, and the sync after the put answers for
  // both (and frees the shared memory for the next frame).
  XErrorTrap trap(display);
  XRaiseWindow(display, static_cast<Window>(window_));
  // XFlush sends the raise without waiting for a reply; the single XSync after the put collects
  // its errors together with those of the put.
  XFlush(display);
  // Any surface will do (none is drawn to): keep what is current if it is our context.
  if (eglGetCurrentContext() != present_context() &&
      !eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, present_context())) {
    // Synced before returning, so any error of the raise is delivered while the trap is still in
    // scope.
    XSync(display, False);
    return egl_error("Failed to make the GL context current").context("Failed to get back buffer from swap chain for rendering");
  }
  auto presented = impl_->shm->put(gl_texture, width, height);
  XSync(display, False);
  QV_TRY_CTX(impl_->connection->check(), "Failed to set window z-order position before rendering");
  // XRaiseWindow is sent as a ConfigureWindow request, so this code marks the raise failing, which
  // ends the call with an error. Other X errors only mark this frame as not presented.
  if (trap.failed() && trap.request_code() == X_ConfigureWindow) {
    // The window is gone (or was never ours to raise).
    return Error(trap.describe()).context("Failed to set window z-order position before rendering");
  }
  if (trap.failed()) {
    presented = Error(trap.describe()).context("Failed to put the frame into the overlay");
  }
  // As on the EGL path, a frame that was not presented is logged, rate-limited, and the call
  // returns ok.
  if (!presented.ok()) {
    if (auto held_back = impl_->present_failures.allow(std::chrono::steady_clock::now())) {
      QV_ERROR(kTarget, "Failed to present frame: {} ({} similar failures not shown)", presented.error().to_string(),
               *held_back);
    }
  }
  return ok();
}

// Forwards to the member function.
Result<void> reposition_render_provider(RenderProvider& provider, DisplayRect work) {
  return provider.reposition(work);
}

Result<void> RenderProvider::reposition(DisplayRect work) {
  // Checked before any X request, so an empty rectangle leaves the window, work_ and the buffers
  // unchanged.
  if (work.empty()) return Error(fmt::format("Empty work rectangle `{}x{}`", work.width, work.height)).context("Failed to set window position");
  Display* display = impl_->connection->get();
  XMoveResizeWindow(display, static_cast<Window>(window_), work.x, work.y, static_cast<unsigned>(work.width),
                    static_cast<unsigned>(work.height));
  XFlush(display);
  QV_TRY_CTX(impl_->connection->check(), "Failed to set window position");
  // Updated only after the connection check passes; render_texture's viewport then follows the new
  // size.
  work_ = work;
  if (impl_->shm) {
    // On the MIT-SHM path the shared buffers take the new size; no EGL surface exists to replace.
    QV_TRY_CTX(impl_->shm->resize(static_cast<std::uint32_t>(work.width), static_cast<std::uint32_t>(work.height)),
               "Failed to resize swap chain buffers");
    return ok();
  }
  // On the EGL path a fresh surface picks up the new window size at once.
  QV_TRY_CTX(create_surface(), "Failed to resize swap chain buffers");
  return ok();
}

}  // namespace quenvara::display_process
