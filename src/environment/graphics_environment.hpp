#pragma once
// The process-wide graphics environment (an initialised EGL display with
// OpenGL bound) and the list of the machine's graphics devices that start-up
// logs. The environment is created once, on first use, and kept with its
// outcome for the life of the process: a failed creation is never retried.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quenvara {

// One graphics device as the start-up log shows it.
struct GraphicsAdapterDescription {
  std::string name;
  std::int32_t luid_high = 0;  // a locally unique id of the device: on Linux its DRM node's major
  std::uint32_t luid_low = 0;  // ... and minor number; 0 and 0 without a DRM node
  std::uint64_t dedicated_video_memory = 0;  // bytes; 0 when the driver does not say
  std::uint32_t vendor_id = 0;               // PCI vendor id; 0 when unknown
  bool software = false;
};

// "NVIDIA", "AMD", ... by PCI vendor id; "Unknown" for any other id.
std::string_view graphics_vendor_name(std::uint32_t vendor_id);

// "[Hardware Adapter]: `name` (LUID: `0xHHHHHHHHLLLLLLLL`) (`8.0` GB VRAM, Vendor: `NVIDIA`)"
std::string format_adapter_line(const GraphicsAdapterDescription& adapter);

class GraphicsEnvironment {
 public:
  // The environment, created on the first call of the process. Error:
  // "Failed to initialize D3D11Environment: " and the creation's outermost message.
  static Result<const GraphicsEnvironment*> get();
  // For code that runs after start-up created it; a failed creation panics.
  static const GraphicsEnvironment& instance();

  void* egl_display() const { return display_; }

 private:
  void* display_ = nullptr;  // EGLDisplay
};

// Every EGL device of the machine, in enumeration order (possibly none).
Result<std::vector<GraphicsAdapterDescription>> get_adapter_descriptions();

}  // namespace quenvara
