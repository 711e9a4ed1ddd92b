// Pure kernels of the image module: no Python types, so native tests can link them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::image {

// A strided 2-D plane of fixed-size samples, read byte-wise (any POD sample type).
struct PlaneView {
  const std::byte *data;
  std::ptrdiff_t rows, cols;
  std::ptrdiff_t row_stride, col_stride;  // bytes, may be negative
  std::size_t itemsize;
};

// Writes rows x cols x 3 contiguous samples: every sample of `src` repeated three times along a new
// last axis (NumPy's repeat of img[..., None], 3 times).
void widen_to_three(const PlaneView &src, std::byte *dst);

// Where result[i] == 0 (the sample type's zero, so -0.0 counts), result[i] = canvas[i]. Both
// contiguous and of the same length.
template <typename T>
void fill_zeros_from(T *result, const T *canvas, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (result[i] == T(0)) result[i] = canvas[i];
  }
}

}  // namespace korvane::image
