// Pure kernels of the image module: the arithmetic of binarize_image. No Python types.
#pragma once

#include "image/kernels/strided.hpp"

namespace korvane::image {

// How a sample is compared with the threshold once NumPy's promotion rules have been applied by the
// caller: `x < value` in the sample type, or `double(x) < dvalue` (integers against a float, which
// NumPy compares in float64).
template <typename T>
struct BelowLimit {
  enum class Mode { kLess, kLessDouble } mode = Mode::kLess;
  T value{};
  double dvalue = 0.0;
};

// NumPy's `amax(data) > 1` for the non-empty array p.data: some sample is above 1 and none is NaN
// (amax gives NaN then, which compares false).
template <typename T>
bool max_above_one(const StridedPair &p);

// Where a sample of p.data is below the limit it is set to 0 in place; with p.out, every output
// sample is 255 - (the sample after that), wrapping around for integers as NumPy's arithmetic does.
template <typename T>
void binarize(const StridedPair &p, const BelowLimit<T> &limit);

}  // namespace korvane::image
