#pragma once
// Threads of ours. Each one gets its own alternate signal stack, so that a
// stack overflow on any of them still runs the crash handler (which lives on
// that stack) instead of killing the process silently.

#include <thread>
#include <type_traits>
#include <utility>

namespace quenvara {

// Gives the calling thread an alternate signal stack for as long as the object
// lives; a thread that already has one keeps it and the object does nothing.
// Owned by the thread that created it.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  bool installed() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
  std::size_t mapped_size_ = 0;
};

// Gives the calling thread an alternate signal stack that lives until the
// process ends (for the main thread). Returns false with errno set when it
// could not be made; true also when the thread already had one.
bool install_thread_signal_stack_for_life();

// std::thread whose body runs with an alternate signal stack.
template <class Fn>
std::thread start_thread(Fn&& body) {
  return std::thread([body = std::forward<Fn>(body)]() mutable {
    ThreadSignalStack signal_stack;
    body();
  });
}

}  // namespace quenvara
