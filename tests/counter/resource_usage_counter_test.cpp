/*
 * Tests the CPU, memory and GPU sampler and the parsers of the /proc text it reads. A fake probe
 * returns values that each test edits between samples. sample() turns them into percentages from
 * the change since the previous sample, or since creation for the first one, and into megabyte
 * figures, once at least a second has passed. The parser tests feed literal /proc/stat,
 * /proc/self/stat, statm and DRM fdinfo text. The last test writes a small fake proc tree for
 * linux_resource_probe to read.
 */
#include "counter/resource_usage_counter.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quenvara::counter {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct ProbeValues {
  std::optional<CpuTimes> cpu;
  std::optional<std::uint64_t> resident;
  std::optional<GpuUsage> gpu;
};

class FakeProbe final : public ResourceProbe {
 public:
  // The probe keeps a reference to the fixture's values, so a test can change them after the
  // counter is created.
  explicit FakeProbe(ProbeValues& values) : values_(values) {}
  std::optional<CpuTimes> cpu_times() override { return values_.cpu; }
  std::optional<std::uint64_t> resident_bytes() override { return values_.resident; }
  std::optional<GpuUsage> gpu_usage() override { return values_.gpu; }

 private:
  ProbeValues& values_;
};

class ResourceUsageCounterTest : public ::testing::Test {
 protected:
  TimePoint now{std::chrono::hours(1)};
  ProbeValues values;
  // `values` is declared before `counter`, so the reference handed to the probe points at a live
  // object.
  ResourceUsageCounter counter =
      *ResourceUsageCounter::create(std::make_unique<FakeProbe>(values), [this] { return now; });
};

