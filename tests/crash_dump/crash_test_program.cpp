// A small program that registers the crash-dump helper and then, as its
// second argument says: "segv-thread" writes through a null pointer on a
// second thread, "overflow" overflows the main thread's stack,
// "overflow-worker" and "overflow-blocking" overflow the stack of a runtime
// worker or of a blocking-pool thread, "abort" aborts on the main thread,
// "exit" ends normally.
// It prints the id of the thread that will crash first.

#include "crash_report/crash_report.hpp"
#include "util/runtime.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void announce_thread() {
  std::printf("tid %ld\n", static_cast<long>(::syscall(SYS_gettid)));
  std::fflush(stdout);
}

// A real fault, not one the sanitizers turn into their own report.
[[gnu::noinline]] __attribute__((no_sanitize("undefined", "address"))) void write_through_null() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

// Each frame holds a page, so the stack's guard page is reached quickly.
[[gnu::noinline]] int recurse(long depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  if (depth > (1L << 40)) return 0;  // never: keeps the recursion finite for the compiler
  return recurse(depth + 1) + page[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto registered = quenvara::crash_report::register_runtime_exception_module(argv[1]);
  if (!registered.ok()) {
    std::fprintf(stderr, "%s\n", registered.error().to_string().c_str());
    return 3;
  }
  if (std::strcmp(argv[2], "segv-thread") == 0) {
    std::thread worker([] {
      announce_thread();
      write_through_null();
    });
    worker.join();
  } else if (std::strcmp(argv[2], "overflow") == 0) {
    announce_thread();
    return recurse(0);
  } else if (std::strcmp(argv[2], "overflow-worker") == 0 || std::strcmp(argv[2], "overflow-blocking") == 0) {
    quenvara::Runtime runtime(quenvara::RuntimeOptions{.worker_threads = 2});
    auto overflow = [] {
      announce_thread();
      return recurse(0);
    };
    auto task = std::strcmp(argv[2], "overflow-worker") == 0 ? runtime.spawn(overflow) : runtime.spawn_blocking(overflow);
    task.wait();
    return 5;
  } else if (std::strcmp(argv[2], "abort") == 0) {
    announce_thread();
    std::abort();
  } else if (std::strcmp(argv[2], "exit") == 0) {
    announce_thread();
    return 0;
  }
  return 4;
}
