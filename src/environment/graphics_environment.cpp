/*
 * Describes the machine's graphics through EGL. GraphicsEnvironment::get creates, once per
 * process, a surfaceless EGL display bound to the OpenGL API, and caches either that display or
 * the error. get_adapter_descriptions enumerates EGL devices. It fills each description from the
 * device's DRM node (device numbers, PCI vendor from sysfs, node path as name), then from a
 * short-lived OpenGL context (renderer string, dedicated memory). format_adapter_line turns a
 * description into a log line.
 */
#include "environment/graphics_environment.hpp"

// Defined before the EGL headers so that they do not pull in X11 types.
#define EGL_NO_X11 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace quenvara {

namespace {

#ifndef EGL_PLATFORM_SURFACELESS_MESA
// Defined only when the installed headers lack the token.
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif
#ifndef EGL_DRM_DEVICE_FILE_EXT
#define EGL_DRM_DEVICE_FILE_EXT 0x3233
#endif
constexpr GLenum kGpuMemoryInfoDedicatedVidmemNvx = 0x9047;  // KiB

// Extension entry points are looked up at run time; a member stays null when eglGetProcAddress
// finds nothing, and callers check before calling.
struct EglDeviceApi {
  PFNEGLQUERYDEVICESEXTPROC query_devices = nullptr;
  PFNEGLQUERYDEVICESTRINGEXTPROC query_device_string = nullptr;
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display = nullptr;
};

// Compares whole space-separated tokens, so `EGL_EXT_device_drm` does not match inside
// `EGL_EXT_device_drm_render_node`; a null list matches nothing.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

EglDeviceApi load_device_api() {
  EglDeviceApi api;
  api.query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  api.query_device_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  api.get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  return api;
}

// eglGetError is read while the message is built, so this must be called right after the failing
// EGL call.
std::string egl_error_text(const char* what) { return fmt::format("{} (EGL error 0x{:04X})", what, eglGetError()); }

Result<const GraphicsEnvironment*> create_environment(GraphicsEnvironment* environment, void*& display_slot) {
  EglDeviceApi api = load_device_api();
  if (!api.get_platform_display) return Error("eglGetPlatformDisplayEXT is not available");
  EGLDisplay display = api.get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return Error(egl_error_text("Failed to get EGL display"));
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return Error(egl_error_text("Failed to initialize EGL display"));
  if (!eglBindAPI(EGL_OPENGL_API)) return Error(egl_error_text("Failed to bind OpenGL API"));
  // Written only after every step has succeeded, so a failed creation leaves display_ null.
  display_slot = display;
  return environment;
}

// The renderer string and dedicated memory of a device, read on a surfaceless
// context made current for the moment on the calling thread.
struct DeviceStrings {
  std::string renderer;
  std::uint64_t dedicated_video_memory = 0;
};

// Returns nothing when the device's display cannot be created or initialised, when no config is
// found, or when the context cannot be made current.
std::optional<DeviceStrings> read_device_strings(const EglDeviceApi& api, EGLDeviceEXT device) {
  EGLDisplay display = api.get_platform_display(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return std::nullopt;
  std::optional<DeviceStrings> strings;
  // The thread's current context, display and surfaces are saved so they can be made current again
  // at the end.
  EGLContext previous_context = eglGetCurrentContext();
  EGLDisplay previous_display = eglGetCurrentDisplay();
  EGLSurface previous_draw = eglGetCurrentSurface(EGL_DRAW);
  EGLSurface previous_read = eglGetCurrentSurface(EGL_READ);
  // A surface type of 0 asks for configs that need no surface, since the context is made current
  // with EGL_NO_SURFACE.
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  eglBindAPI(EGL_OPENGL_API);
  if (eglChooseConfig(display, config_attributes, &config, 1, &count) && count > 0) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        DeviceStrings s;
        if (auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) s.renderer = renderer;
        const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        if (has_extension(extensions, "GL_NVX_gpu_memory_info")) {
          GLint kib = 0;
          glGetIntegerv(kGpuMemoryInfoDedicatedVidmemNvx, &kib);
          // The query reports KiB: 8388608 KiB becomes 8589934592 bytes; zero or a negative
          // reading leaves 0.
          if (kib > 0) s.dedicated_video_memory = static_cast<std::uint64_t>(kib) * 1024;
        }
        strings = std::move(s);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  // When no context was current before, the thread is left with none.
  if (previous_context != EGL_NO_CONTEXT)
    eglMakeCurrent(previous_display, previous_draw, previous_read, previous_context);
  // The display stays initialised: EGL displays are shared process-wide, and
  // terminating one could pull it from under another user of the same device.
  return strings;
}

// Returns 0 when the sysfs file is missing, empty or not hexadecimal; stoul with base 16 accepts
// the 0x prefix, so `0x10de` gives 0x10DE.
std::uint32_t pci_vendor_of_drm_node(const std::string& node) {
  // /dev/dri/card0 -> /sys/class/drm/card0/device/vendor, "0x10de"
  const auto name = std::filesystem::path(node).filename().string();
  std::ifstream in("/sys/class/drm/" + name + "/device/vendor");
  std::string text;
  if (!(in >> text)) return 0;
  try {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string_view graphics_vendor_name(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return "NVIDIA";
    case 0x1002: return "AMD";
    case 0x1022: return "AMD (CPU)";
    case 0x8086: return "Intel";
    case 0x1414: return "Microsoft";
    case 0x5143: return "Qualcomm";
    case 0x15AD: return "VMware";
    case 0x80EE: return "VirtualBox";
    case 0x1AB8: return "Parallels";
    case 0x1234: return "Technical Corp.";
    default: return "Unknown";
  }
}

std::string format_adapter_line(const GraphicsAdapterDescription& adapter) {
  // Bytes to GiB: 8589934592 bytes gives 8.0, printed with one decimal.
  const double gib = static_cast<double>(adapter.dedicated_video_memory) * (1.0 / (1024.0 * 1024.0 * 1024.0));
  // The two LUID halves print as 16 hex digits; luid_high is cast to unsigned. For example, major
  // 226 and minor 0 print as 000000E200000000.
  return fmt::format("{}: `{}` (LUID: `0x{:08X}{:08X}`) (`{:.1f}` GB VRAM, Vendor: `{}`)",
                     adapter.software ? "[Software Adapter]" : "[Hardware Adapter]", adapter.name,
                     static_cast<std::uint32_t>(adapter.luid_high), adapter.luid_low, gib,
                     graphics_vendor_name(adapter.vendor_id));
}

Result<const GraphicsEnvironment*> GraphicsEnvironment::get() {
  struct Cell {
    GraphicsEnvironment environment;
    std::optional<Error> error;
  };
  // Never destroyed: the environment lives until the process ends.
  static const Cell* cell = [] {
    auto* c = new Cell();
    auto created = create_environment(&c->environment, c->environment.display_);
    if (!created.ok()) c->error = std::move(created).error();
    return c;
  }();
  if (cell->error) return Error("Failed to initialize D3D11Environment: " + cell->error->message());
  return &cell->environment;
}

const GraphicsEnvironment& GraphicsEnvironment::instance() {
  auto environment = get();
  if (!environment.ok()) panic(environment.error().to_string());
  return **environment;
}

Result<std::vector<GraphicsAdapterDescription>> get_adapter_descriptions() {
  // Device enumeration needs this client extension, queried on EGL_NO_DISPLAY; without it no
  // device list is read.
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration"))
    return Error("EGL device enumeration (EGL_EXT_device_enumeration) is not available");
  EglDeviceApi api = load_device_api();
  if (!api.query_devices || !api.query_device_string || !api.get_platform_display)
    return Error("EGL device enumeration functions are missing");
  EGLint count = 0;
  // First the count, then the fill; the second call may report fewer devices, and the resize trims
  // the vector to that count.
  if (!api.query_devices(0, nullptr, &count)) return Error(egl_error_text("Failed to count EGL devices"));
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count > 0 ? count : 0));
  if (count > 0 && !api.query_devices(count, devices.data(), &count))
    return Error(egl_error_text("Failed to enumerate EGL devices"));
  devices.resize(static_cast<std::size_t>(count));

  std::vector<GraphicsAdapterDescription> adapters;
  for (std::size_t index = 0; index < devices.size(); ++index) {
    EGLDeviceEXT device = devices[index];
    GraphicsAdapterDescription adapter;
    const char* extensions = api.query_device_string(device, EGL_EXTENSIONS);
    adapter.software = has_extension(extensions, "EGL_MESA_device_software");
    if (has_extension(extensions, "EGL_EXT_device_drm")) {
      if (const char* node = api.query_device_string(device, EGL_DRM_DEVICE_FILE_EXT)) {
        // The DRM node's device number fills the LUID, with the major in luid_high and the minor
        // in luid_low; a failed stat leaves both at their defaults.
        struct stat st {};
        if (::stat(node, &st) == 0) {
          adapter.luid_high = static_cast<std::int32_t>(major(st.st_rdev));
          adapter.luid_low = static_cast<std::uint32_t>(minor(st.st_rdev));
        }
        adapter.vendor_id = pci_vendor_of_drm_node(node);
        adapter.name = node;
      }
    }
    if (auto strings = read_device_strings(api, device)) {
      // The renderer string replaces the node path when a context could be made and reported one.
      if (!strings->renderer.empty()) adapter.name = strings->renderer;
      adapter.dedicated_video_memory = strings->dedicated_video_memory;
    }
    // With neither a DRM node nor a renderer, the name falls back to the index, e.g. `EGL device
    // 2`.
    if (adapter.name.empty()) adapter.name = fmt::format("EGL device {}", index);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace quenvara
