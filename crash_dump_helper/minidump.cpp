/*
 * Builds a minidump file in memory from a ProcessSnapshot. Buffer appends fixed-width fields and
 * reports offsets; put_block and put_string place aligned blobs and length-prefixed UTF-16 strings
 * and return where they landed. serialize_minidump first writes the header and a zeroed stream
 * directory, then every variable-size piece (contexts, stacks, extra memory, names), then the
 * fixed-size stream records that point at them. It patches each directory entry as its stream is
 * finished. amd64_context lays out one thread's registers, and current_system_info fills the
 * processor and OS fields from cpuid, sysconf and uname.
 */
#include "minidump.hpp"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quenvara::crash_dump {
namespace {

// Little-endian byte buffer with offsets (RVAs) from the start of the file.
class Buffer {
 public:
  // Offsets are 32-bit RVAs, the width the file format uses for locations.
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  void align(std::size_t to) {
    while (bytes_.size() % to != 0) bytes_.push_back(0);
  }
  // Overwrites four bytes already written; `at + 4` must not exceed size(). Used for directory
  // entries and the memory-range count.
  void patch_u32(std::uint32_t at, std::uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
  // Moves the bytes out, so it is called once, when the file is complete.
  std::vector<unsigned char> take() { return std::move(bytes_); }

 private:
  std::vector<unsigned char> bytes_;
};

// Size before RVA, the order put_location writes them in.
struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

// Appends a block and says where it went.
Location put_block(Buffer& out, const void* data, std::size_t size) {
  // Blocks start on 16-byte boundaries; example: at size 40, eight zero bytes are added and the
  // block's RVA is 48.
  out.align(16);
  Location at{static_cast<std::uint32_t>(size), out.size()};
  out.raw(data, size);
  return at;
}

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD (file names on
// Linux are bytes).
std::u16string to_utf16(const std::string& text) {
  std::u16string out;
  // Example: "é" is 0xC3 0xA9; 0xC3 >> 5 is 6, so len is 2, v starts at 0x03 and becomes (0x03 <<
  // 6) | 0x29 = 0xE9, at least 0x80, so cp is U+00E9.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 || (c >> 4) == 14 || (c >> 3) == 30) {
      len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      std::uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      bool valid = i + len <= text.size();
      for (std::size_t k = 1; valid && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc >> 6) != 2) valid = false;
        v = (v << 6) | (cc & 0x3F);
      }
      const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      // Overlong forms (below min), values past U+10FFFF and surrogate code points are rejected.
      // len falls back to 1, so only the lead byte becomes U+FFFD and decoding resumes at the next
      // byte.
      if (valid && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
      else len = 1;
    }
    i += len;
    // Code points above the BMP become a surrogate pair; example: U+1F600 minus 0x10000 is 0xF600,
    // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A length-prefixed UTF-16 string with a terminating NUL; returns its RVA.
std::uint32_t put_string(Buffer& out, const std::string& text) {
  const std::u16string wide = to_utf16(text);
  out.align(4);
  const std::uint32_t rva = out.size();
  // The prefix counts UTF-16 bytes without the terminating NUL; example: "ab" writes 4, then four
  // bytes, then two zero bytes.
  out.u32(static_cast<std::uint32_t>(wide.size() * 2));
  out.raw(wide.data(), wide.size() * 2);
  out.u16(0);
  return rva;
}

void put_location(Buffer& out, Location at) {
  out.u32(at.size);
  out.u32(at.rva);
}

}  // namespace

// The pieces add up to kAmd64ContextSize: 48 home bytes, 8 for flags and MXCSR, 12 segments, 4
// eflags, 48 debug, 136 general registers, 512 FXSAVE and 464 trailing bytes, 1232 in all.
std::vector<unsigned char> amd64_context(const Registers& r) {
  Buffer out;
  out.zeros(48);  // parameter home addresses
  constexpr std::uint32_t kAmd64 = 0x00100000, kControl = 1, kInteger = 2, kSegments = 4, kFloatingPoint = 8;
  // The floating-point flag is set only when an FXSAVE image exists, so a reader does not take the
  // zeroed area for real state.
  out.u32(kAmd64 | kControl | kInteger | kSegments | (r.has_fxsave ? kFloatingPoint : 0));
  std::uint32_t mxcsr = 0;
  // MXCSR lies at byte 24 of the FXSAVE image; it is copied into its own field as well.
  if (r.has_fxsave) std::memcpy(&mxcsr, r.fxsave + 24, 4);
  out.u32(mxcsr);
  for (std::uint16_t s : {r.cs, r.ds, r.es, r.fs, r.gs, r.ss}) out.u16(s);
  out.u32(r.eflags);
  out.zeros(6 * 8);  // debug registers
  for (std::uint64_t v : {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9, r.r10, r.r11, r.r12,
                          r.r13, r.r14, r.r15, r.rip})
    out.u64(v);
  // The floating-point save area has the FXSAVE layout.
  if (r.has_fxsave) out.raw(r.fxsave, 512);
  else out.zeros(512);
  out.zeros(26 * 16 + 8 + 5 * 8);  // vector registers, vector and debug control
  return out.take();
}

SystemInfo current_system_info() {
  SystemInfo info;
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  // The field is one byte, so the count is clamped to 1..255; a failed sysconf (-1) becomes 1.
  info.processor_count = static_cast<std::uint8_t>(std::clamp(cpus, 1L, 255L));
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // cpuid leaf 0 spells the vendor in EBX, EDX, ECX order, so the words are stored in that
    // order.
    info.vendor_id[0] = b;
    info.vendor_id[1] = d;
    info.vendor_id[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    info.version_information = a;
    info.feature_information = d;
    // Example: a = 0x000906EA gives family 6 and model 0xE. Family 6 takes the extended model 9,
    // so model becomes 0x9E, processor_level is 6 and processor_revision is 0x9E0A with stepping
    // 0xA.
    unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((a >> 16) & 0xF) << 4;
    info.processor_level = static_cast<std::uint16_t>(family);
    info.processor_revision = static_cast<std::uint16_t>((model << 8) | (a & 0xF));
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) info.amd_extended_features = c;
  utsname names{};
  if (::uname(&names) == 0) {
    unsigned major = 0, minor = 0, build = 0;
    // Parts that do not parse stay 0; example: release "6.1-foo" gives 6, 1 and 0.
    std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
    info.major = major;
    info.minor = minor;
    info.build = build;
    info.os_description = std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
  }
  return info;
}

// Each set_stream call fills the next of the kStreams directory entries, so the count of streams
// written below must equal kStreams.
std::vector<unsigned char> serialize_minidump(const ProcessSnapshot& s, std::uint32_t time_stamp) {
  constexpr std::uint32_t kStreams = 6;
  Buffer out;
  out.u32(kMinidumpSignature);
  out.u32(kMinidumpVersion);
  out.u32(kStreams);
  // The header's six 32-bit fields and one 64-bit field take 32 bytes, so the directory's 12-byte
  // entries (type, size, RVA) start at 32.
  out.u32(32);  // the directory follows the header
  out.u32(0);   // checksum
  out.u32(time_stamp);
  out.u64(0);  // flags: a normal dump
  const std::uint32_t directory = out.size();
  out.zeros(kStreams * 12);
  std::uint32_t entry = 0;
  const auto set_stream = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
    const std::uint32_t at = directory + entry++ * 12;
    out.patch_u32(at, type);
    out.patch_u32(at + 4, size);
    out.patch_u32(at + 8, rva);
  };

