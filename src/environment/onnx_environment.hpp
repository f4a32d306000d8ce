#pragma once
// The process-wide ONNX Runtime environment: created once, on first use, with
// the runtime's warnings and errors going to our log; it lives until the
// process ends, so it outlasts every inference session. A failed creation is
// kept and reported again on every later use.

#include "util/error.hpp"

struct OrtEnv;

namespace quenvara {

// Creates the environment on the first call. Error: the runtime's own failure.
Result<void> create_onnx_environment();

// The environment once created; null before that or after a failed creation.
OrtEnv* onnx_environment();

}  // namespace quenvara
