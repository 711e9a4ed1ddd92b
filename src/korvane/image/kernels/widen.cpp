#include "image/kernels/widen.hpp"

#include <cstring>

namespace korvane::image {

namespace {

// N: the sample size when known at compile time, 0 for src.itemsize.
template <std::size_t N>
void widen_fixed(const PlaneView &src, std::byte *dst) {
  const std::size_t n = N != 0 ? N : src.itemsize;
  for (std::ptrdiff_t r = 0; r < src.rows; ++r) {
    const std::byte *row = src.data + r * src.row_stride;
    for (std::ptrdiff_t c = 0; c < src.cols; ++c) {
      const std::byte *s = row + c * src.col_stride;
      std::memcpy(dst, s, n);
      std::memcpy(dst + n, s, n);
      std::memcpy(dst + 2 * n, s, n);
      dst += 3 * n;
    }
  }
}

}  // namespace

void widen_to_three(const PlaneView &src, std::byte *dst) {
  // Fixed sizes let the compiler turn the copies into single loads and stores.
  switch (src.itemsize) {
    case 1: return widen_fixed<1>(src, dst);
    case 2: return widen_fixed<2>(src, dst);
    case 4: return widen_fixed<4>(src, dst);
    case 8: return widen_fixed<8>(src, dst);
    case 16: return widen_fixed<16>(src, dst);
    default: return widen_fixed<0>(src, dst);
  }
}

}  // namespace korvane::image