TEST_F(ResourceUsageCounterTest, FirstSampleCoversTheTimeSinceStartThenDifferences) {
  values.cpu = CpuTimes{10'000, 50};
  values.resident = 64ull << 20;
  counter.sample();
  EXPECT_EQ(counter.cpu, 0);  // less than a second since creation: nothing sampled
  EXPECT_EQ(counter.ram, 0);

  now += 1s;
  counter.sample();
  // The first real sample compares against zero: 50 of 10000 system ticks is 0.5 %. 64 MiB of
  // resident bytes reads as 64.
  EXPECT_DOUBLE_EQ(counter.cpu, 0.5);
  EXPECT_DOUBLE_EQ(counter.ram, 64.0);

  values.cpu = CpuTimes{10'400, 150};
  now += 1s;
  counter.sample();
  // The change since the last sample is 100 process ticks over 400 system ticks, which is 25 %.
  EXPECT_DOUBLE_EQ(counter.cpu, 25.0);
}

TEST_F(ResourceUsageCounterTest, NoSystemTimeOrUnreadableTimesGiveZero) {
  values.cpu = CpuTimes{100, 10};
  now += 1s;
  counter.sample();
  now += 1s;
  // The system time did not change, so the share reads 0 rather than dividing by zero.
  counter.sample();  // the same times again: no system time passed
  EXPECT_EQ(counter.cpu, 0);
  values.cpu.reset();
  now += 1s;
  counter.sample();
  EXPECT_EQ(counter.cpu, 0);
}

TEST_F(ResourceUsageCounterTest, GpuBusyShareAndVideoMemory) {
  GpuUsage usage;
  usage.render_busy_ns = {{"7/gfx", 1'000'000'000}};
  usage.compute_busy_ns = {{"7/compute", 0}};
  usage.vram_bytes = 256ull << 20;
  values.gpu = usage;
  now += 1s;
  counter.sample();
  EXPECT_EQ(counter.gpu_3d, 0);  // no earlier sample to compare with
  EXPECT_DOUBLE_EQ(counter.vram, 256.0);

  usage.render_busy_ns["7/gfx"] += 500'000'000;  // busy half of the next 2 s... a quarter
  usage.compute_busy_ns["7/compute"] += 2'000'000'000;
  values.gpu = usage;
  now += 2s;
  counter.sample();
  // 500 ms of render busy time over 2 s is 25 %. 2 s of compute over 2 s is 100 %.
  EXPECT_DOUBLE_EQ(counter.gpu_3d, 25.0);
  EXPECT_DOUBLE_EQ(counter.gpu_cuda, 100.0);
}

TEST_F(ResourceUsageCounterTest, WithoutADrmDeviceTheGpuFiguresAreZero) {
  now += 1s;
  counter.sample();
  now += 1s;
  counter.sample();
  EXPECT_EQ(counter.gpu_3d, 0);
  EXPECT_EQ(counter.gpu_cuda, 0);
  EXPECT_EQ(counter.vram, 0);
}

TEST(ProcParsersTest, ReadTheFieldsTheCounterUses) {
  // Only the first line, the aggregate cpu line, is used. Its first eight fields sum to 360, and
  // the last two 900s are left out.
  EXPECT_EQ(parse_proc_stat_total("cpu  10 20 30 40 50 60 70 80 900 900\ncpu0 1 2 3 4\n"), 360u);
  EXPECT_EQ(parse_proc_stat_total("intr 1 2 3\n"), std::nullopt);
  // The command name may hold blanks and parentheses.
  EXPECT_EQ(parse_process_stat_cpu("42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 3 0 55 1 1"),
            22u);
  EXPECT_EQ(parse_process_stat_cpu("42 (short) S 1"), std::nullopt);
  // The second statm field is the resident page count.
  EXPECT_EQ(parse_statm_resident_pages("1000 250 30 4 0 60 0\n"), 250u);
}

TEST(ProcParsersTest, DrmFdinfoOfTheFirstDeviceOnceperClient) {
  const std::string first =
      "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t5\n"
      "drm-engine-gfx:\t1200 ns\ndrm-engine-compute:\t300 ns\ndrm-engine-capacity-gfx:\t2\n"
      "drm-memory-vram:\t2048 KiB\n";
  const std::string duplicate = first;  // a second descriptor of the same client
  const std::string other_device =
      "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t9\ndrm-engine-render:\t999 ns\n";
  const std::string not_drm = "pos:\t0\nflags:\t0100000\n";
  GpuUsage usage;
  std::string pdev;
  std::map<std::string, bool> seen;
  // The non-DRM text adds nothing. The first device's pdev is recorded, and the same client read
  // again adds nothing. Text with another pdev is skipped, and the capacity line counts as no
  // engine.
  for (const auto* text : {&not_drm, &first, &duplicate, &other_device}) add_drm_fdinfo(*text, pdev, seen, usage);
  EXPECT_EQ(pdev, "0000:03:00.0");
  EXPECT_EQ(usage.render_busy_ns, (std::map<std::string, std::uint64_t>{{"5/gfx", 1200}}));
  EXPECT_EQ(usage.compute_busy_ns, (std::map<std::string, std::uint64_t>{{"5/compute", 300}}));
  // The vram line is 2048 KiB, which is 2048 × 1024 bytes.
  EXPECT_EQ(usage.vram_bytes, 2048u * 1024);
}

TEST(LinuxResourceProbeTest, ReadsAProcTree) {
  // Adding the process id to the directory name keeps parallel test runs from sharing one tree.
  const auto root = std::filesystem::temp_directory_path() / ("qv_proc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "self" / "fdinfo");
  const auto write = [&](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(root / path) << text;
  };
  write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  write("self/stat", "7 (q) S 1 1 1 0 -1 0 0 0 0 0 30 20 0 0 20 0 1 0 5 1 1\n");
  write("self/statm", "10 3 1 1 0 1 0\n");
  write("self/fdinfo/0", "pos:\t0\n");
  auto probe = linux_resource_probe(root);
  auto cpu = probe->cpu_times();
  ASSERT_TRUE(cpu);
  // The system total is 100+0+100+800 = 1000, and the process total is utime 30 plus stime 20.
  EXPECT_EQ(cpu->system, 1000u);
  EXPECT_EQ(cpu->process, 50u);
  EXPECT_EQ(probe->resident_bytes(), 3u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  // Only a non-DRM fdinfo exists yet, so no GPU figures are reported.
  EXPECT_EQ(probe->gpu_usage(), std::nullopt);
  // Here the fdinfo has no drm-pdev line, and its drm-total-vram of 1 MiB is still counted as
  // video memory.
  write("self/fdinfo/3", "drm-driver:\tv3d\ndrm-client-id:\t1\ndrm-engine-render:\t10 ns\ndrm-total-vram:\t1 MiB\n");
  auto gpu = probe->gpu_usage();
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->vram_bytes, 1u << 20);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quenvara::counter
