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
