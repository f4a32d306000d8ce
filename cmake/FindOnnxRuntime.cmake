# Finds the ONNX Runtime that scripts/install-deps unpacks outside the source tree.
# Defines the imported target OnnxRuntime::OnnxRuntime.
set(_ort_hints "$ENV{QUENVARA_DEPS_DIR}/onnxruntime" "/opt/quenvara-deps/onnxruntime")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h HINTS ${_ort_hints} PATH_SUFFIXES include NO_DEFAULT_PATH)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime HINTS ${_ort_hints} PATH_SUFFIXES lib NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS ONNXRUNTIME_LIBRARY ONNXRUNTIME_INCLUDE_DIR)
if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
  get_filename_component(ONNXRUNTIME_LIBRARY_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
endif()
