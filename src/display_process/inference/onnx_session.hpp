#pragma once
// ONNX Runtime sessions over the embedded detection models, through the C API.
// No ONNX Runtime header leaks out of this file's .cpp: callers see plain
// buffers and the `OutputTensorView` the decoder reads.
//
// A session is used by one thread at a time (the display thread or the
// blocking task that carries its provider); ONNX Runtime runs its own pools.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "display_process/inference/decode.hpp"
#include "display_process/inference/detection.hpp"
#include "display_process/inference/embedded_models.hpp"
#include "util/error.hpp"

namespace quenvara::inference {

// Creates the process-wide ONNX Runtime environment on first use, with its
// log (warnings and errors) going to ours. It lives until the process ends, so
// it outlasts every session. A failed creation is kept and reported again.
Result<void> ensure_onnx_environment();

// Largest batch and thread counts a session accepts; larger values are
// capped with a warning (a bad setting must not exhaust the machine).
inline constexpr std::uint64_t kMaxSessionBatch = 64;
inline constexpr std::uint32_t kMaxSessionThreads = 64;

struct SessionOptions {
  std::uint64_t batch = 1;
  std::uint32_t intra_op_threads = 4;  // 0 lets ONNX Runtime choose
  std::uint32_t inter_op_threads = 4;
};

// One run's output, owning the runtime's tensor.
class SessionOutput {
 public:
  SessionOutput(SessionOutput&&) noexcept;
  SessionOutput& operator=(SessionOutput&&) noexcept;
  ~SessionOutput();

  OutputTensorView view() const;

 private:
  friend class InferenceSession;
  SessionOutput() = default;
  void* value_ = nullptr;  // OrtValue
  TensorElementType element_type_ = TensorElementType::Other;
  std::vector<std::int64_t> shape_;
  std::span<const float> data_;
};

class InferenceSession {
 public:
  // Builds a session over `model` with the batch, width and height fixed.
  static Result<InferenceSession> create(const EmbeddedModel& model, SessionOptions options);

  InferenceSession(InferenceSession&&) noexcept;
  InferenceSession& operator=(InferenceSession&&) noexcept;
  ~InferenceSession();

  const EmbeddedModel& model() const { return *model_; }
  std::uint64_t batch() const { return options_.batch; }
  const SessionOptions& options() const { return options_; }
  std::uint32_t input_side() const { return model_->input_side; }

  // batch * 3 * S * S floats, zero at creation; image i starts at i * 3 * S * S.
  std::span<float> input() { return input_; }

  // Runs the network over the input buffer and returns "output0".
  Result<SessionOutput> run();

 private:
  InferenceSession() = default;
  struct Handles;
  std::unique_ptr<Handles> handles_;
  const EmbeddedModel* model_ = nullptr;
  SessionOptions options_;
  std::vector<float> input_;
};

// One network run over the input buffer, decoded and fused: one list per
// batch image, image i belonging to region i.
Result<std::vector<std::vector<Detection>>> run_inference_session(InferenceSession& session,
                                                                  std::span<const SectionRect> regions,
                                                                  float score_threshold,
                                                                  float iou_threshold);

}  // namespace quenvara::inference
