#include "util/thread.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quenvara {
namespace {

bool has_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return false;
  return (current.ss_flags & SS_DISABLE) == 0;
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Room for the crash handler even where the system's minimum is small, at
// least what the system recommends where it is large (wide vector registers).
std::size_t stack_size() {
  const long recommended = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t wanted = std::max<std::size_t>(64 * 1024, recommended > 0 ? static_cast<std::size_t>(recommended) : 0);
  const std::size_t page = page_size();
  return (wanted + page - 1) / page * page;
}

// Maps the stack with a guard page below it, so that an overflow of the
// handler itself ends cleanly, and installs it. Returns the mapping or null.
void* map_and_install(std::size_t& mapped_size) {
  const std::size_t page = page_size();
  const std::size_t size = stack_size();
  void* memory = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  ::mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    const int error_number = errno;
    ::munmap(memory, size + page);
    errno = error_number;
    return nullptr;
  }
  mapped_size = size + page;
  return memory;
}

}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  if (has_signal_stack()) return;
  // Without the memory the thread runs as it would have anyway: a crash
  // elsewhere is still reported, only an overflow here is not.
  memory_ = map_and_install(mapped_size_);
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!memory_) return;
  // The stack must be switched off before its memory goes.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, mapped_size_);
}

bool install_thread_signal_stack_for_life() {
  if (has_signal_stack()) return true;
  std::size_t mapped_size = 0;
  return map_and_install(mapped_size) != nullptr;
}

}  // namespace quenvara
