/*
 * Wraps the ONNX Runtime C API for the detector. It keeps one process-wide runtime environment
 * whose log is forwarded to ours, builds sessions from a model's bytes with a fixed batch and
 * input side, and runs them on the session's own float buffer. InferenceSession::create must
 * succeed first. It allocates the input buffer, which callers fill before run; run returns a
 * SessionOutput that owns the runtime's output value and exposes its floats through a view valid
 * only while that output lives. Every runtime status goes through check, and small owning handles
 * release runtime objects on every return path.
 */
#include "display_process/inference/onnx_session.hpp"

#include <onnxruntime_c_api.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "util/log.hpp"

namespace quenvara::inference {
namespace {

constexpr const char* kTarget = "quenvara::display_process::inference";

// The API table is fetched once, on first use, through a function-local static.
const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// Turns a runtime status into our error (and releases it); null is success.
Result<void> check(OrtStatus* status) {
  if (status == nullptr) return ok();
  // The message is copied into the Error before the status is released, because the message text
  // belongs to the status.
  Error error(ort().GetErrorMessage(status));
  ort().ReleaseStatus(status);
  return error;
}

void log_from_runtime(void*, OrtLoggingLevel severity, const char* category, const char*,
                      const char* code_location, const char* message) {
  // Error and anything more severe map to Error, warning to Warn, and everything else to Debug.
  // Null strings from the runtime become empty strings.
  const log::Level level = severity >= ORT_LOGGING_LEVEL_ERROR     ? log::Level::Error
                           : severity == ORT_LOGGING_LEVEL_WARNING ? log::Level::Warn
                                                                   : log::Level::Debug;
  // Returning early skips building the message and its fields when the level is disabled.
  if (!log::enabled(level)) return;
  log::emit(level, kTarget, message ? message : "",
            {{"category", category ? category : ""}, {"location", code_location ? code_location : ""}});
}

struct Environment {
  OrtEnv* env = nullptr;
  std::optional<Error> error;
};

const Environment& environment() {
  // The environment is created only once per process. A failure is stored, and every later call
  // reports the same error without trying again.
  static const Environment env = [] {
    Environment e;
    const auto created = check(ort().CreateEnvWithCustomLogger(
        log_from_runtime, nullptr, ORT_LOGGING_LEVEL_WARNING, "quenvara", &e.env));
    if (!created.ok()) e.error = created.error();
    return e;
  }();
  return env;
}

// Owns one runtime object and frees it with the given OrtApi release function when destroyed.
// Being non-copyable, it can never release the same object twice.
template <class T, void (*OrtApi::*Release)(T*)>
struct OrtHandle {
  T* p = nullptr;
  OrtHandle() = default;
  OrtHandle(const OrtHandle&) = delete;
  OrtHandle& operator=(const OrtHandle&) = delete;
  ~OrtHandle() {
    if (p) (ort().*Release)(p);
  }
};

using SessionOptionsHandle = OrtHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;

}  // namespace

Result<void> ensure_onnx_environment() {
  const Environment& env = environment();
  // Returns a copy of the stored creation error, so every session creation fails the same way once
  // the environment has failed.
  if (env.error) return *env.error;
  return ok();
}

// Keeps the session and its memory info behind a pointer, so InferenceSession can use the
// defaulted move operations below.
struct InferenceSession::Handles {
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  ~Handles() {
    if (session) ort().ReleaseSession(session);
    if (memory) ort().ReleaseMemoryInfo(memory);
  }
};

SessionOutput::SessionOutput(SessionOutput&& other) noexcept { *this = std::move(other); }

SessionOutput& SessionOutput::operator=(SessionOutput&& other) noexcept {
  if (this != &other) {
    // This object's own value is released before taking the other's. The tensor data travels with
    // the value that owns it, and the source is left with no value and empty data.
    if (value_) ort().ReleaseValue(static_cast<OrtValue*>(value_));
    value_ = std::exchange(other.value_, nullptr);
    element_type_ = other.element_type_;
    shape_ = std::move(other.shape_);
    data_ = std::exchange(other.data_, {});
  }
  return *this;
}

SessionOutput::~SessionOutput() {
  if (value_) ort().ReleaseValue(static_cast<OrtValue*>(value_));
}

// The view borrows the output's shape and data, so it must not outlive this SessionOutput.
OutputTensorView SessionOutput::view() const { return {element_type_, shape_, data_}; }

InferenceSession::InferenceSession(InferenceSession&&) noexcept = default;
InferenceSession& InferenceSession::operator=(InferenceSession&&) noexcept = default;
InferenceSession::~InferenceSession() = default;

Result<InferenceSession> InferenceSession::create(const EmbeddedModel& model, SessionOptions options) {
  // Every runtime failure below carries its step's message and then this one.
  const auto fail = [](Result<void> r, const char* step) {
    // The step's message is attached first and the general one after it, so a failure reads from
    // the specific step to the overall action.
    return std::move(r).context(step).context("Failed to create inference session");
  };
  QV_TRY_CTX(ensure_onnx_environment(), "Failed to create inference session");

  // A batch of 0 becomes 1 and a batch above kMaxSessionBatch becomes the maximum; both cases log
  // a warning instead of failing.
  if (options.batch == 0 || options.batch > kMaxSessionBatch) {
    QV_WARN(kTarget, "Batch count {} is outside 1 to {}, using {}", options.batch, kMaxSessionBatch,
            options.batch == 0 ? 1 : kMaxSessionBatch);
    options.batch = options.batch == 0 ? 1 : kMaxSessionBatch;
  }
  // Both thread counts are capped at kMaxSessionThreads.
  for (std::uint32_t* threads : {&options.intra_op_threads, &options.inter_op_threads}) {
    if (*threads > kMaxSessionThreads) {
      QV_WARN(kTarget, "Thread count {} is above {}, using {}", *threads, kMaxSessionThreads,
              kMaxSessionThreads);
      *threads = kMaxSessionThreads;
    }
  }

  QV_INFO(kTarget, "Using {} model for inference session", model.log_name);
  // The provider note is logged once per process, however many sessions are created.
  static std::once_flag provider_note;
  std::call_once(provider_note, [] {
    QV_INFO(kTarget,
            "DirectML execution provider is not available on this platform, using CPU execution "
            "provider");
  });

  const OrtApi& api = ort();
  // Freed on every return below, including a failure halfway through setting the options.
  SessionOptionsHandle so;
  QV_TRY(fail(check(api.CreateSessionOptions(&so.p)), "Failed to create session builder"));
  QV_TRY(fail(check(api.SetSessionGraphOptimizationLevel(so.p, ORT_ENABLE_ALL)),
              "Failed to set optimization level for session"));
  QV_TRY(fail(check(api.SetSessionExecutionMode(so.p, ORT_PARALLEL)),
              "Failed to set parallel execution for session"));
  QV_TRY(fail(check(api.EnableMemPattern(so.p)), "Failed to set memory pattern for session"));
  QV_TRY(fail(check(api.SetIntraOpNumThreads(so.p, static_cast<int>(options.intra_op_threads))),
              "Failed to set intra threads for session"));
  QV_TRY(fail(check(api.SetInterOpNumThreads(so.p, static_cast<int>(options.inter_op_threads))),
              "Failed to set inter threads for session"));
  // These fix the model's free dimensions. For example, a batch of 4 with a 320 model makes the
  // input 4 x 3 x 320 x 320.
  const std::array<std::pair<const char*, std::int64_t>, 3> dims = {
      {{"batch", static_cast<std::int64_t>(options.batch)},
       {"width", static_cast<std::int64_t>(model.input_side)},
       {"height", static_cast<std::int64_t>(model.input_side)}}};
  for (const auto& [name, value] : dims) {
    QV_TRY(fail(check(api.AddFreeDimensionOverrideByName(so.p, name, value)),
                "Failed to set dimension override for session"));
  }
  struct Entry {
    const char* key;
    const char* value;
    const char* message;
  };
  static constexpr Entry kEntries[] = {
      {"session.inter_op.allow_spinning", "1", "Failed to set inter op allow spinning for session"},
      {"session.intra_op.allow_spinning", "1", "Failed to set intra op allow spinning for session"},
      {"session.force_spinning_stop", "0", "Failed to set force spinning stop for session"},
      {"session.graph_optimizations_loop_level", "2",
       "Failed to set graph optimizations loop level for session"},
      {"session.use_device_allocator_for_initializers", "1",
       "Failed to set use device allocator for initializers for session"},
      {"session.disable_prepacking", "0", "Failed to set disable prepacking for session"},
  };
  for (const Entry& e : kEntries) {
    QV_TRY(fail(check(api.AddSessionConfigEntry(so.p, e.key, e.value)), e.message));
  }

  InferenceSession session;
  // Handles is allocated before the runtime writes into it, so a session already created is
  // released if a later step fails.
  session.handles_ = std::make_unique<Handles>();
  QV_TRY(fail(check(api.CreateSessionFromArray(environment().env, model.bytes.data(), model.bytes.size(),
                                               so.p, &session.handles_->session)),
              "Failed to create inference session from model bytes"));
  QV_TRY(fail(check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &session.handles_->memory)),
              "Failed to create memory info for session"));
  session.model_ = &model;
  session.options_ = options;
  // Sized batch * 3 * side * side and zeroed; run wraps this buffer directly as the input tensor.
  session.input_.assign(options.batch * 3 * std::size_t{model.input_side} * model.input_side, 0.0f);
  return session;
}

