# quenvara_test(<name> SOURCES ... [LIBS ...] [LABELS unit|gl|x11|e2e ...] [TIMEOUT s])
# One GoogleTest executable; its tests are listed when ctest runs, not at build time,
# so GL or X tests never run during the build.
function(quenvara_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUENVARA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quenvara_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, built, never run by ctest.
function(quenvara_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# Adds every immediate subfolder of <dir> that has a CMakeLists.txt, in name order.
function(quenvara_add_subfolders dir)
  file(GLOB _children RELATIVE "${dir}" "${dir}/*/CMakeLists.txt")
  list(SORT _children)
  foreach(child ${_children})
    get_filename_component(_sub "${child}" DIRECTORY)
    add_subdirectory("${dir}/${_sub}")
  endforeach()
endfunction()
