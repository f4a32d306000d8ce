#pragma once
// What the program sends its crash-dump helper over their socket when a fatal
// signal arrives. Both ends are built from this tree for the same machine, so
// the record travels as raw bytes; magic, version and size guard against a
// stray or stale peer.

#include <signal.h>

#include <cstdint>

namespace quenvara::crash_report {

inline constexpr std::uint32_t kCrashMessageMagic = 0x52435651;  // "QVCR"
inline constexpr std::uint32_t kCrashMessageVersion = 1;

// The helper answers with this byte once it has finished with the crashed
// process (dump written or given up), so the crashing thread may go on dying.
inline constexpr char kCrashHandledReply = 'D';

struct CrashMessage {
  std::uint32_t magic = kCrashMessageMagic;
  std::uint32_t version = kCrashMessageVersion;
  std::uint32_t size = sizeof(CrashMessage);
  std::int32_t pid = 0;     // the crashed process
  std::int32_t tid = 0;     // the thread that received the signal
  std::int32_t signal = 0;  // its number
  siginfo_t info{};
  // General registers at the fault, in the order of the kernel's signal frame
  // (mcontext gregs: r8..r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip,
  // eflags, cs/gs/fs, err, trapno, oldmask, cr2).
  std::uint64_t gregs[23] = {};
  std::uint32_t has_fpstate = 0;
  std::uint32_t reserved = 0;
  // The FXSAVE image of the x87/SSE state at the fault, when has_fpstate.
  alignas(16) unsigned char fpstate[512] = {};
};

}  // namespace quenvara::crash_report
