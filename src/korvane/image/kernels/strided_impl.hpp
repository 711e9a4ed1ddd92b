// Template definitions for strided.hpp.
#pragma once

#include <algorithm>

namespace korvane::image {

// Divides `begin` once to find the starting row and column, then moves the pointers by strides
// alone. With shape {3, 4} and range [2, 9), `run` gets counts 2, 4 and 1.
template <typename Run>
void walk_range(const StridedPair &p, std::size_t begin, std::size_t end, Run &&run) {
  if (begin >= end) return;
  const std::size_t nd = p.shape.size();
  if (nd == 0) {  // a single sample
    run(p.data, p.out, std::size_t{1}, std::ptrdiff_t{0}, std::ptrdiff_t{0});
    return;
  }
  const auto inner = static_cast<std::size_t>(p.shape[nd - 1]);
  const std::ptrdiff_t dstep = p.data_strides[nd - 1];
  const std::ptrdiff_t ostep = p.out ? p.out_strides[nd - 1] : 0;
  // Odometer over the outer axes, started at the row that holds `begin`.
  std::vector<std::ptrdiff_t> index(nd, 0);
  // These divisions need nonzero extents, which hold while `end` stays within the element count.
  std::size_t row = begin / inner, col = begin % inner;
  for (std::size_t k = nd - 1; k-- > 0;) {
    const auto extent = static_cast<std::size_t>(p.shape[k]);
    index[k] = static_cast<std::ptrdiff_t>(row % extent);
    row /= extent;
  }
  std::byte *d = p.data, *o = p.out;
  // The last axis is left out: `d` and `o` stay at the row's start, and `col` is added at each
  // call of `run`.
  for (std::size_t k = 0; k + 1 < nd; ++k) {
    d += index[k] * p.data_strides[k];
    if (o) o += index[k] * p.out_strides[k];
  }
  std::size_t todo = end - begin;
  while (todo > 0) {
    const std::size_t count = std::min(todo, inner - col);
    run(d + static_cast<std::ptrdiff_t>(col) * dstep, o ? o + static_cast<std::ptrdiff_t>(col) * ostep : nullptr,
        count, dstep, ostep);
    todo -= count;
    if (todo == 0) break;
    col = 0;
    // Next row: carry through the outer axes.
    for (std::size_t k = nd - 1; k-- > 0;) {
      d += p.data_strides[k];
      if (o) o += p.out_strides[k];
      if (++index[k] < p.shape[k]) break;
      // This axis has stepped through its whole extent, so it is rewound to index 0 and the next
      // outer axis advances.
      d -= p.shape[k] * p.data_strides[k];
      if (o) o -= p.shape[k] * p.out_strides[k];
      index[k] = 0;
    }
  }
}

}  // namespace korvane::image
