// What the native tests of liblsd share: counted checks (atomic, as some tests check from several
// threads), the closing report, and comparing segments bit for bit.
#pragma once

#include "detect.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace lsd_test {

inline std::atomic<int> failures{0}, checks{0};

inline void check(bool cond, const std::string &what) {
  ++checks;
  if (!cond) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// Prints the tally; the exit status of the test.
inline int report() {
  std::printf("%d passed, %d failed\n", checks.load() - failures.load(), failures.load());
  return failures.load() == 0 ? 0 : 1;
}

// The same segments in the same order, every value with the same bits.
inline bool same(const std::vector<lsd::Segment> &a, const std::vector<lsd::Segment> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(lsd::Segment)) == 0);
}

}  // namespace lsd_test
