/*
 * Captures a crashed process as a ProcessSnapshot for the minidump writer. capture_process seizes
 * and stops every thread listed under /proc/<pid>/task, then reads the memory map and derives
 * modules from it. Each stopped thread's registers come from ptrace, while the crashing thread's
 * come from the crash message. Stacks and the code around the faulting instruction are read
 * through /proc/<pid>/mem. Every thread it stopped is detached before it returns, even after an
 * exception, and whatever was gathered by then is returned.
 */
#include "process_snapshot.hpp"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quenvara::crash_dump {
namespace {

// A normal dump keeps whole stacks; this bounds a runaway one.
constexpr std::uint64_t kMaxStackBytes = 1 << 20;
// Below the stack pointer a function may keep data without moving it.
constexpr std::uint64_t kRedZone = 128;
// How far below its stack an overflowing thread's stack pointer may be.
constexpr std::uint64_t kStackGap = 1 << 20;
// Code around the faulting instruction, for disassembly.
constexpr std::uint64_t kCodeAround = 256;

// A file that cannot be opened yields an empty string, which parse_maps turns into no mappings.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The FXSAVE image from PTRACE_GETFPREGS is 512 bytes; the static_assert ties the copy length to
// that.
Registers registers_from_user(const user_regs_struct& u, const user_fpregs_struct* fp) {
  Registers r;
  r.rax = u.rax, r.rbx = u.rbx, r.rcx = u.rcx, r.rdx = u.rdx, r.rsi = u.rsi, r.rdi = u.rdi;
  r.rbp = u.rbp, r.rsp = u.rsp, r.r8 = u.r8, r.r9 = u.r9, r.r10 = u.r10, r.r11 = u.r11;
  r.r12 = u.r12, r.r13 = u.r13, r.r14 = u.r14, r.r15 = u.r15, r.rip = u.rip;
  r.eflags = static_cast<std::uint32_t>(u.eflags);
  r.cs = static_cast<std::uint16_t>(u.cs), r.ds = static_cast<std::uint16_t>(u.ds);
  r.es = static_cast<std::uint16_t>(u.es), r.fs = static_cast<std::uint16_t>(u.fs);
  r.gs = static_cast<std::uint16_t>(u.gs), r.ss = static_cast<std::uint16_t>(u.ss);
  if (fp) {
    static_assert(sizeof(user_fpregs_struct) == 512);
    std::memcpy(r.fxsave, fp, 512);
    r.has_fxsave = true;
  }
  return r;
}

class ProcessMemory {
 public:
  // A failed open leaves fd_ negative, and every read then returns no bytes.
  explicit ProcessMemory(int pid) : fd_(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ProcessMemory() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;

  // As many bytes from `start` as can be read in one piece.
  MemoryRange read(std::uint64_t start, std::uint64_t size) const {
    MemoryRange range{start, {}};
    if (fd_ < 0 || size == 0) return range;
    range.bytes.resize(size);
    std::size_t got = 0;
    while (got < size) {
      // Reads at offset start + got; the range is cut at the first failed or empty read, so a
      // request that runs into unreadable memory keeps only the bytes read before it.
      const ssize_t n = ::pread(fd_, range.bytes.data() + got, size - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    range.bytes.resize(got);
    return range;
  }

 private:
  int fd_;
};

// Linear search; a mapping covers start up to but not including end.
const Mapping* mapping_of(const std::vector<Mapping>& maps, std::uint64_t address) {
  for (const auto& m : maps)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

// Readable means the permissions field starts with 'r', as in "r-xp".
bool readable(const Mapping* m) { return m && !m->permissions.empty() && m->permissions[0] == 'r'; }

// Example: sp = 0x7ffd1000 inside [0x7ffc0000, 0x7ffe0000) gives low 0x7ffd0f80 and end
// 0x7ffe0000, since start plus 1 MiB lies beyond the mapping. That reads 0xF080 bytes.
MemoryRange read_stack(const ProcessMemory& memory, const std::vector<Mapping>& maps, std::uint64_t sp) {
  const std::uint64_t low = sp >= kRedZone ? sp - kRedZone : 0;
  const Mapping* m = mapping_of(maps, sp);
  // When sp sits just past a readable mapping, the red zone below it may still be inside that
  // mapping.
  if (!readable(m)) m = mapping_of(maps, low);
  if (!readable(m)) {
    // An overflow leaves the stack pointer in the gap below the stack (the
    // main thread) or in the guard pages below it (other threads): keep the
    // stack from its lowest readable address on.
    m = nullptr;
    for (const auto& candidate : maps)
      if (readable(&candidate) && candidate.start > sp && candidate.start - sp <= kStackGap &&
          (!m || candidate.start < m->start))
        m = &candidate;
  }
  // No usable mapping gives an empty range that still records low as its start.
  if (!m) return {low, {}};
  const std::uint64_t start = std::max(low, m->start);
  const std::uint64_t end = std::min(m->end, start + kMaxStackBytes);
  return memory.read(start, end - start);
}

std::vector<int> thread_ids(int pid) {
  std::vector<int> tids;
  std::error_code ec;
  // Non-numeric entries are skipped, and ids are sorted because directory order is unspecified.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int tid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc{}) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Seizes and stops one thread; false when it cannot be traced.
bool stop_thread(int tid) {
  // PTRACE_SEIZE attaches without stopping the thread; PTRACE_INTERRUPT then stops it, and waitpid
  // with __WALL collects that stop for a thread that is not a plain child.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  while (::waitpid(tid, &status, __WALL) < 0) {
    if (errno != EINTR) return false;  // the thread is gone
  }
  // Only a stop counts; an exit or kill status returns false, so the thread is not listed as
  // stopped.
  return WIFSTOPPED(status);
}

}  // namespace

// gregs is indexed by the ucontext REG_* constants, the layout the kernel fills for a signal
// handler.
Registers registers_from_crash_message(const crash_report::CrashMessage& message) {
  const auto* g = message.gregs;
  Registers r;
  r.r8 = g[REG_R8], r.r9 = g[REG_R9], r.r10 = g[REG_R10], r.r11 = g[REG_R11];
  r.r12 = g[REG_R12], r.r13 = g[REG_R13], r.r14 = g[REG_R14], r.r15 = g[REG_R15];
  r.rdi = g[REG_RDI], r.rsi = g[REG_RSI], r.rbp = g[REG_RBP], r.rbx = g[REG_RBX];
  r.rdx = g[REG_RDX], r.rax = g[REG_RAX], r.rcx = g[REG_RCX], r.rsp = g[REG_RSP], r.rip = g[REG_RIP];
  r.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
  // cs, gs and fs share one slot, 16 bits each; ss follows where the kernel saves it.
  const std::uint64_t segments = g[REG_CSGSFS];
  r.cs = static_cast<std::uint16_t>(segments);
  r.gs = static_cast<std::uint16_t>(segments >> 16);
  r.fs = static_cast<std::uint16_t>(segments >> 32);
  r.ss = static_cast<std::uint16_t>(segments >> 48);
  if (message.has_fpstate) {
    std::memcpy(r.fxsave, message.fpstate, 512);
    r.has_fxsave = true;
  }
  return r;
}

// Example: "7f00-7f10 r-xp 00001000 08:01 123 /lib/x.so" gives start 0x7f00, end 0x7f10, offset
// 0x1000 and path "/lib/x.so". Lines missing the first five fields or with bad hex are skipped;
// anonymous mappings get an empty path, and spaces inside a path are kept.
std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> maps;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    const auto hex = [](std::string_view s, std::uint64_t& v) {
      return std::from_chars(s.data(), s.data() + s.size(), v, 16).ec == std::errc{};
    };
    if (!hex(std::string_view(range).substr(0, dash), m.start) || !hex(std::string_view(range).substr(dash + 1), m.end) ||
        !hex(offset, m.offset))
      continue;
    m.permissions = perms;
    std::string rest;
    std::getline(fields, rest);
    const auto first = rest.find_first_not_of(' ');
    m.path = first == std::string::npos ? std::string() : rest.substr(first);
    maps.push_back(std::move(m));
  }
  return maps;
}

// Only file-backed mappings (path starting with '/') count. Example: /lib/x.so at 0x1000-0x2000
// offset 0 and 0x2000-0x5000 offset 0x1000 gives base 0x1000 and size 0x4000. Mappings of a path
// that come before its offset-0 one are dropped.
std::vector<ModuleRecord> modules_from_maps(const std::vector<Mapping>& maps) {
  std::vector<ModuleRecord> modules;
  std::map<std::string, std::size_t> index;
  for (const auto& m : maps) {
    if (m.path.empty() || m.path.front() != '/') continue;
    auto found = index.find(m.path);
    if (found == index.end()) {
      // A module starts where its file is mapped from offset 0.
      if (m.offset != 0) continue;
      index.emplace(m.path, modules.size());
      modules.push_back({m.start, m.end - m.start, m.path});
    } else {
      ModuleRecord& module = modules[found->second];
      // The check keeps a mapping below the base from wrapping the unsigned size.
      if (m.end > module.base) module.size = std::max(module.size, m.end - module.base);
    }
  }
  return modules;
}

ProcessSnapshot capture_process(const crash_report::CrashMessage& message) {
  ProcessSnapshot snapshot;
  // Declared outside the try so the detach loop still sees every thread stopped before an
  // exception.
  std::vector<int> stopped;
  try {
    const int pid = message.pid;
    snapshot.pid = static_cast<std::uint32_t>(pid);
    snapshot.system = current_system_info();
    // Threads are stopped before the map and memory are read, so what is read belongs to stopped
    // threads.
    for (int tid : thread_ids(pid))
      if (stop_thread(tid)) stopped.push_back(tid);

    const auto maps = parse_maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    snapshot.modules = modules_from_maps(maps);
    const ProcessMemory memory(pid);
    const Registers crashed = registers_from_crash_message(message);

    bool crashed_listed = false;
    for (int tid : stopped) {
      ThreadRecord thread;
      thread.tid = static_cast<std::uint32_t>(tid);
      if (tid == message.tid) {
        // Its live registers are those of the signal handler; the fault is what matters.
        thread.registers = crashed;
        crashed_listed = true;
      } else {
        user_regs_struct regs{};
        // A thread whose registers cannot be read is left out of the list but still detached at
        // the end.
        if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) continue;
        user_fpregs_struct fp{};
        const bool has_fp = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
        thread.registers = registers_from_user(regs, has_fp ? &fp : nullptr);
      }
      thread.stack = read_stack(memory, maps, thread.registers.rsp);
      snapshot.threads.push_back(std::move(thread));
    }
    // When the crashing thread could not be stopped, it is still put first with the message's
    // registers.
    if (!crashed_listed) {
      ThreadRecord thread;
      thread.tid = static_cast<std::uint32_t>(message.tid);
      thread.registers = crashed;
      thread.stack = read_stack(memory, maps, crashed.rsp);
      snapshot.threads.insert(snapshot.threads.begin(), std::move(thread));
    }

    snapshot.exception.tid = static_cast<std::uint32_t>(message.tid);
    snapshot.exception.code = static_cast<std::uint32_t>(message.signal);
    snapshot.exception.flags = static_cast<std::uint32_t>(message.info.si_code);
    snapshot.exception.registers = crashed;
    // For these four signals a positive si_code means the kernel raised them and si_addr is the
    // faulting address; otherwise, for example after kill, the instruction pointer is used.
    const bool fault = message.signal == SIGSEGV || message.signal == SIGBUS || message.signal == SIGILL ||
                       message.signal == SIGFPE;
    snapshot.exception.address = fault && message.info.si_code > 0
                                     ? reinterpret_cast<std::uint64_t>(message.info.si_addr)
                                     : crashed.rip;
    // Example: rip 0x401080 reads 0x401000 to 0x401100; a rip below 128 starts at 0.
    const std::uint64_t code_start = crashed.rip >= kCodeAround / 2 ? crashed.rip - kCodeAround / 2 : 0;
    if (auto code = memory.read(code_start, kCodeAround); !code.bytes.empty())
      snapshot.extra_memory.push_back(std::move(code));
  } catch (...) {
    // Whatever was read so far goes into the dump.
  }
  // Detaching lets every thread stopped above run again.
  for (int tid : stopped) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return snapshot;
}

}  // namespace quenvara::crash_dump