  // Variable-size pieces first, so the fixed-size records can point at them.
  std::vector<Location> contexts, stacks;
  for (const auto& thread : s.threads) {
    const auto context = amd64_context(thread.registers);
    // contexts and stacks stay parallel to s.threads; the thread and memory lists index them with
    // the same i.
    contexts.push_back(put_block(out, context.data(), context.size()));
    stacks.push_back(put_block(out, thread.stack.bytes.data(), thread.stack.bytes.size()));
  }
  std::vector<Location> extra;
  // extra stays parallel to s.extra_memory for the memory list.
  for (const auto& range : s.extra_memory) extra.push_back(put_block(out, range.bytes.data(), range.bytes.size()));
  const auto exception_context_bytes = amd64_context(s.exception.registers);
  const Location exception_context = put_block(out, exception_context_bytes.data(), exception_context_bytes.size());
  std::vector<std::uint32_t> module_names;
  for (const auto& module : s.modules) module_names.push_back(put_string(out, module.name));
  const std::uint32_t os_description = put_string(out, s.system.os_description);

  // System information.
  out.align(8);
  std::uint32_t start = out.size();
  out.u16(9);  // x86-64
  out.u16(s.system.processor_level);
  out.u16(s.system.processor_revision);
  out.u8(s.system.processor_count);
  out.u8(1);  // workstation
  out.u32(s.system.major);
  out.u32(s.system.minor);
  out.u32(s.system.build);
  out.u32(kPlatformLinux);
  out.u32(os_description);
  out.u16(0);
  out.u16(0);
  for (std::uint32_t v : s.system.vendor_id) out.u32(v);
  out.u32(s.system.version_information);
  out.u32(s.system.feature_information);
  out.u32(s.system.amd_extended_features);
  set_stream(kSystemInfoStream, start, out.size() - start);

