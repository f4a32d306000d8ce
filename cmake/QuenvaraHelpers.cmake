# quenvara_test(<name> SOURCES ... [LIBS ...] [LABELS unit|gl|x11|e2e ...] [TIMEOUT s])
# One GoogleTest executable; its tests are listed when ctest runs, not at build time,
# so GL or X tests never run during the build. Tests embed the synthetic detection
# models (exact, repeatable results); one that needs the real detector sets its
# QUENVARA_MODELS property to "detector".
function(quenvara_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES QUENVARA_MODELS synthetic)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUENVARA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quenvara_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, built, never run by ctest.
# Like tests, benchmarks embed the synthetic detection models unless they set
# QUENVARA_MODELS to "detector".
function(quenvara_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES QUENVARA_MODELS synthetic)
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

# quenvara_embed(<target> <symbol> <file>): links the bytes of <file> into <target>
# as `const unsigned char <symbol>[]` and `const std::size_t <symbol>_size`
# (declared in the generated header "embedded/<symbol>.hpp").
function(quenvara_embed target symbol file)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(_asm "${_dir}/${symbol}.S")
  set(_hdr "${_dir}/embedded/${symbol}.hpp")
  file(MAKE_DIRECTORY "${_dir}/embedded")
  file(WRITE "${_asm}.in"
    "    .section .rodata\n"
    "    .global ${symbol}\n"
    "    .type ${symbol}, @object\n"
    "    .balign 64\n"
    "${symbol}:\n"
    "    .incbin \"${file}\"\n"
    "${symbol}_end:\n"
    "    .byte 0\n"
    "    .global ${symbol}_size\n"
    "    .type ${symbol}_size, @object\n"
    "    .balign 8\n"
    "${symbol}_size:\n"
    "    .quad ${symbol}_end - ${symbol}\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file("${_asm}.in" "${_asm}" COPYONLY)
  file(WRITE "${_hdr}.in"
    "#pragma once\n#include <cstddef>\n"
    "extern \"C\" const unsigned char ${symbol}[];\n"
    "extern \"C\" const std::size_t ${symbol}_size;\n")
  configure_file("${_hdr}.in" "${_hdr}" COPYONLY)
  target_sources(${target} PRIVATE "${_asm}")
  set_source_files_properties("${_asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_include_directories(${target} PUBLIC "${_dir}")
endfunction()
