/*
 * Gives each execution provider its display name and builds the default configuration purely from
 * the member initializers.
 */
#include "configuration/configuration_values.hpp"

namespace quenvara {

std::string_view execution_provider_name(ExecutionProvider provider) {
  switch (provider) {
    case ExecutionProvider::TensorRtRtx: return "TensorRT RTX";
    case ExecutionProvider::Cuda: return "CUDA";
    case ExecutionProvider::DirectMl: return "DirectML";
  }
  return "";
}

ConfigurationValues default_configuration() { return ConfigurationValues{}; }

}  // namespace quenvara
