// Pure kernels of the image module: element-wise walks over one or two strided N-d arrays of the
// same shape (callers split them over threads with korvane::parallel_for). No Python types, so
// native tests can link them.
#pragma once

#include <cstddef>
#include <vector>

namespace korvane::image {

// Two arrays of one shape walked together (`out` may be null: a walk over `data` alone). Strides in
// bytes, any sign, any order.
struct StridedPair {
  std::byte *data = nullptr;
  std::byte *out = nullptr;
  std::vector<std::ptrdiff_t> shape;
  std::vector<std::ptrdiff_t> data_strides;
  std::vector<std::ptrdiff_t> out_strides;
};

// The same walk with the fewest dimensions: size-1 axes dropped, axes ordered by falling stride of
// `data`, and neighbours merged where both arrays step through them as one run. A C- or F-ordered
// array (and its like-ordered output) becomes a single run.
StridedPair simplify(const StridedPair &p);

// True when no two elements of the simplified walk over p.data share a byte (a sufficient test:
// each axis steps at least over the whole extent of the axes inside it). Self-overlapping views
// (as_strided) fail it.
bool distinct_elements(const StridedPair &simplified, std::size_t itemsize);

// Walks the flat (row-major over the simplified shape) element range [begin, end), calling
// run(data_ptr, out_ptr, count, data_step, out_step) once per stretch along the last axis.
template <typename Run>
void walk_range(const StridedPair &p, std::size_t begin, std::size_t end, Run &&run);

}  // namespace korvane::image

#include "image/kernels/strided_impl.hpp"
