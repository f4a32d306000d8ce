#include <cstdio>
#include <cstdlib>

#include "application.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The process ends here without destroying static objects: every task has
// ended and the logs are written by now, while a library may still run
// threads of its own (ONNX Runtime keeps one for the life of the process,
// which reads the runtime's statics as they would be destroyed).
int main() {
  const int code = quenvara::application_main();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that would have run at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
