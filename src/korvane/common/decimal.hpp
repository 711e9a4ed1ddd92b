// Powers of ten as 64-bit integers, for the result file's exact decimal conversions (liblsd writes
// the numbers, the image module reads them).
#pragma once

#include <array>
#include <cstdint>

namespace korvane {

// 10^0 .. 10^19, every one that fits.
inline constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

}  // namespace korvane
