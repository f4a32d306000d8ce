/*
 * Samples the current process's CPU share, resident memory and GPU use from a proc tree whose root
 * path is injectable. LinuxResourceProbe reads the files and hands their text to free parsing
 * functions, which return nullopt on any malformed input. ResourceUsageCounter::sample runs at
 * most once per kUpdateInterval. It turns cumulative counters into percentages by subtracting the
 * previous sample's figures, which it stores between calls. GPU engine times come from DRM fdinfo
 * entries and are summed once per client and only for the first device found.
 */
#include "counter/resource_usage_counter.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenvara::counter {
namespace {

// Divisor that turns bytes into MiB.
constexpr double kMebibyte = 1024.0 * 1024.0;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, and the probe methods pass that on.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // Empty text, signs, blanks and any other non-digit give nullopt.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays within 64 bits only when value ≤ (max − digit) / 10.
    // "18446744073709551616" is rejected here.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only spaces and tabs separate words, so callers cut the text at a newline first.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The difference of two cumulative counts; 0 when the count went back.
std::uint64_t forward(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

// A memory size of fdinfo ("1234 KiB", "12 MiB", "100" bytes).
std::optional<std::uint64_t> parse_size(std::string_view value) {
  const auto words = split_blanks(value);
  if (words.empty()) return std::nullopt;
  auto number = parse_u64(words[0]);
  if (!number) return std::nullopt;
  std::uint64_t unit = 1;
  if (words.size() > 1) {
    // An unknown unit counts as bytes. "1234 KiB" gives 1263616, and "12 MiB" gives 12582912.
    if (words[1] == "KiB") unit = 1024;
    else if (words[1] == "MiB") unit = 1024 * 1024;
    else if (words[1] == "GiB") unit = 1024ull * 1024 * 1024;
  }
  return *number * unit;
}

class LinuxResourceProbe final : public ResourceProbe {
 public:
  explicit LinuxResourceProbe(std::filesystem::path proc) : proc_(std::move(proc)) {}

  std::optional<CpuTimes> cpu_times() override {
    auto stat = read_file(proc_ / "stat");
    auto self = read_file(proc_ / "self" / "stat");
    // Both files are needed, because the CPU share is the process's ticks over the system's ticks.
    if (!stat || !self) return std::nullopt;
    auto system = parse_proc_stat_total(*stat);
    auto process = parse_process_stat_cpu(*self);
    if (!system || !process) return std::nullopt;
    return CpuTimes{*system, *process};
  }

  std::optional<std::uint64_t> resident_bytes() override {
    auto statm = read_file(proc_ / "self" / "statm");
    if (!statm) return std::nullopt;
    auto pages = parse_statm_resident_pages(*statm);
    if (!pages) return std::nullopt;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096-byte pages when sysconf gives no page size.
    return *pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
  }

  std::optional<GpuUsage> gpu_usage() override {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(proc_ / "self" / "fdinfo", error))
      files.push_back(entry.path());
    if (error) return std::nullopt;
    // Descriptor order, so "the first device" is the same from sample to sample.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      // Names that are not numbers sort after all descriptors.
      const auto an = parse_u64(a.filename().string()), bn = parse_u64(b.filename().string());
      return an.value_or(UINT64_MAX) < bn.value_or(UINT64_MAX);
    });
    GpuUsage usage;
    std::string pdev;
    // Keys are client ids; the bool values are never read.
    std::map<std::string, bool> seen;
    for (const auto& file : files) {
      if (auto text = read_file(file)) add_drm_fdinfo(*text, pdev, seen, usage);
    }
    // No DRM descriptor at all gives nullopt, which differs from zero usage: the counter then
    // resets its GPU baseline.
    if (seen.empty()) return std::nullopt;
    return usage;
  }

 private:
  std::filesystem::path proc_;
};

}  // namespace

std::optional<std::uint64_t> parse_proc_stat_total(const std::string& proc_stat) {
  // First line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
  // guest times are already inside user and nice, so they are left out.
  const std::string_view line = std::string_view(proc_stat).substr(0, proc_stat.find('\n'));
  const auto words = split_blanks(line);
  // Needs the "cpu" label and at least four times.
  if (words.size() < 5 || words[0] != "cpu") return std::nullopt;
  std::uint64_t total = 0;
  // Sums fields 1 to 8 (user to steal). "cpu 10 0 5 100 0 0 0 0 3 0" gives 115, because the guest
  // 3 is left out.
  for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
    auto value = parse_u64(words[i]);
    if (!value) return std::nullopt;
    total += *value;
  }
  return total;
}

