#pragma once
// What the program costs the machine: its share of all processors, its
// resident memory, the video memory its GPU clients hold and the busy share
// of its work on the GPU's render (3D) and compute (CUDA) engines. Sampled at
// most once a second.
// Linux form: CPU times from /proc/stat and /proc/self/stat, resident memory
// from /proc/self/statm, GPU figures from the DRM fdinfo of the file
// descriptors through which the process holds a DRM device (all 0 without one).
// Thread: the display-process thread only; no lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "counter/performance_counter.hpp"
#include "util/error.hpp"

namespace quenvara::counter {

// Cumulative processor times in one unit (clock ticks on Linux).
struct CpuTimes {
  std::uint64_t system = 0;   // all processors, idle included
  std::uint64_t process = 0;  // user + kernel time of this process
};

// The GPU as seen through the process's DRM clients of its first device.
struct GpuUsage {
  // Cumulative busy nanoseconds per engine and client, keyed "client/engine".
  std::map<std::string, std::uint64_t> render_busy_ns;   // "gfx", "render", "3d" engines
  std::map<std::string, std::uint64_t> compute_busy_ns;  // "compute" engines
  std::uint64_t vram_bytes = 0;
};

// Where the figures come from; the Linux probe reads /proc, tests feed their own.
class ResourceProbe {
 public:
  virtual ~ResourceProbe() = default;
  // Nothing when the times cannot be read (they then count as 0).
  virtual std::optional<CpuTimes> cpu_times() = 0;
  virtual std::optional<std::uint64_t> resident_bytes() = 0;
  // Nothing when the process holds no DRM device.
  virtual std::optional<GpuUsage> gpu_usage() = 0;
};

// Reads a /proc tree (the real one by default; tests point it at a copy).
std::unique_ptr<ResourceProbe> linux_resource_probe(std::filesystem::path proc = "/proc");

// The parsers of the Linux probe, for tests.
std::optional<std::uint64_t> parse_proc_stat_total(const std::string& proc_stat);
std::optional<std::uint64_t> parse_process_stat_cpu(const std::string& self_stat);
std::optional<std::uint64_t> parse_statm_resident_pages(const std::string& statm);
// Adds one fdinfo file's figures to `usage` when it describes a DRM client
// of the device `pdev` (the first device seen becomes `pdev` when it is empty);
// a client already counted (same drm-client-id) is skipped.
void add_drm_fdinfo(const std::string& fdinfo, std::string& pdev, std::map<std::string, bool>& seen_clients,
                    GpuUsage& usage);

class ResourceUsageCounter {
 public:
  static Result<ResourceUsageCounter> create(std::unique_ptr<ResourceProbe> probe = linux_resource_probe(),
                                             MonotonicClock clock = steady_monotonic_clock());

  // Updates the five values when at least a second has passed since the last sample.
  void sample();

  double cpu = 0;       // percent of all processors' time
  double gpu_3d = 0;    // percent, summed over render engines
  double gpu_cuda = 0;  // percent, summed over compute engines
  double ram = 0;       // MB (2^20 bytes)
  double vram = 0;      // MB (2^20 bytes)

  static constexpr std::chrono::seconds kUpdateInterval{1};

 private:
  ResourceUsageCounter(std::unique_ptr<ResourceProbe> probe, MonotonicClock clock);

  std::unique_ptr<ResourceProbe> probe_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point last_sample_;
  CpuTimes previous_cpu_;  // zero at first: the first sample covers the time since start
  std::optional<GpuUsage> previous_gpu_;
  std::chrono::steady_clock::time_point previous_gpu_at_;
};

// The display process's name for a sample.
inline void sample_resource_usage(ResourceUsageCounter& counter) { counter.sample(); }

}  // namespace quenvara::counter
