/*
 * Table tests of the environment helpers: adapter lines and vendor names are checked against fixed
 * records, the crash-dump helper path is derived from executable paths, and the API port is read
 * from QUENVARA_API_PORT. The port case changes the process environment and unsets the variable at
 * the end, so later tests see no leftover value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "application.hpp"
#include "environment/crash_dump_registration.hpp"
#include "environment/graphics_environment.hpp"

namespace quenvara {
namespace {

struct AdapterLineCase {
  GraphicsAdapterDescription adapter;
  std::string line;
};

// The LUID prints the high part, then the low part, as 16 hex digits: in the second case -2 gives
// FFFFFFFE and 0xFFFFFFFF the low half. In the third case 1610612736 bytes is exactly 1.5 GB of
// 2^30 bytes, and the extra 53687091 is just under 0.05 GB, so the value stays below 1.55 and
// rounds to 1.5.
TEST(FormatAdapterLine, Table) {
  const AdapterLineCase cases[] = {
      {{"GeForce RTX", 0, 0x0001A2B3, 8ull << 30, 0x10DE, false},
       "[Hardware Adapter]: `GeForce RTX` (LUID: `0x000000000001A2B3`) (`8.0` GB VRAM, Vendor: `NVIDIA`)"},
      // negative high part as its 32-bit pattern; no dedicated memory; unknown vendor
      {{"llvmpipe", -2, 0xFFFFFFFF, 0, 0x9999, true},
       "[Software Adapter]: `llvmpipe` (LUID: `0xFFFFFFFEFFFFFFFF`) (`0.0` GB VRAM, Vendor: `Unknown`)"},
      // one digit after the point, rounded
      {{"Arc", 226, 128, 1610612736ull + 53687091ull, 0x8086, false},
       "[Hardware Adapter]: `Arc` (LUID: `0x000000E200000080`) (`1.5` GB VRAM, Vendor: `Intel`)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_adapter_line(c.adapter), c.line);
}

// An id outside the known set, such as 0 or 0x10DF (one past the NVIDIA id), maps to "Unknown".
TEST(GraphicsVendorName, Table) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x10DE, "NVIDIA"},    {0x1002, "AMD"},     {0x1022, "AMD (CPU)"},  {0x8086, "Intel"},
      {0x1414, "Microsoft"}, {0x5143, "Qualcomm"}, {0x15AD, "VMware"},    {0x80EE, "VirtualBox"},
      {0x1AB8, "Parallels"}, {0x1234, "Technical Corp."}, {0, "Unknown"}, {0x10DF, "Unknown"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(graphics_vendor_name(id), name) << id;
}

TEST(CrashDumpRegistration, HelperLivesNextToTheExecutable) {
  auto helper = runtime_exception_helper_path("/opt/quenvara/bin/quenvara");
  ASSERT_TRUE(helper.ok());
  EXPECT_EQ(*helper, std::filesystem::path("/opt/quenvara/bin/quenvara_runtime_exception_helper"));

  auto no_parent = runtime_exception_helper_path("quenvara");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "Failed to get executable parent directory");

  // Registration uses the running test binary's own path, so the expected helper sits beside it.
  ASSERT_TRUE(register_runtime_exception_helper().ok());
  auto executable = current_executable_path();
  ASSERT_TRUE(executable.ok());
  EXPECT_EQ(registered_runtime_exception_helper(), executable->parent_path() / "quenvara_runtime_exception_helper");
}

// Only decimal text from 1 to 65535 is taken. Zero, values past 65535, a sign, trailing letters,
// empty text or an unset variable all fall back to 9455.
TEST(ProgramSettings, ApiPortFromTheEnvironmentOnlyWhenItIsAPort) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {nullptr, 9455}, {"47123", 47123}, {"65535", 65535}, {"0", 9455},
      {"65536", 9455}, {"-1", 9455},     {"12ab", 9455},   {"", 9455},
  };
  for (const auto& [text, port] : cases) {
    if (text)
      ::setenv("QUENVARA_API_PORT", text, 1);
    else
      ::unsetenv("QUENVARA_API_PORT");
    EXPECT_EQ(program_settings_from_environment().api_port, port) << (text ? text : "unset");
  }
  ::unsetenv("QUENVARA_API_PORT");
}

}  // namespace
}  // namespace quenvara
