# Warning and sanitizer flags for korvane's own targets.
option(KORVANE_WERROR "Treat warnings as errors on korvane targets" OFF)
set(KORVANE_SANITIZE "" CACHE STRING "Comma-separated sanitizers for korvane targets, e.g. address,undefined")

function(korvane_warnings tgt)
  target_compile_options(${tgt} PRIVATE -Wall -Wextra -Wconversion -Wshadow -Wcast-qual -Wnon-virtual-dtor
                                        -ffp-contract=off)
  if(KORVANE_WERROR)
    target_compile_options(${tgt} PRIVATE -Werror)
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

# A native test: an executable from `sources` linked with `libs`, registered with ctest under `name`
# (a failing check exits non-zero). Nothing is built when KORVANE_NATIVE_TESTS is off.
function(korvane_native_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  if(NOT KORVANE_NATIVE_TESTS)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  korvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
endfunction()
