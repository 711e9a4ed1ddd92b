// Joins a fine feature map and a coarser one at the fine resolution: channels of x at (h, w),
// then the channels of y at (h / s, w / s). All maps contiguous float32, batch x channels x rows x cols.
#pragma once

#include "native/sizes.hpp"

#include <cstddef>

namespace korvane::anomfit {

struct ConcatShape {
  std::size_t batch, c1, h1, w1, c2, h2, w2, scale;  // h1 == scale * h2, w1 == scale * w2

  // Samples of the output z; std::length_error when they do not fit size_t.
  std::size_t samples() const {
    return checked_product({batch, checked_sum(c1, c2, "embedding channels"), h1, w1}, "embedding_concat output");
  }
};

// z: batch x (c1 + c2) x h1 x w1. Large outputs are filled on the shared thread pool.
void embedding_concat_kernel(const float *x, const float *y, float *z, const ConcatShape &shape);

}  // namespace korvane::anomfit