  // Threads.
  out.align(8);
  start = out.size();
  out.u32(static_cast<std::uint32_t>(s.threads.size()));
  for (std::size_t i = 0; i < s.threads.size(); ++i) {
    out.u32(s.threads[i].tid);
    out.u32(0);  // suspend count
    out.u32(0);  // priority class
    out.u32(0);  // priority
    out.u64(0);  // thread environment block: none on Linux
    out.u64(s.threads[i].stack.start);
    // A thread whose stack could not be read still gets a descriptor, of size 0.
    put_location(out, stacks[i]);
    put_location(out, contexts[i]);
  }
  set_stream(kThreadListStream, start, out.size() - start);

  // Modules.
  out.align(8);
  start = out.size();
  out.u32(static_cast<std::uint32_t>(s.modules.size()));
  for (std::size_t i = 0; i < s.modules.size(); ++i) {
    out.u64(s.modules[i].base);
    out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(s.modules[i].size, 0xFFFFFFFFu)));
    out.u32(0);  // checksum
    out.u32(0);  // time stamp
    out.u32(module_names[i]);
    out.zeros(13 * 4);     // version information: none
    out.zeros(8 + 8 + 16);  // CodeView and misc records, reserved
  }
  set_stream(kModuleListStream, start, out.size() - start);

  // Memory: every stack, then the extra ranges.
  out.align(8);
  start = out.size();
  std::uint32_t ranges = 0;
  const std::uint32_t count_at = out.size();
  out.u32(0);
  for (std::size_t i = 0; i < s.threads.size(); ++i) {
    // Empty ranges are left out of the memory list, so the count is known only at the end and is
    // patched into count_at.
    if (s.threads[i].stack.bytes.empty()) continue;
    out.u64(s.threads[i].stack.start);
    put_location(out, stacks[i]);
    ++ranges;
  }
  for (std::size_t i = 0; i < s.extra_memory.size(); ++i) {
    if (s.extra_memory[i].bytes.empty()) continue;
    out.u64(s.extra_memory[i].start);
    put_location(out, extra[i]);
    ++ranges;
  }
  out.patch_u32(count_at, ranges);
  set_stream(kMemoryListStream, start, out.size() - start);

  // Exception.
  out.align(8);
  start = out.size();
  out.u32(s.exception.tid);
  out.u32(0);
  out.u32(s.exception.code);
  out.u32(s.exception.flags);
  out.u64(0);  // no nested record
  out.u64(s.exception.address);
  out.u32(0);  // parameters
  out.u32(0);
  // The fifteen 8-byte parameter slots stay zero, matching the zero parameter count just written.
  out.zeros(15 * 8);
  put_location(out, exception_context);
  set_stream(kExceptionStream, start, out.size() - start);

  // Process id.
  out.align(8);
  start = out.size();
  // The record states its own size: three 32-bit fields and 12 zero bytes make 24.
  out.u32(24);
  out.u32(1);  // the process id is valid
  out.u32(s.pid);
  out.zeros(12);
  set_stream(kMiscInfoStream, start, out.size() - start);

  return out.take();
}

}  // namespace quenvara::crash_dump
