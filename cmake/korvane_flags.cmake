# Warning and sanitizer flags for korvane's own targets, the instruction-set variants, and the native
# tests. Both options are off unless asked for, so a user's `pip install .` (a board's too) builds
# the modules and liblsd only, whatever its compiler warns about; scripts/setup.sh, CI and the armhf
# check turn both on.
include(${CMAKE_CURRENT_LIST_DIR}/korvane_variants.cmake)

option(KORVANE_WERROR "Treat warnings as errors on korvane targets" OFF)
option(KORVANE_NATIVE_TESTS "Build the native tests (plain C++, run by ctest from the build folder)" OFF)
if(KORVANE_NATIVE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)  # the native tests' framework (Debian: libgtest-dev)
endif()
set(KORVANE_SANITIZE "" CACHE STRING "Comma-separated sanitizers for korvane targets, e.g. address,undefined")

function(korvane_warnings tgt)
  target_compile_options(${tgt} PRIVATE -Wall -Wextra -Wconversion -Wshadow -Wcast-qual -Wnon-virtual-dtor
                                        -ffp-contract=off)
  if(KORVANE_WERROR)
    target_compile_options(${tgt} PRIVATE -Werror)
  endif()
  # Test switches (turning a fast path off, reading what a cache holds) exist only in builds with
  # the native tests.
  if(KORVANE_NATIVE_TESTS)
    target_compile_definitions(${tgt} PRIVATE KORVANE_TESTING)
  endif()
  if(KORVANE_SANITIZE)
    target_compile_options(${tgt} PRIVATE -fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${tgt} PRIVATE -fsanitize=${KORVANE_SANITIZE})
  endif()
endfunction()

# An extension module exports exactly its PyInit_<name> symbol: the version script hides everything
# else, including the std:: template instances that libstdc++ gives default visibility.
function(korvane_module_exports tgt)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${tgt}_exports.map)
  file(WRITE ${map} "{\n  global: PyInit_${tgt};\n  local: *;\n};\n")
  target_link_options(${tgt} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${tgt} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# The native tests' shared header, native/testing/support.hpp, is found from here.
cmake_path(SET korvane_testing_include NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../src)

# A native test: a GoogleTest program from `sources` linked with `libs` and gtest_main, registered
# with ctest as one entry under `name`. One entry a program, not one a TEST: ctest's count stays
# the programs', each program starts once (under emulation on the armhf root, a start costs more
# than most tests), and a failure still names its TEST in the output. Nothing is built when
# KORVANE_NATIVE_TESTS is off.
function(korvane_native_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  if(NOT KORVANE_NATIVE_TESTS)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${korvane_testing_include})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  korvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# The kernels of a module: the static library <module>_kernels of kernels/*.cpp, plain C++ that the
# module and its native tests link. LIBS are linked publicly.
function(korvane_kernels module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kernels/*.cpp)
  add_library(${module}_kernels STATIC ${sources})
  target_include_directories(${module}_kernels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${module}_kernels PUBLIC korvane_native ${arg_LIBS})
  korvane_warnings(${module}_kernels)
endfunction()

# The extension module <module> from the glue files beside the calling CMakeLists.txt, linked with
# the shared glue and its kernels, exporting only PyInit_<module>, installed into the package.
function(korvane_module module)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  pybind11_add_module(${module} MODULE ${sources})
  target_include_directories(${module} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${module} PRIVATE korvane_common ${module}_kernels)
  korvane_warnings(${module})
  korvane_module_exports(${module})
  install(TARGETS ${module} LIBRARY DESTINATION ${SKBUILD_PROJECT_NAME})
endfunction()
