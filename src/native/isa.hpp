// What this processor runs, for the run-time choice between the instruction-set variants that
// korvane_variants() builds (cmake/korvane_variants.cmake), made once at the top of a public call:
//   if (native::has_avx2()) avx2::run(...); else base::run(...);
// Off x86-64 only the baseline is built, and both answers are false.
#pragma once

#if defined(KORVANE_TESTING)
#include <cstdlib>
#include <string_view>
#endif

namespace korvane::native {

inline bool has_avx2() {
#if defined(__x86_64__)
  static const bool yes = [] {
#if defined(KORVANE_TESTING)
    // Test builds run the baseline on any processor when KORVANE_BASELINE_ONLY is set (not to
    // "0"), to compare the variants' results; it is read once per process.
    const char *only = std::getenv("KORVANE_BASELINE_ONLY");
    if (only != nullptr && *only != '\0' && std::string_view(only) != "0") return false;
#endif
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

inline bool has_avx2_fma() {
#if defined(__x86_64__)
  static const bool yes = has_avx2() && __builtin_cpu_supports("fma") != 0;
  return yes;
#else
  return false;
#endif
}

}  // namespace korvane::native
