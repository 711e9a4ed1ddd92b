// Pure kernels of the heat-map overlay: the 8-bit rescale v / (0.001 + max) * 255 and the inverted
// colour coding of the inverted plane, on contiguous buffers. Single-threaded: these passes are
// bound by memory bandwidth (and first-touch page faults), and threads did not measurably help.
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
// non-negative, so each result lies in [0, 254]. With `widen`, each result is written three times
// (out[3i], out[3i+1], out[3i+2]): the rescaled plane widened to three equal channels.
template <typename T>
void rescale_to_u8(const T *src, std::size_t n, T max, std::uint8_t *out, bool widen = false);

// Colour coding of an inverted 8-bit plane through a 256-entry table of 3 bytes (B, G, R):
// out[3i .. 3i+2] = table[3 * (255 - src[i]) .. +2]. This is what OpenCV's applyColorMap does for
// a single 8-bit plane, given its own table.
void colour_inverted_u8(const std::uint8_t *src, std::size_t n, const std::uint8_t *table, std::uint8_t *out);

}  // namespace korvane::image