std::optional<std::uint64_t> parse_process_stat_cpu(const std::string& self_stat) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the
  // fields are counted after the last ')'. utime and stime are fields 14 and 15.
  const auto close = self_stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // With comm "a) b" the last ')' still ends the name, so the words start at the state.
  const auto words = split_blanks(std::string_view(self_stat).substr(close + 1));
  // words[0] is field 3 (state).
  if (words.size() < 13) return std::nullopt;
  // The field number is the index plus 3, so indices 11 and 12 are fields 14 and 15.
  auto utime = parse_u64(words[11]);
  auto stime = parse_u64(words[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<std::uint64_t> parse_statm_resident_pages(const std::string& statm) {
  const auto words = split_blanks(std::string_view(statm).substr(0, statm.find('\n')));
  if (words.size() < 2) return std::nullopt;
  // The second field of statm is the resident page count.
  return parse_u64(words[1]);
}

void add_drm_fdinfo(const std::string& fdinfo, std::string& pdev, std::map<std::string, bool>& seen_clients,
                    GpuUsage& usage) {
  std::map<std::string, std::string, std::less<>> fields;
  std::istringstream lines(fdinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // std::map::emplace keeps the first of two lines with the same key.
    fields.emplace(std::string(trim(std::string_view(line).substr(0, colon))),
                   std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  // Descriptors that are not DRM devices are ignored.
  if (!fields.count("drm-driver")) return;
  const std::string device = fields.count("drm-pdev") ? fields["drm-pdev"] : std::string();
  // The first DRM descriptor fixes the device. "-" marks one with no drm-pdev, and such
  // descriptors match each other.
  if (pdev.empty()) pdev = device.empty() ? "-" : device;
  // Descriptors of any other device are skipped.
  if ((device.empty() ? "-" : device) != pdev) return;
  const std::string client = fields.count("drm-client-id") ? fields["drm-client-id"] : std::string();
  // A client reached through several descriptors is counted once.
  if (!client.empty() && seen_clients.count(client)) return;
  // A descriptor without a client id gets its own key, such as "fd2" when two entries exist, so
  // each one counts.
  seen_clients[client.empty() ? "fd" + std::to_string(seen_clients.size()) : client] = true;

  std::uint64_t vram = 0;
  for (const auto& [key, value] : fields) {
    // Capacity keys are left out. "drm-engine-gfx: 123456 ns" for client 7 gives id "7/gfx".
    if (key.rfind("drm-engine-", 0) == 0 && key.rfind("drm-engine-capacity-", 0) != 0) {
      const std::string engine = key.substr(std::string_view("drm-engine-").size());
      auto ns = parse_u64(split_blanks(value).empty() ? std::string_view() : split_blanks(value)[0]);
      if (!ns) continue;
      const std::string id = client + "/" + engine;
      // Engines with other names, such as video ones, are not counted.
      if (engine == "gfx" || engine == "render" || engine == "3d") usage.render_busy_ns[id] = *ns;
      else if (engine == "compute") usage.compute_busy_ns[id] = *ns;
    }
    // Drivers name VRAM in one of two ways ("drm-memory-vram" is the older one).
    if (key == "drm-total-vram" || (key == "drm-memory-vram" && !fields.count("drm-total-vram"))) {
      vram = parse_size(value).value_or(0);
    }
  }
  // VRAM is summed over the distinct clients of the chosen device.
  usage.vram_bytes += vram;
}

std::unique_ptr<ResourceProbe> linux_resource_probe(std::filesystem::path proc) {
  return std::make_unique<LinuxResourceProbe>(std::move(proc));
}

ResourceUsageCounter::ResourceUsageCounter(std::unique_ptr<ResourceProbe> probe, MonotonicClock clock)
    : probe_(std::move(probe)), clock_(std::move(clock)) {
  // Starting the clock here makes the first sample wait a full interval.
  last_sample_ = clock_();
}

Result<ResourceUsageCounter> ResourceUsageCounter::create(std::unique_ptr<ResourceProbe> probe,
                                                          MonotonicClock clock) {
  // A null probe is refused here, so sample() can call it without a check.
  if (!probe) return Error("No resource probe");
  return ResourceUsageCounter(std::move(probe), std::move(clock));
}

void ResourceUsageCounter::sample() {
  const auto now = clock_();
  if (now - last_sample_ < kUpdateInterval) return;
  last_sample_ = now;

  // GPU: busy time of the engines over the wall time since the previous sample.
  gpu_3d = gpu_cuda = 0;
  auto gpu = probe_->gpu_usage();
  if (gpu) {
    // The first good reading only sets the baseline.
    if (previous_gpu_) {
      const double wall_ns = static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous_gpu_at_).count());
      const auto busy = [&](const std::map<std::string, std::uint64_t>& current,
                            const std::map<std::string, std::uint64_t>& before) {
        double sum = 0;
        for (const auto& [id, ns] : current) {
          auto it = before.find(id);
          // Engines new since the last sample are skipped, and a counter that went back adds 0.
          if (it != before.end()) sum += static_cast<double>(forward(ns, it->second));
        }
        // 250 ms busy over 1 s of wall time gives 25%; with several engines the sum can exceed
        // 100.
        return wall_ns > 0 ? sum / wall_ns * 100.0 : 0.0;
      };
      gpu_3d = busy(gpu->render_busy_ns, previous_gpu_->render_busy_ns);
      gpu_cuda = busy(gpu->compute_busy_ns, previous_gpu_->compute_busy_ns);
    }
    // vram keeps its last value when no GPU reading comes.
    vram = static_cast<double>(gpu->vram_bytes) / kMebibyte;
  }
  // A failed reading clears the baseline, so the next good one starts over.
  previous_gpu_ = std::move(gpu);
  previous_gpu_at_ = now;

  // A failed read gives zeros, which also become the next baseline.
  const CpuTimes times = probe_->cpu_times().value_or(CpuTimes{});
  const std::uint64_t system = forward(times.system, previous_cpu_.system);
  const std::uint64_t process = forward(times.process, previous_cpu_.process);
  // Both counts are in clock ticks over all CPUs, so this is a share of the whole machine: one
  // busy core of 8 is about 12.5%.
  cpu = system == 0 ? 0.0 : static_cast<double>(process) / static_cast<double>(system) * 100.0;
  previous_cpu_ = times;

  // ram keeps its last value when the read fails.
  if (auto bytes = probe_->resident_bytes()) ram = static_cast<double>(*bytes) / kMebibyte;
}

}  // namespace quenvara::counter