Result<SessionOutput> InferenceSession::run() {
  const OrtApi& api = ort();
  const std::int64_t side = model_->input_side;
  const std::array<std::int64_t, 4> shape = {static_cast<std::int64_t>(options_.batch), 3, side, side};
  OrtHandle<OrtValue, &OrtApi::ReleaseValue> input;
  // The tensor uses input_ in place rather than copying it, so input_ must keep its size and
  // address until Run returns.
  QV_TRY_CTX(check(api.CreateTensorWithDataAsOrtValue(handles_->memory, input_.data(),
                                                      input_.size() * sizeof(float), shape.data(),
                                                      shape.size(),
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input.p)),
             "Failed to create input tensor");

  const char* input_names[] = {"images"};
  const char* output_names[] = {"output0"};
  const OrtValue* inputs[] = {input.p};
  OrtValue* raw_output = nullptr;
  // The input and output names are fixed as images and output0; a model whose names differ fails
  // here.
  QV_TRY_CTX(check(api.Run(handles_->session, nullptr, input_names, inputs, 1, output_names, 1, &raw_output)),
             "Failed to run inference session");
  SessionOutput output;
  // Ownership moves into `output` at once, so every early return below releases the runtime value.
  output.value_ = raw_output;

  int is_tensor = 0;
  QV_TRY_CTX(check(api.IsTensor(raw_output, &is_tensor)), "Failed to read model output");
  if (!is_tensor) return Error("Model output is not a tensor");
  OrtHandle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo> info;
  QV_TRY_CTX(check(api.GetTensorTypeAndShape(raw_output, &info.p)), "Failed to read model output");
  ONNXTensorElementDataType type{};
  std::size_t rank = 0;
  QV_TRY_CTX(check(api.GetTensorElementType(info.p, &type)), "Failed to read model output");
  QV_TRY_CTX(check(api.GetDimensionsCount(info.p, &rank)), "Failed to read model output");
  output.shape_.resize(rank);
  QV_TRY_CTX(check(api.GetDimensions(info.p, output.shape_.data(), rank)), "Failed to read model output");
  std::size_t count = 0;
  QV_TRY_CTX(check(api.GetTensorShapeElementCount(info.p, &count)), "Failed to read model output");
  // Element types not listed map to Other.
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: output.element_type_ = TensorElementType::Float32; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: output.element_type_ = TensorElementType::Float16; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: output.element_type_ = TensorElementType::Float64; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: output.element_type_ = TensorElementType::Int32; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: output.element_type_ = TensorElementType::Int64; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: output.element_type_ = TensorElementType::UInt8; break;
    default: output.element_type_ = TensorElementType::Other; break;
  }
  // Only a float tensor's bytes are exposed as floats; the decoder refuses the rest.
  if (output.element_type_ == TensorElementType::Float32 && count > 0) {
    void* data = nullptr;
    QV_TRY_CTX(check(api.GetTensorMutableData(raw_output, &data)), "Failed to read model output");
    // The span points into the runtime value that `output` owns, so it stays valid only while
    // `output` lives.
    output.data_ = {static_cast<const float*>(data), count};
  }
  return output;
}

Result<std::vector<std::vector<Detection>>> run_inference_session(InferenceSession& session,
                                                                  std::span<const SectionRect> regions,
                                                                  float score_threshold,
                                                                  float iou_threshold) {
  // `output` is kept alive until decode_output returns, because the view it hands over borrows its
  // data.
  QV_TRY_ASSIGN(const SessionOutput output, session.run());
  return decode_output(output.view(), regions,
                       DecodeSettings{session.input_side(), score_threshold, iou_threshold})
      .context("Failed to decode model output");
}

}  // namespace quenvara::inference
