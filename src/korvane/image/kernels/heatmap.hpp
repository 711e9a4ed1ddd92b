// Pure kernels of the heat-map overlay: the 8-bit rescale v / (0.001 + max) * 255 and the inverted
// plane 255 - v, on contiguous buffers, split over threads for large inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::image {

// Largest and smallest sample; `finite` is false when a floating-point sample is NaN or infinite.
template <typename T>
struct SampleRange {
  T max, min;
  bool finite;
};

template <typename T>
SampleRange<T> sample_range(const T *src, std::size_t n);

// out[i] = uint8(src[i] / (0.001 + max) * 255), truncating, with the arithmetic in the type NumPy
// uses: float for float samples, double for all others. Requires n > 0 and every sample finite and
// non-negative, so each result lies in [0, 254].
template <typename T>
void rescale_to_u8(const T *src, std::size_t n, T max, std::uint8_t *out);

// p[i] = 255 - p[i].
void invert_u8(std::uint8_t *p, std::size_t n);

}  // namespace korvane::image
