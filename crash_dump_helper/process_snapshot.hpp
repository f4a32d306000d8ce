#pragma once
// Reads a crashed process through ptrace and /proc: every thread's registers
// and stack, the mapped files, and the fault as its signal handler saw it.

#include "crash_report/crash_message.hpp"
#include "minidump.hpp"

#include <string>
#include <vector>

namespace quenvara::crash_dump {

// The registers in a crash message (the kernel's signal frame).
Registers registers_from_crash_message(const crash_report::CrashMessage& message);

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0;
  std::string permissions;
  std::string path;  // empty for anonymous memory
};
std::vector<Mapping> parse_maps(const std::string& text);

// Files mapped into the process, one module per path: from the lowest mapping
// of its start (offset 0) to the end of its last mapping.
std::vector<ModuleRecord> modules_from_maps(const std::vector<Mapping>& maps);

// Stops every thread of `message.pid`, reads it and lets it go again. A thread
// that cannot be traced is left out, except the crashed one, which is recorded
// with the registers of the message. Never throws.
ProcessSnapshot capture_process(const crash_report::CrashMessage& message);

}  // namespace quenvara::crash_dump
