#pragma once
// Minidumps in the standard file format ("MDMP"): a header, a stream
// directory and the streams a normal dump holds — system information, the
// thread list with every thread's registers and stack memory, the module list,
// the exception and the memory list — plus the process id. x86-64 only.

#include <cstdint>
#include <string>
#include <vector>

namespace quenvara::crash_dump {

// The stream types written (their numbers are fixed by the file format).
enum StreamType : std::uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMiscInfoStream = 15,
};

inline constexpr std::uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
inline constexpr std::uint32_t kMinidumpVersion = 0xa793;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;
inline constexpr std::size_t kAmd64ContextSize = 1232;

// One thread's registers in the format's x86-64 context layout.
struct Registers {
  std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0, rip = 0;
  std::uint32_t eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  bool has_fxsave = false;
  unsigned char fxsave[512] = {};
};
std::vector<unsigned char> amd64_context(const Registers& registers);

struct MemoryRange {
  std::uint64_t start = 0;
  std::vector<unsigned char> bytes;
};

struct ThreadRecord {
  std::uint32_t tid = 0;
  Registers registers;
  MemoryRange stack;  // empty when it could not be read
};

struct ModuleRecord {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string name;
};

struct ExceptionInfo {
  std::uint32_t tid = 0;
  std::uint32_t code = 0;   // the signal number
  std::uint32_t flags = 0;  // the signal's si_code
  std::uint64_t address = 0;
  Registers registers;
};

struct SystemInfo {
  std::uint16_t processor_level = 0, processor_revision = 0;
  std::uint8_t processor_count = 0;
  std::uint32_t major = 0, minor = 0, build = 0;
  std::string os_description;
  std::uint32_t vendor_id[3] = {}, version_information = 0, feature_information = 0, amd_extended_features = 0;
};
SystemInfo current_system_info();

struct ProcessSnapshot {
  std::uint32_t pid = 0;
  SystemInfo system;
  std::vector<ThreadRecord> threads;
  std::vector<ModuleRecord> modules;
  std::vector<MemoryRange> extra_memory;  // beyond the stacks, e.g. code around the fault
  ExceptionInfo exception;
};

std::vector<unsigned char> serialize_minidump(const ProcessSnapshot& snapshot, std::uint32_t time_stamp);

}  // namespace quenvara::crash_dump
